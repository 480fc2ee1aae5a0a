/*
 * Checks a section against fixed rules on keys, strings and numbers and reports the first breach
 * as text. validate_section handles the top level, the schema and the "missing" notes itself and
 * hands the other values to walk, which descends through arrays and objects. The dotted path built
 * on the way down names the place in the message and also decides which string rule applies.
 */
#include "corvane_evidence/validate.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "corvane_core/text.h"

namespace corvane_evidence {

namespace {

bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Lengths are in bytes and the tests accept ASCII only, so any non-ASCII text fails.
template <class Allowed>
bool in_class(std::string_view s, std::size_t min, std::size_t max, Allowed allowed) {
  return s.size() >= min && s.size() <= max && std::all_of(s.begin(), s.end(), allowed);
}

bool token_class(std::string_view s) {
  return in_class(s, 1, 48, [](char c) { return is_alnum(c) || c == '+' || c == '-' || c == '.' || c == ':' || c == '_'; });
}
// Short ids already pass as tokens, so this class matters for ids of 49 to 64 characters.
bool identifier_class(std::string_view s) {
  return in_class(s, 8, 64, [](char c) { return is_alnum(c) || c == '-'; });
}
// Adds only the space and the comma to the token characters, and counts just for the keys named in
// free_text_key.
bool free_text_class(std::string_view s) {
  return in_class(s, 1, 48, [](char c) {
    return is_alnum(c) || c == ' ' || c == '+' || c == ',' || c == '-' || c == '.' || c == ':' || c == '_';
  });
}
bool key_class(std::string_view s) {
  return in_class(s, 1, 48, [](char c) { return is_alnum(c) || c == '_'; });
}
// Wider than the other classes so that notes can name "*", "series.label" or an indexed path with
// brackets.
bool missing_path_class(std::string_view s) {
  return in_class(s, 1, 96, [](char c) { return is_alnum(c) || c == '*' || c == '.' || c == '[' || c == ']' || c == '_'; });
}

// Looks at the last part of the path only, so "snapshot.host.chip" counts the same as "chip" at
// any other depth.
bool free_text_key(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? path : path.substr(dot + 1);
  return last == "chip" || last == "os_version" || last == "hardware_model" || last == "model_identifier";
}

constexpr std::string_view TOP_LEVEL_KEYS[] = {"clock",   "dict",    "events", "missing",  "provenance", "recent_sessions",
                                               "schema",  "section", "series", "snapshot", "status"};

}  // namespace

// Goes depth first and stops at the first violation. Null, booleans and integers pass without
// further tests.
std::optional<std::string> walk(const SectionJson& value, const std::string& path) {
  switch (value.type()) {
    case SectionJson::value_t::null:
    case SectionJson::value_t::boolean:
    case SectionJson::value_t::number_integer:
    case SectionJson::value_t::number_unsigned:
      return std::nullopt;
    case SectionJson::value_t::number_float:
      // Any number stored as floating point is refused, even a whole one such as 2.0.
      return fmt::format("{}: non-integer number {}", path, value.dump());
    case SectionJson::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      if (token_class(s) || identifier_class(s)) return std::nullopt;
      if (free_text_key(path) && free_text_class(s)) return std::nullopt;
      // The message gives the path and leaves the refused string out.
      return fmt::format("{}: string outside the §7.1 classes", path);
    }
    case SectionJson::value_t::array:
      for (const auto& element : value) {
        // Elements keep the array's own path, so strings in a list under a free-text key get the
        // free-text rule too.
        if (auto err = walk(element, path)) return err;
      }
      return std::nullopt;
    case SectionJson::value_t::object:
      for (const auto& [key, element] : value.items()) {
        if (!key_class(key)) return fmt::format("{}: key outside the §7.1 classes", path);
        if (auto err = walk(element, path + "." + key)) return err;
      }
      return std::nullopt;
    // Covers the remaining JSON value types, such as binary.
    default:
      return fmt::format("{}: string outside the §7.1 classes", path);
  }
}

std::optional<std::string> validate_section(const SectionJson& section) {
  using corvane_core::text::debug_quote;
  if (!section.is_object()) return std::string("section is not an object");
  // Unknown top-level keys are refused before any value is looked at, so a new key must be added
  // to TOP_LEVEL_KEYS before a section with it can pass.
  for (const auto& [key, value] : section.items()) {
    (void)value;
    if (std::find(std::begin(TOP_LEVEL_KEYS), std::end(TOP_LEVEL_KEYS), key) == std::end(TOP_LEVEL_KEYS)) {
      return fmt::format("unknown top-level key {}", debug_quote(key));
    }
  }
  auto schema = section.find("schema");
  if (schema == section.end() || !schema->is_string() ||
      (*schema != "cv-bundle/2" && *schema != "cv-bundle/3")) {
    return std::string("schema must be cv-bundle/2");
  }
  for (const auto& [key, value] : section.items()) {
    // The schema was compared with its exact values above. It has to be skipped here because its
    // '/' is outside every string class.
    if (key == "schema") continue;
    if (key == "missing") {
      if (!value.is_array()) return std::string("missing is not an array");
      for (const auto& entry : value) {
        if (!entry.is_object()) return std::string("missing entry is not an object");
        for (const auto& [k, v] : entry.items()) {
          if (k == "path") {
            if (!v.is_string()) return std::string("missing.path is not a string");
            const auto& p = v.get_ref<const std::string&>();
            // The path of a note is tested against its own class, since walk would refuse the '*'
            // and the brackets.
            if (!missing_path_class(p)) return fmt::format("missing.path {} is outside the path class", debug_quote(p));
            continue;
          }
          // Other members of a note, such as the reason, follow the ordinary rules.
          if (auto err = walk(v, "missing." + k)) return err;
        }
      }
      continue;
    }
    if (auto err = walk(value, key)) return err;
  }
  return std::nullopt;
}

}  // namespace corvane_evidence
