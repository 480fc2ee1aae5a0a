// The host's Wayland backends on a headless GNOME compositor (mutter 43 with
// PipeWire and WirePlumber, started by the suite): the factory's choice,
// capture of a Wayland client's picture through Mutter's ScreenCast and
// PipeWire, a still screen that delivers only keep-alive frames, input
// through Mutter's RemoteDesktop that the client receives, a display
// change seen through DisplayConfig, and the desktop portal's path (its
// screencast, and its remote desktop carrying the screen and the input)
// against a portal of the test's whose streams and input are Mutter's; the
// host's clipboard over the remote-desktop session, with wl-clipboard as
// the Wayland client at the other end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "corvane_host_linux/platform_factory.h"
#include "corvane_host_linux/wayland/mutter.h"
#include "corvane_host_linux/wayland/mutter_clipboard.h"
#include "corvane_host_linux/wayland/mutter_screencast.h"
#include "corvane_host_linux/wayland/portal.h"
#include "corvane_host_linux/wayland/portal_input.h"
#include "corvane_host_linux/wayland/session.h"
#include "corvane_proto/key_table.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/python.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/test_ca.h"
#include "corvane_testkit/wayland_session.h"

namespace wayland_gnome_test {
namespace {

using namespace corvane_host_linux;
using namespace std::chrono_literals;
namespace traits = corvane_host_core::traits;
namespace backend = corvane_platform_linux::backend;
namespace hp = corvane_host_core::permissions;
using corvane_proto::MouseEventType;

constexpr std::uint16_t kWireA = 0;  // the A key's wire code

struct Pixel {
  std::uint8_t b, g, r;
};

Pixel pixel_at(const traits::CapturedFrame& f, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = f.pixels.data() + (std::size_t{y} * f.width + x) * 4;
  return {p[0], p[1], p[2]};
}

bool near(Pixel p, int r, int g, int b) {
  return std::abs(p.r - r) < 24 && std::abs(p.g - g) < 24 && std::abs(p.b - b) < 24;
}

// The test client's four quadrants: red, green over blue, white.
bool shows_pattern(const traits::CapturedFrame& f) {
  if (f.width < 4 || f.height < 4) return false;
  const std::uint32_t qx = f.width / 4, qy = f.height / 4;
  return near(pixel_at(f, qx, qy), 255, 0, 0) && near(pixel_at(f, 3 * qx, qy), 0, 255, 0) &&
         near(pixel_at(f, qx, 3 * qy), 0, 0, 255) && near(pixel_at(f, 3 * qx, 3 * qy), 255, 255, 255);
}

class WaylandGnome : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (corvane_testkit::missing_resource(corvane_testkit::Resource::Wayland)) return;
    desktop_ = corvane_testkit::WaylandSession::start().release();
    env_ = new std::vector<std::unique_ptr<corvane_testkit::ScopedEnv>>(desktop_->enter());
    client_ = desktop_->spawn(corvane_testkit::wayland_client_argv()).release();
    ready_ = corvane_testkit::line_starting(*client_, "ready", 30s).has_value();
  }
  static void TearDownTestSuite() {
    if (client_ != nullptr) client_->stop();
    delete client_;
    delete env_;
    delete desktop_;
    client_ = nullptr;
    env_ = nullptr;
    desktop_ = nullptr;
  }
  void SetUp() override {
    CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Wayland);
    ASSERT_TRUE(ready_) << "the Wayland client did not come up\n" << desktop_->logs();
  }

  // Sends a command to the client and waits for its own "drawn" line (an
  // animation's "drawn frame N" lines may still be unread).
  static void draw(const std::string& command) {
    client_->write_stdin(command + "\n");
    ASSERT_TRUE(corvane_testkit::line_starting(*client_, "drawn " + command, 10s)) << command;
  }
  // The newest frame once one shows the client's pattern, within 10 s; the
  // last seen otherwise. Mutter may send one picture from the middle of the
  // window's opening effect and then none until the screen changes again (a
  // real desktop changes soon: a cursor blinks, a clock ticks); here nothing
  // would, so while no frame shows the pattern the client draws it again
  // every second and a half, the change that has the compositor send a
  // picture of the settled screen.
  static std::optional<traits::CapturedFrame> pattern_frame(traits::ScreenCapturer& capturer) {
    std::optional<traits::CapturedFrame> frame;
    auto drawn = std::chrono::steady_clock::now();
    corvane_testkit::eventually(
        [&] {
          if (auto f = capturer.next_frame_timeout(200ms)) frame = std::move(f);
          if (frame && shows_pattern(*frame)) return true;
          if (std::chrono::steady_clock::now() - drawn >= 1500ms) {
            draw("pattern");
            drawn = std::chrono::steady_clock::now();
          }
          return false;
        },
        10s);
    return frame;
  }
  // The client's next line that starts with `prefix`.
  static std::optional<std::string> client_line(const std::string& prefix) {
    return corvane_testkit::line_starting(*client_, prefix, 10s);
  }
  // Moves the pointer until the client sees it there: the compositor may
  // drop the first motion of a new session's pointer (harmless: the next
  // one puts it right), and the injector's permission answer may still be
  // the one from before its session started.
  static bool move_until_seen(traits::InputInjector& injector, int x, int y) {
    const std::string seen = "motion " + std::to_string(x) + " " + std::to_string(y);
    return corvane_testkit::eventually(
        [&] {
          return injector.inject_mouse({static_cast<double>(x), static_cast<double>(y), MouseEventType::Move, 0, 0, 0}) &&
                 corvane_testkit::line_starting(*client_, seen, 1s).has_value();
        },
        15s);
  }
  // A desktop portal of the test's with these arguments, once it owns its
  // name.
  static std::unique_ptr<corvane_testkit::BackgroundChild> spawn_portal(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {corvane_testkit::python(),
                                     corvane_testkit::source_path("testkit/scripts/fake_desktop_portal.py").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto portal = desktop_->spawn(argv);
    EXPECT_EQ(corvane_testkit::line_starting(*portal, "ready", 10s), "ready");
    return portal;
  }

  static corvane_testkit::WaylandSession* desktop_;
  static std::vector<std::unique_ptr<corvane_testkit::ScopedEnv>>* env_;
  static corvane_testkit::BackgroundChild* client_;
  static bool ready_;
};

corvane_testkit::WaylandSession* WaylandGnome::desktop_ = nullptr;
std::vector<std::unique_ptr<corvane_testkit::ScopedEnv>>* WaylandGnome::env_ = nullptr;
corvane_testkit::BackgroundChild* WaylandGnome::client_ = nullptr;
bool WaylandGnome::ready_ = false;

TEST_F(WaylandGnome, FactoryPicksGnomeAndSaysWhy) {
  const auto facts = wayland::probe_session();
  EXPECT_TRUE(facts.wayland);
  EXPECT_TRUE(facts.mutter_screencast && facts.mutter_remote_desktop);
  EXPECT_EQ(wayland::describe(facts), "Wayland session (GNOME): GNOME ScreenCast and RemoteDesktop on the session bus");

  platform_factory::HostPlatform platform;
  ASSERT_NE(platform.screen_capturer(), nullptr);
  EXPECT_EQ(backend::latest_choice("screen capture")->backend, "gnome-screencast");
  ASSERT_NE(platform.input_injector(), nullptr);
  EXPECT_EQ(backend::latest_choice("input injector")->backend, "gnome-remote-desktop");
  auto displays = platform.displays();
  ASSERT_NE(displays, nullptr);
  EXPECT_EQ(backend::latest_choice("displays")->backend, "gnome-displayconfig");
  const auto list = displays->enumerate_displays();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Display 1 (1280x720)");
  EXPECT_TRUE(list[0].is_main);
}

TEST_F(WaylandGnome, CapturesTheClientsPictureAndAStillScreenCostsOnlyKeepAlives) {
  draw("pattern");
  platform_factory::HostPlatform platform;
  auto capturer = platform.screen_capturer();
  ASSERT_NE(capturer, nullptr);
  ASSERT_TRUE(capturer->start()) << desktop_->logs();
  const auto frame = pattern_frame(*capturer);
  ASSERT_TRUE(frame && shows_pattern(*frame)) << "no frame showed the client's pattern";
  EXPECT_EQ(frame->width, 1280u);
  EXPECT_EQ(frame->height, 720u);
  EXPECT_EQ(frame->pixels.size(), std::size_t{1280} * 720 * 4);

  // Still: the compositor sends nothing, the capturer its keep-alive (one
  // a second) at most.
  while (capturer->next_frame_timeout(300ms)) {
  }
  int still = 0;
  const auto still_until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < still_until) {
    if (capturer->next_frame_timeout(100ms)) ++still;
  }
  EXPECT_LE(still, 4);

  // Animated: frames keep coming, each a new picture (the band's colour
  // at the frame's left edge changes with every frame the client draws).
  client_->write_stdin("animate 30\n");
  std::set<std::uint32_t> pictures;
  EXPECT_TRUE(corvane_testkit::eventually(
      [&] {
        auto f = capturer->next_frame_timeout(100ms);
        if (!f) return false;
        std::uint32_t sum = 0;
        for (std::uint32_t y = 0; y < f->height; y += 8) {
          const Pixel p = pixel_at(*f, 0, y);
          sum = sum * 31 + p.r * 65536u + p.g * 256u + p.b;
        }
        pictures.insert(sum);
        return pictures.size() >= 10;
      },
      20s))
      << pictures.size() << " distinct pictures";
  draw("pattern");
  EXPECT_FALSE(capturer->fatal_error());
  capturer->stop();
}

TEST_F(WaylandGnome, InputReachesTheClient) {
  platform_factory::HostPlatform platform;
  auto injector = platform.input_injector();
  ASSERT_NE(injector, nullptr);
  EXPECT_TRUE(move_until_seen(*injector, 200, 150));
  ASSERT_TRUE(injector->inject_mouse({300, 250, MouseEventType::LeftDown, 0, 0, 0}));
  ASSERT_TRUE(injector->inject_mouse({300, 250, MouseEventType::LeftUp, 0, 0, 0}));
  EXPECT_EQ(client_line("button"), "button press 1 300 250");
  EXPECT_EQ(client_line("button"), "button release 1 300 250");
  ASSERT_TRUE(injector->inject_mouse({300, 250, MouseEventType::RightDown, 0, 0, 0}));
  ASSERT_TRUE(injector->inject_mouse({300, 250, MouseEventType::RightUp, 0, 0, 0}));
  EXPECT_EQ(client_line("button"), "button press 3 300 250");
  EXPECT_EQ(client_line("button"), "button release 3 300 250");

  // Scroll: positive lines are up, as on X11's wheel buttons.
  ASSERT_TRUE(injector->inject_mouse({300, 250, MouseEventType::Scroll, 0, 0, 2}));
  EXPECT_EQ(client_line("scroll"), "scroll up");
  EXPECT_EQ(client_line("scroll"), "scroll up");
  ASSERT_TRUE(injector->inject_mouse({300, 250, MouseEventType::Scroll, 0, 1, -1}));
  EXPECT_EQ(client_line("scroll"), "scroll down");
  EXPECT_EQ(client_line("scroll"), "scroll left");

  // A key through the key table: A is X key code 38.
  ASSERT_TRUE(injector->inject_key({kWireA, true, 0}));
  ASSERT_TRUE(injector->inject_key({kWireA, false, 0}));
  EXPECT_EQ(client_line("key"), "key press 38");
  EXPECT_EQ(client_line("key"), "key release 38");
  // Shift asked for by the record's modifiers: pressed around the key.
  ASSERT_TRUE(injector->inject_key({kWireA, true, corvane_proto::MODIFIER_SHIFT}));
  EXPECT_EQ(client_line("key"), "key press 50");
  EXPECT_EQ(client_line("key"), "key press 38");
  EXPECT_EQ(client_line("key"), "key release 50");

  // A held key and button are let go at the end of the session.
  ASSERT_TRUE(injector->inject_mouse({300, 250, MouseEventType::LeftDown, 0, 0, 0}));
  EXPECT_EQ(client_line("button"), "button press 1 300 250");
  ASSERT_TRUE(injector->release_held_input());
  EXPECT_EQ(client_line("key release 38"), "key release 38");
  EXPECT_EQ(client_line("button"), "button release 1 300 250");
  const auto evidence = injector->input_release_evidence();
  ASSERT_TRUE(evidence);
  EXPECT_EQ(evidence->keys_down, 1u);
  EXPECT_EQ(evidence->buttons_down, 1u);
}

TEST_F(WaylandGnome, ADisplayChangeIsSeen) {
  std::atomic<int> changes{0};
  auto notifier = wayland::mutter::MonitorsChangedNotifier::start([&] { ++changes; });
  ASSERT_TRUE(notifier) << notifier.error();
  auto bus = wayland::session_bus();
  ASSERT_TRUE(bus);
  wayland::mutter::MutterDisplays displays(*bus);
  ASSERT_EQ(displays.enumerate_displays().at(0).width, 1280u);

  // Turned a quarter: the monitor is 720 wide and 1280 high.
  const auto apply = [&](int transform) {
    const auto state = desktop_->run({"/usr/bin/gdbus", "call", "--session", "--dest", "org.gnome.Mutter.DisplayConfig",
                                      "--object-path", "/org/gnome/Mutter/DisplayConfig", "--method",
                                      "org.gnome.Mutter.DisplayConfig.GetCurrentState"});
    const auto serial = std::stoul(state.out.substr(state.out.find("uint32 ") + 7));
    return desktop_->run({"/usr/bin/gdbus", "call", "--session", "--dest", "org.gnome.Mutter.DisplayConfig",
                          "--object-path", "/org/gnome/Mutter/DisplayConfig", "--method",
                          "org.gnome.Mutter.DisplayConfig.ApplyMonitorsConfig", std::to_string(serial), "1",
                          "[(0, 0, 1.0, uint32 " + std::to_string(transform) + ", true, [('" +
                              desktop_->output_name() + "', '1280x720@60.000', @a{sv} {})])]",
                          "{}"});
  };
  const auto turned = apply(1);
  ASSERT_EQ(turned.exit_code, 0) << turned.err;
  EXPECT_TRUE(corvane_testkit::eventually([&] { return changes.load() > 0; }, 10s));
  const auto list = displays.enumerate_displays();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].width, 720u);
  EXPECT_EQ(list[0].height, 1280u);
  const auto geometry = displays.display_geometry(list[0].id, 720, 1280);
  EXPECT_EQ(geometry.width, 720);
  EXPECT_EQ(geometry.height, 1280);
  const auto back = apply(0);
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_TRUE(corvane_testkit::eventually([&] { return displays.enumerate_displays().at(0).width == 1280u; }, 10s));
}

// The portal path against a portal of the test's (its stream is Mutter's,
// its answers xdg-desktop-portal's): frames through the remote it opens, and
// the grant's restore token kept in the state store and offered next time.
TEST_F(WaylandGnome, ThePortalPathCapturesAndOffersItsGrantAgain) {
  corvane_testkit::TempStateDir state;
  auto portal = spawn_portal({});
  draw("pattern");
  for (const char* offered : {"select restore_token=-", "select restore_token=grant-1"}) {
    SCOPED_TRACE(offered);
    auto capturer = wayland::portal::make_capturer();
    ASSERT_TRUE(capturer->start());
    EXPECT_EQ(corvane_testkit::line_starting(*portal, "select", 5s), offered);
    const auto frame = pattern_frame(*capturer);
    EXPECT_TRUE(frame && shows_pattern(*frame)) << (frame ? "no frame showed the pattern" : "no frame");
    capturer->stop();
    EXPECT_TRUE(wayland::portal::has_restore_token());
  }
  portal->stop();
}

// The portal's RemoteDesktop of version 1 (Debian 12's xdg-desktop-portal):
// the factory takes it for input where asked to; one session, started by
// the capture, serves the screen and the input, so the user is asked once;
// the viewer's input reaches the client through the portal's Notify calls;
// a held button is let go; the session outlives a capture restart, and
// once the portal closes it the input is refused.
TEST_F(WaylandGnome, ThePortalsRemoteDesktopCarriesTheScreenAndTheInput) {
  corvane_testkit::TempStateDir state;
  auto portal = spawn_portal({"--remote-desktop", "1"});
  corvane_testkit::ScopedEnv capture_backend("CORVANE_SCREEN_CAPTURE_BACKEND", "portal");
  corvane_testkit::ScopedEnv input_backend("CORVANE_INPUT_INJECTOR_BACKEND", "portal-remote-desktop");
  const auto facts = wayland::probe_session();
  EXPECT_TRUE(facts.portal_remote_desktop);
  EXPECT_EQ(facts.portal_remote_desktop_version, 1u);
  // Such a portal asks each time a session starts: nothing to grant ahead.
  EXPECT_EQ(platform_factory::session_permissions(),
            (hp::PermissionState{hp::PermissionStatus::NotRequired, hp::PermissionStatus::NotRequired}));

  platform_factory::HostPlatform platform;
  auto injector = platform.input_injector();
  ASSERT_NE(injector, nullptr);
  EXPECT_EQ(backend::latest_choice("input injector")->backend, "portal-remote-desktop");
  // Input alone starts no session (a start may wait for the user).
  EXPECT_FALSE(injector->inject_key({kWireA, true, 0}));

  draw("pattern");
  auto capturer = platform.screen_capturer();
  ASSERT_NE(capturer, nullptr);
  ASSERT_TRUE(capturer->start()) << desktop_->logs();
  EXPECT_EQ(portal->read_line(5s), "create remote-desktop");
  EXPECT_EQ(portal->read_line(5s), "select-devices types=3 persist_mode=- restore_token=-");
  EXPECT_EQ(portal->read_line(5s), "select restore_token=-");
  const auto started = portal->read_line(5s).value_or("");
  EXPECT_TRUE(started.starts_with("start node=") && started.ends_with(" restore_token=- devices=3")) << started;
  const std::string node = started.substr(11, started.find(' ', 11) - 11);
  const auto frame = pattern_frame(*capturer);
  EXPECT_TRUE(frame && shows_pattern(*frame));

  ASSERT_TRUE(move_until_seen(*injector, 200, 150));
  EXPECT_EQ(corvane_testkit::line_starting(*portal, "notify NotifyPointerMotionAbsolute", 5s),
            "notify NotifyPointerMotionAbsolute stream=" + node + " x=200 y=150");
  ASSERT_TRUE(injector->inject_mouse({300, 250, MouseEventType::RightDown, 0, 0, 0}));
  ASSERT_TRUE(injector->inject_mouse({300, 250, MouseEventType::RightUp, 0, 0, 0}));
  EXPECT_EQ(client_line("button"), "button press 3 300 250");
  EXPECT_EQ(client_line("button"), "button release 3 300 250");
  EXPECT_EQ(corvane_testkit::line_starting(*portal, "notify NotifyPointerButton", 5s), "notify NotifyPointerButton 273 1");
  ASSERT_TRUE(injector->inject_mouse({300, 250, MouseEventType::Scroll, 0, -1, 1}));
  EXPECT_EQ(client_line("scroll"), "scroll up");
  EXPECT_EQ(client_line("scroll"), "scroll right");
  EXPECT_EQ(corvane_testkit::line_starting(*portal, "notify NotifyPointerAxisDiscrete", 5s),
            "notify NotifyPointerAxisDiscrete 0 -1");
  // A key through the key table, with the Shift its record asks for.
  ASSERT_TRUE(injector->inject_key({kWireA, true, corvane_proto::MODIFIER_SHIFT}));
  EXPECT_EQ(client_line("key"), "key press 50");
  EXPECT_EQ(client_line("key"), "key press 38");
  EXPECT_EQ(client_line("key"), "key release 50");
  EXPECT_EQ(corvane_testkit::line_starting(*portal, "notify NotifyKeyboardKeycode 30", 5s),
            "notify NotifyKeyboardKeycode 30 1");
  ASSERT_TRUE(injector->inject_mouse({300, 250, MouseEventType::LeftDown, 0, 0, 0}));
  EXPECT_EQ(client_line("button"), "button press 1 300 250");
  ASSERT_TRUE(injector->release_held_input());
  EXPECT_EQ(client_line("key release 38"), "key release 38");
  EXPECT_EQ(client_line("button"), "button release 1 300 250");

  // The injector holds the session: a new capture takes it up again, with
  // no second session (no second question to the user).
  capturer->stop();
  ASSERT_TRUE(capturer->start());
  portal->write_stdin("ping\n");
  EXPECT_EQ(corvane_testkit::next_line_where(
                *portal, [](const std::string& l) { return l.starts_with("create") || l == "pong"; }, 5s),
            "pong");
  capturer->stop();

  // Closed by the portal: input is refused from then on.
  portal->write_stdin("close\n");
  EXPECT_EQ(corvane_testkit::line_starting(*portal, "closed", 5s), "closed 1");
  EXPECT_TRUE(corvane_testkit::eventually([&] { return !injector->inject_key({kWireA, false, 0}); }, 5s));
  portal->stop();
}

// A RemoteDesktop of version 2 keeps its grant: asking once (the readiness
// request) keeps the restore token, the readiness checks then answer
// granted for both, and the next session offers the token.
TEST_F(WaylandGnome, APortalThatKeepsRemoteDesktopGrantsAsksOnce) {
  corvane_testkit::TempStateDir state;
  auto portal = spawn_portal({"--remote-desktop", "2"});
  corvane_testkit::ScopedEnv capture_backend("CORVANE_SCREEN_CAPTURE_BACKEND", "portal");
  const hp::PermissionState denied{hp::PermissionStatus::Denied, hp::PermissionStatus::Denied};
  EXPECT_EQ(platform_factory::session_permissions(), denied);
  // Asked for the input, the user grants both in one dialog.
  ASSERT_TRUE(platform_factory::request_session_permission("accessibility"));
  EXPECT_EQ(corvane_testkit::line_starting(*portal, "select-devices", 5s),
            "select-devices types=3 persist_mode=2 restore_token=-");
  EXPECT_EQ(corvane_testkit::line_starting(*portal, "start", 5s).value_or("").substr(0, 6), "start ");
  EXPECT_TRUE(wayland::portal::has_restore_token(wayland::portal::Kind::RemoteDesktop));
  EXPECT_TRUE(corvane_testkit::eventually([] { return wayland::portal::live_session() == nullptr; }, 5s));
  EXPECT_EQ(platform_factory::session_permissions(),
            (hp::PermissionState{hp::PermissionStatus::Granted, hp::PermissionStatus::Granted}));

  auto capturer = wayland::portal::make_capturer();
  ASSERT_TRUE(capturer->start());
  EXPECT_EQ(corvane_testkit::line_starting(*portal, "select-devices", 5s),
            "select-devices types=3 persist_mode=2 restore_token=grant-1");
  capturer->stop();
  portal->stop();
}

// What a Wayland client pastes now (wl-paste), as bytes; nothing when it
// finds no selection or type.
std::optional<std::string> wl_paste(const corvane_testkit::WaylandSession& desktop,
                                    const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {"/usr/bin/wl-paste", "--no-newline"};
  argv.insert(argv.end(), args.begin(), args.end());
  corvane_testkit::ChildOptions o;
  o.timeout = 10s;
  const auto r = desktop.run(argv, o);
  if (r.exit_code != 0) return std::nullopt;
  return r.out;
}

// What a Wayland client pastes once it pastes `expected`, within 10 s: a
// write of the host's reaches the compositor some time after the call that
// made it. The last paste otherwise.
std::optional<std::string> pasted(const corvane_testkit::WaylandSession& desktop, const std::string& expected,
                                  const std::vector<std::string>& args = {}) {
  std::optional<std::string> got;
  corvane_testkit::eventually([&] { return (got = wl_paste(desktop, args)) == expected; }, 10s);
  return got;
}

std::optional<corvane_core::platform::MarkedItem> next_change(corvane_core::platform::ClipboardProvider& clip) {
  std::optional<corvane_core::platform::MarkedItem> seen;
  corvane_testkit::eventually([&] { return (seen = clip.poll_change_marked()).has_value(); }, 10s);
  return seen;
}

TEST_F(WaylandGnome, TheClipboardCrossesTheRemoteDesktopSessionBothWays) {
  namespace cp = corvane_core::platform;
  namespace cb = corvane_platform_linux::clipboard;
  platform_factory::HostPlatform platform;
  auto clip = platform.clipboard();
  ASSERT_NE(clip, nullptr) << desktop_->logs();
  EXPECT_EQ(backend::latest_choice("clipboard")->backend, "gnome-remote-desktop");
  EXPECT_TRUE(clip->supports_images());

  // A Wayland client copies a text: the host reports it, unmarked.
  const std::string copied = "copied on the desktop \xc3\xa9";
  auto copier = desktop_->spawn({"/usr/bin/wl-copy", "--foreground", copied});
  auto change = next_change(*clip);
  ASSERT_TRUE(change) << desktop_->logs();
  ASSERT_TRUE(std::holds_alternative<cp::ClipboardText>(change->item));
  EXPECT_EQ(std::get<cp::ClipboardText>(change->item).text, copied);
  EXPECT_FALSE(change->sensitive);
  EXPECT_EQ(clip->read_text(), copied);

  // The host writes a text: a Wayland client pastes it, and the host does
  // not hear its own write back.
  clip->write_text_marked("written by the host", false);
  EXPECT_EQ(pasted(*desktop_, "written by the host"), "written by the host");
  EXPECT_FALSE(clip->poll_change_marked());

  // An image larger than a pipe's buffer, both ways.
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  for (std::size_t i = 0; png.size() < 300'000; ++i) png.push_back(static_cast<std::uint8_t>(i * 131 + (i >> 9)));
  clip->write_image_png_marked(png, false);
  const std::string png_bytes(png.begin(), png.end());
  EXPECT_TRUE(pasted(*desktop_, png_bytes, {"--type", "image/png"}) == png_bytes) << "the host's image was not pasted";
  EXPECT_FALSE(clip->poll_change_marked());
  std::reverse(png.begin() + 8, png.end());
  const auto png_file = desktop_->dir() / "copied.png";
  std::ofstream(png_file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  auto image_copier = desktop_->spawn(
      {"/bin/sh", "-c", "exec /usr/bin/wl-copy --foreground --type image/png < '" + png_file.string() + "'"});
  change = next_change(*clip);
  ASSERT_TRUE(change);
  ASSERT_TRUE(std::holds_alternative<cp::ClipboardImage>(change->item));
  EXPECT_EQ(std::get<cp::ClipboardImage>(change->item).png, png);

  // A sensitive text goes out marked (its wipe is due long after this
  // test).
  clip->write_text_marked("hunter2", true);
  EXPECT_EQ(pasted(*desktop_, "hunter2"), "hunter2");
  const auto types = wl_paste(*desktop_, {"--list-types"});
  ASSERT_TRUE(types);
  for (const auto marker : {cb::CONCEALED_TYPE, cb::TRANSIENT_TYPE, cb::PASSWORD_HINT_TYPE, cb::ORIGIN_TYPE}) {
    EXPECT_NE(types->find(marker), std::string::npos) << marker << " in\n" << *types;
  }
  EXPECT_EQ(wl_paste(*desktop_, {"--type", std::string(cb::PASSWORD_HINT_TYPE)}), "secret");

  // One written with a short wipe delay is wiped: the desktop then holds
  // an empty text of this program's (which only a wipe writes), unmarked,
  // and neither secret (Mutter's own copy of the text included).
  cb::Timeouts quick;
  quick.wipe_delay = 1s;
  auto wiping = wayland::mutter::make_clipboard(quick);
  ASSERT_TRUE(wiping) << wiping.error();
  (*wiping)->write_text_marked("hunter3", true);
  EXPECT_TRUE(corvane_testkit::eventually([&] { return wl_paste(*desktop_) == ""; }, 15s));
  const auto after = wl_paste(*desktop_, {"--list-types"});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->find(cb::CONCEALED_TYPE), std::string::npos) << *after;
  EXPECT_FALSE(clip->poll_change_marked()) << "the wipe is this program's own write";

  // The session ends (stopped here as the compositor would close it): the
  // next look takes a new one, whose clipboard carries on both ways. (The
  // headless seat has a keyboard, which wl-copy needs, only while a
  // session's virtual one exists.)
  {
    auto session = wayland::mutter::shared_session();
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE((*session)->bus().call(wayland::mutter::REMOTE_DESKTOP_NAME, (*session)->path(),
                                       wayland::mutter::REMOTE_DESKTOP_SESSION_IFACE, "Stop"));
    ASSERT_TRUE(corvane_testkit::eventually([&] { return (*session)->closed(); }, 10s));
  }
  (void)clip->poll_change_marked();
  const std::string later = "copied on the new session";
  auto later_copier = desktop_->spawn({"/usr/bin/wl-copy", "--foreground", later});
  EXPECT_TRUE(corvane_testkit::eventually(
      [&] {
        const auto seen = clip->poll_change_marked();
        return seen && std::holds_alternative<cp::ClipboardText>(seen->item) &&
               std::get<cp::ClipboardText>(seen->item).text == later;
      },
      10s))
      << desktop_->logs();
  clip->write_text_marked("written on the new session", false);
  EXPECT_EQ(pasted(*desktop_, "written on the new session"), "written on the new session");
}

}  // namespace
}  // namespace wayland_gnome_test
