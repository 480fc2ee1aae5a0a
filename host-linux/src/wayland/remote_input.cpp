#include "corvane_host_linux/wayland/remote_input.h"

namespace corvane_host_linux::wayland {

namespace remote_input_impl {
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

std::expected<void, input::InjectReject> taken(bool sent) {
  if (!sent) return std::unexpected(input::InjectReject::EventCreateFailed);
  return {};
}

}  // namespace
}  // namespace remote_input_impl

using namespace remote_input_impl;

RemoteInputPoster::RemoteInputPoster(SessionSource source) : source_(std::move(source)) {}

InputSession* RemoteInputPoster::session() {
  if (!session_ || session_->closed()) {
    // A new session holds nothing: what this poster held went with the old.
    session_ = source_ ? source_() : nullptr;
    down_.fill(false);
  }
  return session_.get();
}

bool RemoteInputPoster::xtest_present() { return session() != nullptr; }

bool RemoteInputPoster::usable() { return session_ != nullptr && !session_->closed(); }

std::expected<void, input::InjectReject> RemoteInputPoster::key(std::uint8_t keycode, bool pressed) {
  InputSession* s = session();
  if (s == nullptr || keycode < X_KEYCODE_OFFSET) return std::unexpected(input::InjectReject::SourceCreateFailed);
  if (!s->key(static_cast<std::uint32_t>(keycode - X_KEYCODE_OFFSET), pressed)) return taken(false);
  down_[keycode] = pressed;
  return {};
}

std::expected<void, input::InjectReject> RemoteInputPoster::button(std::uint8_t button, bool pressed) {
  InputSession* s = session();
  if (s == nullptr) return std::unexpected(input::InjectReject::SourceCreateFailed);
  switch (button) {
    case input::BUTTON_LEFT: return taken(s->button(EVDEV_BTN_LEFT, pressed));
    case 2: return taken(s->button(EVDEV_BTN_MIDDLE, pressed));
    case input::BUTTON_RIGHT: return taken(s->button(EVDEV_BTN_RIGHT, pressed));
    // X's wheel buttons: one step per click, on the press (Mutter's
    // horizontal steps are positive to the left, as clients see them).
    case input::BUTTON_WHEEL_UP: return taken(!pressed || s->scroll(0, -1));
    case input::BUTTON_WHEEL_DOWN: return taken(!pressed || s->scroll(0, 1));
    case input::BUTTON_WHEEL_LEFT: return taken(!pressed || s->scroll(1, 1));
    case input::BUTTON_WHEEL_RIGHT: return taken(!pressed || s->scroll(1, -1));
    default: return std::unexpected(input::InjectReject::EventCreateFailed);
  }
}

std::expected<void, input::InjectReject> RemoteInputPoster::motion(std::int16_t x, std::int16_t y) {
  InputSession* s = session();
  if (s == nullptr) return std::unexpected(input::InjectReject::SourceCreateFailed);
  if (!s->motion(x, y)) return taken(false);
  pointer_ = {x, y};
  return {};
}

std::uint16_t RemoteInputPoster::modifier_mask(std::uint8_t keycode) { return modifier_bit(keycode); }

std::uint16_t RemoteInputPoster::held_modifiers() const {
  std::uint16_t bits = 0;
  for (std::size_t k = 0; k < down_.size(); ++k) {
    if (down_[k]) bits |= modifier_bit(static_cast<std::uint8_t>(k));
  }
  return bits;
}

std::expected<void, input::InjectReject> RemoteInputPoster::flush() {
  // Sent as they came; a call the compositor refused closes the session,
  // which the next event sees.
  if (session_ != nullptr && session_->closed()) return std::unexpected(input::InjectReject::SourceCreateFailed);
  return {};
}

std::unique_ptr<input::XTestInjector> make_remote_injector(SessionSource source) {
  return std::make_unique<input::XTestInjector>(std::make_unique<RemoteInputPoster>(std::move(source)),
                                                [] { return std::expected<void, std::string>{}; });
}

}  // namespace corvane_host_linux::wayland
