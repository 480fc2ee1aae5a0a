/*
 * Posts key, button and pointer events to an X server through XTEST and reads back modifier and
 * pointer state. The event methods only put a request into xcb's buffer and report success;
 * flush() pushes the buffer out and is where a broken connection shows up as an error. The query
 * methods wait for a round trip instead. open_xtest_injector joins a poster on its own connection
 * with a user-activity callback.
 */
#include "corvane_host_linux/xtest.h"

#include <cstdlib>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "corvane_host_linux/display_wake.h"

namespace corvane_host_linux::input {

namespace xtest_impl {
namespace {

// A reply freed when it goes.
template <class T>
struct Reply {
  // xcb allocates replies with malloc and leaves freeing to the caller; copying is deleted because
  // two owners would free one twice.
  T* p = nullptr;
  explicit Reply(T* r) : p(r) {}
  ~Reply() { std::free(p); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

}  // namespace
}  // namespace xtest_impl

XTestPoster::XTestPoster(std::unique_ptr<x11::Connection> connection) : connection_(std::move(connection)) {
  xcb_connection_t* c = connection_->get();
  const xcb_setup_t* setup = xcb_get_setup(c);
  min_keycode_ = setup->min_keycode;
  max_keycode_ = setup->max_keycode;
  xtest_impl::Reply<xcb_get_modifier_mapping_reply_t> map(
      xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
  // The poster still works without the mapping; no modifier bits are added.
  if (!map) return;
  const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(map.p);
  const int per = map->keycodes_per_modifier;
  for (int modifier = 0; modifier < 8; ++modifier) {
    for (int k = 0; k < per; ++k) {
      // The table has eight rows of `per` key codes, in the order of the modifier bits. With 4 per
      // row, Control (row 2) fills entries 8 to 11 and gets mask 4. Code 0 marks an unused slot,
      // and a key found in several rows collects all their bits.
      const xcb_keycode_t code = codes[modifier * per + k];
      if (code != 0) modifier_masks_[code] |= static_cast<std::uint16_t>(1u << modifier);
    }
  }
}

bool XTestPoster::xtest_present() {
  xcb_connection_t* c = connection_->get();
  if (xcb_connection_has_error(c) != 0) return false;
  // A reply of whatever version proves that the extension answers.
  xtest_impl::Reply<xcb_test_get_version_reply_t> version(
      xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), nullptr));
  return static_cast<bool>(version);
}

bool XTestPoster::usable() { return xcb_connection_has_error(connection_->get()) == 0; }

std::expected<void, InjectReject> XTestPoster::key(std::uint8_t keycode, bool pressed) {
  xcb_test_fake_input(connection_->get(), pressed ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME,
                      XCB_NONE, 0, 0, 0);
  return {};
}

std::expected<void, InjectReject> XTestPoster::button(std::uint8_t button, bool pressed) {
  xcb_test_fake_input(connection_->get(), pressed ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME,
                      XCB_NONE, 0, 0, 0);
  return {};
}

std::expected<void, InjectReject> XTestPoster::motion(std::int16_t x, std::int16_t y) {
  // Detail 0 makes x and y absolute positions on the given root window; 1 would make them
  // relative.
  xcb_test_fake_input(connection_->get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, connection_->root(), x, y, 0);
  return {};
}

std::optional<std::uint16_t> XTestPoster::modifier_state() {
  xcb_connection_t* c = connection_->get();
  xtest_impl::Reply<xcb_query_pointer_reply_t> reply(
      xcb_query_pointer_reply(c, xcb_query_pointer(c, connection_->root()), nullptr));
  if (!reply) return std::nullopt;
  // The low byte holds the eight modifiers; the pointer button bits start above it.
  return static_cast<std::uint16_t>(reply->mask & 0xFF);
}

std::optional<std::pair<std::int16_t, std::int16_t>> XTestPoster::pointer() {
  xcb_connection_t* c = connection_->get();
  xtest_impl::Reply<xcb_query_pointer_reply_t> reply(
      xcb_query_pointer_reply(c, xcb_query_pointer(c, connection_->root()), nullptr));
  if (!reply) return std::nullopt;
  return std::pair<std::int16_t, std::int16_t>{reply->root_x, reply->root_y};
}

std::expected<void, InjectReject> XTestPoster::flush() {
  // xcb_flush returns a positive number on success, zero or less on failure.
  if (xcb_flush(connection_->get()) <= 0) return std::unexpected(InjectReject::SourceCreateFailed);
  return {};
}

std::expected<std::unique_ptr<XTestInjector>, corvane_host_core::Error> open_xtest_injector(
    std::optional<std::string> display) {
  auto connection = x11::Connection::open(display);
  if (!connection) {
    return std::unexpected(corvane_host_core::Error::with_cause(
        corvane_host_core::session::InjectError{InjectReject::SourceCreateFailed}, connection.error()));
  }
  // Shared with the callback, so one activity object serves all its calls and lives as long as the
  // callback does.
  auto activity = std::make_shared<display_wake::UserActivity>();
  return std::make_unique<XTestInjector>(std::make_unique<XTestPoster>(std::move(*connection)),
                                         [activity, display] { return activity->declare(display); });
}

}  // namespace corvane_host_linux::input
