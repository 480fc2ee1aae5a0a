// openbox on a test's X server, started so that the windows mapped after it
// are managed. Header-only; for tests that link xcb.
//
//   auto wm = corvane_testkit::start_openbox(display);  // nullptr: it did not answer
//
// openbox names itself on the root window (_NET_SUPPORTING_WM_CHECK) early
// in its start, and a window mapped from then until its main loop runs can
// stay unmanaged: the map request is read while openbox sets itself up and
// waits in its queue until some later event wakes it, which may be never.
// So the start counts as done when openbox's main loop answers a request:
// _NET_REQUEST_FRAME_EXTENTS for an unmapped window of ours, answered with
// _NET_FRAME_EXTENTS on that window. The request is sent again until it is
// answered; each new one also wakes a loop that left the last one queued.
#pragma once

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvane_testkit/child_process.h"

namespace corvane_testkit {

// Whether the window manager on `display` answers a frame-extents request
// within `within`.
inline bool window_manager_answers(const std::string& display, std::chrono::milliseconds within) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + within;
  xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(conn) != 0) {
    xcb_disconnect(conn);
    return false;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  const auto atom = [&](const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t a = XCB_ATOM_NONE;
    if (r != nullptr) a = r->atom;
    std::free(r);
    return a;
  };
  const xcb_atom_t request = atom("_NET_REQUEST_FRAME_EXTENTS");
  const xcb_atom_t extents = atom("_NET_FRAME_EXTENTS");
  const xcb_window_t probe = xcb_generate_id(conn);
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  const auto answered = [&] {
    xcb_get_property_reply_t* r =
        xcb_get_property_reply(conn, xcb_get_property(conn, 0, probe, extents, XCB_ATOM_CARDINAL, 0, 4), nullptr);
    const bool got = r != nullptr && r->format == 32 && xcb_get_property_value_length(r) == 16;
    std::free(r);
    return got;
  };
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = probe;
    message.type = request;
    xcb_send_event(conn, 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(conn);
    const auto resend = std::chrono::steady_clock::now() + 500ms;
    while (!(done = answered()) && std::chrono::steady_clock::now() < std::min(resend, deadline))
      std::this_thread::sleep_for(20ms);
  }
  xcb_destroy_window(conn, probe);
  xcb_flush(conn);
  xcb_disconnect(conn);
  return done;
}

// openbox (--sm-disable) on `display` with `options` (DISPLAY is set here),
// once its main loop answers; nullptr when it does not within `within`.
inline std::unique_ptr<BackgroundChild> start_openbox(const std::string& display, ChildOptions options = {},
                                                      std::chrono::milliseconds within = std::chrono::seconds(30)) {
  options.env["DISPLAY"] = display;
  auto wm = std::make_unique<BackgroundChild>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"}, options);
  if (!window_manager_answers(display, within)) return nullptr;
  return wm;
}

}  // namespace corvane_testkit
