/*
 * Tells whether the X display can be used, by connecting to it and asking for the XTEST extension.
 * The two request functions show no prompt: they run the same check and reduce it to a bool.
 */
#include "corvane_host_linux/permissions.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include "corvane_host_linux/x11.h"

namespace corvane_host_linux::permissions {

namespace x11_permissions {
namespace {

bool has_extension(xcb_connection_t* conn, std::string_view name) {
  const auto cookie = xcb_query_extension(conn, static_cast<std::uint16_t>(name.size()), name.data());
  // xcb hands over a malloc'ed reply, which must go back through free. A null reply counts as "not
  // present".
  std::unique_ptr<xcb_query_extension_reply_t, decltype(&std::free)> reply(
      xcb_query_extension_reply(conn, cookie, nullptr), &std::free);
  return reply && reply->present;
}

}  // namespace
}  // namespace x11_permissions

hp::PermissionState check_permissions(const std::optional<std::string>& display) {
  auto conn = x11::Connection::open(display);
  // Without a connection both statuses are denied; with one, only the second depends on XTEST.
  if (!conn) return {hp::PermissionStatus::Denied, hp::PermissionStatus::Denied};
  const bool xtest = x11_permissions::has_extension((*conn)->get(), "XTEST");
  return {hp::PermissionStatus::NotRequired, xtest ? hp::PermissionStatus::NotRequired : hp::PermissionStatus::Denied};
}

bool request_accessibility() { return check_permissions().accessibility != hp::PermissionStatus::Denied; }

bool request_screen_recording() { return check_permissions().screen_recording != hp::PermissionStatus::Denied; }

}  // namespace corvane_host_linux::permissions
