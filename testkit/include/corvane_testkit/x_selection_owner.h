// Another application on the X server: a plain xcb client that owns the
// CLIPBOARD selection with several targets (say a text and the concealed
// marker a password manager sets) and serves them from a thread of its own
// until it is destroyed or another owner takes the selection. Each target's
// bytes must fit one request (a few hundred KiB at most). Header-only; for
// tests that link xcb.
#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvane_testkit {

// Serves clipboard contents in two stages. The constructor does the X setup on the caller's
// thread, in blocking round trips, and starts the serving thread last. From then on that thread
// takes the events and answers requests from the target lists, which no longer change, while the
// atomic ownership flag is the state both sides share. The destructor wakes and joins the thread
// before it disconnects.
class XSelectionOwner {
 public:
  using Targets = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;

  XSelectionOwner(const std::string& display, Targets targets) : targets_(std::move(targets)) {
    int screen_number = 0;
    conn_ = xcb_connect(display.c_str(), &screen_number);
    // With no connection no thread starts and owning() stays false; the destructor then only
    // disconnects.
    if (xcb_connection_has_error(conn_)) return;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    // Steps to the screen named in the display string: ":0.1" gives 1, so one step from the first
    // root.
    for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
    window_ = xcb_generate_id(conn_);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, it.data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, it.data->root_visual, XCB_CW_EVENT_MASK, &mask);
    clipboard_ = atom("CLIPBOARD");
    targets_atom_ = atom("TARGETS");
    // Keeps the order of targets_, so that atoms_[i] names the bytes in targets_[i]; answer()
    // relies on it.
    for (const auto& [name, bytes] : targets_) atoms_.push_back(atom(name));
    xcb_set_selection_owner(conn_, window_, clipboard_, XCB_CURRENT_TIME);
    // Taking a selection has no reply, so the owner is read back. This must precede the thread, or
    // a SelectionClear it handled could be overwritten with true.
    auto* reply = xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, clipboard_), nullptr);
    owning_ = reply != nullptr && reply->owner == window_;
    std::free(reply);
    thread_ = std::thread([this] { serve(); });
  }

  ~XSelectionOwner() {
    if (thread_.joinable()) {
      // Wakes the serving thread with a message to our own window.
      xcb_client_message_event_t wake{};
      wake.response_type = XCB_CLIENT_MESSAGE;
      wake.format = 32;
      wake.window = window_;
      wake.type = XCB_ATOM_NONE;
      // With an empty event mask the server delivers the event to the client that created the
      // window, which is this connection.
      xcb_send_event(conn_, 0, window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&wake));
      xcb_flush(conn_);
      thread_.join();
    }
    if (conn_ != nullptr) xcb_disconnect(conn_);
  }

  XSelectionOwner(const XSelectionOwner&) = delete;
  XSelectionOwner& operator=(const XSelectionOwner&) = delete;

  // Whether it still owns the selection.
  bool owning() const { return owning_; }

 private:
  xcb_atom_t atom(const std::string& name) {
    auto* reply = xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    const xcb_atom_t a = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return a;
  }

  void serve() {
    // A broken connection yields null, which also ends the loop.
    while (xcb_generic_event_t* event = xcb_wait_for_event(conn_)) {
      // The top bit marks events sent by a client: the destructor's wake arrives as 161 (33 + 128)
      // and is matched as 33.
      const auto type = event->response_type & 0x7f;
      if (type == XCB_CLIENT_MESSAGE) {
        std::free(event);
        return;
      }
      if (type == XCB_SELECTION_CLEAR) owning_ = false;
      if (type == XCB_SELECTION_REQUEST) answer(*reinterpret_cast<xcb_selection_request_event_t*>(event));
      std::free(event);
    }
  }

  void answer(const xcb_selection_request_event_t& req) {
    // Older requestors may give no property; by convention the target's atom then names it.
    const xcb_atom_t property = req.property == XCB_ATOM_NONE ? req.target : req.property;
    // Stays NONE for a target not offered, which tells the requestor that the conversion was
    // refused.
    xcb_atom_t answered = XCB_ATOM_NONE;
    if (req.target == targets_atom_) {
      std::vector<xcb_atom_t> list{targets_atom_};
      list.insert(list.end(), atoms_.begin(), atoms_.end());
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, req.requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(list.size()), list.data());
      answered = property;
    } else {
      for (std::size_t i = 0; i < atoms_.size(); ++i) {
        if (atoms_[i] != req.target) continue;
        const auto& bytes = targets_[i].second;
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, req.requestor, property, req.target, 8,
                            static_cast<std::uint32_t>(bytes.size()), bytes.data());
        answered = property;
        break;
      }
    }
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = req.time;
    notify.requestor = req.requestor;
    notify.selection = req.selection;
    notify.target = req.target;
    notify.property = answered;
    xcb_send_event(conn_, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
    // Waiting for events does not flush, so without this the reply could stay queued while the
    // thread blocks.
    xcb_flush(conn_);
  }

  Targets targets_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_atom_t clipboard_ = XCB_ATOM_NONE;
  xcb_atom_t targets_atom_ = XCB_ATOM_NONE;
  std::vector<xcb_atom_t> atoms_;
  std::atomic<bool> owning_{false};
  std::thread thread_;
};

}  // namespace corvane_testkit
