#include "corvane_host_linux/wayland/mutter_input.h"

#include <algorithm>
#include <cmath>

#include "corvane_core/logging.h"

namespace corvane_host_linux::wayland::mutter {

namespace mutter_input_impl {
namespace {

// The modifier bits of the X key codes the key table uses for modifiers
// (evdev's, plus 8): Shift 1, Lock 2, Control 4, Mod1 (Alt) 8, Mod4 (Super)
// 64.
std::uint16_t modifier_bit(std::uint8_t keycode) noexcept {
  switch (keycode) {
    case 50: case 62: return 1;      // Shift_L, Shift_R
    case 66: return 2;               // Caps_Lock
    case 37: case 105: return 4;     // Control_L, Control_R
    case 64: case 108: return 8;     // Alt_L, Alt_R
    case 133: case 134: return 64;   // Super_L, Super_R
    default: return 0;
  }
}

// A session of the shared remote-desktop session's.
class SharedInputSession final : public InputSession {
 public:
  explicit SharedInputSession(std::shared_ptr<RemoteSession> s) : s_(std::move(s)) {}
  bool closed() const override { return s_->closed(); }
  void key(std::uint32_t code, bool pressed) override { s_->key(code, pressed); }
  void button(std::int32_t b, bool pressed) override { s_->button(b, pressed); }
  void scroll(std::uint32_t axis, std::int32_t steps) override { s_->scroll(axis, steps); }
  void motion(double x, double y) override {
    const Stream* stream = s_->stream_at(x, y);
    if (stream == nullptr) return;
    const auto& m = stream->monitor;
    const double local_x = std::clamp(x - m.x, 0.0, m.width > 0 ? m.width - 1.0 : 0.0);
    const double local_y = std::clamp(y - m.y, 0.0, m.height > 0 ? m.height - 1.0 : 0.0);
    s_->motion(*stream, local_x, local_y);
  }

 private:
  std::shared_ptr<RemoteSession> s_;
};

}  // namespace
}  // namespace mutter_input_impl

using namespace mutter_input_impl;

SessionSource shared_input_session() {
  return []() -> std::shared_ptr<InputSession> {
    auto s = shared_session();
    if (!s) {
      corvane_core::logging::warn(input::LOG_TARGET, "GNOME remote-desktop session unavailable for input",
                                  {{"error", s.error()}});
      return nullptr;
    }
    return std::make_shared<SharedInputSession>(std::move(*s));
  };
}

MutterPoster::MutterPoster(SessionSource source) : source_(std::move(source)) {}

InputSession* MutterPoster::session() {
  if (!session_ || session_->closed()) {
    // A new session holds nothing: what this poster held went with the old.
    session_ = source_ ? source_() : nullptr;
    down_.fill(false);
  }
  return session_.get();
}

bool MutterPoster::xtest_present() { return session() != nullptr; }

bool MutterPoster::usable() { return session_ != nullptr && !session_->closed(); }

std::expected<void, input::InjectReject> MutterPoster::key(std::uint8_t keycode, bool pressed) {
  InputSession* s = session();
  if (s == nullptr || keycode < X_KEYCODE_OFFSET) return std::unexpected(input::InjectReject::SourceCreateFailed);
  s->key(static_cast<std::uint32_t>(keycode - X_KEYCODE_OFFSET), pressed);
  down_[keycode] = pressed;
  return {};
}

std::expected<void, input::InjectReject> MutterPoster::button(std::uint8_t button, bool pressed) {
  InputSession* s = session();
  if (s == nullptr) return std::unexpected(input::InjectReject::SourceCreateFailed);
  switch (button) {
    case input::BUTTON_LEFT: s->button(EVDEV_BTN_LEFT, pressed); return {};
    case 2: s->button(EVDEV_BTN_MIDDLE, pressed); return {};
    case input::BUTTON_RIGHT: s->button(EVDEV_BTN_RIGHT, pressed); return {};
    // X's wheel buttons: one step per click, on the press (Mutter's
    // horizontal steps are positive to the left, as clients see them).
    case input::BUTTON_WHEEL_UP: if (pressed) s->scroll(0, -1); return {};
    case input::BUTTON_WHEEL_DOWN: if (pressed) s->scroll(0, 1); return {};
    case input::BUTTON_WHEEL_LEFT: if (pressed) s->scroll(1, 1); return {};
    case input::BUTTON_WHEEL_RIGHT: if (pressed) s->scroll(1, -1); return {};
    default: return std::unexpected(input::InjectReject::EventCreateFailed);
  }
}

std::expected<void, input::InjectReject> MutterPoster::motion(std::int16_t x, std::int16_t y) {
  InputSession* s = session();
  if (s == nullptr) return std::unexpected(input::InjectReject::SourceCreateFailed);
  s->motion(x, y);
  pointer_ = {x, y};
  return {};
}

std::uint16_t MutterPoster::modifier_mask(std::uint8_t keycode) { return modifier_bit(keycode); }

std::uint16_t MutterPoster::held_modifiers() const {
  std::uint16_t bits = 0;
  for (std::size_t k = 0; k < down_.size(); ++k) {
    if (down_[k]) bits |= modifier_bit(static_cast<std::uint8_t>(k));
  }
  return bits;
}

std::expected<void, input::InjectReject> MutterPoster::flush() {
  // Sent as they came; a call the compositor refused closes the session,
  // which the next event sees.
  if (session_ != nullptr && session_->closed()) return std::unexpected(input::InjectReject::SourceCreateFailed);
  return {};
}

std::unique_ptr<input::XTestInjector> make_injector() {
  // GNOME wakes its screen on the injected input itself: no separate
  // activity call.
  return std::make_unique<input::XTestInjector>(std::make_unique<MutterPoster>(shared_input_session()),
                                                [] { return std::expected<void, std::string>{}; });
}

}  // namespace corvane_host_linux::wayland::mutter
