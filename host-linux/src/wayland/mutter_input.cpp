/*
 * Feeds keyboard, button, scroll and pointer events into the remote-desktop session given by
 * shared_session(). The source passed to make_remote_injector asks for that session on each call,
 * logging a warning and returning null when there is none.
 */
#include "corvane_host_linux/wayland/mutter_input.h"

#include <algorithm>

#include "corvane_core/logging.h"
#include "corvane_host_linux/wayland/mutter.h"

namespace corvane_host_linux::wayland::mutter {

namespace mutter_input_impl {
namespace {

// A session of the shared remote-desktop session's.
class SharedInputSession final : public InputSession {
 public:
  explicit SharedInputSession(std::shared_ptr<RemoteSession> s) : s_(std::move(s)) {}
  bool closed() const override { return s_->closed(); }
  bool key(std::uint32_t code, bool pressed) override {
    s_->key(code, pressed);
    return true;
  }
  bool button(std::int32_t b, bool pressed) override {
    s_->button(b, pressed);
    return true;
  }
  bool scroll(std::uint32_t axis, std::int32_t steps) override {
    s_->scroll(axis, steps);
    return true;
  }
  // Asks stream_at for the stream under a desktop point and sends the point in that monitor's own
  // coordinates; without a stream nothing is sent and the result is false.
  bool motion(double x, double y) override {
    const Stream* stream = s_->stream_at(x, y);
    if (stream == nullptr) return false;
    const auto& m = stream->monitor;
    // The last column is width - 1: with m.x 1920 and width 1920, an x of 3840 becomes 1920 and is
    // clamped to 1919. Zero width gives 0, keeping the clamp's bounds in order.
    const double local_x = std::clamp(x - m.x, 0.0, m.width > 0 ? m.width - 1.0 : 0.0);
    const double local_y = std::clamp(y - m.y, 0.0, m.height > 0 ? m.height - 1.0 : 0.0);
    s_->motion(*stream, local_x, local_y);
    return true;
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

std::unique_ptr<input::XTestInjector> make_injector() { return make_remote_injector(shared_input_session()); }

}  // namespace corvane_host_linux::wayland::mutter
