// The X11 capture and displays against real X servers: Xvfb for one
// screen, Xorg with the dummy driver for two monitors.
#include <sched.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "corvane_core/clock.h"
#include "corvane_host_linux/capture.h"
#include "corvane_host_linux/display.h"
#include "corvane_testkit/python.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/x_server.h"

namespace x11_test {
namespace {

using namespace corvane_host_linux;
using corvane_testkit::XPainter;
using corvane_testkit::XServer;
using namespace std::chrono_literals;
using Frame = corvane_host_core::traits::CapturedFrame;

std::unique_ptr<x11::Connection> connect(const XServer& x) {
  auto c = x11::Connection::open(x.display());
  if (!c) throw std::runtime_error(c.error());
  return std::move(*c);
}

capture::X11ScreenCapturer capturer_on(const XServer& x) {
  return capture::X11ScreenCapturer(std::make_unique<capture::X11GrabSource>(connect(x)));
}

// B, G, R of a captured pixel as 0xRRGGBB.
std::uint32_t rgb_at(const corvane_host_core::traits::CapturedFrame& f, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &f.pixels[(std::size_t{y} * f.width + x) * 4];
  return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// The first frame that shows what was painted (the grab loop may have run
// before the painting).
std::optional<Frame> frame_where(capture::X11ScreenCapturer& cap,
                                                                   const std::function<bool(const Frame&)>& ok) {
  for (int i = 0; i < 100; ++i) {
    auto f = cap.next_frame_timeout(100ms);
    if (f && ok(*f)) return f;
  }
  return std::nullopt;
}

// The fault the stream records within 5 s, taking frames meanwhile.
std::optional<std::string> fault_within(capture::X11ScreenCapturer& cap) {
  std::optional<std::string> fault;
  for (int i = 0; i < 100 && !fault; ++i) {
    cap.next_frame_timeout(50ms);
    fault = cap.fatal_error();
  }
  return fault;
}

TEST(X11Xvfb, CapturesColourBarsExactlyAndTheCursorWhenShown) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  auto x = XServer::xvfb(640, 480);
  XPainter paint(x->display());
  paint.colour_bars(0, 0, 640, 480);
  paint.move_pointer(600, 460);
  paint.sync();

  auto cap = capturer_on(*x);
  cap.set_cursor_visible(false);
  ASSERT_TRUE(cap.start());
  auto frame = cap.next_frame_timeout(2s);
  ASSERT_TRUE(frame.has_value());
  ASSERT_EQ(frame->width, 640u);
  ASSERT_EQ(frame->height, 480u);
  ASSERT_EQ(frame->pixels.size(), 640u * 480u * 4u);
  for (std::uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(rgb_at(*frame, i * 80 + 40, 240), XPainter::BARS[i]) << "bar " << i;
    EXPECT_EQ(rgb_at(*frame, i * 80, 0), XPainter::BARS[i]) << "bar " << i << " top left";
    EXPECT_EQ(rgb_at(*frame, i * 80 + 79, 479), XPainter::BARS[i]) << "bar " << i << " bottom right";
  }

  // The cursor over the middle of bar 0 (white): drawn in once shown.
  paint.move_pointer(40, 240);
  paint.sync();
  auto cursor_differs = [](const Frame& f) {
    for (std::uint32_t y = 225; y < 256; ++y) {
      for (std::uint32_t x2 = 25; x2 < 56; ++x2) {
        if (rgb_at(f, x2, y) != XPainter::BARS[0]) return true;
      }
    }
    return false;
  };
  auto hidden = cap.next_frame_timeout(1s);
  ASSERT_TRUE(hidden.has_value());
  EXPECT_FALSE(cursor_differs(*hidden)) << "no cursor while hidden";
  cap.set_cursor_visible(true);
  EXPECT_TRUE(frame_where(cap, cursor_differs).has_value()) << "the cursor is composited";
  cap.stop();
}

// Every frame that comes within `d`.
std::vector<Frame> frames_within(capture::X11ScreenCapturer& cap, std::chrono::milliseconds d) {
  std::vector<Frame> got;
  const auto end = std::chrono::steady_clock::now() + d;
  for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
    if (auto f = cap.next_frame_timeout(end - now)) got.push_back(std::move(*f));
  }
  return got;
}

TEST(X11Xvfb, AStillScreenGivesOnlyKeepAliveAndAskedForFramesAndAChangeOneFrameAtOnce) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  auto x = XServer::xvfb(640, 480);
  XPainter paint(x->display());
  paint.colour_bars(0, 0, 640, 480);
  paint.sync();

  // 5 frames/s: one interval is 200 ms, long enough to tell a grab at the
  // change from one at the next tick on a busy machine.
  constexpr auto kInterval = 200ms;
  auto cap = capturer_on(*x);
  cap.set_cursor_visible(false);
  cap.set_frame_rate_ceiling(5);
  ASSERT_TRUE(cap.start());
  (void)frames_within(cap, 500ms);  // the start's frames

  // Still: the keep-alive only, about one frame a second.
  const auto still = frames_within(cap, 2500ms);
  EXPECT_GE(still.size(), 1u);
  EXPECT_LE(still.size(), 3u);
  for (std::size_t i = 1; i < still.size(); ++i) {
    EXPECT_GE(still[i].timestamp_us - still[i - 1].timestamp_us, 900'000u) << "keep-alive frames " << i;
  }
  // Asked for (a keyframe waits): one frame, and the keep-alive a second
  // after it.
  cap.request_frame();
  EXPECT_EQ(frames_within(cap, 600ms).size(), 1u);
  // A pointer move without the cursor drawn in changes nothing.
  paint.move_pointer(100, 100);
  paint.sync();
  EXPECT_TRUE(frames_within(cap, 300ms).empty());

  // A change: one frame showing it, within one interval of the change.
  paint.fill(0, 0, 80, 80, 0x123456);
  paint.sync();
  const std::uint64_t painted = corvane_core::clock::monotonic_us();
  const auto changed = frames_within(cap, 600ms);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(rgb_at(changed[0], 40, 40), 0x123456u);
  EXPECT_LT(changed[0].timestamp_us - std::min(painted, changed[0].timestamp_us),
            static_cast<std::uint64_t>(std::chrono::microseconds(kInterval).count()));

  // With the cursor drawn in, a pointer move is a change.
  cap.set_cursor_visible(true);
  EXPECT_EQ(frames_within(cap, 600ms).size(), 1u) << "the cursor shown";
  paint.move_pointer(300, 300);
  paint.sync();
  EXPECT_EQ(frames_within(cap, 600ms).size(), 1u) << "the pointer moved";
  cap.stop();
}

TEST(X11Xvfb, DisplaysGeometryAndPointer) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  auto x = XServer::xvfb(1512, 982);
  display::X11Displays displays(connect(*x));
  auto list = displays.enumerate_displays();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Display 1 (1512x982)");
  EXPECT_TRUE(list[0].is_main);
  EXPECT_EQ(list[0].width, 1512u);
  const auto g = displays.display_geometry(list[0].id, 1108, 720);
  EXPECT_EQ(g, (corvane_host_core::traits::DisplayGeometry{1108, 720, 1512, 982, 0, 0}));
  EXPECT_EQ(displays.main_display_geometry(1108, 720), g);
  EXPECT_EQ(displays.display_geometry(list[0].id + 12345, 10, 10).width, 0);

  XPainter paint(x->display());
  paint.move_pointer(321, 123);
  paint.sync();
  EXPECT_EQ(displays.cursor_position(), (std::pair{321.0, 123.0}));

  // The capture of that display, at a rung.
  auto cap = capturer_on(*x);
  cap.set_max_height_lines(720);
  ASSERT_TRUE(cap.start());
  auto frame = cap.next_frame_timeout(2s);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->width, 1108u);
  EXPECT_EQ(frame->height, 720u);
  EXPECT_EQ(cap.scaled_native(), (std::pair{1512u, 982u}));
  cap.stop();
}

TEST(X11Xvfb, WideScreenIsCappedAndALostServerIsAFault) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  auto x = XServer::xvfb(3440, 1440);
  XPainter paint(x->display());
  paint.fill(0, 0, 3440, 1440, 0x2040C0);
  paint.sync();
  auto cap = capturer_on(*x);
  ASSERT_TRUE(cap.start());
  // (The pointer starts in the middle of the screen: look beside it.)
  auto frame = frame_where(cap, [](const Frame& f) { return rgb_at(f, 640, 268) == 0x2040C0; });
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->width, 2560u);
  EXPECT_EQ(frame->height, 1072u);

  x->kill();
  const auto fault = fault_within(cap);
  ASSERT_TRUE(fault.has_value());
  EXPECT_TRUE(fault->starts_with("X11 capture stopped: ")) << *fault;
  cap.stop();
  EXPECT_EQ(cap.fatal_error(), std::nullopt);
}

// The X server restarts on the same display: the stream is lost, and the
// next start (after the owner's stop, as the media thread does it) opens the
// display again and captures what the new server shows.
TEST(X11Xvfb, AServerRestartedOnTheSameDisplayIsCapturedAgain) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  auto x = XServer::xvfb(640, 480);
  {
    XPainter paint(x->display());
    paint.fill(0, 0, 640, 480, 0x2040C0);
    paint.sync();
  }
  auto cap = capturer_on(*x);
  ASSERT_TRUE(cap.start());
  ASSERT_TRUE(frame_where(cap, [](const Frame& f) { return rgb_at(f, 20, 20) == 0x2040C0; }).has_value());

  x->restart();
  const auto fault = fault_within(cap);
  ASSERT_TRUE(fault.has_value());
  cap.stop();

  XPainter paint(x->display());
  paint.fill(0, 0, 640, 480, 0xC02040);
  paint.sync();
  auto started = cap.start();
  ASSERT_TRUE(started) << started.error();
  const auto frame = frame_where(cap, [](const Frame& f) { return rgb_at(f, 20, 20) == 0xC02040; });
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->width, 640u);
  EXPECT_EQ(cap.fatal_error(), std::nullopt);
  cap.stop();
}

// Two servers started in two network namespaces of their own (as tests in
// namespaces start them) take two display numbers, though neither sees the
// other's abstract socket: a client that connects through the socket file
// of /tmp/.X11-unix, as python-xlib does, reaches the server it names.
TEST(X11Xvfb, ServersInTwoNetworkNamespacesTakeTwoDisplayNumbers) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Netns);
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  const auto in_namespace = [](std::uint32_t width) {
    std::unique_ptr<XServer> server;
    std::thread([&] {
      if (::unshare(CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
        return;
      }
      server = XServer::xvfb(width, 480);
    }).join();
    return server;
  };
  auto first = in_namespace(640);
  auto second = in_namespace(800);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->display(), second->display());
  const char* width = "from Xlib import display\nprint(display.Display().screen().width_in_pixels)\n";
  for (const auto& [server, want] : {std::pair{first.get(), "640\n"}, std::pair{second.get(), "800\n"}}) {
    const auto r = server->run({corvane_testkit::python(), "-c", width});
    EXPECT_EQ(r.out, want) << server->display() << ": " << r.err;
  }
}

TEST(X11DummyXorg, TwoMonitorsAndSwitchingBetweenThem) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Root);
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  auto x = XServer::xorg_dummy(3840, 1080);
  ASSERT_EQ(x->run({"/usr/bin/xrandr", "--addmode", "DUMMY1", "1920x1080"}).exit_code, 0);
  auto set = x->run({"/usr/bin/xrandr", "--output", "DUMMY0", "--mode", "1920x1080", "--output", "DUMMY1", "--mode",
                     "1920x1080", "--right-of", "DUMMY0"});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  XPainter paint(x->display());
  paint.fill(0, 0, 1920, 1080, 0xC00000);
  paint.fill(1920, 0, 1920, 1080, 0x0000C0);
  paint.sync();

  display::X11Displays displays(connect(*x));
  auto list = displays.enumerate_displays();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "Display 1 (1920x1080)");
  EXPECT_EQ(list[1].name, "Display 2 (1920x1080)");
  EXPECT_TRUE(list[0].is_main);
  EXPECT_FALSE(list[1].is_main);
  const auto right = displays.display_geometry(list[1].id, 1920, 1080);
  EXPECT_EQ(right.origin_x, 1920);
  EXPECT_EQ(right.remap_clamped(1920, 1080), (std::pair{3840.0, 1080.0}));

  auto cap = capturer_on(*x);
  cap.set_cursor_visible(false);
  ASSERT_TRUE(cap.start());
  EXPECT_EQ(cap.active_display(), list[0].id);
  EXPECT_TRUE(frame_where(cap, [](const Frame& f) { return rgb_at(f, 960, 540) == 0xC00000; }).has_value());
  ASSERT_TRUE(cap.select_display(list[1].id));
  EXPECT_EQ(cap.active_display(), list[1].id);
  auto blue = frame_where(cap, [](const Frame& f) { return rgb_at(f, 960, 540) == 0x0000C0; });
  ASSERT_TRUE(blue.has_value());
  EXPECT_EQ(rgb_at(*blue, 0, 0), 0x0000C0u);
  EXPECT_EQ(blue->width, 1920u);
  cap.stop();
}

}  // namespace
}  // namespace x11_test
