// The keep-awake backend on Linux: a logind "idle:sleep" inhibitor in block
// mode ("Corvane remote session active") keeps the machine from sleeping
// for idleness, and a screen-saver suspension on the X display
// (XScreenSaverSuspend) keeps the display from blanking. Without a display
// only the inhibitor is taken; without logind the hold fails.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "corvane_host_core/io/keep_awake.h"
#include "corvane_host_core/platform/keep_awake.h"

namespace corvane_host_linux::keep_awake {

inline constexpr std::string_view HOLD_REASON = "Corvane remote session active";

class LogindKeepAwake final : public corvane_host_core::traits::KeepAwakeBackend {
 public:
  // `display`: the X display whose screen saver is suspended (DISPLAY when
  // absent).
  explicit LogindKeepAwake(std::optional<std::string> display = std::nullopt);
  ~LogindKeepAwake() override;

  // Fails with -1 when the system bus cannot be reached, -2 when logind
  // refuses the inhibitor.
  std::expected<std::uint32_t, std::int32_t> create_hold() override;
  void release_hold(std::uint32_t id) override;

  struct Hold;

 private:
  std::optional<std::string> display_;
  std::uint32_t next_id_ = 1;
  std::unique_ptr<Hold> hold_;
};

// KeepAwake's owner thread with this backend on DISPLAY.
corvane_host_core::keep_awake::KeepAwake spawn();

}  // namespace corvane_host_linux::keep_awake
