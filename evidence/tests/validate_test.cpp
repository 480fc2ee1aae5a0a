// The privacy gate of evidence sections: its exact refusal texts and what it lets through.
#include <gtest/gtest.h>

#include <string>

#include "corvane_evidence/validate.h"

namespace validate_test {
namespace {
namespace ev = corvane_evidence;
using ev::SectionJson;

// The smallest section these tests use that passes, so a key added to it is the sole cause of a
// refusal.
SectionJson minimal() { return {{"schema", "cv-bundle/3"}, {"section", "viewer"}}; }

// Sets one top-level key on the minimal section. The schema stays valid, which matters because a
// bad schema would be reported in place of the violation under test.
SectionJson with(const char* key, SectionJson value) {
  SectionJson s = minimal();
  s[key] = std::move(value);
  return s;
}

// Each row pins the whole text, not just the fact of a refusal. Paths join the keys with dots and
// give array elements no index, so a bad second element of "label" reads "dict.label". A bad
// nested key is reported under its parent's path without being quoted, while an unknown top-level
// key is quoted and escaped.
TEST(EvidenceValidation, RefusalTexts) {
  struct Case {
    const char* what;
    SectionJson section;
    // nullopt means the section passes. The key decides as much as the value: "Apple M1" passes
    // under "chip" and is refused under "cpu", yet an empty string is refused even under "chip".
    // For a missing entry's path the limit is 96 characters: "a[0]*." is 6 and with 90 more makes
    // 96, which passes, while 97 is refused. Other values in such an entry meet the ordinary
    // string rules, but its keys are not checked.
    std::optional<std::string> error;
  } cases[] = {
      {"minimal", minimal(), std::nullopt},
      {"old schema", {{"schema", "cv-bundle/2"}}, std::nullopt},
      {"not an object", SectionJson::array(), "section is not an object"},
      {"unknown key before a bad schema", {{"schema", "x"}, {"extra", 1}}, "unknown top-level key \"extra\""},
      {"unknown key escaped", {{"schema", "cv-bundle/3"}, {"a\"b\n", 1}}, R"(unknown top-level key "a\"b\n")"},
      {"other schema", {{"schema", "cv-bundle/4"}}, "schema must be cv-bundle/2"},
      {"schema not a string", {{"schema", 3}}, "schema must be cv-bundle/2"},
      {"no schema", {{"section", "viewer"}}, "schema must be cv-bundle/2"},
      {"float in an event", with("events", SectionJson::array({{{"type", "x"}, {"severity", 1.5}}})),
       "events.severity: non-integer number 1.5"},
      {"free text under model_identifier",
       with("snapshot", {{"device", {{"model_identifier", "Mac14,2 Pro"}}}}), std::nullopt},
      {"free text elsewhere", with("snapshot", {{"device", {{"name", "Mac14,2"}}}}),
       "snapshot.device.name: string outside the §7.1 classes"},
      {"free text os_version", with("snapshot", {{"os_version", "12.3 (21E230)"}}),
       "snapshot.os_version: string outside the §7.1 classes"},  // parentheses are in no class
      {"uuid", with("snapshot", {{"id", "123e4567-e89b-12d3-a456-426614174000"}}), std::nullopt},
      {"identifier of 65", with("snapshot", {{"id", std::string(65, 'a') + "-"}}),
       "snapshot.id: string outside the §7.1 classes"},
      {"token of 49 with a dot", with("snapshot", {{"t", std::string(48, 'a') + "."}}),
       "snapshot.t: string outside the §7.1 classes"},
      {"blank under a free-text key", with("snapshot", {{"chip", "Apple M1"}}), std::nullopt},
      {"blank elsewhere", with("snapshot", {{"cpu", "Apple M1"}}), "snapshot.cpu: string outside the §7.1 classes"},
      {"empty string", with("snapshot", {{"chip", ""}}), "snapshot.chip: string outside the §7.1 classes"},
      {"array elements share the path", with("dict", {{"label", {"ok", "not ok"}}}),
       "dict.label: string outside the §7.1 classes"},
      {"missing entry passes",
       with("missing", SectionJson::array({{{"path", "series.rtt_ms"}, {"reason", "not_reported"},
                                            {"since_unix_ms", nullptr}}})),
       std::nullopt},
      {"missing not an array", with("missing", SectionJson::object()), "missing is not an array"},
      {"missing entry not an object", with("missing", SectionJson::array({1})), "missing entry is not an object"},
      {"missing path not a string", with("missing", SectionJson::array({{{"path", 5}}})),
       "missing.path is not a string"},
      {"missing path with a blank", with("missing", SectionJson::array({{{"path", "series rtt"}}})),
       R"(missing.path "series rtt" is outside the path class)"},
      {"missing path of 97", with("missing", SectionJson::array({{{"path", std::string(97, 'a')}}})),
       "missing.path \"" + std::string(97, 'a') + "\" is outside the path class"},
      {"missing path of 96 with brackets",
       with("missing", SectionJson::array({{{"path", "a[0]*." + std::string(90, 'b')}}})), std::nullopt},
      {"missing other key walked", with("missing", SectionJson::array({{{"path", "x"}, {"reason", "a b"}}})),
       "missing.reason: string outside the §7.1 classes"},
      {"missing keys not key-checked", with("missing", SectionJson::array({{{"path", "x"}, {"odd-key", 1}}})),
       std::nullopt},
      {"hyphenated key in series", with("series", {{"window-ms", {1}}}),
       "series: key outside the §7.1 classes"},
      {"key of 49", with("snapshot", {{std::string(49, 'k'), 1}}), "snapshot: key outside the §7.1 classes"},
      {"nested key", with("snapshot", {{"app", {{"bad key", 1}}}}), "snapshot.app: key outside the §7.1 classes"},
      {"big integers", with("clock", {{"a", UINT64_MAX}, {"b", INT64_MIN}}), std::nullopt},
      {"non-ascii", with("snapshot", {{"x", "caf\xc3\xa9"}}), "snapshot.x: string outside the §7.1 classes"},
  };
  // The row's label is printed because several rows expect the same text, which alone would not
  // tell them apart.
  for (const auto& c : cases) EXPECT_EQ(ev::validate_section(c.section), c.error) << c.what;
}

// Two violations are present and one is reported, so the result depends on the order of the walk.
TEST(EvidenceValidation, FirstViolationInKeyOrder) {
  // "dict" sorts before "snapshot": its violation is the one reported.
  SectionJson s = minimal();
  // Inserted first and itself a violation: a walk in insertion order would report "snapshot.a:
  // non-integer number 1.25" instead.
  s["snapshot"] = {{"a", 1.25}};
  s["dict"] = {{"b", "x y"}};
  EXPECT_EQ(ev::validate_section(s), "dict.b: string outside the §7.1 classes");
  // Calls the walk directly, with "p" as the starting path. The number's stored type counts, not
  // its value: 2.0 is whole but held as a float, so it is refused and printed with its fraction.
  EXPECT_EQ(ev::walk(SectionJson(2.0), "p"), "p: non-integer number 2.0");
}

}  // namespace
}  // namespace validate_test
