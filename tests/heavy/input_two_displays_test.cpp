// Input from a viewer window to a host screen across two X servers: the
// viewer window on one Xvfb (with openbox, which gives it focus) is clicked
// and typed at by xdotool; what its input monitor queues goes through the
// host's coordinate remapping into the XTEST injector on a second Xvfb of
// 2560 x 1440, where xdotool, xev and xinput read the outcome.
#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_host_linux/display.h"
#include "corvane_host_linux/xtest.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/x_server.h"
#include "corvane_testkit/xvfb_gtk.h"
#include "corvane_viewer_linux/input.h"
#include "corvane_viewer_linux/window.h"

namespace input_two_displays_test {
namespace {

using namespace std::chrono_literals;
using corvane_proto::KeyEvent;
using corvane_proto::MouseEvent;
using corvane_proto::MouseEventType;
using corvane_testkit::XvfbGtk;
using corvane_viewer_core::mailbox::InputEvent;
namespace vl = corvane_viewer_linux;

corvane_testkit::ChildResult run_here(const std::vector<std::string>& argv) {
  corvane_testkit::ChildOptions o;
  o.timeout = 20s;
  return corvane_testkit::run_child(argv, o);
}

template <class F>
bool pump_until(F done, std::chrono::milliseconds timeout = 10s) {
  return XvfbGtk::pump_until(std::move(done), timeout);
}

// The viewer's screen (1920 x 1080, with openbox) and the host's.
struct Screens {
  std::unique_ptr<corvane_testkit::BackgroundChild> wm;
  std::unique_ptr<corvane_testkit::XServer> host;
};

Screens& screens() {
  static Screens s = [] {
    Screens made;
    if (XvfbGtk::display(1920, 1080).empty()) return made;
    made.wm = std::make_unique<corvane_testkit::BackgroundChild>(
        std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"});
    const bool up = corvane_testkit::eventually([] {
      return run_here({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).out.find("window id") !=
             std::string::npos;
    });
    if (!up) return made;
    made.host = corvane_testkit::XServer::xvfb(2560, 1440);
    return made;
  }();
  return s;
}

class InputAcrossTwoDisplays : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
    ASSERT_TRUE(screens().host) << "Xvfb, GTK or openbox did not start";
    host = screens().host.get();

    window = std::make_unique<vl::window::ViewerWindow>("Corvane Viewer", 1280, 720);
    window->show_and_attach(nullptr);
    window->install_resize_handler(view_w, view_h);
    ASSERT_TRUE(pump_until([&] { return window->window_number() != 0 && window->size() == vl::window::Size{1280, 720}; }));
    view_w->store(window->size().width);
    view_h->store(window->size().height);
    window_number->store(window->window_number());
    ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(GTK_WINDOW(window->gtk_window())); }))
        << "the window manager gave the viewer window the focus";

    vl::input::SessionHooks hooks;
    hooks.view_only = view_only;
    hooks.apply_viewer_control = [this](bool enabled) { view_only->store(!enabled); };
    hooks.refresh_control_toggle = [this] { ++refreshes; };
    source = std::make_unique<vl::input::GdkInputSource>(std::pair<double, double>{0, 0}, false, std::move(hooks));
    vl::input::start_monitor(*source, mailbox, view_only, view_w, view_h, remote_w, remote_h, window_number);

    auto opened = corvane_host_linux::input::open_xtest_injector(host->display());
    ASSERT_TRUE(opened) << opened.error().message();
    injector = std::move(*opened);
    auto c = corvane_host_linux::x11::Connection::open(host->display());
    ASSERT_TRUE(c) << c.error();
    geometry = corvane_host_linux::display::X11Displays(std::move(*c)).main_display_geometry(2560, 1440);
  }

  void TearDown() override {
    if (source) vl::input::stop_monitor(*source);
    if (window) window->close();
    pump_until([] { return false; }, 50ms);
  }

  // The point (x, y) of the content area in the toplevel's X window.
  std::pair<int, int> in_window(int x, int y) const {
    int tx = 0, ty = 0;
    gtk_widget_translate_coordinates(window->content_area(), window->gtk_window(), x, y, &tx, &ty);
    return {tx, ty};
  }

  // xdotool on the viewer's screen, with the pointer first moved to the
  // content point (x, y).
  void xdotool_at(int x, int y, std::vector<std::string> then) {
    const auto [tx, ty] = in_window(x, y);
    std::vector<std::string> argv{"/usr/bin/xdotool", "mousemove", "--window", std::to_string(window->window_number()),
                                  std::to_string(tx), std::to_string(ty)};
    argv.insert(argv.end(), then.begin(), then.end());
    auto r = run_here(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }

  // What the monitor queued, taken as the session loop takes it, until
  // `done` holds for what was taken so far; each record goes to the host
  // as it is taken (pointer positions through the display's remapping).
  std::vector<InputEvent> deliver_until(const std::function<bool(const std::vector<InputEvent>&)>& done) {
    std::vector<InputEvent> taken;
    pump_until([&] {
      for (auto& e : mailbox->drain()) {
        if (auto* m = std::get_if<MouseEvent>(&e)) {
          MouseEvent remapped = *m;
          auto at = geometry.remap_clamped(m->x, m->y);
          EXPECT_TRUE(at);
          if (at) std::tie(remapped.x, remapped.y) = *at;
          EXPECT_TRUE(injector->inject_mouse(remapped)) << "pointer event " << static_cast<int>(m->event_type);
        } else if (auto* k = std::get_if<KeyEvent>(&e)) {
          EXPECT_TRUE(injector->inject_key(*k)) << "key " << k->key_code;
        }
        taken.push_back(std::move(e));
      }
      return done(taken);
    });
    return taken;
  }

  static bool has_mouse(const std::vector<InputEvent>& events, MouseEventType type) {
    return std::any_of(events.begin(), events.end(), [type](const InputEvent& e) {
      const auto* m = std::get_if<MouseEvent>(&e);
      return m != nullptr && m->event_type == type;
    });
  }

  static bool has_key(const std::vector<InputEvent>& events, std::uint16_t code, bool pressed) {
    return std::any_of(events.begin(), events.end(), [=](const InputEvent& e) {
      const auto* k = std::get_if<KeyEvent>(&e);
      return k != nullptr && k->key_code == code && k->pressed == pressed;
    });
  }

  std::string host_query(const std::string& device) const {
    auto r = host->run({"/usr/bin/xinput", "query-state", device});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  corvane_testkit::XServer* host = nullptr;
  std::unique_ptr<vl::window::ViewerWindow> window;
  std::unique_ptr<vl::input::GdkInputSource> source;
  std::unique_ptr<corvane_host_linux::input::XTestInjector> injector;
  corvane_host_core::traits::DisplayGeometry geometry;
  vl::input::SharedMailbox mailbox = std::make_shared<corvane_viewer_core::mailbox::InputMailbox>();
  vl::input::SharedFlag view_only = std::make_shared<std::atomic<bool>>(false);
  vl::input::SharedF64 view_w = std::make_shared<vl::window::F64Cell>();
  vl::input::SharedF64 view_h = std::make_shared<vl::window::F64Cell>();
  vl::input::SharedF64 remote_w = std::make_shared<vl::window::F64Cell>(2560);
  vl::input::SharedF64 remote_h = std::make_shared<vl::window::F64Cell>(1440);
  vl::input::SharedWindowNumber window_number = std::make_shared<std::atomic<std::int64_t>>(0);
  int refreshes = 0;
};

TEST_F(InputAcrossTwoDisplays, AClickInTheViewerLandsAtTheMappedPointOfTheHost) {
  // A click on the header bar stays with the window; the next one, in the
  // picture, is the first the host gets.
  const auto [header_x, header_y] = in_window(640, -10);
  ASSERT_LT(header_y, in_window(0, 0).second);
  auto r = run_here({"/usr/bin/xdotool", "mousemove", "--window", std::to_string(window->window_number()),
                     std::to_string(header_x), std::to_string(header_y), "click", "1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  xdotool_at(640, 360, {"click", "1"});
  auto taken = deliver_until([](const auto& got) { return has_mouse(got, MouseEventType::LeftUp); });
  ASSERT_TRUE(has_mouse(taken, MouseEventType::LeftUp));
  const auto first_down = std::find_if(taken.begin(), taken.end(), [](const InputEvent& e) {
    const auto* m = std::get_if<MouseEvent>(&e);
    return m != nullptr && m->event_type == MouseEventType::LeftDown;
  });
  ASSERT_NE(first_down, taken.end());
  EXPECT_EQ(std::get<MouseEvent>(*first_down).x, 1280);
  EXPECT_EQ(std::get<MouseEvent>(*first_down).y, 720);
  EXPECT_EQ(std::count_if(taken.begin(), taken.end(),
                          [](const InputEvent& e) {
                            const auto* m = std::get_if<MouseEvent>(&e);
                            return m != nullptr && m->event_type == MouseEventType::LeftDown;
                          }),
            1)
      << "the header bar's click was not forwarded";

  std::string where;
  EXPECT_TRUE(corvane_testkit::eventually([&] {
    where = host->run({"/usr/bin/xdotool", "getmouselocation"}).out;
    return where.substr(0, where.find(" screen")) == "x:1280 y:720";
  })) << where;
  EXPECT_TRUE(injector->ledger().buttons_down.empty());
}

TEST_F(InputAcrossTwoDisplays, AShiftedKeyReachesTheHostAsCapitalAAndTheHotKeyStaysLocal) {
  corvane_testkit::ChildOptions o;
  o.env["DISPLAY"] = host->display();
  corvane_testkit::BackgroundChild xev({"/usr/bin/xev", "-geometry", "2560x1440+0+0", "-event", "keyboard"}, o);
  ASSERT_TRUE(corvane_testkit::eventually([&] {
    return host->run({"/usr/bin/xwininfo", "-name", "Event Tester"}).out.find("IsViewable") != std::string::npos;
  })) << "xev's window is on the host's screen";
  // The host's keyboard focus follows the pointer (no window manager there).
  ASSERT_TRUE(injector->inject_mouse(MouseEvent{100, 100, MouseEventType::Move, 0, 0, 0}));

  auto r = run_here({"/usr/bin/xdotool", "key", "shift+a"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto taken = deliver_until([](const auto& got) { return has_key(got, 0, false); });
  ASSERT_TRUE(has_key(taken, 0, true));
  EXPECT_EQ(std::get<KeyEvent>(taken.front()), (KeyEvent{0, true, 1})) << "'a' with the Shift nibble, Shift alone not sent";

  // Each KeyPress of xev: its state and keysym line.
  std::vector<std::string> presses;
  const auto read_presses_until = [&](const std::string& keysym) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    bool in_press = false;
    while (std::chrono::steady_clock::now() < end) {
      auto line = xev.read_line(std::chrono::milliseconds(500));
      if (!line) continue;
      if (line->starts_with("KeyPress")) in_press = true;
      if (in_press && line->find("keycode") != std::string::npos) {
        presses.push_back(*line);
        in_press = false;
        if (line->find(keysym) != std::string::npos) return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(read_presses_until("keysym 0x41, A")) << testing::PrintToString(presses);
  EXPECT_NE(presses.back().find("state 0x1,"), std::string::npos) << presses.back();

  // Control+Alt+C on the viewer's screen toggles view-only and sends
  // nothing: the next key the host sees is the marker sent after it.
  r = run_here({"/usr/bin/xdotool", "key", "ctrl+alt+c"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(pump_until([&] { return view_only->load(); })) << "control was given up";
  EXPECT_EQ(refreshes, 1);
  pump_until([] { return false; }, 300ms);  // the hot key's release, if it came late
  EXPECT_TRUE(mailbox->drain().empty());
  ASSERT_TRUE(injector->inject_key(KeyEvent{11, true, 0}));  // 'b'
  ASSERT_TRUE(injector->inject_key(KeyEvent{11, false, 0}));
  presses.clear();
  ASSERT_TRUE(read_presses_until("keysym 0x62, b")) << testing::PrintToString(presses);
  EXPECT_EQ(presses.size(), 1u) << testing::PrintToString(presses);
}

TEST_F(InputAcrossTwoDisplays, AfterTheReleaseEveryKeyAndButtonOfTheHostIsUp) {
  xdotool_at(640, 360, {"keydown", "a", "mousedown", "1"});
  auto taken =
      deliver_until([](const auto& got) { return has_key(got, 0, true) && has_mouse(got, MouseEventType::LeftDown); });
  ASSERT_TRUE(has_key(taken, 0, true) && has_mouse(taken, MouseEventType::LeftDown));
  // xinput reads the host on a connection of its own: it is asked again
  // until the injector's requests have been handled.
  std::string keyboard, pointer;
  EXPECT_TRUE(corvane_testkit::eventually([&] {
    keyboard = host_query("Virtual core XTEST keyboard");
    pointer = host_query("Virtual core XTEST pointer");
    return keyboard.find("key[38]=down") != std::string::npos && pointer.find("button[1]=down") != std::string::npos;
  })) << keyboard << pointer;

  ASSERT_TRUE(injector->release_held_input());
  EXPECT_EQ(injector->input_release_evidence(), (corvane_host_core::traits::InputReleaseEvidence{1, 1, 1, 1}));
  EXPECT_TRUE(corvane_testkit::eventually([&] {
    keyboard = host_query("Virtual core XTEST keyboard");
    pointer = host_query("Virtual core XTEST pointer");
    return keyboard.find("=down") == std::string::npos && pointer.find("=down") == std::string::npos;
  })) << keyboard << pointer;

  // The viewer's own screen lets go too; what that queues is not sent.
  auto r = run_here({"/usr/bin/xdotool", "keyup", "a", "mouseup", "1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  pump_until([] { return false; }, 200ms);
  mailbox->drain();
}

}  // namespace
}  // namespace input_two_displays_test
