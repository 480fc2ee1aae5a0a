// The viewer's input monitor: the local keyboard, mouse and scroll events
// aimed at a viewer window become input records for the remote computer in
// the session's input mailbox; the monitor also owns two hot keys,
// Control+Alt+C (toggle control of the host, viewer sessions only) and
// Control+Alt+F (toggle full screen), and decides which events GTK still
// receives.
//
// Events are seen before GTK: one process-wide GDK event handler
// (gdk_event_handler_set) runs every installed monitor in the order they
// were started, each on the event in the shape the monitor reasons about
// (MonitorEvent: event kinds, modifier flags, key codes and a bottom-left
// window location as the wire's side of the protocol knows them); a
// monitor that swallows the event ends the chain and GTK never sees it
// (gtk_main_do_event is not called), otherwise GTK handles it as usual.
// A viewer window and the RDP windows each start one monitor.
//
// Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvane_viewer_core/mailbox.h"
#include "corvane_viewer_linux/control_toggle.h"
#include "corvane_viewer_linux/window.h"

namespace corvane_viewer_linux::input {

inline constexpr std::string_view LOG_TARGET = "corvane_viewer_linux::input";
// The per-click forward-gate line's target.
inline constexpr std::string_view CLICK_LOG_TARGET = "CV-VIEW-INPUT";

// Event kinds, numbered as the monitor's event mask counts them.
enum class EventType : std::uint8_t {
  Other = 0,
  LeftMouseDown = 1,
  LeftMouseUp = 2,
  RightMouseDown = 3,
  RightMouseUp = 4,
  MouseMoved = 5,
  LeftMouseDragged = 6,
  RightMouseDragged = 7,
  KeyDown = 10,
  KeyUp = 11,
  FlagsChanged = 12,  // a modifier key alone
  ScrollWheel = 22,
  OtherMouseDown = 25,
  OtherMouseUp = 26,
  OtherMouseDragged = 27,
};
// The kinds the monitor looks at: 1 to 6, 10, 11 and 22.
inline constexpr std::uint64_t EVENT_MASK = 0x400C7E;
// The pointer kinds among them: 1 to 6 and 22.
inline constexpr std::uint64_t POINTER_MASK = 0x40007E;
constexpr bool in_mask(std::uint64_t mask, EventType type) noexcept {
  return ((mask >> static_cast<unsigned>(type)) & 1u) != 0;
}
// "LeftMouseDown", ...
std::string_view event_type_name(EventType type) noexcept;

// Modifier flags of an event: Shift, Control, Alt (Option) and Super
// (Command); (flags >> 17) & 0xF is the wire's modifier nibble.
inline constexpr std::uint64_t FLAG_SHIFT = 1u << 17;
inline constexpr std::uint64_t FLAG_CONTROL = 1u << 18;
inline constexpr std::uint64_t FLAG_OPTION = 1u << 19;
inline constexpr std::uint64_t FLAG_COMMAND = 1u << 20;
constexpr std::uint8_t modifier_nibble(std::uint64_t flags) noexcept {
  return static_cast<std::uint8_t>((flags >> 17) & 0xF);
}
// The window style bit of a full-screen window.
inline constexpr std::uint64_t STYLE_FULLSCREEN = 0x4000;

// One local event as the monitor sees it.
struct MonitorEvent {
  EventType type = EventType::Other;
  // The toplevel's X window id (0: none).
  std::int64_t window_number = 0;
  bool has_window = false;
  // The location in the window: x from the content area's left, y up from
  // the content area's bottom, so a point of the header bar is above the
  // content height (the title-bar band).
  double x = 0;
  double y = 0;
  std::uint64_t modifier_flags = 0;
  std::uint16_t key_code = 0;  // wire code, for KeyDown and KeyUp
  // Scroll deltas, positive up and left: lines of a wheel, or tenths of a
  // line when precise (smooth scrolling).
  double scrolling_delta_x = 0;
  double scrolling_delta_y = 0;
  bool has_precise_scrolling_deltas = false;
  std::uint64_t style_mask = 0;
  // Whether the widget under the location lies inside the window's content
  // (its child below the header bar); true when the content has no parent,
  // false without content.
  bool hit_is_video = false;
};

// The record of a GDK event, Other for events no monitor looks at: button 1
// and 3 presses and releases, motion (LeftMouseDragged while button 1 is
// down, RightMouseDragged with button 3, else MouseMoved), key presses and
// releases of the keys the key table knows (a modifier key alone is
// FlagsChanged, an unknown key Other), scrolls (smooth deltas times -10 as
// precise deltas; wheel clicks one line).
MonitorEvent monitor_event(GdkEvent* event);

// map_local_to_remote of (x, view_height - y) plus the viewport origin.
std::pair<double, double> map_mouse_in_viewport(double x, double y, double view_width, double view_height,
                                                double remote_width, double remote_height, double origin_x,
                                                double origin_y) noexcept;

// Whether an XKB keyboard model has the ISO geometry (pc102, pc105 and
// their variants).
bool is_iso_model(std::string_view model) noexcept;
// is_iso_model of the X server's keyboard model (_XKB_RULES_NAMES); false
// when it cannot be read.
bool is_iso_keyboard();

// The keyboard layout of one XKB group, as _XKB_RULES_NAMES names it.
struct XkbLayout {
  std::string layout;
  std::string variant;
  friend bool operator==(const XkbLayout&, const XkbLayout&) = default;
};
// The layout and variant of group `group` in a _XKB_RULES_NAMES value
// (rules, model, layouts, variants, options, NUL-separated; layouts and
// variants comma-separated, a missing variant empty); nothing when the value
// is cut short or names no layout for that group.
std::optional<XkbLayout> xkb_group_layout(std::string_view names, unsigned group);
// The X server's keyboard: its active group's layout; nothing when it
// cannot be read (not X11, no _XKB_RULES_NAMES).
std::optional<XkbLayout> active_xkb_layout();

using SharedMailbox = std::shared_ptr<corvane_viewer_core::mailbox::InputMailbox>;
using SharedFlag = control_toggle::SharedFlag;
using SharedF64 = window::SharedF64;
using SharedWindowNumber = std::shared_ptr<std::atomic<std::int64_t>>;

// What a viewer session hands its monitor for the control hot key: the
// view-only flag, the control action and, on the main thread, the redraw of
// the live session's control toggle.
struct SessionHooks {
  SharedFlag view_only;
  std::function<void(bool enabled)> apply_viewer_control;
  std::function<void()> refresh_control_toggle;
};

// What the monitor does with an event.
struct Verdict {
  bool swallow = false;            // GTK does not see it
  bool toggle_fullscreen = false;  // the event's window goes in or out of full screen
  friend bool operator==(const Verdict&, const Verdict&) = default;
};

class GdkInputSource {
 public:
  // A viewer session's monitor (`hooks` given) or an RDP window's (none).
  // `origin` is added to every mapped position (an RDP monitor's offset in
  // the remote desktop). `iso_keyboard` answers whether to mark the ISO
  // keys when `mark_iso_keys` is on.
  GdkInputSource(std::pair<double, double> origin, bool mark_iso_keys, std::optional<SessionHooks> hooks,
                 std::function<bool()> iso_keyboard = is_iso_keyboard);
  ~GdkInputSource();
  GdkInputSource(const GdkInputSource&) = delete;
  GdkInputSource& operator=(const GdkInputSource&) = delete;

  // The monitor's decision on one event (what the installed monitor runs);
  // nothing happens before start_monitor.
  Verdict handle(const MonitorEvent& event) const;
  bool monitoring() const noexcept;

 private:
  friend void start_monitor(GdkInputSource&, SharedMailbox, SharedFlag, SharedF64, SharedF64, SharedF64, SharedF64,
                            SharedWindowNumber);
  friend void stop_monitor(GdkInputSource&);
  struct State;
  std::shared_ptr<State> state_;
  std::optional<std::uint64_t> token_;
};

// Installs the source's monitor with the session's shared cells. A monitor
// the source already had is removed first.
void start_monitor(GdkInputSource& source, SharedMailbox mailbox, SharedFlag pass_through, SharedF64 view_width,
                   SharedF64 view_height, SharedF64 remote_width, SharedF64 remote_height,
                   SharedWindowNumber window_number);
// Removes the monitor; a second call does nothing.
void stop_monitor(GdkInputSource& source);

}  // namespace corvane_viewer_linux::input
