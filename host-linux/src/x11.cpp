/*
 * Opens and closes the XCB connection to an X display and lists the display's monitors through
 * RandR. Connection::open returns either an object with a working connection and its root window's
 * data, or an error text, so callers never see a half-opened one. A connection can still break
 * later, which error() reports and monitors() checks before it asks anything.
 */
#include "corvane_host_linux/x11.h"
#include "corvane_core/env.h"

#include <cstdlib>

#include <xcb/randr.h>
#include <xcb/xcb.h>

namespace corvane_host_linux::x11 {

std::optional<std::string> unusable_session(std::optional<std::string_view> session_type,
                                            std::optional<std::string_view> display) {
  // Tested before DISPLAY, because a Wayland session often sets that too, for Xwayland, and would
  // pass the test below.
  if (session_type && *session_type == "wayland") {
    return std::string("a Wayland session: X11 capture and input reach only X clients, not the screen");
  }
  if (!display || display->empty()) return std::string("no X display (DISPLAY is not set)");
  return std::nullopt;
}

std::expected<std::unique_ptr<Connection>, std::string> Connection::open(std::optional<std::string> display) {
  int screen_number = 0;
  // A null name makes xcb use DISPLAY. The screen number comes from the name: ":0.1" gives 1.
  xcb_connection_t* conn = xcb_connect(display ? display->c_str() : nullptr, &screen_number);
  // xcb_connect does not return null on failure; the error shows only here, and even a failed
  // connection has to be given to xcb_disconnect.
  if (const int err = xcb_connection_has_error(conn); err != 0) {
    xcb_disconnect(conn);
    return std::unexpected("xcb_connect failed: xcb error " + std::to_string(err) + " (display " +
                           (display ? *display : std::string(corvane_core::env::raw("DISPLAY").value_or(""))) +
                           ")");
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0 || it.data == nullptr) {
    xcb_disconnect(conn);
    return std::unexpected(std::string("xcb_connect: the server has no such screen"));
  }
  std::unique_ptr<Connection> c(new Connection());
  c->display_ = std::move(display);
  c->conn_ = conn;
  c->root_ = it.data->root;
  c->root_depth_ = it.data->root_depth;
  c->root_visual_ = it.data->root_visual;
  return c;
}

Connection::~Connection() {
  if (conn_ == nullptr) return;
  // xcb_disconnect shuts the socket down both ways, and a server that sees
  // the hang-up before it has read the requests still queued drops them (a
  // last pointer move, a screen-saver reset): one round trip first, so that
  // everything sent has been handled.
  if (xcb_connection_has_error(conn_) == 0) {
    // The focus request matters only for having a reply to wait for; the answer is dropped, and
    // free accepts a null one.
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  }
  xcb_disconnect(conn_);
}

int Connection::error() const noexcept { return xcb_connection_has_error(conn_); }

std::expected<std::vector<Monitor>, std::string> monitors(const Connection& c) {
  xcb_connection_t* conn = c.get();
  if (const int err = c.error(); err != 0) return std::unexpected("X connection error " + std::to_string(err));
  xcb_generic_error_t* error = nullptr;
  auto* version = xcb_randr_query_version_reply(conn, xcb_randr_query_version(conn, 1, 5), &error);
  if (version == nullptr) {
    // No reply and no error object either, as when the connection breaks, is reported as -1.
    const int code = error ? error->error_code : -1;
    std::free(error);
    return std::unexpected("RandR query_version failed: X error " + std::to_string(code));
  }
  const bool has_monitors = version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 5);
  std::free(version);
  if (!has_monitors) return std::unexpected(std::string("the server's RandR is older than 1.5 (no monitors)"));

  // The last argument asks for active monitors only.
  auto* reply = xcb_randr_get_monitors_reply(conn, xcb_randr_get_monitors(conn, c.root(), 1), &error);
  if (reply == nullptr) {
    const int code = error ? error->error_code : -1;
    std::free(error);
    return std::unexpected("RandR get_monitors failed: X error " + std::to_string(code));
  }
  std::vector<Monitor> out;
  std::vector<xcb_get_atom_name_cookie_t> names;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* m = it.data;
    Monitor mon;
    mon.id = m->name;
    mon.x = m->x;
    mon.y = m->y;
    mon.width = m->width;
    mon.height = m->height;
    mon.primary = m->primary != 0;
    out.push_back(mon);
    // Only sent here; the replies are collected below, so several monitors cost about one round
    // trip instead of one each. names[i] belongs to out[i].
    names.push_back(xcb_get_atom_name(conn, m->name));
  }
  std::free(reply);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (auto* n = xcb_get_atom_name_reply(conn, names[i], nullptr)) {
      // The name in the reply has no terminating null, so its length must be passed. When the
      // lookup fails the name stays empty and the monitor is still listed.
      out[i].name.assign(xcb_get_atom_name_name(n), static_cast<std::size_t>(xcb_get_atom_name_name_length(n)));
      std::free(n);
    }
  }
  return out;
}

// Goes by the start of the connector name: "eDP-1" matches, "DP-1" does not.
bool is_builtin(std::string_view name) noexcept {
  return name.starts_with("eDP") || name.starts_with("LVDS") || name.starts_with("DSI");
}

}  // namespace corvane_host_linux::x11
