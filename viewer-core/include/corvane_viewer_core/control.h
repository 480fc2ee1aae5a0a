// Readers of the control bodies a host sends that the receive dispatch
// decodes: CURSOR_SYNC and VIRTUAL_DISPLAY_STATUS. Each takes the body (the
// frame without its header), reads one MessagePack array with nesting of at
// most 1024 levels and answers nothing for any other shape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_proto/codec.h"

namespace corvane_viewer_core::control {

// CURSOR_SYNC (86): at least 2 elements, both numbers (any integer or
// float form): (x, y). Later elements are ignored.
std::optional<std::pair<double, double>> parse_cursor_sync(corvane_proto::ByteView body);

inline constexpr std::size_t MAX_VIRTUAL_DISPLAY_STATUS_BODY = 2048;
inline constexpr std::size_t MAX_VIRTUAL_DISPLAY_SLOTS = 16;
inline constexpr std::size_t MAX_VIRTUAL_DISPLAY_DETAIL = 512;

struct VirtualDisplayStatus {
  bool removal_supported = false;
  std::vector<std::uint32_t> slots;  // at most 16
  std::optional<std::string> detail; // at most 512 bytes

  // VIRTUAL_DISPLAY_STATUS (103): a body of at most 2048 bytes holding
  // exactly [bool, [up to 16 unsigned integers below 2^32], nil or text of
  // at most 512 bytes].
  static std::optional<VirtualDisplayStatus> decode(corvane_proto::ByteView body);

  friend bool operator==(const VirtualDisplayStatus&, const VirtualDisplayStatus&) = default;
};

}  // namespace corvane_viewer_core::control
