/*
 * Checks how readiness checks are turned into arrays of id, stage, state, detail and fix id, read
 * back, and written as JSON. The encoder and the decoder are tested separately for the same two
 * limits, 64 checks per list and 1024 bytes of detail, because a list may come from a writer that
 * did not apply them. The decoder passes over a malformed check and continues, but refuses a list
 * that is not an array. Wire values borrow their texts, so the strings behind them must stay
 * alive.
 */
#include "corvane_proto/readiness.h"

#include <gtest/gtest.h>

#include "corvane_testkit/hex.h"

namespace readiness_test {
namespace {
using namespace corvane_proto;
using namespace corvane_proto::readiness;

// Stage, detail and fix id are fixed, and the byte-for-byte expectation below depends on them.
ReadinessCheck check(std::string id, ReadinessState state = ReadinessState::Ok) {
  return {std::move(id), 2, state, "detail", "open-energy"};
}

// The stage is passed as a Value so that a case can give it a wrong type or range. The id and
// state are only borrowed and must outlive the result.
Value wire_check(std::string_view id, Value stage, std::string_view state) {
  return Value::array({Value::str(id), std::move(stage), Value::str(state), Value::str("d"), Value::str("")});
}

TEST(Readiness, EncodesAtMostSixtyFourChecksAsFiveElementArrays) {
  std::vector<ReadinessCheck> checks;
  for (int i = 0; i < 70; ++i) checks.push_back(check("c" + std::to_string(i), ReadinessState::Fix));
  const Value v = encode_checks(checks);
  ASSERT_TRUE(v.as_array());
  ASSERT_EQ(v.as_array()->size(), 64u);
  // Ids count from 0, so c63 is the 64th check: the surplus is dropped from the end.
  EXPECT_EQ(v_string(v.as_array()->back().as_array()->at(0)), "c63");

  // Byte for byte: [["wol", 2, "fix", "detail", "open-energy"]].
  msgpack::Writer w;
  w.value(encode_checks(std::span(checks).first(1)));
  // 91 opens the list and 95 the check. Then come a26330 for the id c0, 02 for the stage, and
  // three texts, each led by its length.
  EXPECT_EQ(corvane_testkit::to_hex(w.bytes()), "9195a2633002a3666978a664657461696cab6f70656e2d656e65726779");

  const auto back = decode_checks(v);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::vector<ReadinessCheck>(checks.begin(), checks.begin() + 64));
}

TEST(Readiness, DetailIsCutAtACharacterBoundary) {
  struct Case {
    const char* what;
    std::string detail;
    std::size_t want;
  } cases[] = {
      {"1024 ASCII bytes stay", std::string(1024, 'a'), 1024},
      {"1025 ASCII bytes are cut to 1024", std::string(1025, 'a'), 1024},
      // Bytes 1023 to 1025 (counting from 1) are one three-byte character.
      {"a character across the limit is left out", std::string(1022, 'a') + "\xe2\x82\xac" + "b", 1022},
      {"a character that ends at the limit stays", std::string(1021, 'a') + "\xe2\x82\xac" + "b", 1024},
      {"four-byte character across the limit", std::string(1023, 'a') + "\xf0\x9f\x98\x80", 1023},
      {"short text", "ok", 2},
  };
  // The cut never splits a character. After 1022 ASCII bytes a three-byte character would end at
  // 1025, so all of it goes and 1022 remain; after 1021 it ends at exactly 1024 and stays, and
  // only the b is lost.
  for (const auto& c : cases) {
    ReadinessCheck in{"id", 1, ReadinessState::Info, c.detail, ""};
    const Value v = encode_checks(std::span(&in, 1));
    const auto written = v.as_array()->at(0).as_array()->at(3).as_raw_str();
    ASSERT_TRUE(written) << c.what;
    EXPECT_EQ(written->size(), c.want) << c.what;
    // The result must be an unchanged prefix, with no mark added where the text was cut.
    EXPECT_EQ(*written, std::string_view(c.detail).substr(0, c.want)) << c.what;

    // The reader cuts the same way what another writer sent whole.
    const auto read = decode_checks(Value::array({Value::array(
        {Value::str("id"), Value::uint(1), Value::str("info"), Value::str(c.detail), Value::str("")})}));
    // An overlong detail is shortened; it does not make the check invalid.
    ASSERT_TRUE(read && read->size() == 1) << c.what;
    EXPECT_EQ(read->at(0).detail.size(), c.want) << c.what;
  }
}

// A wrong type, a stage outside 0 to 255 or fewer than five elements drops the check. An
// unrecognised state text does not: it becomes Unknown, and matching is case-sensitive. Elements
// after the fifth are ignored.
TEST(Readiness, DecodeSkipsInvalidChecks) {
  struct Case {
    const char* what;
    Value element;
    std::optional<ReadinessState> state;  // empty: skipped
  } cases[] = {
      {"valid", wire_check("a", Value::uint(4), "impossible"), ReadinessState::Impossible},
      {"stage 255", wire_check("a", Value::uint(255), "ok"), ReadinessState::Ok},
      {"stage 256", wire_check("a", Value::uint(256), "ok"), std::nullopt},
      {"stage -1", wire_check("a", Value::sint(-1), "ok"), std::nullopt},
      {"stage as float", wire_check("a", Value::f64(1), "ok"), std::nullopt},
      {"Ok with a capital O", wire_check("a", Value::uint(1), "Ok"), ReadinessState::Unknown},
      {"unknown", wire_check("a", Value::uint(1), "unknown"), ReadinessState::Unknown},
      {"empty state", wire_check("a", Value::uint(1), ""), ReadinessState::Unknown},
      {"fix", wire_check("a", Value::uint(1), "fix"), ReadinessState::Fix},
      {"info", wire_check("a", Value::uint(1), "info"), ReadinessState::Info},
      {"four elements",
       Value::array({Value::str("a"), Value::uint(1), Value::str("ok"), Value::str("d")}), std::nullopt},
      {"six elements",
       Value::array({Value::str("a"), Value::uint(1), Value::str("ok"), Value::str("d"), Value::str(""), Value::nil()}),
       ReadinessState::Ok},
      {"id not a text", Value::array({Value::uint(1), Value::uint(1), Value::str("ok"), Value::str("d"), Value::str("")}),
       std::nullopt},
      {"fix id nil", Value::array({Value::str("a"), Value::uint(1), Value::str("ok"), Value::str("d"), Value::nil()}),
       std::nullopt},
      {"a map", Value::map({Value::str("id"), Value::str("a")}), std::nullopt},
      {"an integer", Value::uint(5), std::nullopt},
  };
  for (const auto& c : cases) {
    // The case sits between an integer, which is skipped, and the valid check z. A kept case
    // therefore gives two results and a skipped one gives one, and finding z last shows that
    // decoding went on past the bad element.
    const auto got = decode_checks(Value::array({Value::uint(0), c.element, wire_check("z", Value::uint(1), "ok")}));
    ASSERT_TRUE(got) << c.what;
    ASSERT_EQ(got->size(), c.state ? 2u : 1u) << c.what;
    if (c.state) {
      EXPECT_EQ(got->at(0).state, *c.state) << c.what;
    }
    EXPECT_EQ(got->back().id, "z") << c.what;
  }
}

TEST(Readiness, DecodeStopsAtSixtyFourAndRefusesNonArrays) {
  std::vector<Value> seventy;
  for (int i = 0; i < 70; ++i) seventy.push_back(wire_check("c", Value::uint(1), "ok"));
  EXPECT_EQ(decode_checks(Value::array(seventy))->size(), 64u);

  // An invalid element first does not use up one of the 64.
  // The checks borrow their ids, so the texts live here.
  std::vector<std::string> ids;
  // The ids are complete before the next loop borrows from them. Adding more afterwards could
  // reallocate the vector and leave the earlier views dangling.
  for (int i = 0; i < 64; ++i) ids.push_back("c" + std::to_string(i));
  std::vector<Value> skip_first = {Value::uint(5)};
  for (const auto& id : ids) skip_first.push_back(wire_check(id, Value::uint(1), "ok"));
  const auto got = decode_checks(Value::array(skip_first));
  ASSERT_TRUE(got);
  // The list has 65 elements, the first of them invalid, so the limit must count decoded checks
  // and not elements visited; otherwise c63 would be missing.
  ASSERT_EQ(got->size(), 64u);
  EXPECT_EQ(got->front().id, "c0");
  EXPECT_EQ(got->back().id, "c63");

  EXPECT_FALSE(decode_checks(Value::map({})));
  EXPECT_FALSE(decode_checks(Value::uint(1)));
  // An empty array is a valid list without checks, distinct from the refusals above.
  EXPECT_TRUE(decode_checks(Value::array({}))->empty());
}

TEST(Readiness, JsonKeepsTheFieldOrder) {
  const ReadinessCheck c{"wake-on-lan", 2, ReadinessState::Fix, "Wake for network access is off", "energy"};
  // The dumped text is compared, not a parsed object, because only the text shows the order of the
  // keys.
  EXPECT_EQ(to_json(c).dump(),
            R"({"id":"wake-on-lan","stage":2,"state":"fix","detail":"Wake for network access is off","fix_id":"energy"})");
  const ReadinessCheck list[] = {c, {"ethernet", 7, ReadinessState::Info, "", ""}};
  // The span form writes an array, in which empty texts still appear as empty strings and are not
  // left out.
  EXPECT_EQ(to_json(std::span(list)).dump(),
            R"([{"id":"wake-on-lan","stage":2,"state":"fix","detail":"Wake for network access is off","fix_id":"energy"},)"
            R"({"id":"ethernet","stage":7,"state":"info","detail":"","fix_id":""}])");
}

}  // namespace
}  // namespace readiness_test
