// The input monitor's decisions on synthetic events, no X server needed:
// the hot keys, the view-only pass-through, the forward gate (title-bar
// band, full screen, other windows), the records it queues and how GDK
// events become the monitor's events.
#include "corvane_viewer_linux/input.h"

#include <gtest/gtest.h>

#include <variant>
#include <vector>

#include "corvane_testkit/log_capture.h"

namespace input_logic_test {
namespace {

using namespace corvane_viewer_linux;
using input::EventType;
using input::MonitorEvent;
using input::Verdict;
using corvane_proto::KeyEvent;
using corvane_proto::MouseEvent;
using corvane_proto::MouseEventType;
using corvane_viewer_core::mailbox::InputEvent;
using corvane_viewer_core::mailbox::InputMailbox;

// The gate's log record prints window numbers in decimal, so this one shows up as 20971527 in the
// expected lines below.
constexpr std::int64_t kViewerWindow = 0x1400007;
constexpr std::int64_t kOtherWindow = 0x1600003;
// Exactly this pair makes the hot keys. As the low modifier bits sent to the host it reads 6, and
// adding Shift makes it 7.
constexpr std::uint64_t kCtrlAlt = input::FLAG_CONTROL | input::FLAG_OPTION;
// Codes as the monitor reports them after its table lookup, not X keycodes: the GDK test below
// turns hardware keycode 54 into 8. Since kA is 0, zero is a real key and can't stand for "no
// key".
constexpr std::uint16_t kC = 8, kF = 3, kA = 0;

// has_window is set even when the window passed is 0, so a test can offer a zero window number
// that still counts as present.
MonitorEvent key(EventType type, std::uint16_t code, std::uint64_t flags = 0, std::int64_t window = kViewerWindow) {
  MonitorEvent e;
  e.type = type;
  e.key_code = code;
  e.modifier_flags = flags;
  e.window_number = window;
  e.has_window = true;
  return e;
}

// x and y are in the window's coordinates, where y grows upwards from the bottom edge: (0, 720) is
// the top left corner of the 720-high view.
MonitorEvent pointer(EventType type, double x, double y, std::int64_t window = kViewerWindow) {
  MonitorEvent e;
  e.type = type;
  e.x = x;
  e.y = y;
  e.window_number = window;
  e.has_window = true;
  return e;
}

// Placed at the centre of the view, which is (1280, 720) on the host.
MonitorEvent scroll(double dx, double dy, bool precise) {
  MonitorEvent e = pointer(EventType::ScrollWheel, 640, 360);
  e.scrolling_delta_x = dx;
  e.scrolling_delta_y = dy;
  e.has_precise_scrolling_deltas = precise;
  return e;
}

// Builds the expected record, in host pixels with y growing downwards. Button 0 is left and 1 is
// right.
MouseEvent mouse(MouseEventType type, double x, double y, std::uint8_t button = 0) {
  MouseEvent m;
  m.event_type = type;
  m.x = x;
  m.y = y;
  m.button = button;
  return m;
}

// A viewer window of 1280 x 720 showing a 2560 x 1440 host, with the
// session's cells and hooks.
class Monitor : public ::testing::Test {
 protected:
  // The monitor gets the fixture's own shared cells, so a store to view_only or window_number
  // after this call changes what a running source decides.
  void start(input::GdkInputSource& source) {
    input::start_monitor(source, mailbox, view_only, view_w, view_h, remote_w, remote_h, window_number);
  }

  // The hooks capture this fixture, so the source must not outlive it; the tests hold it in a
  // local. ISO marking is off here although the keyboard probe answers true, so key codes reach
  // the mailbox unchanged.
  std::unique_ptr<input::GdkInputSource> viewer_source() {
    input::SessionHooks hooks;
    hooks.view_only = view_only;
    // Stands in for the session: it writes the same flag the monitor reads, which is why a second
    // Ctrl+Alt+C asks for the opposite state.
    hooks.apply_viewer_control = [this](bool enabled) {
      controls.push_back(enabled);
      view_only->store(!enabled);
    };
    hooks.refresh_control_toggle = [this] { ++refreshes; };
    return std::make_unique<input::GdkInputSource>(std::pair<double, double>{0, 0}, false, std::move(hooks),
                                                   [] { return true; });
  }

  // Draining empties the mailbox, so a check sees just what was queued since the previous call.
  std::vector<InputEvent> queued() { return mailbox->drain(); }

  input::SharedMailbox mailbox = std::make_shared<InputMailbox>();
  input::SharedFlag view_only = std::make_shared<std::atomic<bool>>(false);
  // View and host have the same shape at a scale of 2, so there are no bars and a view point (x,
  // y) becomes (2x, 2(720 - y)) on the host.
  input::SharedF64 view_w = std::make_shared<window::F64Cell>(1280);
  input::SharedF64 view_h = std::make_shared<window::F64Cell>(720);
  input::SharedF64 remote_w = std::make_shared<window::F64Cell>(2560);
  input::SharedF64 remote_h = std::make_shared<window::F64Cell>(1440);
  input::SharedWindowNumber window_number = std::make_shared<std::atomic<std::int64_t>>(kViewerWindow);
  // Arguments of apply_viewer_control in call order; an empty vector means the hook never ran.
  std::vector<bool> controls;
  int refreshes = 0;
  const Verdict pass{}, swallow{.swallow = true};
};

TEST_F(Monitor, ControlAltCInTheWindowTogglesControlOnceAndQueuesNothing) {
  corvane_testkit::LogCapture log;
  auto source_ptr = viewer_source();
  auto& source = *source_ptr;
  start(source);
  view_only->store(true);
  EXPECT_EQ(source.handle(key(EventType::KeyDown, kC, kCtrlAlt)), swallow);
  // The release is swallowed like the press but must not toggle again: the next checks still find
  // one entry and one refresh.
  EXPECT_EQ(source.handle(key(EventType::KeyUp, kC, kCtrlAlt)), swallow);
  EXPECT_EQ(controls, std::vector<bool>{true}) << "view-only: control is enabled";
  EXPECT_EQ(refreshes, 1);
  EXPECT_TRUE(queued().empty());
  auto line = log.find("viewer hotkey toggled control");
  ASSERT_TRUE(line) << log.dump();
  EXPECT_EQ(*line->field("control"), "true");

  // The hook cleared view_only on the first press, so this press finds control enabled and asks
  // for false.
  EXPECT_EQ(source.handle(key(EventType::KeyDown, kC, kCtrlAlt)), swallow);
  EXPECT_EQ(controls, (std::vector<bool>{true, false})) << "and disabled again";
}

TEST_F(Monitor, ControlAltCWithAnotherModifierOrInAnotherWindowIsAnOrdinaryKey) {
  corvane_testkit::LogCapture log;
  auto source_ptr = viewer_source();
  auto& source = *source_ptr;
  start(source);
  // Shift breaks the exact match, so the press takes the path of a normal key: queued for the host
  // with modifiers 7 and kept from GTK.
  EXPECT_EQ(source.handle(key(EventType::KeyDown, kC, kCtrlAlt | input::FLAG_SHIFT)), swallow);
  auto line = log.find("[CV-VIEW] Ctrl+Alt+C not taken as the control toggle");
  ASSERT_TRUE(line) << log.dump();
  EXPECT_EQ(*line->field("reason"), "a modifier besides Ctrl+Alt was held");
  EXPECT_EQ(*line->field("mods"), "7");
  EXPECT_EQ(queued(), (std::vector<InputEvent>{KeyEvent{kC, true, 7}}));

  // Without this, the next find could return the record logged for the Shift case.
  log.clear();
  EXPECT_EQ(source.handle(key(EventType::KeyDown, kC, kCtrlAlt, kOtherWindow)), pass) << "left to that window";
  line = log.find("[CV-VIEW] Ctrl+Alt+C not taken as the control toggle");
  ASSERT_TRUE(line) << log.dump();
  EXPECT_EQ(*line->field("reason"), "the viewer window was not focused");
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(controls.empty());
}

TEST_F(Monitor, ControlAltFTogglesFullScreenAndRdpWindowsSwallowControlAltC) {
  corvane_testkit::LogCapture log;
  auto source_ptr = viewer_source();
  auto& source = *source_ptr;
  start(source);
  // The fixture sets no hook for full screen; the request comes back in the verdict, and on the
  // press alone, since the release below is a plain swallow.
  EXPECT_EQ(source.handle(key(EventType::KeyDown, kF, kCtrlAlt)), (Verdict{.swallow = true, .toggle_fullscreen = true}));
  EXPECT_EQ(source.handle(key(EventType::KeyUp, kF, kCtrlAlt)), swallow);
  EXPECT_EQ(log.count("[CV-VIEW] viewer hotkey toggled fullscreen"), 1u);

  // An RDP source has no session hooks. Ctrl+Alt+C is still swallowed, with nothing to call, so it
  // reaches neither the host nor GTK.
  input::GdkInputSource rdp({0, 0}, true, std::nullopt, [] { return true; });
  start(rdp);
  EXPECT_EQ(rdp.handle(key(EventType::KeyDown, kC, kCtrlAlt)), swallow);
  EXPECT_EQ(rdp.handle(key(EventType::KeyUp, kC, kCtrlAlt)), swallow);
  EXPECT_EQ(rdp.handle(key(EventType::KeyDown, kF, kCtrlAlt)), (Verdict{.swallow = true, .toggle_fullscreen = true}));
  EXPECT_TRUE(controls.empty());
  EXPECT_TRUE(queued().empty());
  input::stop_monitor(rdp);
}

TEST_F(Monitor, ViewOnlyPassesEverythingOnButTheHotKeyStillWorks) {
  auto source_ptr = viewer_source();
  auto& source = *source_ptr;
  start(source);
  view_only->store(true);
  EXPECT_EQ(source.handle(key(EventType::KeyDown, kA)), pass);
  EXPECT_EQ(source.handle(pointer(EventType::LeftMouseDown, 640, 360)), pass);
  EXPECT_EQ(source.handle(scroll(0, 1, false)), pass);
  EXPECT_TRUE(queued().empty());
  // The hot key is decided before the view-only pass-through; otherwise control could not be
  // switched back on from the keyboard. The hook then clears view_only, so the next plain key is
  // queued.
  EXPECT_EQ(source.handle(key(EventType::KeyDown, kC, kCtrlAlt)), swallow);
  EXPECT_EQ(controls, std::vector<bool>{true});
  EXPECT_EQ(source.handle(key(EventType::KeyDown, kA)), swallow) << "control on: keys go to the host";
  EXPECT_EQ(queued(), (std::vector<InputEvent>{KeyEvent{kA, true, 0}}));
}

TEST_F(Monitor, ClicksAreForwardedOnlyInsideThePicture) {
  corvane_testkit::LogCapture log;
  auto source_ptr = viewer_source();
  auto& source = *source_ptr;
  start(source);
  // A forwarded click is queued and also passed on, unlike a forwarded key, which is swallowed.
  // The verdict alone therefore doesn't tell whether a click was sent, and the queue has to be
  // checked as well.
  EXPECT_EQ(source.handle(pointer(EventType::LeftMouseDown, 640, 360)), pass) << "GTK still sees the click";
  // y = 720 is the view's top edge and still belongs to the picture; it maps to host row 0.
  EXPECT_EQ(source.handle(pointer(EventType::LeftMouseUp, 0, 720)), pass);
  EXPECT_EQ(queued(), (std::vector<InputEvent>{mouse(MouseEventType::LeftDown, 1280, 720),
                                               mouse(MouseEventType::LeftUp, 0, 0)}));
  // Outside full screen the gate goes by window and title-bar band: forward is true here although
  // hit_is_video is false.
  auto line = log.with_message(
      "forward-gate type=LeftMouseDown evt_win=20971527 viewer_win=20971527 ns_x=640.0 ns_y=360.0 window_w=1280.0 "
      "window_h=720.0 titlebar_band=false fullscreen=false hit_is_video=false forward=true");
  ASSERT_EQ(line.size(), 1u) << log.dump();
  EXPECT_EQ(line[0].target, input::CLICK_LOG_TARGET);

  // 737 is 17 above the 720-high view, which puts the click in the title-bar band.
  EXPECT_EQ(source.handle(pointer(EventType::RightMouseDown, 640, 737)), pass) << "the header bar";
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(log.with_message("forward-gate type=RightMouseDown evt_win=20971527 viewer_win=20971527 ns_x=640.0 "
                             "ns_y=737.0 window_w=1280.0 window_h=720.0 titlebar_band=true fullscreen=false "
                             "hit_is_video=false forward=false")
                .size(),
            1u)
      << log.dump();

  EXPECT_EQ(source.handle(pointer(EventType::RightMouseUp, 640, 360, kOtherWindow)), pass);
  // Both numbers are now 0 and would compare equal, yet the event must not be forwarded: a zero
  // viewer window matches nothing.
  window_number->store(0);
  EXPECT_EQ(source.handle(pointer(EventType::RightMouseUp, 640, 360, 0)), pass) << "no window yet";
  EXPECT_TRUE(queued().empty());
  window_number->store(kViewerWindow);
  // With the window number restored, forwarding resumes on the same source: 320 * 2 = 640 and (720
  // - 180) * 2 = 1080.
  EXPECT_EQ(source.handle(pointer(EventType::RightMouseDown, 320, 180)), pass);
  EXPECT_EQ(queued(), std::vector<InputEvent>{mouse(MouseEventType::RightDown, 640, 1080, 1)});
}

TEST_F(Monitor, InFullScreenOnlyClicksOnTheVideoAreForwarded) {
  auto source_ptr = viewer_source();
  auto& source = *source_ptr;
  start(source);
  // 40 above the view's top edge. In a normal window this would be the title-bar band; in full
  // screen hit_is_video decides, and the mapped y of -80 is held at 0.
  auto on_video = pointer(EventType::LeftMouseDown, 640, 760);
  on_video.style_mask = input::STYLE_FULLSCREEN;
  on_video.hit_is_video = true;
  auto elsewhere = on_video;
  elsewhere.hit_is_video = false;
  EXPECT_EQ(source.handle(on_video), pass);
  EXPECT_EQ(source.handle(elsewhere), pass);
  EXPECT_EQ(queued(), std::vector<InputEvent>{mouse(MouseEventType::LeftDown, 1280, 0)})
      << "the band above the view is the picture's in full screen";
  // hit_is_video stays unset for this key: the video test applies to clicks, and keys in full
  // screen go to the host regardless.
  auto k = key(EventType::KeyDown, kA);
  k.style_mask = input::STYLE_FULLSCREEN;
  EXPECT_EQ(source.handle(k), swallow);
  EXPECT_EQ(queued(), (std::vector<InputEvent>{KeyEvent{kA, true, 0}}));
}

// Precise deltas are divided by ten to get lines, so -25 and 40 become -2.5 and 4.0, while wheel
// steps are taken as they are.
TEST_F(Monitor, ScrollDeltasAreLinesAndMovesCoalesce) {
  auto source_ptr = viewer_source();
  auto& source = *source_ptr;
  start(source);
  auto want_scroll = [](double dx, double dy) {
    MouseEvent m = mouse(MouseEventType::Scroll, 1280, 720);
    m.scroll_delta_x = dx;
    m.scroll_delta_y = dy;
    return InputEvent{m};
  };
  EXPECT_EQ(source.handle(scroll(-25, 40, true)), pass);
  EXPECT_EQ(source.handle(scroll(0, 1, false)), pass);
  // A scroll with both deltas zero queues nothing, so three calls leave two records.
  EXPECT_EQ(source.handle(scroll(0, 0, true)), pass);
  EXPECT_EQ(queued(), (std::vector<InputEvent>{want_scroll(-2.5, 4.0), want_scroll(0, 1)}));

  // Moves and drags are held apart, and a newer one replaces the older of its own kind. The last x
  // is 49, hence 98 on the host. The queue does not keep arrival order here: the moves came first
  // but come out after the release.
  for (int x = 0; x < 50; ++x) source.handle(pointer(EventType::MouseMoved, x, 360));
  for (int x = 0; x < 50; ++x) source.handle(pointer(EventType::LeftMouseDragged, x, 180));
  source.handle(pointer(EventType::LeftMouseUp, 49, 180));
  EXPECT_EQ(queued(), (std::vector<InputEvent>{mouse(MouseEventType::LeftDragged, 98, 1080),
                                               mouse(MouseEventType::LeftUp, 98, 1080),
                                               mouse(MouseEventType::Move, 98, 720)}))
      << "one drag, sent before the release; the latest move last";
}

// Marking sets bit 0x4000 on the code, so 10 (0x0A) becomes 0x400A and 50 (0x32) becomes 0x4032.
// Code 0 stays as it is even with both conditions met.
TEST_F(Monitor, IsoKeysAreMarkedOnlyWhenTheMonitorMarksThemOnAnIsoKeyboard) {
  struct Case {
    bool mark;
    bool iso;
    std::uint16_t code;
    std::uint16_t want;
  };
  const Case cases[] = {{true, true, 10, 0x400A}, {true, true, 50, 0x4032}, {true, true, 0, 0},
                        {true, false, 10, 10},    {false, true, 10, 10},    {false, true, 50, 50}};
  for (const auto& c : cases) {
    // A new source for each case, on the fixture's one mailbox; the drain below leaves it empty
    // for the next.
    input::GdkInputSource source({0, 0}, c.mark, std::nullopt, [iso = c.iso] { return iso; });
    start(source);
    EXPECT_EQ(source.handle(key(EventType::KeyDown, c.code)), swallow);
    EXPECT_EQ(queued(), (std::vector<InputEvent>{KeyEvent{c.want, true, 0}}))
        << "mark " << c.mark << " iso " << c.iso << " code " << c.code;
  }
}

TEST_F(Monitor, AnRdpMonitorAddsItsViewportOriginAndNothingRunsBeforeStart) {
  input::GdkInputSource source({1920, 0}, true, std::nullopt, [] { return false; });
  // Once started, the monitor would swallow and queue this key. Before that it passes, and the
  // single record expected further down shows that it wasn't queued either.
  EXPECT_EQ(source.handle(key(EventType::KeyDown, kA)), pass);
  EXPECT_FALSE(source.monitoring());
  start(source);
  EXPECT_TRUE(source.monitoring());
  source.handle(pointer(EventType::LeftMouseDown, 640, 360));
  // The origin is added after scaling: 640 * 2 + 1920 = 3200, and y stays 720 because the origin's
  // y is 0.
  EXPECT_EQ(queued(), std::vector<InputEvent>{mouse(MouseEventType::LeftDown, 3200, 720)});
  input::stop_monitor(source);
  // Stopping twice is allowed and leaves the source stopped.
  input::stop_monitor(source);
  EXPECT_FALSE(source.monitoring());
}

TEST(MapMouseInViewport, FlipsTheWindowsYAndLetterboxes) {
  struct Case {
    // The point in the view, the view's size, the host's size, then the viewport origin added to
    // the result.
    double x, y, vw, vh, rw, rh, ox, oy;
    std::pair<double, double> want;
  };
  // In the 1280 x 800 view a 1280 x 720 host is shown at scale 1 with bars of 40, so y = 400 gives
  // 800 - 400 - 40 = 360. The far corner maps to the full size (2560, 1440), not one pixel less. A
  // view without width has no scale, and the result is the bare origin.
  const Case cases[] = {
      {640, 360, 1280, 720, 2560, 1440, 0, 0, {1280, 720}},
      {0, 720, 1280, 720, 2560, 1440, 0, 0, {0, 0}},
      {1280, 0, 1280, 720, 2560, 1440, 0, 0, {2560, 1440}},
      {640, 400, 1280, 800, 1280, 720, 0, 0, {640, 360}},  // bars above and below
      {20, 400, 1280, 800, 1280, 720, 0, 0, {20, 360}},
      {640, 360, 1280, 720, 2560, 1440, 100, 50, {1380, 770}},
      {640, 360, 0, 720, 2560, 1440, 100, 50, {100, 50}},
  };
  for (const auto& c : cases) {
    // Exact comparison of doubles works because the scales used are 2 and 1, which bring no
    // rounding.
    EXPECT_EQ(input::map_mouse_in_viewport(c.x, c.y, c.vw, c.vh, c.rw, c.rh, c.ox, c.oy), c.want) << c.x << "," << c.y;
  }
}

TEST(IsoKeyboard, ThePc102AndPc105ModelsAreIso) {
  // A suffix such as +inet doesn't hide the model. A keyboard with an extra key is not enough by
  // itself: jp106 is not ISO.
  for (const char* model : {"pc105", "pc102", "pc105+inet"}) EXPECT_TRUE(input::is_iso_model(model)) << model;
  for (const char* model : {"pc104", "pc101", "macintosh", "jp106", ""}) EXPECT_FALSE(input::is_iso_model(model)) << model;
}

// GDK events without a window: their kinds, flags, codes and deltas.
struct GdkEventDeleter {
  // Events from gdk_event_new belong to GDK's allocator and must go back through gdk_event_free,
  // not delete.
  void operator()(GdkEvent* e) const { gdk_event_free(e); }
};
using EventPtr = std::unique_ptr<GdkEvent, GdkEventDeleter>;

// GDK zeroes the fields of a new event, so the tests set just the ones they need and the window
// stays null.
EventPtr gdk_event(GdkEventType type) { return EventPtr(gdk_event_new(type)); }

TEST(MonitorEventOfGdk, ButtonsMotionKeysAndScrolls) {
  auto press = gdk_event(GDK_BUTTON_PRESS);
  press->button.button = 3;
  press->button.state = GDK_SHIFT_MASK | GDK_MOD4_MASK;
  auto e = input::monitor_event(press.get());
  EXPECT_EQ(e.type, EventType::RightMouseDown);
  EXPECT_EQ(e.modifier_flags, input::FLAG_SHIFT | input::FLAG_COMMAND);
  EXPECT_FALSE(e.has_window);
  press->button.button = 2;
  EXPECT_EQ(input::monitor_event(press.get()).type, EventType::OtherMouseDown);
  // GDK reports a double click's second press as an ordinary GDK_BUTTON_PRESS too, so taking this
  // event as well would send one press too many.
  EXPECT_EQ(input::monitor_event(gdk_event(GDK_2BUTTON_PRESS).get()).type, EventType::Other) << "not a second press";

  auto motion = gdk_event(GDK_MOTION_NOTIFY);
  EXPECT_EQ(input::monitor_event(motion.get()).type, EventType::MouseMoved);
  // GDK has no drag event; a motion becomes a drag when its state shows a held button.
  motion->motion.state = GDK_BUTTON1_MASK;
  EXPECT_EQ(input::monitor_event(motion.get()).type, EventType::LeftMouseDragged);
  motion->motion.state = GDK_BUTTON3_MASK;
  EXPECT_EQ(input::monitor_event(motion.get()).type, EventType::RightMouseDragged);

  auto k = gdk_event(GDK_KEY_PRESS);
  // X keycodes are evdev codes plus 8, so 54 is 46, which the table turns into the monitor's code
  // 8.
  k->key.hardware_keycode = 54;  // evdev 46: C
  k->key.state = GDK_CONTROL_MASK | GDK_MOD1_MASK;
  e = input::monitor_event(k.get());
  EXPECT_EQ(e.type, EventType::KeyDown);
  EXPECT_EQ(e.key_code, 8);
  EXPECT_EQ(input::modifier_nibble(e.modifier_flags), 6);
  // Below the offset of 8, so there is no evdev code to look up.
  k->key.hardware_keycode = 7;
  EXPECT_EQ(input::monitor_event(k.get()).type, EventType::Other) << "a key the table does not know";
  // Still a GDK_KEY_PRESS, but for a modifier key it must not come out as KeyDown.
  k->key.hardware_keycode = 50;
  k->key.is_modifier = 1;
  EXPECT_EQ(input::monitor_event(k.get()).type, EventType::FlagsChanged) << "Shift alone";
  auto up = gdk_event(GDK_KEY_RELEASE);
  up->key.hardware_keycode = 38;
  EXPECT_EQ(input::monitor_event(up.get()).type, EventType::KeyUp);

  auto smooth = gdk_event(GDK_SCROLL);
  smooth->scroll.direction = GDK_SCROLL_SMOOTH;
  // Smooth deltas are multiplied by -10 and flagged precise. The monitor's division by ten then
  // gives the host -2.5 and 4.0 lines, so the two factors must change together.
  smooth->scroll.delta_x = 2.5;
  smooth->scroll.delta_y = -4.0;
  e = input::monitor_event(smooth.get());
  EXPECT_EQ(e.type, EventType::ScrollWheel);
  EXPECT_TRUE(e.has_precise_scrolling_deltas);
  EXPECT_EQ(e.scrolling_delta_x, -25);
  EXPECT_EQ(e.scrolling_delta_y, 40) << "GDK's up is negative";
  // Wheel clicks give one whole step without the factor of ten, with the sign turned as for smooth
  // scrolling: down is -1 and right is -1.
  const std::pair<GdkScrollDirection, std::pair<double, double>> wheel[] = {
      {GDK_SCROLL_UP, {0, 1}}, {GDK_SCROLL_DOWN, {0, -1}}, {GDK_SCROLL_LEFT, {1, 0}}, {GDK_SCROLL_RIGHT, {-1, 0}}};
  for (const auto& [direction, deltas] : wheel) {
    auto s = gdk_event(GDK_SCROLL);
    s->scroll.direction = direction;
    e = input::monitor_event(s.get());
    EXPECT_FALSE(e.has_precise_scrolling_deltas);
    EXPECT_EQ(std::make_pair(e.scrolling_delta_x, e.scrolling_delta_y), deltas) << direction;
  }
}

}  // namespace
}  // namespace input_logic_test

namespace input_xkb_test {
namespace {

namespace input = corvane_viewer_linux::input;
using namespace std::string_literals;

TEST(XkbRulesNames, GroupLayoutAndVariant) {
  // As the X server holds them after setxkbmap: rules, model, layouts,
  // variants, options.
  const std::string one = "evdev\0pc105\0de\0\0\0"s;
  // The s suffix keeps the embedded NULs, at which a plain C string would end. Layouts and
  // variants pair up by position, so the empty entry after "dvorak," gives de no variant.
  const std::string two = "evdev\0pc105\0us,de\0dvorak,\0grp:alt_shift_toggle\0"s;
  struct Case {
    const std::string* names;
    // Counted from 0, as an index into the comma-separated layouts.
    unsigned group;
    std::optional<input::XkbLayout> want;
  };
  // A group past the end of the list gives nullopt rather than falling back to another layout,
  // while a layout without a variant is still a result.
  const Case cases[] = {
      {&one, 0, input::XkbLayout{"de", ""}},
      {&one, 1, std::nullopt},
      {&two, 0, input::XkbLayout{"us", "dvorak"}},
      {&two, 1, input::XkbLayout{"de", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(input::xkb_group_layout(*c.names, c.group), c.want) << c.group;
  }
  // The names stop after the model, so there is no layout field to read.
  EXPECT_EQ(input::xkb_group_layout("evdev\0pc105"s, 0), std::nullopt);
  EXPECT_EQ(input::xkb_group_layout(""s, 0), std::nullopt);
}

}  // namespace
}  // namespace input_xkb_test
