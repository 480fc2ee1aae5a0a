// corvane-xi2-observer: counts the raw key and button events an X server
// processes, whoever sent them, as an independent witness of injected
// input (XInput 2 raw events on the root window, delivered whatever the
// focus or grabs).
//
//   corvane-xi2-observer [--display D] [--count N] [--idle-ms T] [--wait-ms W] [--lines]
//
// Prints "ready" once the selection is in place, then with --lines one line
// per event ("key press 38", "key release 38", "button press 1", ...). It
// stops after N key events, T ms (default 1000) without an event once one
// arrived, W ms (default 30000) with none at all, or when the connection
// ends, and prints
//   events <key events> buttons <button events> server_ms <span> local_us <span>
// where the spans run from the first to the last key event, by the server's
// event times and by this program's receipt.
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <xcb/xcb.h>
#include <xcb/xinput.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  const char* display = nullptr;
  std::uint64_t count = 0;
  int idle_ms = 1000;
  int wait_ms = 30000;
  bool lines = false;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--display" && more) {
      o.display = argv[++i];
    } else if (a == "--count" && more) {
      o.count = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--idle-ms" && more) {
      o.idle_ms = std::atoi(argv[++i]);
    } else if (a == "--wait-ms" && more) {
      o.wait_ms = std::atoi(argv[++i]);
    } else if (a == "--lines") {
      o.lines = true;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      std::exit(2);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(o.display, &screen_number);
  if (xcb_connection_has_error(c) != 0) {
    std::fprintf(stderr, "cannot connect to the X server\n");
    return 1;
  }
  const xcb_query_extension_reply_t* xi = xcb_get_extension_data(c, &xcb_input_id);
  if (xi == nullptr || !xi->present) {
    std::fprintf(stderr, "the server has no XInputExtension\n");
    return 1;
  }
  auto* version = xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr);
  if (version == nullptr || version->major_version < 2) {
    std::fprintf(stderr, "the server has no XInput 2\n");
    return 1;
  }
  std::free(version);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);

  struct {
    xcb_input_event_mask_t head;
    std::uint32_t bits;
  } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
         XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE |
             XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE};
  xcb_void_cookie_t selected = xcb_input_xi_select_events_checked(c, it.data->root, 1, &mask.head);
  if (xcb_generic_error_t* e = xcb_request_check(c, selected)) {
    std::fprintf(stderr, "XISelectEvents failed: X error %d\n", e->error_code);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  std::uint64_t keys = 0, buttons = 0;
  std::uint32_t first_ms = 0, last_ms = 0;
  Clock::time_point first_at{}, last_at{};
  const Clock::time_point start = Clock::now();
  pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
  for (;;) {
    xcb_generic_event_t* ev = xcb_poll_for_event(c);
    if (ev == nullptr) {
      if (xcb_connection_has_error(c) != 0) break;
      const auto now = Clock::now();
      const int left = keys == 0
                           ? o.wait_ms - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count())
                           : o.idle_ms - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now - last_at).count());
      if (left <= 0) break;
      if (poll(&p, 1, left) < 0) break;
      continue;
    }
    if ((ev->response_type & 0x7F) == XCB_GE_GENERIC) {
      const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(ev);
      if (ge->extension == xi->major_opcode) {
        const auto* raw = reinterpret_cast<const xcb_input_raw_key_press_event_t*>(ev);
        const char* what = nullptr;
        switch (ge->event_type) {
          case XCB_INPUT_RAW_KEY_PRESS: what = "key press"; break;
          case XCB_INPUT_RAW_KEY_RELEASE: what = "key release"; break;
          case XCB_INPUT_RAW_BUTTON_PRESS: what = "button press"; break;
          case XCB_INPUT_RAW_BUTTON_RELEASE: what = "button release"; break;
          default: break;
        }
        if (what != nullptr) {
          const bool key = ge->event_type == XCB_INPUT_RAW_KEY_PRESS || ge->event_type == XCB_INPUT_RAW_KEY_RELEASE;
          if (key) {
            last_at = Clock::now();
            last_ms = raw->time;
            if (keys++ == 0) {
              first_at = last_at;
              first_ms = raw->time;
            }
          } else {
            ++buttons;
          }
          if (o.lines) {
            std::printf("%s %u\n", what, raw->detail);
            std::fflush(stdout);
          }
        }
      }
    }
    std::free(ev);
    if (o.count != 0 && keys >= o.count) break;
  }
  std::printf("events %llu buttons %llu server_ms %u local_us %lld\n", static_cast<unsigned long long>(keys),
              static_cast<unsigned long long>(buttons), last_ms - first_ms,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(last_at - first_at).count()));
  std::fflush(stdout);
  xcb_disconnect(c);
  return 0;
}
