// The small commands that steer a live viewer session through one-shot
// requests, the same operations as the viewer window's title-bar controls
// use them, the virtual-display removal state, the clipboard auto-sync
// setting, the UI action line and the reader of the file-plan tree.
#include <algorithm>
#include <limits>
#include <utility>

#include "corvane_core/clock.h"
#include "corvane_core/logging.h"
#include "corvane_core/settings.h"
#include "corvane_core/storage.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_viewer_linux/window.h"

namespace corvane_desktop::viewer_commands {

namespace {
namespace cmd_logging = corvane_core::logging;

// The removal feedback this module last showed as the error.
Locked<std::optional<std::string>> PREVIOUS;

// Holds only for the moment of the read. viewer_remove_virtual_display tests the field under its
// own lock instead, as its other checks must see the same status.
bool status_is_streaming() { return viewer_connection_state() == ViewerConnectionState::Streaming; }

// `value` + 1 in decimal, without wrapping.
std::string plus_one_decimal(std::uint64_t value) {
  // The largest value would wrap to 0, so its successor is spelled out as text. An index of 3
  // gives "4".
  if (value == std::numeric_limits<std::uint64_t>::max()) return "18446744073709551616";
  return std::to_string(value + 1);
}

// Both limits count the characters that are kept, including the "press:" prefix but not the
// "[CV-UI] " tag.
constexpr std::size_t PRESS_ACTION_LIMIT = 512;
constexpr std::size_t OTHER_ACTION_LIMIT = 64;

}  // namespace

// ---------------------------------------------------------------- UI action line

std::string ui_action_log_line(std::string_view action) {
  const std::size_t limit = action.starts_with("press:") ? PRESS_ACTION_LIMIT : OTHER_ACTION_LIMIT;
  std::string line = "[CV-UI] ";
  std::size_t kept = 0;
  for (const char c : action) {
    // Compares what was kept, not what was read, so skipped bytes use up none of the limit.
    // "press:Send file" becomes "[CV-UI] press:Sendfile".
    if (kept == limit) break;
    const auto u = static_cast<unsigned char>(c);
    // Dropping line breaks also keeps one action on one log line.
    if (u < 33 || u > 126) continue;  // blanks, controls and every byte of a non-ASCII character
    line += c;
    ++kept;
  }
  return line;
}

void log_ui_action(std::string_view action) { cmd_logging::info(VIEWER_LOG_TARGET, ui_action_log_line(action)); }

// ---------------------------------------------------------------- commands

CommandResult viewer_send_sas() {
  if (!status_is_streaming()) return std::unexpected(std::string(NOT_CONNECTED));
  // Streaming is tested first, so a viewer that is both disconnected and view-only gets the
  // not-connected message.
  if (VIEWER_VIEW_ONLY->load()) {
    return std::unexpected(std::string("take control first \u2014 Ctrl+Alt+Del needs an active control session"));
  }
  // A flag, not a counter: repeated requests made before it is cleared amount to one.
  VIEWER_PENDING_SAS.store(true);
  cmd_logging::info(VIEWER_LOG_TARGET, "[CV-VIEW] Ctrl+Alt+Del (SAS) request queued for the host");
  return {};
}

// `index` counts from 0, while the error text counts from 1. With two displays, index 2 is refused
// as "display 3 is not one of the host's 2 displays".
CommandResult viewer_select_display(std::uint64_t index) {
  const bool streaming = status_is_streaming();
  const auto displays = viewer_displays();
  if (!streaming) return std::unexpected(std::string(NOT_CONNECTED));
  if (!displays || displays->labels.empty()) {
    return std::unexpected(std::string("the host has not advertised any displays yet"));
  }
  if (index >= displays->labels.size()) {
    return std::unexpected("display " + plus_one_decimal(index) + " is not one of the host's " +
                           std::to_string(displays->labels.size()) + " displays");
  }
  // The range check above bounds the index by the number of labels, so the narrowing keeps its
  // value for any list that fits 32 bits.
  request_display_pick(static_cast<std::uint32_t>(index));
  return {};
}

// Sets the given state rather than flipping the current one. The state is stored before the
// refresh is posted, so the indicator is redrawn after the change.
void toggle_viewer_control(app::App& app, bool control_enabled) {
  apply_viewer_control(control_enabled);
  refresh_viewer_control_indicator(app);
}

// Fails on every call and touches no state.
CommandResult toggle_viewer_fullscreen() {
  return std::unexpected(std::string("fullscreen is toggled from the viewer window itself on this platform"));
}

// The running flag changes first and a failed save is only logged. The choice then holds for this
// run even if it could not be stored.
void set_viewer_clipboard_auto_sync(bool enabled) {
  VIEWER_CLIPBOARD_AUTO_SYNC.store(enabled);
  if (auto written =
          corvane_core::storage::save_clipboard_sync(corvane_core::storage::VIEWER_CLIPBOARD_AUTO_SYNC_KEY, enabled);
      !written) {
    cmd_logging::warn(LOG_TARGET, "failed to persist viewer clipboard auto-sync setting",
                      {{"error", written.error().to_string()}});
  }
  // The status copy is updated whether or not the save worked, so it agrees with the running flag.
  std::lock_guard lock(VIEWER_STATUS.mu);
  VIEWER_STATUS.status.clipboard_auto_sync = enabled;
}

// The old value is ignored: calls made before the flag is cleared merge into one send.
void send_viewer_clipboard() { VIEWER_SEND_CLIPBOARD_NOW.exchange(true); }

CommandResult viewer_add_virtual_display() {
  if (!status_is_streaming()) return std::unexpected(std::string(NOT_CONNECTED_SENTENCE));
  if (!VIEWER_HOST_VIRTUAL_DISPLAY.load()) {
    return std::unexpected(std::string("This host does not support virtual displays."));
  }
  // Width, height and refresh rate are fixed here; a caller that wants another mode uses
  // request_add_virtual_display directly.
  request_add_virtual_display(1920, 1080, 60);
  return {};
}

CommandResult viewer_remove_virtual_display(std::uint32_t slot) {
  // Held until the slot is queued, so the status that passed the checks is still the current one
  // at that point.
  std::lock_guard lock(VIEWER_STATUS.mu);
  const ViewerStatus& s = VIEWER_STATUS.status;
  if (s.connection_state != ViewerConnectionState::Streaming) {
    return std::unexpected(std::string(NOT_CONNECTED_SENTENCE));
  }
  if (VIEWER_VIEW_ONLY->load()) return std::unexpected(std::string("Take control to remove a virtual display."));
  // Only slots listed as added by the viewer pass. With {2, 5} listed, 5 is queued and 3 is
  // refused.
  if (s.remove_virtual_display &&
      std::find(s.viewer_added_slots.begin(), s.viewer_added_slots.end(), slot) != s.viewer_added_slots.end()) {
    // Taken while VIEWER_STATUS.mu is held. Code that needs both locks must keep this order, or
    // two threads could block each other.
    std::lock_guard pending(VIEWER_PENDING_REMOVE_VDISPLAY.mu);
    // There is room for one slot, so a second removal replaces one that has not been picked up
    // yet.
    VIEWER_PENDING_REMOVE_VDISPLAY.value = slot;
    return {};
  }
  return std::unexpected(std::string("This virtual display is no longer available to remove."));
}

// ---------------------------------------------------------------- window operations

void apply_viewer_control(bool control_enabled) {
  // The flag and the status copy hold the inverse of `control_enabled`. The dirty mark is set
  // last, so code that reacts to it finds the new state already in place.
  VIEWER_VIEW_ONLY->store(!control_enabled);
  {
    std::lock_guard lock(VIEWER_STATUS.mu);
    VIEWER_STATUS.status.view_only = !control_enabled;
  }
  VIEWER_CONTROL_STATE_DIRTY.store(true);
}

// Does not check the range; viewer_select_display does that before calling, and other callers must
// pass a valid index. A later pick replaces one still waiting.
void request_display_pick(std::uint32_t index) {
  VIEWER_PENDING_DISPLAY_PICK.store(index);
  cmd_logging::info(VIEWER_LOG_TARGET, "[CV-VIEW] monitor pick queued for the host", {{"index", index}});
}

bool host_offers_virtual_display() { return VIEWER_HOST_VIRTUAL_DISPLAY.load(); }

// Checks neither the connection nor host support, which viewer_add_virtual_display tests first.
// The lock covers only the store and is released before logging, and a newer request overwrites a
// waiting one.
void request_add_virtual_display(std::uint32_t width, std::uint32_t height, std::uint32_t refresh_hz) {
  {
    std::lock_guard lock(VIEWER_PENDING_ADD_VDISPLAY.mu);
    VIEWER_PENDING_ADD_VDISPLAY.value = VirtualDisplayRequest{width, height, refresh_hz};
  }
  cmd_logging::info(VIEWER_LOG_TARGET, "[CV-VIEW] add-virtual-display queued for the host",
                    {{"width", width}, {"height", height}, {"refresh_hz", refresh_hz}});
}

// Offers the last slot in the list, so {1, 4} gives 4. Its conditions mirror those of
// viewer_remove_virtual_display, so an offered slot is accepted as long as nothing changes in
// between.
std::optional<std::uint32_t> removable_virtual_slot() {
  if (VIEWER_VIEW_ONLY->load()) return std::nullopt;
  std::lock_guard lock(VIEWER_STATUS.mu);
  const ViewerStatus& s = VIEWER_STATUS.status;
  if (s.connection_state != ViewerConnectionState::Streaming || !s.remove_virtual_display) return std::nullopt;
  if (s.viewer_added_slots.empty()) return std::nullopt;
  return s.viewer_added_slots.back();
}

void request_remove_virtual_display(std::uint32_t slot) {
  // Runs the checks again, because the status may have changed since the slot was offered. This
  // caller has nowhere to return an error, so a refusal is only logged.
  if (auto removed = viewer_remove_virtual_display(slot); !removed) {
    cmd_logging::warn(LOG_TARGET, "virtual display removal refused", {{"slot", slot}, {"error", removed.error()}});
  }
}

void refresh_viewer_control_indicator(app::App& app) {
  // The closure checks where it runs. It holds the main thread by address:
  // closures only ever run while their main thread exists, and a closure
  // must never own it (its last owner would end it from its own thread).
  auto* main = app.main_thread().get();
  (void)app.run_on_main_thread([main] {
    // Off the main thread the closure does nothing, so the window is not touched from there.
    if (!main->is_current()) return;
    // Held through the refresh, so the session cannot be swapped under this lock between the null
    // tests and the call.
    std::lock_guard lock(VIEWER_SESSION.mu);
    if (VIEWER_SESSION.live && VIEWER_SESSION.live->window) VIEWER_SESSION.live->window->refresh_control_toggle();
  });
}

// ---------------------------------------------------------------- removal state

void set_virtual_display_removal_state(bool removable, std::vector<std::uint32_t> slots) {
  std::lock_guard lock(VIEWER_STATUS.mu);
  VIEWER_STATUS.status.remove_virtual_display = removable;
  // When removal is off, the given slots are discarded, so no stale slot remains listed beside a
  // false flag.
  VIEWER_STATUS.status.viewer_added_slots = removable ? std::move(slots) : std::vector<std::uint32_t>{};
}

void set_virtual_display_removal_feedback(std::optional<std::string> feedback) {
  // Held to the end and taken before VIEWER_STATUS.mu on both paths. That keeps the remembered
  // text and the shown error in step between concurrent calls, and other code must not take the
  // two locks in reverse.
  std::lock_guard previous(PREVIOUS.mu);
  if (feedback) {
    // Copied before the text is moved into the error below.
    PREVIOUS.value = *feedback;
    ViewerError error{ViewerErrorKind::Runtime, std::move(*feedback), std::nullopt,
                      corvane_core::clock::unix_now_secs()};
    std::lock_guard lock(VIEWER_STATUS.mu);
    VIEWER_STATUS.status.last_error = std::move(error);
    return;
  }
  // Emptying the memory here makes a second clear return without touching the status.
  std::optional<std::string> remembered = std::exchange(PREVIOUS.value, std::nullopt);
  if (!remembered) return;
  std::lock_guard lock(VIEWER_STATUS.mu);
  auto& error = VIEWER_STATUS.status.last_error;
  // Kind and text must both still match. If the feedback was "slot busy" and another error has
  // since replaced it, clearing leaves that newer error in place.
  if (error && error->kind == ViewerErrorKind::Runtime && error->message == *remembered) error.reset();
}

// ---------------------------------------------------------------- PlanNodeArg

std::string InvalidArgument::to_string() const {
  return "invalid argument `" + key + "` of command `" + command + "`: " + message;
}

namespace {
// The same names that read_into asks for below; a new field has to be added in both places.
constexpr std::string_view PLAN_NODE_FIELDS[] = {"name", "kind", "size", "flags", "children"};
}  // namespace

// Reads into a local node and moves it to `out` only on success, so a failed read leaves the
// caller's value unchanged.
corvane_core::json::Expected<void> read_into(const Json& value, PlanNodeArg& out) {
  PlanNodeArg node;
  corvane_core::json::RecordReader r(value, "plan node", PLAN_NODE_FIELDS);
  r.required("name", node.name);
  r.required("kind", node.kind);
  r.optional("size", node.size);
  r.field("flags", false, [&](const Json& v) -> corvane_core::json::Expected<void> {
    std::uint32_t flags = 0;
    if (auto read = corvane_core::json::read_into(v, flags); !read) return read;
    // Read as 32 bits first so that an oversized value is refused instead of wrapping. 65535
    // passes, while 65536 would become 0 in the cast and is reported as an error.
    if (flags > std::numeric_limits<std::uint16_t>::max()) {
      return std::unexpected("invalid value: " + std::to_string(flags) + ", expected u16");
    }
    node.flags = static_cast<std::uint16_t>(flags);
    return {};
  });
  r.optional("children", node.children);
  // The reads above do not return early; their outcome is checked once, here, before the node is
  // used.
  if (!r.ok()) return std::unexpected(*r.error());
  out = std::move(node);
  return {};
}

// Turns each failure into an InvalidArgument that names the command and the key, so the message
// tells which argument was wrong as well as why.
std::expected<PlanNodeArg, InvalidArgument> PlanNodeArg::from_command(std::string_view command, std::string_view key,
                                                                      const Json& arguments) {
  auto invalid = [&](std::string message) {
    return std::unexpected(InvalidArgument{std::string(command), std::string(key), std::move(message)});
  };
  // Tested before the lookup, so arguments of the wrong type are reported as such and not as a
  // missing key.
  if (!arguments.is_object()) return invalid("the arguments are not an object");
  const auto it = arguments.find(std::string(key));
  if (it == arguments.end()) return invalid("missing required key " + std::string(key));
  PlanNodeArg node;
  if (auto read = read_into(*it, node); !read) return invalid(read.error());
  return node;
}

}  // namespace corvane_desktop::viewer_commands
