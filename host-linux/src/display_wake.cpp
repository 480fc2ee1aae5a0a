/*
 * Wakes the display as user input would: each call opens a short-lived X connection, resets the
 * screen saver and, where the server is DPMS capable, forces the monitor on. A failed connection
 * or reset is returned as an error, while absent DPMS still counts as success.
 */
#include "corvane_host_linux/display_wake.h"

#include <xcb/dpms.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "corvane_core/logging.h"
#include "corvane_host_linux/x11.h"

namespace corvane_host_linux::display_wake {

namespace user_activity {
namespace {

constexpr std::string_view TARGET = "corvane_host_linux::display_wake";

bool dpms_capable(xcb_connection_t* conn) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_dpms_id);
  if (!ext || !ext->present) return false;
  std::unique_ptr<xcb_dpms_capable_reply_t, decltype(&std::free)> reply(
      xcb_dpms_capable_reply(conn, xcb_dpms_capable(conn), nullptr), &std::free);
  return reply && reply->capable;
}

}  // namespace
}  // namespace user_activity

std::expected<void, std::string> UserActivity::declare(const std::optional<std::string>& display) {
  using namespace user_activity;
  auto conn = x11::Connection::open(display);
  if (!conn) return std::unexpected(conn.error());
  const xcb_void_cookie_t reset = xcb_force_screen_saver_checked((*conn)->get(), XCB_SCREEN_SAVER_RESET);
  if (xcb_generic_error_t* error = xcb_request_check((*conn)->get(), reset)) {
    const int code = error->error_code;
    std::free(error);
    return std::unexpected(fmt::format("ForceScreenSaver failed: X error {}", code));
  }
  if (dpms_capable((*conn)->get())) {
    xcb_dpms_force_level((*conn)->get(), XCB_DPMS_DPMS_MODE_ON);
    // The unchecked request above may still sit in xcb's buffer; without the flush it could be
    // lost when the connection closes at return.
    xcb_flush((*conn)->get());
  } else if (!dpms_absence_logged_.exchange(true)) {
    // exchange returns the old value, so this appears once per UserActivity, even with concurrent
    // calls.
    corvane_core::logging::info(TARGET, "[CV-HOST] DPMS unavailable — the display is woken by a screen-saver reset only");
  }
  return {};
}

std::expected<void, std::string> declare_user_activity() {
  // One object for the whole process keeps the DPMS message from repeating on each call.
  static UserActivity activity;
  return activity.declare();
}

}  // namespace corvane_host_linux::display_wake
