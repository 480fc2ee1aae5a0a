// The remote desktop across several windows' tile sinks: each update cut to
// the windows it touches, at their coordinates; malformed ones dropped.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corvane_desktop/rdp/monitor_surface.h"

namespace rdp_monitor_surface_test {
namespace {

namespace ts = corvane_viewer_core::tile_sink;
using corvane_desktop::rdp::monitor_surface::MonitorSurface;
using corvane_desktop::rdp::monitor_surface::Viewport;

// One update as a window's sink received it. The bytes are copied so they can be compared after
// the call; the pointer is kept only to compare addresses, which shows whether the caller's buffer
// was handed on or a cut copy was made.
struct Update {
  ts::TileRect rect;
  std::vector<std::uint8_t> pixels;
  const std::uint8_t* data = nullptr;  // where the bytes were when given
  bool bgra = false;
};

// Stands in for a window: what the surface sends is written down, and what it asks is answered
// from frames and pixels, which the test sets beforehand.
struct RecordingSink final : ts::TileSink {
  std::vector<std::string> calls;
  std::vector<Update> updates;
  bool pixels = false;
  std::uint64_t frames = 0;
  int asked = 0;

  void surface_reset(std::uint32_t w, std::uint32_t h) override {
    calls.push_back("reset " + std::to_string(w) + "x" + std::to_string(h));
  }
  void surface_destroyed() override { calls.push_back("destroyed"); }
  void update_rect(ts::TileRect rect, std::span<const std::uint8_t> p, bool bgra) override {
    updates.push_back({rect, {p.begin(), p.end()}, p.data(), bgra});
  }
  void present() override { calls.push_back("present"); }
  std::uint64_t frames_presented_snapshot() override { return frames; }
  bool has_received_pixels() override {
    // Counted so a test can tell a window that answered no from one that was not asked.
    ++asked;
    return pixels;
  }
};

// Pixel (x, y) of the desktop-wide test pattern, 4 bytes.
std::vector<std::uint8_t> pattern(ts::TileRect r) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t y = r.y; y < r.y + r.height; ++y) {
    for (std::uint32_t x = r.x; x < r.x + r.width; ++x) {
      // Within the 200-pixel-wide desktop used here each position gets its own bytes, so a part
      // cut from the wrong row or column shows up: (150, 90) gives 150, 90, 0, 255.
      out.insert(out.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(x >> 8), 0xFF});
    }
  }
  return out;
}

struct TwoWindows {
  std::shared_ptr<RecordingSink> left = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingSink> right = std::make_shared<RecordingSink>();
  // Reads left and right, so it must stay declared after them. The right window starts at desktop
  // x 100, directly where the left one ends.
  MonitorSurface surface{{Viewport{left, 0, 0, 100, 100}, Viewport{right, 100, 0, 100, 100}}};
};

TEST(RdpMonitorSurface, UpdatesReachEachWindowAsItsOwnPart) {
  struct Case {
    const char* what;
    ts::TileRect rect;
    std::vector<ts::TileRect> left, right;  // what each window gets, in its coordinates
  };
  // Across the border, x runs from 90 to 109: the left window gets 90 to 99 and the right one gets
  // 100 to 109, which are 0 to 9 in its own coordinates. In the bottom row, 95 + 20 passes the
  // window height of 100, so 5 rows remain.
  const Case cases[] = {
      {"inside the left window", {10, 20, 30, 5}, {{10, 20, 30, 5}}, {}},
      {"inside the right window", {150, 90, 50, 10}, {}, {{50, 90, 50, 10}}},
      {"across the border", {90, 10, 20, 5}, {{90, 10, 10, 5}}, {{0, 10, 10, 5}}},
      {"over both, cut at the bottom", {0, 95, 200, 20}, {{0, 95, 100, 5}}, {{0, 95, 100, 5}}},
      {"below both", {0, 100, 10, 10}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TwoWindows w;
    const auto pixels = pattern(c.rect);
    w.surface.update_rect(c.rect, pixels, true);
    // The origin is the window's left edge on the desktop. Both windows start at y 0, so only x
    // needs moving back.
    for (auto [sink, want, origin] : {std::tuple{w.left.get(), c.left, 0u}, std::tuple{w.right.get(), c.right, 100u}}) {
      // Fatal, because the loop below indexes the updates by the expected count.
      ASSERT_EQ(sink->updates.size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        const auto& got = sink->updates[i];
        EXPECT_EQ(got.rect, want[i]);
        EXPECT_TRUE(got.bgra);
        // For the right half of the border row this is desktop x 100 onwards: bytes 40 to 79 of
        // each 80-byte source row, packed without gaps.
        EXPECT_EQ(got.pixels, pattern({want[i].x + origin, want[i].y, want[i].width, want[i].height}));
        // A whole update is passed on without a copy.
        if (want[i].width == c.rect.width && want[i].height == c.rect.height) {
          EXPECT_EQ(got.data, pixels.data());
        }
      }
    }
  }
}

TEST(RdpMonitorSurface, MalformedUpdatesChangeNothing) {
  struct Case {
    const char* what;
    ts::TileRect rect;
    std::size_t bytes;
  };
  // A 100 x 100 update needs exactly 40,000 bytes, so one too few or too many is refused. The
  // other rows carry the byte count their size asks for, which leaves the empty side or the
  // overflowing edge as the flaw: UINT32_MAX + 2 would wrap to 1 in 32 bits.
  const Case cases[] = {
      {"100 x 100 with 39,999 bytes", {0, 0, 100, 100}, 39'999},
      {"100 x 100 with 40,001 bytes", {0, 0, 100, 100}, 40'001},
      {"no width", {0, 0, 0, 10}, 0},
      {"no height", {0, 0, 10, 0}, 0},
      {"x past 32 bits", {UINT32_MAX, 0, 2, 1}, 8},
      {"y past 32 bits", {0, UINT32_MAX - 1, 1, 4}, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TwoWindows w;
    w.surface.update_rect(c.rect, std::vector<std::uint8_t>(c.bytes), false);
    EXPECT_TRUE(w.left->updates.empty());
    EXPECT_TRUE(w.right->updates.empty());
  }
}

TEST(RdpMonitorSurface, TheOtherOperationsGoToEveryWindow) {
  TwoWindows w;
  w.surface.surface_reset(3840, 1080);
  w.surface.present();
  w.surface.surface_destroyed();
  // The 3840x1080 given to the reset is not passed on; each window is reset to its own viewport
  // size.
  const std::vector<std::string> want{"reset 100x100", "present", "destroyed"};
  EXPECT_EQ(w.left->calls, want);
  EXPECT_EQ(w.right->calls, want);
  w.left->frames = 7;
  w.right->frames = 9;
  // With the windows at 7 and 9 the answer is 7, so the count does not run ahead of the slower
  // window.
  EXPECT_EQ(w.surface.frames_presented_snapshot(), 7u);
  EXPECT_FALSE(w.surface.has_received_pixels());
  w.left->pixels = true;
  // The call above asked both windows, so the counters are cleared before the short cut is
  // checked.
  w.left->asked = w.right->asked = 0;
  EXPECT_TRUE(w.surface.has_received_pixels());
  EXPECT_EQ(w.right->asked, 0);  // not asked once the first said yes

  MonitorSurface none({});
  EXPECT_EQ(none.frames_presented_snapshot(), 0u);
  EXPECT_FALSE(none.has_received_pixels());
  // Well formed at 4 bytes for one pixel, so it is not turned away for its shape; there is simply
  // no window to receive it.
  none.update_rect({0, 0, 1, 1}, std::vector<std::uint8_t>(4), true);
}

}  // namespace
}  // namespace rdp_monitor_surface_test
