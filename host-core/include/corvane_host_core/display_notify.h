// Which display-change notices the host hears about. The platform's
// notifier turns each system notice into these flags and calls the host's
// callback only when notifies() says so: an announcement before a change
// and an empty notice are dropped.
#pragma once

#include <cstdint>

namespace corvane_host_core::display_notify {

inline constexpr std::uint32_t BEGIN_CONFIGURATION = 0x1;  // announced before a change
inline constexpr std::uint32_t MOVED = 0x2;
inline constexpr std::uint32_t SET_MAIN = 0x4;
inline constexpr std::uint32_t SET_MODE = 0x8;
inline constexpr std::uint32_t ADDED = 0x10;
inline constexpr std::uint32_t REMOVED = 0x20;
inline constexpr std::uint32_t ENABLED = 0x100;
inline constexpr std::uint32_t DISABLED = 0x200;
inline constexpr std::uint32_t MIRROR = 0x400;
inline constexpr std::uint32_t UNMIRROR = 0x800;
inline constexpr std::uint32_t DESKTOP_SHAPE_CHANGED = 0x1000;

// False for 0 and for any notice carrying BEGIN_CONFIGURATION.
constexpr bool notifies(std::uint32_t flags) noexcept {
  return flags != 0 && (flags & BEGIN_CONFIGURATION) == 0;
}

}  // namespace corvane_host_core::display_notify
