/*
 * Puts the viewer's process-wide state back to its starting values and pins the transport for a
 * scope. The file reset clears its own state first and then runs the slot reset. That one takes
 * each mutex in a block of its own, so the locks are not nested and the reset as a whole is not
 * atomic.
 */
#include "corvane_testkit/viewer_slot.h"

#include "corvane_desktop/transfer_window.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_desktop/viewer_connect.h"
#include "corvane_desktop/viewer_files.h"
#include "corvane_desktop/viewer_fs_commands.h"

namespace corvane_testkit {

namespace {

// Starts from a copy of the settings in force, so a nested guard changes only the pin and keeps
// the rest.
corvane_viewer_core::settings::ViewerSettings pinned_settings(std::optional<std::string> value) {
  auto settings = corvane_desktop::viewer_commands::viewer_settings();
  settings.transport_pin = corvane_viewer_core::endpoint_plan::TransportPin::from_value(value);
  return settings;
}

}  // namespace

// A null pointer has to become nullopt here, because a std::string cannot be built from one.
PinnedTransport::PinnedTransport(const char* value)
    : PinnedTransport(value ? std::optional<std::string>(value) : std::nullopt) {}

PinnedTransport::PinnedTransport(std::optional<std::string> value) : settings_(pinned_settings(std::move(value))) {}

void reset_viewer_slot() {
  namespace vc = corvane_desktop::viewer_commands;
  vc::set_virtual_display_removal_feedback(std::nullopt);  // forgets the remembered feedback
  {
    std::lock_guard lock(vc::VIEWER_STATUS.mu);
    vc::VIEWER_STATUS.status = vc::ViewerStatus{};
  }
  {
    std::lock_guard lock(vc::VIEWER_SESSION.mu);
    // Its message loop ends too, so that a supervisor still waiting on it
    // goes as after a disconnect.
    if (vc::VIEWER_SESSION.live && vc::VIEWER_SESSION.live->parts && vc::VIEWER_SESSION.live->parts->consumer) {
      // Abort comes before the reset below, which gives up the slot's way to reach the consumer.
      vc::VIEWER_SESSION.live->parts->consumer->abort();
    }
    vc::VIEWER_SESSION.live.reset();
  }
  {
    std::lock_guard lock(vc::VIEWER_APP.mu);
    vc::VIEWER_APP.value.reset();
  }
  {
    std::lock_guard lock(vc::STREAMING_SINCE.mu);
    vc::STREAMING_SINCE.value.reset();
  }
  {
    std::lock_guard lock(vc::VIEWER_DISPLAYS.mu);
    vc::VIEWER_DISPLAYS.value.reset();
  }
  {
    std::lock_guard lock(vc::VIEWER_PENDING_ADD_VDISPLAY.mu);
    vc::VIEWER_PENDING_ADD_VDISPLAY.value.reset();
  }
  {
    std::lock_guard lock(vc::VIEWER_PENDING_REMOVE_VDISPLAY.mu);
    vc::VIEWER_PENDING_REMOVE_VDISPLAY.value.reset();
  }
  vc::VIEWER_STARTED = false;
  // Stored through the pointer, so other holders of the same flag see the change.
  vc::VIEWER_VIEW_ONLY->store(false);
  vc::VIEWER_CONTROL_STATE_DIRTY = false;
  vc::VIEWER_PENDING_SAS = false;
  // The idle value is a named constant that means no pick is waiting.
  vc::VIEWER_PENDING_DISPLAY_PICK = vc::NO_DISPLAY_PICK;
  vc::VIEWER_HOST_VIRTUAL_DISPLAY = false;
  vc::VIEWER_SEND_CLIPBOARD_NOW = false;
  vc::VIEWER_CLIPBOARD_AUTO_SYNC = true;
}

void reset_viewer_files() {
  namespace vf = corvane_desktop::viewer_files;
  vf::session_ended();
  vf::clear_events();
  // Set after session_ended(), so the generation is 0 whatever that call did to it.
  vf::SESSION_GENERATION = 0;
  corvane_desktop::viewer_commands::LAST_TRANSFER_VISIBLE = false;
  corvane_desktop::transfer_window::CREATING = false;
  corvane_desktop::transfer_window::set_windows(nullptr);
  reset_viewer_slot();
}

}  // namespace corvane_testkit
