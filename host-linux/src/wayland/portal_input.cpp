/*
 * Feeds keyboard and pointer events into the portal session that is already shared, and never
 * starts one itself. The injector is given a source that looks the session up on each call and
 * wraps it in an adapter, which checks the granted devices before passing an event on.
 */
#include "corvane_host_linux/wayland/portal_input.h"

#include <algorithm>

#include "corvane_host_linux/wayland/portal.h"

namespace corvane_host_linux::wayland::portal {

namespace portal_input_impl {
namespace {

// The shared portal session's keyboard and pointer, as far as the user
// granted them.
class PortalInputSession final : public InputSession {
 public:
  explicit PortalInputSession(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  bool closed() const override { return s_->closed(); }
  bool key(std::uint32_t code, bool pressed) override {
    // False means the device wasn't granted and nothing was sent; true means only that the event
    // was handed to the session.
    if (!has(DEVICE_KEYBOARD)) return false;
    s_->key(code, pressed);
    return true;
  }
  bool button(std::int32_t b, bool pressed) override {
    if (!has(DEVICE_POINTER)) return false;
    s_->button(b, pressed);
    return true;
  }
  bool scroll(std::uint32_t axis, std::int32_t steps) override {
    if (!has(DEVICE_POINTER)) return false;
    s_->scroll(axis, steps);
    return true;
  }
  // The portal shares one monitor: a point off it goes to its nearest edge.
  bool motion(double x, double y) override {
    if (!has(DEVICE_POINTER)) return false;
    const auto& m = s_->monitor();
    // Desktop coordinates become monitor-relative: with x 1920 and width 1920, 4000 becomes 2080
    // and is held at 1919. A zero width gives the range 0 to 0, as clamp needs an upper bound not
    // below the lower.
    s_->motion(std::clamp(x - m.x, 0.0, m.width > 0 ? m.width - 1.0 : 0.0),
               std::clamp(y - m.y, 0.0, m.height > 0 ? m.height - 1.0 : 0.0));
    return true;
  }

 private:
  bool has(std::uint32_t device) const { return (s_->devices() & device) != 0; }
  std::shared_ptr<Session> s_;
};

}  // namespace
}  // namespace portal_input_impl

using namespace portal_input_impl;

SessionSource live_input_session() {
  return []() -> std::shared_ptr<InputSession> {
    auto s = live_session();
    // A screencast session has no input devices, so it counts as none.
    if (!s || s->kind() != Kind::RemoteDesktop) return nullptr;
    return std::make_shared<PortalInputSession>(std::move(s));
  };
}

std::unique_ptr<input::XTestInjector> make_injector() { return make_remote_injector(live_input_session()); }

}  // namespace corvane_host_linux::wayland::portal
