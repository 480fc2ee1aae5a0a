/*
 * Watches an X server for monitor changes through RandR on a thread of its own and calls a
 * callback for the events that matter. The thread opens a connection, selects the events and
 * reports success or an error through the armed sender before it starts to poll. Thread and handle
 * share an atomic stop flag, which is set before the join. The callback runs on the notifier
 * thread and gets no details of the change.
 */
#include "corvane_host_linux/display_notify.h"

#include <poll.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include <fmt/format.h>

#include "corvane_core/exception_text.h"
#include "corvane_core/logging.h"
#include "corvane_host_core/display_notify.h"
#include "corvane_host_linux/notifier_thread.h"
#include "corvane_host_linux/x11.h"

namespace corvane_host_linux::display_notify {

namespace display_notifier {
namespace {

namespace logging = corvane_core::logging;
namespace flags = corvane_host_core::display_notify;
constexpr std::string_view TARGET = "corvane_host_linux::display_notify";
constexpr int SLICE_MS = 250;

struct Listening {};

// The change flags of one X event, for the RandR extension whose first
// event number is `randr_first_event`; 0 for an event that says nothing
// about the monitors.
std::uint32_t change_flags(const xcb_generic_event_t& event, std::uint8_t randr_first_event) {
  // The top bit of response_type marks events sent by SendEvent; it is masked off so that they
  // compare like the server's own.
  const std::uint8_t type = event.response_type & 0x7F;
  if (type == randr_first_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
    return flags::SET_MODE | flags::DESKTOP_SHAPE_CHANGED;
  }
  if (type != randr_first_event + XCB_RANDR_NOTIFY) return 0;
  const auto& notify = reinterpret_cast<const xcb_randr_notify_event_t&>(event);
  switch (notify.subCode) {
    case XCB_RANDR_NOTIFY_CRTC_CHANGE:
      // A CRTC without a mode drives nothing, hence disabled; with one, its mode or its position
      // may have changed, so both flags are set.
      return notify.u.cc.mode == XCB_NONE ? flags::DISABLED : (flags::SET_MODE | flags::MOVED);
    case XCB_RANDR_NOTIFY_OUTPUT_CHANGE:
      // Tested before the CRTC: any state but connected, the unknown one included, counts as
      // removed even if a CRTC is still assigned.
      if (notify.u.oc.connection != XCB_RANDR_CONNECTION_CONNECTED) return flags::REMOVED;
      return notify.u.oc.crtc == XCB_NONE ? flags::DISABLED : (flags::ADDED | flags::ENABLED);
    default:
      return 0;
  }
}

void run(const DisplayNotifier::Callback& on_change, const std::optional<std::string>& display,
         notifier_thread::ArmedSender<Listening> armed, const std::shared_ptr<std::atomic<bool>>& stop) {
  auto connection = x11::Connection::open(display);
  if (!connection) {
    armed.send(std::unexpected("RandR select_input: " + connection.error()));
    return;
  }
  xcb_connection_t* conn = (*connection)->get();
  // This reply belongs to xcb's cache for the connection and must not be freed.
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_randr_id);
  if (!ext || !ext->present) {
    armed.send(std::unexpected(std::string("RandR select_input: the server has no RandR extension")));
    return;
  }
  const std::uint8_t first_event = ext->first_event;
  const auto cookie = xcb_randr_select_input_checked(
      conn, (*connection)->root(),
      XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
  // Waits for the server's answer, so a refused selection reaches the spawner as an error instead
  // of leaving a listener that hears nothing.
  if (xcb_generic_error_t* error = xcb_request_check(conn, cookie)) {
    const int code = error->error_code;
    std::free(error);
    armed.send(std::unexpected(fmt::format("RandR select_input: X error {}", code)));
    return;
  }
  if (!armed.send(Listening{})) {
    return;  // the spawner gave up: the connection goes, nothing stays registered
  }
  logging::info(TARGET, "[CV-HOST-DISPLAY] observing display reconfiguration (RandR)");
  const int fd = xcb_get_file_descriptor(conn);
  while (!stop->load()) {
    // On a broken connection poll could return at once each time and the loop would spin, so the
    // thread sleeps 250 ms per round instead.
    if (xcb_connection_has_error(conn)) {
      // The server is gone: nothing more will come; wait for the stop.
      struct timespec pause {0, SLICE_MS * 1000000L};
      nanosleep(&pause, nullptr);
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, SLICE_MS);
    // One wake-up can bring several events. The queue is drained after a timeout too, since xcb
    // may already have read events that the socket no longer shows.
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn)) {
      const std::uint32_t f = change_flags(*event, first_event);
      std::free(event);
      if (!flags::notifies(f)) continue;
      // An exception that left this loop would end the watching, so it is logged and the next
      // event is handled as usual.
      try {
        on_change();
      } catch (...) {
        logging::error(TARGET, "[PANIC] display change callback panicked",
                       {{"thread", "cv-display-ntfy"},
                        {"error", corvane_core::exception_text(std::current_exception())}});
      }
    }
  }
  connection->reset();
  logging::info(TARGET, "[CV-HOST-DISPLAY] display notifier stopped");
}

}  // namespace
}  // namespace display_notifier

DisplayNotifier::DisplayNotifier(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
    : stop_(std::move(stop)), thread_(std::move(thread)) {}

std::expected<DisplayNotifier, std::string> DisplayNotifier::spawn(Callback on_change) {
  return spawn(std::move(on_change), Options{});
}

std::expected<DisplayNotifier, std::string> DisplayNotifier::spawn(Callback on_change, Options options) {
  using namespace display_notifier;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto started = notifier_thread::spawn<Listening>(
      "cv-display-ntfy", "display notifier", "display-notifier", TARGET, options.arm_timeout,
      [on_change = std::move(on_change), display = std::move(options.display),
       stop](notifier_thread::ArmedSender<Listening> armed) { run(on_change, display, std::move(armed), stop); },
      [stop] { stop->store(true); });
  if (!started) return std::unexpected(std::move(started.error()));
  return DisplayNotifier(std::move(stop), std::move(started->first));
}

DisplayNotifier& DisplayNotifier::operator=(DisplayNotifier&& other) noexcept {
  if (this != &other) {
    // The old thread must be joined first: overwriting a joinable std::thread calls
    // std::terminate.
    shut_down();
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

DisplayNotifier::~DisplayNotifier() { shut_down(); }

void DisplayNotifier::shut_down() {
  if (stop_) stop_->exchange(true);
  // A moved-from handle has no flag and no joinable thread, hence both tests. The join waits for a
  // running callback or for the rest of a 250 ms slice, and must not be made from the callback, as
  // a thread cannot join itself.
  if (thread_ && thread_->joinable()) thread_->join();
  thread_.reset();
  stop_.reset();
}

}  // namespace corvane_host_linux::display_notify
