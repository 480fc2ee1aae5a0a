// The host's Wayland backends on a headless GNOME compositor (mutter 43 with
// PipeWire and WirePlumber, started by the suite): the factory's choice,
// capture of a Wayland client's picture through Mutter's ScreenCast and
// PipeWire, a still screen that delivers only keep-alive frames, input
// through Mutter's RemoteDesktop that the client receives, and a display
// change seen through DisplayConfig.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "corvane_host_linux/platform_factory.h"
#include "corvane_host_linux/wayland/mutter_screencast.h"
#include "corvane_host_linux/wayland/portal.h"
#include "corvane_host_linux/wayland/session.h"
#include "corvane_proto/key_table.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/python.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/wayland_session.h"

namespace wayland_gnome_test {
namespace {

using namespace corvane_host_linux;
using namespace std::chrono_literals;
namespace traits = corvane_host_core::traits;
namespace backend = corvane_platform_linux::backend;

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

  // Sends a command to the client and waits for its "drawn" line.
  static void draw(const std::string& command) {
    client_->write_stdin(command + "\n");
    ASSERT_TRUE(corvane_testkit::line_starting(*client_, "drawn", 10s)) << command;
  }
  // The client's next line that starts with `prefix`.
  static std::optional<std::string> client_line(const std::string& prefix) {
    return corvane_testkit::line_starting(*client_, prefix, 10s);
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
  std::optional<traits::CapturedFrame> frame;
  ASSERT_TRUE(corvane_testkit::eventually(
      [&] {
        if (auto f = capturer->next_frame_timeout(200ms)) frame = std::move(f);
        return frame && shows_pattern(*frame);
      },
      10s))
      << "no frame showed the client's pattern";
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
  constexpr std::uint16_t kWireA = 0;  // the A key's wire code
  using corvane_proto::MouseEventType;

  // The compositor may drop the first motion of a new session's pointer
  // (harmless: the next one puts it right): moved until the client sees it.
  bool moved = false;
  for (int attempt = 0; attempt < 10 && !moved; ++attempt) {
    ASSERT_TRUE(injector->inject_mouse({200, 150, MouseEventType::Move, 0, 0, 0}));
    moved = corvane_testkit::line_starting(*client_, "motion 200 150", 1s).has_value();
  }
  EXPECT_TRUE(moved);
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
  auto portal = desktop_->spawn({corvane_testkit::python(),
                                 corvane_testkit::source_path("testkit/scripts/fake_screencast_portal.py").string()});
  ASSERT_EQ(corvane_testkit::line_starting(*portal, "ready", 10s), "ready");
  draw("pattern");
  for (const char* offered : {"select restore_token=-", "select restore_token=grant-1"}) {
    SCOPED_TRACE(offered);
    auto capturer = wayland::portal::make_capturer();
    ASSERT_TRUE(capturer->start());
    EXPECT_EQ(corvane_testkit::line_starting(*portal, "select", 5s), offered);
    std::optional<traits::CapturedFrame> frame;
    EXPECT_TRUE(corvane_testkit::eventually(
        [&] {
          if (auto f = capturer->next_frame_timeout(200ms)) frame = std::move(f);
          return frame && shows_pattern(*frame);
        },
        10s));
    capturer->stop();
    EXPECT_TRUE(wayland::portal::has_restore_token());
  }
  portal->stop();
}

}  // namespace
}  // namespace wayland_gnome_test
