// Wake-readiness checks: one line each of a host's report on whether it can
// be woken and reached remotely, with a verdict, a detail text and the id of
// the settings page that fixes it.
//
// Two forms: a MessagePack array (host to relay inside MSG_WAKE_INFO, relay
// to viewers inside the host's device-list entry) and a JSON object for the
// desktop UI.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane_proto/codec.h"

namespace corvane_proto::readiness {

enum class ReadinessState : std::uint8_t {
  Ok = 0,
  Fix = 1,         // the user can fix it; fix_id names how
  Unknown = 2,     // could not be determined
  Impossible = 3,  // cannot be met on this machine
  Info = 4,        // informational, no verdict
};

// "ok", "fix", "unknown", "impossible", "info".
std::string_view wire_name(ReadinessState state) noexcept;
// The state a wire name stands for; any other text (misspelt, other case,
// empty) is Unknown.
ReadinessState state_from_wire(std::string_view name) noexcept;

struct ReadinessCheck {
  std::string id;
  // 1 survives a power failure, 2 can be powered on remotely, 3 reaches a
  // usable login screen, 4 the user can sign in; other values are shown
  // as other checks.
  std::uint8_t stage = 0;
  ReadinessState state = ReadinessState::Unknown;
  std::string detail;  // at most MAX_DETAIL_BYTES on the MessagePack form
  std::string fix_id;  // empty when there is no fix

  friend bool operator==(const ReadinessCheck&, const ReadinessCheck&) = default;
};

inline constexpr std::size_t MAX_READINESS_CHECKS = 64;
inline constexpr std::size_t MAX_DETAIL_BYTES = 1024;

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a
// UTF-8 character boundary.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) noexcept;

// The first 64 checks, each as [id, stage, state name, detail, fix_id], the
// detail cut to 1024 bytes. The value borrows the texts of `checks`: keep
// them alive until it has been written.
Value encode_checks(std::span<const ReadinessCheck> checks);

// Nothing when `value` is not an array. Otherwise the valid checks in order,
// at most 64; an element that is not a valid check is skipped.
std::optional<std::vector<ReadinessCheck>> decode_checks(const Value& value);

// {"id", "stage", "state", "detail", "fix_id"} in that order. The texts must be
// valid UTF-8 for the default dump (decoded checks always are).
nlohmann::ordered_json to_json(const ReadinessCheck& check);
nlohmann::ordered_json to_json(std::span<const ReadinessCheck> checks);

}  // namespace corvane_proto::readiness
