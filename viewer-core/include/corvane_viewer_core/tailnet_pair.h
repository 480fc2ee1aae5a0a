// Pairing over the tailnet without a code: the host's pairing offer and the
// failures of the exchange with the other device.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_viewer_core::tailnet_pair {

// MSG_PAIRING_INIT as the viewer reads it (control::parse_pairing_init).
struct PairingInit {
  std::string host_device_id;
  std::string host_name;
  std::string host_platform;
  std::vector<std::uint8_t> host_public_key;
  friend bool operator==(const PairingInit&, const PairingInit&) = default;
};

enum class TailnetPairError : std::uint8_t {
  Closed,
  NoAnswer,
  Unreadable,
};

// The sentence shown for the failure.
constexpr std::string_view display_text(TailnetPairError error) noexcept {
  switch (error) {
    case TailnetPairError::Closed: return "the other device closed the connection";
    case TailnetPairError::NoAnswer: return "the other device did not answer";
    case TailnetPairError::Unreadable: return "the other device's answer could not be read";
  }
  return "the other device did not answer";
}

// What one inbound frame of the exchange means: none for a frame that is
// not MSG_PAIRING_INIT (or shorter than a frame header), which the exchange
// ignores; else the host's offer, or Unreadable when its body does not parse,
// its key is not exactly 32 bytes or its device id is empty.
std::optional<std::expected<PairingInit, TailnetPairError>> read_pairing_answer(std::span<const std::uint8_t> frame);

}  // namespace corvane_viewer_core::tailnet_pair
