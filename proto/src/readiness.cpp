/*
 * Carries lists of readiness checks to and from a compact wire array, and out to JSON.
 * encode_checks and decode_checks both apply the same limits, MAX_READINESS_CHECKS entries and
 * MAX_DETAIL_BYTES per detail, so neither end relies on its peer to keep them. The wire form is
 * positional, so the two must agree on the order of the five elements. The JSON form names its
 * members and applies neither limit.
 */
#include "corvane_proto/readiness.h"

namespace corvane_proto::readiness {

std::string_view wire_name(ReadinessState state) noexcept {
  switch (state) {
    case ReadinessState::Ok: return "ok";
    case ReadinessState::Fix: return "fix";
    case ReadinessState::Unknown: return "unknown";
    case ReadinessState::Impossible: return "impossible";
    case ReadinessState::Info: return "info";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "unknown";
}

ReadinessState state_from_wire(std::string_view name) noexcept {
  if (name == "ok") return ReadinessState::Ok;
  if (name == "fix") return ReadinessState::Fix;
  if (name == "impossible") return ReadinessState::Impossible;
  if (name == "info") return ReadinessState::Info;
  // "unknown" and any unrecognised name both end here, so an unfamiliar state does not make
  // decoding fail.
  return ReadinessState::Unknown;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte to be dropped. With the bytes 61 c3 a9 and a limit of 2, a9 moves
  // end back to 1, c3 stops the loop, and only 61 is kept, not half a character.
  std::size_t end = max_bytes;
  // A byte 10xxxxxx continues the character before it.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return text.substr(0, end);
}

Value encode_checks(std::span<const ReadinessCheck> checks) {
  const std::size_t n = checks.size() < MAX_READINESS_CHECKS ? checks.size() : MAX_READINESS_CHECKS;
  std::vector<Value> out;
  out.reserve(n);
  for (const auto& c : checks.first(n)) {
    out.push_back(Value::array({Value::str(c.id), Value::uint(c.stage), Value::str(wire_name(c.state)),
                                Value::str(cut_at_char_boundary(c.detail, MAX_DETAIL_BYTES)), Value::str(c.fix_id)}));
  }
  return Value::array(std::move(out));
}

std::optional<std::vector<ReadinessCheck>> decode_checks(const Value& value) {
  const auto* items = value.as_array();
  if (!items) return std::nullopt;
  std::vector<ReadinessCheck> out;
  for (const auto& item : *items) {
    // Counts accepted entries, so the malformed ones skipped below do not use up the limit.
    if (out.size() == MAX_READINESS_CHECKS) break;
    const auto* e = item.as_array();
    // Elements past the fifth are ignored, so a longer entry still decodes.
    if (!e || e->size() < 5) continue;
    auto id = v_string((*e)[0]);
    const auto stage = v_int<std::uint8_t>((*e)[1]);
    auto state = v_string((*e)[2]);
    auto detail = v_string((*e)[3]);
    auto fix_id = v_string((*e)[4]);
    if (!id || !stage || !state || !detail || !fix_id) continue;
    detail->resize(cut_at_char_boundary(*detail, MAX_DETAIL_BYTES).size());
    out.push_back(ReadinessCheck{std::move(*id), *stage, state_from_wire(*state), std::move(*detail),
                                 std::move(*fix_id)});
  }
  return out;
}

nlohmann::ordered_json to_json(const ReadinessCheck& check) {
  nlohmann::ordered_json j;
  j["id"] = check.id;
  j["stage"] = check.stage;
  j["state"] = wire_name(check.state);
  j["detail"] = check.detail;
  j["fix_id"] = check.fix_id;
  return j;
}

nlohmann::ordered_json to_json(std::span<const ReadinessCheck> checks) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& c : checks) arr.push_back(to_json(c));
  return arr;
}

}  // namespace corvane_proto::readiness
