// Pairing over the tailnet without a code: the failures of the exchange
// with the other device.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvane_viewer_core::tailnet_pair {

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

}  // namespace corvane_viewer_core::tailnet_pair
