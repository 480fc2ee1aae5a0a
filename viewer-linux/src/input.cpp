/*
 * Turns GDK events into window-relative records, offers them to the registered monitors and queues
 * what belongs to the viewer window for the remote side. While at least one monitor is registered,
 * dispatch() stands in for GTK's own event handler: it builds one MonitorEvent, and the Verdict
 * from handle() decides whether GTK still sees the event. handle() tries the hot keys first, then
 * pass-through, then the window gate, and enqueues only after all three. start_monitor() fills the
 * shared cells that handle() reads, so a source gives empty verdicts until then. The XKB helpers
 * read keyboard model and layout from a root window property.
 */
#include "corvane_viewer_linux/input.h"

#include <X11/XKBlib.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvane_core/logging.h"
#include "corvane_proto/key_table.h"
#include "corvane_viewer_linux/wayland/window_system.h"
#include "corvane_viewer_core/coords.h"

namespace corvane_viewer_linux::input {

namespace input_impl {
namespace {

namespace logging = corvane_core::logging;
namespace kt = corvane_proto::key_table;
using corvane_proto::KeyEvent;
using corvane_proto::MouseEvent;
using corvane_proto::MouseEventType;

// The scroll units of a precise delta per line.
constexpr double kPreciseUnitsPerLine = 10.0;

// Alt (Mod1) becomes OPTION. Super becomes COMMAND whether GDK reports it as Mod4 or as its
// virtual Super bit, and both together still give one flag.
std::uint64_t flags_of_state(guint state) {
  std::uint64_t flags = 0;
  if ((state & GDK_SHIFT_MASK) != 0) flags |= FLAG_SHIFT;
  if ((state & GDK_CONTROL_MASK) != 0) flags |= FLAG_CONTROL;
  if ((state & GDK_MOD1_MASK) != 0) flags |= FLAG_OPTION;
  if ((state & (GDK_MOD4_MASK | GDK_SUPER_MASK)) != 0) flags |= FLAG_COMMAND;
  return flags;
}

// The equality test is needed because gtk_widget_is_ancestor() does not count a widget as its own
// ancestor.
bool is_descendant(GtkWidget* widget, GtkWidget* of) {
  return widget != nullptr && (widget == of || gtk_widget_is_ancestor(widget, of));
}

// The window facts of an event: its toplevel's id and state, the location
// in the content area and the hit test.
void locate(GdkEvent* event, MonitorEvent& out) {
  GdkWindow* gw = event->any.window;
  // The early returns leave the remaining fields at their defaults; has_window is set only once a
  // toplevel is known.
  if (gw == nullptr) return;
  GdkWindow* top = gdk_window_get_toplevel(gw);
  if (top == nullptr) return;
  out.has_window = true;
  out.window_number = wayland::window_number(top);
  if ((gdk_window_get_state(top) & GDK_WINDOW_STATE_FULLSCREEN) != 0) out.style_mask |= STYLE_FULLSCREEN;

  GtkWidget* widget = gtk_get_event_widget(event);
  GtkWidget* toplevel = widget != nullptr ? gtk_widget_get_toplevel(widget) : nullptr;
  GtkWidget* content = toplevel != nullptr && GTK_IS_BIN(toplevel) ? gtk_bin_get_child(GTK_BIN(toplevel)) : nullptr;
  if (content == nullptr) return;
  // The content widget and anything nested in it count as video; a client-side title bar is not
  // the bin's child, so a hit there does not.
  out.hit_is_video = gtk_widget_get_parent(content) == nullptr || is_descendant(widget, content);

  gdouble root_x = 0, root_y = 0;
  GdkWindow* content_window = gtk_widget_get_window(content);
  // Key events carry no root coordinates and stop here, with the window number, fullscreen bit and
  // hit test already filled in.
  if (content_window == nullptr || !gdk_event_get_root_coords(event, &root_x, &root_y)) return;
  gint origin_x = 0, origin_y = 0;
  gdk_window_get_origin(content_window, &origin_x, &origin_y);
  GtkAllocation a{};
  gtk_widget_get_allocation(content, &a);
  // A widget without its own GdkWindow reports its parent's, so the allocation offset must be
  // added to reach the widget's corner. With its own window the origin is already that corner.
  if (!gtk_widget_get_has_window(content)) {
    origin_x += a.x;
    origin_y += a.y;
  }
  out.x = root_x - origin_x;
  // Flips y to count upwards from the bottom edge. In content 600 high, a pointer 100 below the
  // top gives 500, and one 20 above the top gives 620; handle() relies on such values above the
  // view height to spot the title bar.
  out.y = a.height - (root_y - origin_y);
}

// The mailbox record of a forwarded pointer event; nothing for a scroll
// without deltas.
std::optional<MouseEvent> pointer_record(const MonitorEvent& e, double rx, double ry) {
  MouseEvent m;
  m.x = rx;
  m.y = ry;
  switch (e.type) {
    case EventType::LeftMouseDown: m.event_type = MouseEventType::LeftDown; break;
    case EventType::LeftMouseUp: m.event_type = MouseEventType::LeftUp; break;
    case EventType::RightMouseDown:
      m.event_type = MouseEventType::RightDown;
      m.button = 1;
      break;
    case EventType::RightMouseUp:
      m.event_type = MouseEventType::RightUp;
      m.button = 1;
      break;
    case EventType::MouseMoved: m.event_type = MouseEventType::Move; break;
    case EventType::LeftMouseDragged: m.event_type = MouseEventType::LeftDragged; break;
    case EventType::ScrollWheel: {
      m.event_type = MouseEventType::Scroll;
      double dx = e.scrolling_delta_x, dy = e.scrolling_delta_y;
      // Undoes the scaling of monitor_event(), so the record is in lines either way: a precise -15
      // becomes -1.5, while a wheel click stays at 1 or -1.
      if (e.has_precise_scrolling_deltas) {
        dx /= kPreciseUnitsPerLine;
        dy /= kPreciseUnitsPerLine;
      }
      // GDK ends a smooth scroll with an event whose deltas are both zero; it would tell the
      // remote nothing.
      if (dx == 0 && dy == 0) return std::nullopt;
      m.scroll_delta_x = dx;
      m.scroll_delta_y = dy;
      break;
    }
    // Right-button drags, other buttons and modifier changes have no record, so handle() queues
    // nothing for them.
    default: return std::nullopt;
  }
  return m;
}

}  // namespace
}  // namespace input_impl

// The names are string literals, so the returned view stays valid. A value outside the enumerators
// also ends in "Other".
std::string_view event_type_name(EventType type) noexcept {
  switch (type) {
    case EventType::LeftMouseDown: return "LeftMouseDown";
    case EventType::LeftMouseUp: return "LeftMouseUp";
    case EventType::RightMouseDown: return "RightMouseDown";
    case EventType::RightMouseUp: return "RightMouseUp";
    case EventType::MouseMoved: return "MouseMoved";
    case EventType::LeftMouseDragged: return "LeftMouseDragged";
    case EventType::RightMouseDragged: return "RightMouseDragged";
    case EventType::KeyDown: return "KeyDown";
    case EventType::KeyUp: return "KeyUp";
    case EventType::FlagsChanged: return "FlagsChanged";
    case EventType::ScrollWheel: return "ScrollWheel";
    case EventType::OtherMouseDown: return "OtherMouseDown";
    case EventType::OtherMouseUp: return "OtherMouseUp";
    case EventType::OtherMouseDragged: return "OtherMouseDragged";
    case EventType::Other: break;
  }
  return "Other";
}

// A null event, an event kind the switch does not name and an unmapped key return before locate(),
// with the record's type untouched; dispatch() passes records of type Other straight to GTK.
MonitorEvent monitor_event(GdkEvent* event) {
  using namespace input_impl;
  MonitorEvent out;
  if (event == nullptr) return out;
  GdkModifierType state{};
  gdk_event_get_state(event, &state);
  out.modifier_flags = flags_of_state(state);
  switch (event->type) {
    // GDK reports a double click as two ordinary presses plus a GDK_2BUTTON_PRESS. The extra event
    // falls to the default case, so the click is not counted a third time.
    case GDK_BUTTON_PRESS:
    case GDK_BUTTON_RELEASE: {
      const bool press = event->type == GDK_BUTTON_PRESS;
      switch (event->button.button) {
        case 1: out.type = press ? EventType::LeftMouseDown : EventType::LeftMouseUp; break;
        case 3: out.type = press ? EventType::RightMouseDown : EventType::RightMouseUp; break;
        default: out.type = press ? EventType::OtherMouseDown : EventType::OtherMouseUp; break;
      }
      break;
    }
    case GDK_MOTION_NOTIFY:
      // With several buttons held the first match wins: left before right before middle.
      if ((state & GDK_BUTTON1_MASK) != 0) {
        out.type = EventType::LeftMouseDragged;
      } else if ((state & GDK_BUTTON3_MASK) != 0) {
        out.type = EventType::RightMouseDragged;
      } else if ((state & GDK_BUTTON2_MASK) != 0) {
        out.type = EventType::OtherMouseDragged;
      } else {
        out.type = EventType::MouseMoved;
      }
      break;
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE: {
      // Tested before the key table, so a modifier key never becomes KeyDown or KeyUp. X reports
      // the state from just before the event, so the flags do not yet reflect this key.
      if (event->key.is_modifier != 0) {
        out.type = EventType::FlagsChanged;
        break;
      }
      const auto key = kt::from_x_keycode(event->key.hardware_keycode);
      if (!key) return out;  // a key the remote cannot be told about
      out.type = event->type == GDK_KEY_PRESS ? EventType::KeyDown : EventType::KeyUp;
      out.key_code = key->wire;
      break;
    }
    case GDK_SCROLL: {
      out.type = EventType::ScrollWheel;
      gdouble dx = 0, dy = 0;
      // Succeeds only for smooth scrolling; wheel clicks that carry just a direction take the
      // other branch.
      if (gdk_event_get_scroll_deltas(event, &dx, &dy)) {
        // GDK counts lines, positive down and right.
        out.has_precise_scrolling_deltas = true;
        // The sign flips so that up and left are positive, as in the direction cases below.
        // Scrolling 1.5 lines down gives -15.
        out.scrolling_delta_x = -dx * kPreciseUnitsPerLine;
        out.scrolling_delta_y = -dy * kPreciseUnitsPerLine;
      } else {
        // One click is one line and is not marked precise, so pointer_record() leaves it
        // undivided.
        switch (event->scroll.direction) {
          case GDK_SCROLL_UP: out.scrolling_delta_y = 1; break;
          case GDK_SCROLL_DOWN: out.scrolling_delta_y = -1; break;
          case GDK_SCROLL_LEFT: out.scrolling_delta_x = 1; break;
          case GDK_SCROLL_RIGHT: out.scrolling_delta_x = -1; break;
          default: break;
        }
      }
      break;
    }
    default: return out;
  }
  locate(event, out);
  return out;
}

std::pair<double, double> map_mouse_in_viewport(double x, double y, double view_width, double view_height,
                                                double remote_width, double remote_height, double origin_x,
                                                double origin_y) noexcept {
  // Turns the bottom-up y back into a distance from the top: with a view height of 600, y = 500
  // becomes 100. The origin is added after the mapping, so the scaling from view to remote does
  // not touch it.
  const auto [rx, ry] = corvane_viewer_core::coords::map_local_to_remote(x, view_height - y, view_width, view_height,
                                                                        remote_width, remote_height);
  return {rx + origin_x, ry + origin_y};
}

// Prefixes are compared so that names with a suffix, such as "pc105+inet", match too; "pc104" does
// not.
bool is_iso_model(std::string_view model) noexcept {
  return model.starts_with("pc102") || model.starts_with("pc105");
}

namespace {

// The NUL-separated fields of _XKB_RULES_NAMES; nothing when unreadable.
std::optional<std::string> xkb_rules_names() {
  GdkDisplay* display = gdk_display_get_default();
  // The property belongs to an X root window, so under a Wayland display there is nothing to read
  // and callers use their fallback.
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  GdkWindow* root = gdk_get_default_root_window();
  GdkAtom type{};
  gint format = 0, length = 0;
  guchar* data = nullptr;
  // Reads at most 1024 bytes and leaves the property in place (the FALSE argument).
  if (!gdk_property_get(root, gdk_atom_intern_static_string("_XKB_RULES_NAMES"), GDK_NONE, 0, 1024, FALSE, &type,
                        &format, &length, &data) ||
      data == nullptr) {
    return std::nullopt;
  }
  // The explicit length keeps the embedded NULs that separate the fields; a plain C-string copy
  // would end after the first field. GDK's buffer is freed once copied.
  std::string names(reinterpret_cast<const char*>(data), static_cast<std::size_t>(std::max(length, 0)));
  g_free(data);
  return names;
}

// Field `index` of a NUL-separated list; nothing past its end.
std::optional<std::string_view> nul_field(std::string_view names, std::size_t index) {
  // In "evdev\0pc105\0us,de\0" index 1 gives "pc105" and index 2 gives "us,de". An empty field
  // between two NULs comes back as an empty view, distinct from nullopt. The view points into the
  // caller's string.
  std::size_t begin = 0;
  for (std::size_t i = 0; i < index; ++i) {
    const std::size_t end = names.find('\0', begin);
    if (end == std::string_view::npos) return std::nullopt;
    begin = end + 1;
  }
  if (begin > names.size()) return std::nullopt;
  const std::size_t end = names.find('\0', begin);
  return names.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
}

// Element `index` of a comma-separated list (empty past its end).
std::string_view comma_item(std::string_view list, std::size_t index) {
  // In "us,de" index 1 gives "de" and index 2 gives an empty view, which callers cannot tell from
  // an empty element.
  std::size_t begin = 0;
  for (std::size_t i = 0; i < index; ++i) {
    const std::size_t end = list.find(',', begin);
    if (end == std::string_view::npos) return {};
    begin = end + 1;
  }
  const std::size_t end = list.find(',', begin);
  return list.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
}

}  // namespace

// Field 1 of the property is the model. An unreadable property or a missing field counts as not
// ISO. The property is read again on each call, so a changed model is noticed.
bool is_iso_keyboard() {
  auto names = xkb_rules_names();
  if (!names) return false;
  auto model = nul_field(*names, 1);
  return model && is_iso_model(*model);
}

// The group picks matching elements from the layout field (2) and the variant field (3). With
// "us,de" and ",nodeadkeys", group 1 gives "de" with "nodeadkeys" and group 0 gives "us" with an
// empty variant. A missing layout yields nothing, while a missing variant is only left empty. The
// result owns its strings, so it may outlive `names`.
std::optional<XkbLayout> xkb_group_layout(std::string_view names, unsigned group) {
  auto layouts = nul_field(names, 2);
  if (!layouts) return std::nullopt;
  const std::string_view layout = comma_item(*layouts, group);
  if (layout.empty()) return std::nullopt;
  auto variants = nul_field(names, 3);
  return XkbLayout{std::string(layout), std::string(variants ? comma_item(*variants, group) : std::string_view{})};
}

std::optional<XkbLayout> active_xkb_layout() {
  auto names = xkb_rules_names();
  if (!names) return std::nullopt;
  unsigned group = 0;
  XkbStateRec state{};
  // The X11 cast is valid here because xkb_rules_names() returns a value only for an X11 display.
  // If the query fails, group 0, the first layout, is used.
  if (XkbGetState(gdk_x11_display_get_xdisplay(gdk_display_get_default()), XkbUseCoreKbd, &state) == Success) {
    group = state.group;
  }
  return xkb_group_layout(*names, group);
}

// ---------------------------------------------------------------- the monitor

struct GdkInputSource::State {
  // Added to each mapped pointer position after scaling.
  std::pair<double, double> origin;
  bool mark_iso_keys = false;
  std::optional<SessionHooks> hooks;
  std::function<bool()> iso_keyboard;
  // The shared cells, from start_monitor on.
  bool started = false;
  SharedMailbox mailbox;
  SharedFlag pass_through;
  SharedF64 view_width, view_height, remote_width, remote_height;
  SharedWindowNumber window_number;

  Verdict handle(const MonitorEvent& e) const;
  std::optional<Verdict> hot_keys(const MonitorEvent& e) const;
};

// A returned verdict ends handle(); nullopt sends the key on along the ordinary forwarding path.
// It reads window_number without a null check, so it may run only after start_monitor(), which
// handle() makes sure of.
std::optional<Verdict> GdkInputSource::State::hot_keys(const MonitorEvent& e) const {
  using namespace input_impl;
  const bool down = e.type == EventType::KeyDown;
  const bool same_window = e.window_number == window_number->load();
  const std::uint8_t mods = modifier_nibble(e.modifier_flags);
  const std::uint16_t code = e.key_code;
  // Logs a near miss and takes no action. With mods 7 the mask test passes (7 & 6 is 6) but the
  // exact match fails, so the reason is the extra modifier; if the window differs as well, the
  // window is the reason given.
  if (down && code == kt::WIRE_C && (mods & 6) == 6 && !(same_window && mods == 6)) {
    logging::info(LOG_TARGET, "[CV-VIEW] Ctrl+Alt+C not taken as the control toggle",
                  {{"reason", same_window ? "a modifier besides Ctrl+Alt was held" : "the viewer window was not focused"},
                   {"mods", mods}});
    return std::nullopt;
  }
  if (!same_window || mods != 6) return std::nullopt;
  if (down && code == kt::WIRE_C) {
    if (hooks) {
      // view_only still holds the old state, so its value is the new control state: true now means
      // control is to be switched on. The refresh comes after the change so that it can pick up
      // the new state.
      const bool enabled = hooks->view_only && hooks->view_only->load();
      if (hooks->apply_viewer_control) hooks->apply_viewer_control(enabled);
      logging::info(LOG_TARGET, "viewer hotkey toggled control", {{"control", enabled}});
      if (hooks->refresh_control_toggle) hooks->refresh_control_toggle();
    }
    // The key is swallowed even without hooks, so neither the remote nor GTK receives the
    // combination.
    return Verdict{.swallow = true};
  }
  if (down && code == kt::WIRE_F) {
    if (!e.has_window) return Verdict{.swallow = true};
    logging::info(LOG_TARGET, "[CV-VIEW] viewer hotkey toggled fullscreen");
    // Only the request is made here; dispatch() carries it out, because it holds the GdkEvent that
    // leads to the window.
    return Verdict{.swallow = true, .toggle_fullscreen = true};
  }
  // While the two modifiers are still held, the release is swallowed like its press, so the remote
  // gets no release for a key it never saw go down.
  if (!down && (code == kt::WIRE_C || code == kt::WIRE_F)) return Verdict{.swallow = true};
  return std::nullopt;
}

Verdict GdkInputSource::State::handle(const MonitorEvent& e) const {
  using namespace input_impl;
  // Until `started` is set the shared cells may be null, so this test must come before anything
  // that loads them.
  if (!started || !in_mask(EVENT_MASK, e.type)) return {};
  const bool key = e.type == EventType::KeyDown || e.type == EventType::KeyUp;
  if (key) {
    // Hot keys come before the pass-through test, so they keep working while other input is left
    // to GTK.
    if (auto v = hot_keys(e)) return *v;
  }
  if (pass_through && pass_through->load()) return {};

  const double view_w = view_width->load(), view_h = view_height->load();
  const bool pointer = in_mask(POINTER_MASK, e.type);
  const std::int64_t viewer_win = window_number->load();
  // Zero stands for no viewer window yet; without this test an event that also carries 0 would
  // match.
  const bool same = viewer_win != 0 && e.window_number == viewer_win;
  const bool fullscreen = e.has_window && (e.style_mask & STYLE_FULLSCREEN) != 0;
  const bool hit_is_video = fullscreen && e.hit_is_video;
  // Keys need only the right window. In a normal window a pointer must also be no higher than the
  // view: with view_h 600, y = 600 is forwarded and 620, in the title bar, is not. In fullscreen
  // the hit test decides instead of y.
  const bool forward = fullscreen ? same && (pointer ? hit_is_video : true) : same && (!pointer || e.y <= view_h);
  // The range test depends on the four left and right click types being adjacent in EventType.
  // Logging comes before the gate returns, so clicks that are not forwarded show up too.
  if (e.type >= EventType::LeftMouseDown && e.type <= EventType::RightMouseUp) {
    logging::info(CLICK_LOG_TARGET,
                  fmt::format("forward-gate type={} evt_win={} viewer_win={} ns_x={:.1f} ns_y={:.1f} window_w={:.1f} "
                              "window_h={:.1f} titlebar_band={} fullscreen={} hit_is_video={} forward={}",
                              event_type_name(e.type), e.window_number, viewer_win, e.x, e.y, view_w, view_h,
                              e.y > view_h, fullscreen, hit_is_video, forward));
  }
  if (!forward) return {};

  const auto [rx, ry] = map_mouse_in_viewport(e.x, e.y, view_w, view_h, remote_width->load(), remote_height->load(),
                                              origin.first, origin.second);
  if (key) {
    std::uint16_t code = e.key_code;
    // Only these two codes can be marked. iso_keyboard() stands last so that the keyboard is
    // queried for them alone and not on every key press.
    if (mark_iso_keys && (code == kt::WIRE_ISO_SECTION || code == kt::WIRE_GRAVE) && iso_keyboard && iso_keyboard()) {
      code = kt::mark_iso(code);
    }
    mailbox->enqueue_discrete(KeyEvent{code, e.type == EventType::KeyDown, modifier_nibble(e.modifier_flags)});
    // A forwarded key is kept from GTK, which could otherwise act on it locally as well.
    return Verdict{.swallow = true};
  }
  if (auto record = pointer_record(e, rx, ry)) {
    if (e.type == EventType::MouseMoved || e.type == EventType::LeftMouseDragged) {
      mailbox->enqueue(*record);  // the pending move or drag, latest wins
    } else {
      mailbox->enqueue_discrete(*record);
    }
  }
  // Pointer events are not swallowed, so GTK handles them too after they were queued.
  return {};
}

// ---------------------------------------------------------------- the dispatcher

namespace input_impl {
namespace {

// The monitors of the process, in the order they were started.
struct Dispatcher {
  // Tokens count up and are not reused, so stop_monitor() finds its own entry wherever it now
  // stands in the list.
  std::uint64_t next_token = 1;
  std::vector<std::pair<std::uint64_t, std::function<Verdict(const MonitorEvent&)>>> monitors;
};

// One list for the whole process, created on first use. It has no lock, so starting, stopping and
// dispatching must happen on the same thread.
Dispatcher& dispatcher() {
  static Dispatcher d;
  return d;
}

void toggle_fullscreen_of(GdkEvent* event) {
  GtkWidget* widget = gtk_get_event_widget(event);
  GtkWidget* top = widget != nullptr ? gtk_widget_get_toplevel(widget) : nullptr;
  if (top == nullptr || !GTK_IS_WINDOW(top)) return;
  GdkWindow* gw = gtk_widget_get_window(top);
  // Asks the window itself rather than a remembered flag, so the toggle is right even after the
  // window manager changed the state. A window not yet realized takes the fullscreen branch.
  if (gw != nullptr && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
    gtk_window_unfullscreen(GTK_WINDOW(top));
  } else {
    gtk_window_fullscreen(GTK_WINDOW(top));
  }
}

// GTK's own handling, as before any monitor was started.
void gtk_handles(GdkEvent* event, gpointer) { gtk_main_do_event(event); }

void dispatch(GdkEvent* event, gpointer) {
  // A copy: a monitor's action may stop monitors.
  const auto monitors = dispatcher().monitors;
  const MonitorEvent record = monitor_event(event);
  if (record.type != EventType::Other) {
    // Monitors run in start order, and the first to swallow ends the loop, hiding the event from
    // later monitors and GTK. The copied functions hold their State, so one stopped during the
    // loop still has valid cells.
    for (const auto& [token, monitor] : monitors) {
      const Verdict v = monitor(record);
      if (v.toggle_fullscreen) toggle_fullscreen_of(event);
      if (v.swallow) return;
    }
  }
  gtk_main_do_event(event);
}

}  // namespace
}  // namespace input_impl

GdkInputSource::GdkInputSource(std::pair<double, double> origin, bool mark_iso_keys,
                               std::optional<SessionHooks> hooks, std::function<bool()> iso_keyboard)
    : state_(std::make_shared<State>()) {
  state_->origin = origin;
  state_->mark_iso_keys = mark_iso_keys;
  state_->hooks = std::move(hooks);
  state_->iso_keyboard = std::move(iso_keyboard);
}

// Without this the dispatcher would go on calling the state, which its registered function keeps
// alive.
GdkInputSource::~GdkInputSource() { stop_monitor(*this); }

Verdict GdkInputSource::handle(const MonitorEvent& event) const { return state_->handle(event); }

bool GdkInputSource::monitoring() const noexcept { return token_.has_value(); }

void start_monitor(GdkInputSource& source, SharedMailbox mailbox, SharedFlag pass_through, SharedF64 view_width,
                   SharedF64 view_height, SharedF64 remote_width, SharedF64 remote_height,
                   SharedWindowNumber window_number) {
  // Stopping first keeps a source to one registration when it is started again.
  stop_monitor(source);
  // A fresh state: a handler still running on the old one keeps its cells.
  auto state = std::make_shared<GdkInputSource::State>(*source.state_);
  // Missing cells are replaced by fresh ones, so handle() can load them unchecked. pass_through is
  // the exception: it may stay null, and handle() tests for that.
  const auto cell = [](SharedF64 c) { return c ? c : std::make_shared<window::F64Cell>(); };
  state->mailbox = mailbox ? std::move(mailbox) : std::make_shared<corvane_viewer_core::mailbox::InputMailbox>();
  state->pass_through = std::move(pass_through);
  state->view_width = cell(std::move(view_width));
  state->view_height = cell(std::move(view_height));
  state->remote_width = cell(std::move(remote_width));
  state->remote_height = cell(std::move(remote_height));
  state->window_number = window_number ? std::move(window_number) : std::make_shared<std::atomic<std::int64_t>>(0);
  state->started = true;
  source.state_ = state;

  auto& d = input_impl::dispatcher();
  // Must be tested before the new entry is added: the handler is installed only when the list goes
  // from empty to one.
  if (d.monitors.empty()) gdk_event_handler_set(input_impl::dispatch, nullptr, nullptr);
  const std::uint64_t token = d.next_token++;
  d.monitors.emplace_back(token, [state = std::move(state)](const MonitorEvent& e) { return state->handle(e); });
  source.token_ = token;
}

// Calling this on a source that is not started does nothing, so the destructor and start_monitor()
// call it freely. When the last monitor goes, events return to GTK's own handling.
void stop_monitor(GdkInputSource& source) {
  if (!source.token_) return;
  auto& d = input_impl::dispatcher();
  const std::uint64_t token = *source.token_;
  source.token_.reset();
  std::erase_if(d.monitors, [token](const auto& m) { return m.first == token; });
  if (d.monitors.empty()) {
    gdk_event_handler_set(input_impl::gtk_handles, nullptr, nullptr);
  }
}

}  // namespace corvane_viewer_linux::input
