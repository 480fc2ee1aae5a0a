// The X connection's side of the input injector (input.h): fake input
// through the XTEST extension over xcb. Requests are sent unchecked and
// buffered until flush(); a broken connection shows as an unusable source.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "corvane_host_core/error.h"
#include "corvane_host_linux/input.h"
#include "corvane_host_linux/x11.h"

namespace corvane_host_linux::input {

class XTestPoster final : public Poster {
 public:
  // Reads the server's keycode range and modifier map once.
  explicit XTestPoster(std::unique_ptr<x11::Connection> connection);

  bool xtest_present() override;
  bool usable() override;
  std::pair<std::uint8_t, std::uint8_t> keycode_range() override { return {min_keycode_, max_keycode_}; }
  std::expected<void, InjectReject> key(std::uint8_t keycode, bool pressed) override;
  std::expected<void, InjectReject> button(std::uint8_t button, bool pressed) override;
  std::expected<void, InjectReject> motion(std::int16_t x, std::int16_t y) override;
  std::optional<std::uint16_t> modifier_state() override;
  std::uint16_t modifier_mask(std::uint8_t keycode) override { return modifier_masks_[keycode]; }
  std::optional<std::pair<std::int16_t, std::int16_t>> pointer() override;
  std::expected<void, InjectReject> flush() override;

 private:
  std::unique_ptr<x11::Connection> connection_;
  std::uint8_t min_keycode_ = 8;
  std::uint8_t max_keycode_ = 255;
  std::array<std::uint16_t, 256> modifier_masks_{};
};

// An injector on `display` (DISPLAY when absent) that declares user
// activity on the same display; SourceCreateFailed when the server cannot
// be reached.
std::expected<std::unique_ptr<XTestInjector>, corvane_host_core::Error> open_xtest_injector(
    std::optional<std::string> display = std::nullopt);

}  // namespace corvane_host_linux::input
