// Input injection on a Wayland remote-desktop session: the input
// injector's rules (input.h: the one key table, the permission gate,
// modifiers around keys and clicks, scroll lines, held-input release) over a
// session that takes evdev codes, as GNOME's RemoteDesktop (mutter_input.h)
// and the desktop portal's (portal_input.h) both do.
//
// RemoteInputPoster turns the injector's X-shaped requests into the
// session's calls: X key codes less 8 are evdev key codes, buttons 1, 2 and
// 3 are BTN_LEFT, BTN_MIDDLE and BTN_RIGHT, buttons 4 to 7 are one discrete
// scroll step each (up, down, left, right), and an absolute motion is a
// point of the global desktop, which the session puts on the stream of the
// monitor under it. Calls are sent without waiting. The modifier state is
// what this poster holds down (Wayland tells a client nothing of the
// keyboard's real state), the pointer where it last put it. The
// "permission" is a session that opened and has not been closed.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "corvane_host_linux/input.h"

namespace corvane_host_linux::wayland {

// evdev's codes (linux/input-event-codes.h).
inline constexpr std::int32_t EVDEV_BTN_LEFT = 0x110;
inline constexpr std::int32_t EVDEV_BTN_RIGHT = 0x111;
inline constexpr std::int32_t EVDEV_BTN_MIDDLE = 0x112;
inline constexpr std::uint8_t X_KEYCODE_OFFSET = 8;

// What the poster needs of a session: a compositor's, or a recording one in
// tests. Each call answers whether the session takes that kind of input (a
// portal grants the keyboard and the pointer apart).
class InputSession {
 public:
  virtual ~InputSession() = default;
  virtual bool closed() const = 0;
  virtual bool key(std::uint32_t evdev_code, bool pressed) = 0;
  virtual bool button(std::int32_t evdev_button, bool pressed) = 0;
  // Discrete steps: axis 0 vertical, 1 horizontal, as the compositor counts
  // them.
  virtual bool scroll(std::uint32_t axis, std::int32_t steps) = 0;
  // An absolute position in global desktop pixels.
  virtual bool motion(double x, double y) = 0;
};

// The session to inject on, asked again while there is none or it closed;
// nothing when there is none to have.
using SessionSource = std::function<std::shared_ptr<InputSession>()>;

class RemoteInputPoster final : public input::Poster {
 public:
  explicit RemoteInputPoster(SessionSource source);

  bool xtest_present() override;
  bool usable() override;
  std::pair<std::uint8_t, std::uint8_t> keycode_range() override { return {8, 255}; }
  std::expected<void, input::InjectReject> key(std::uint8_t keycode, bool pressed) override;
  std::expected<void, input::InjectReject> button(std::uint8_t button, bool pressed) override;
  std::expected<void, input::InjectReject> motion(std::int16_t x, std::int16_t y) override;
  std::optional<std::uint16_t> modifier_state() override { return held_modifiers(); }
  std::uint16_t modifier_mask(std::uint8_t keycode) override;
  std::optional<std::pair<std::int16_t, std::int16_t>> pointer() override { return pointer_; }
  std::expected<void, input::InjectReject> flush() override;

 private:
  std::uint16_t held_modifiers() const;
  InputSession* session();

  SessionSource source_;
  std::shared_ptr<InputSession> session_;
  std::array<bool, 256> down_{};  // X key codes this poster holds
  std::optional<std::pair<std::int16_t, std::int16_t>> pointer_;
};

// An injector on the sessions of `source`; such a compositor wakes its
// screen on the injected input itself (no separate activity call).
std::unique_ptr<input::XTestInjector> make_remote_injector(SessionSource source);

}  // namespace corvane_host_linux::wayland
