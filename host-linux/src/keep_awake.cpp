/*
 * Keeps the machine awake with a logind inhibitor and, where the X server offers it, a suspended
 * screen saver. create_hold acquires both and stores them in a single Hold; release_hold ends that
 * hold when given its id. The inhibitor is required, while the X part is optional and its absence
 * is not reported. There is one slot, so a new hold replaces the one before it.
 */
#include "corvane_host_linux/keep_awake.h"

#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include "corvane_core/logging.h"
#include "corvane_host_linux/x11.h"
#include "corvane_platform_linux/logind.h"

namespace corvane_host_linux::keep_awake {

namespace logind = corvane_platform_linux::logind;

// Members are destroyed in reverse order: the X connection closes first, then the inhibitor goes,
// and the bus it was obtained from goes last.
struct LogindKeepAwake::Hold {
  std::uint32_t id = 0;
  std::unique_ptr<logind::Connection> bus;
  logind::Inhibitor inhibitor;
  std::unique_ptr<x11::Connection> x;  // holds the screen-saver suspension while open
};

namespace keep_awake_backend {
namespace {

constexpr std::string_view TARGET = "corvane_host_linux::keep_awake";

std::unique_ptr<x11::Connection> suspend_screen_saver(const std::optional<std::string>& display) {
  auto conn = x11::Connection::open(display);
  if (!conn) return nullptr;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data((*conn)->get(), &xcb_screensaver_id);
  if (!ext || !ext->present) return nullptr;
  xcb_screensaver_suspend((*conn)->get(), 1);
  // xcb buffers requests, so without the flush the suspension could sit unsent on a connection
  // nothing else uses.
  xcb_flush((*conn)->get());
  return std::move(*conn);
}

}  // namespace
}  // namespace keep_awake_backend

LogindKeepAwake::LogindKeepAwake(std::optional<std::string> display) : display_(std::move(display)) {}

LogindKeepAwake::~LogindKeepAwake() = default;

std::expected<std::uint32_t, std::int32_t> LogindKeepAwake::create_hold() {
  using namespace keep_awake_backend;
  auto bus = logind::Connection::open();
  if (!bus) {
    corvane_core::logging::debug(TARGET, "keep-awake: no system bus", {{"error", bus.error()}});
    // -1 stands for no bus and -2 for a refused inhibitor. Either way hold_ and next_id_ are left
    // as they were.
    return std::unexpected(-1);
  }
  auto inhibitor = (*bus)->inhibit("idle:sleep", "Corvane", HOLD_REASON, "block");
  if (!inhibitor) {
    corvane_core::logging::debug(TARGET, "keep-awake: inhibitor refused", {{"error", inhibitor.error()}});
    return std::unexpected(-2);
  }
  auto hold = std::make_unique<Hold>();
  hold->id = next_id_++;
  hold->bus = std::move(*bus);
  hold->inhibitor = std::move(*inhibitor);
  hold->x = suspend_screen_saver(display_);
  // The new hold is complete before the old one is destroyed, so replacing it leaves no gap in
  // between.
  hold_ = std::move(hold);
  return hold_->id;
}

void LogindKeepAwake::release_hold(std::uint32_t id) {
  // An id that is not the current one, such as that of a replaced hold, is ignored and cannot end
  // the newer hold.
  if (!hold_ || hold_->id != id) return;
  if (hold_->x) {
    xcb_screensaver_suspend(hold_->x->get(), 0);
    xcb_flush(hold_->x->get());
  }
  hold_.reset();
}

corvane_host_core::keep_awake::KeepAwake spawn() {
  return corvane_host_core::keep_awake::KeepAwake::spawn_with(std::make_unique<LogindKeepAwake>());
}

}  // namespace corvane_host_linux::keep_awake
