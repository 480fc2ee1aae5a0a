// The cairo display sinks without a window: pictures converted and handed
// to a stand-in main thread, what a draw paints, the counters and the media
// trace; the tile surface's rectangles, presents and size limit.
#include "corvane_viewer_linux/display.h"
#include "corvane_viewer_linux/tile_display.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

extern "C" {
#include <libavutil/frame.h>
}

#include "corvane_testkit/fake_pasteboard.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_viewer_linux/decoder.h"

namespace display_test {
namespace {

using namespace corvane_viewer_linux;
using corvane_testkit::FakeMainThread;
using corvane_viewer_core::tile_sink::TileRect;
namespace traits = corvane_viewer_core::traits;

struct Yuv {
  std::uint8_t y, u, v;
};
// BT.601 limited range.
constexpr Yuv kRed{81, 90, 240};
constexpr Yuv kBlue{41, 240, 110};

traits::DecodedSample picture(int w, int h, Yuv c, std::optional<std::uint64_t> pts = std::nullopt,
                              int format = AV_PIX_FMT_YUV420P) {
  decoder::DecodedImage image;
  image.frame.reset(av_frame_alloc());
  image.frame->width = w;
  image.frame->height = h;
  image.frame->format = AV_PIX_FMT_YUV420P;
  EXPECT_EQ(av_frame_get_buffer(image.frame.get(), 0), 0);
  for (int row = 0; row < h; ++row) {
    std::memset(image.frame->data[0] + row * image.frame->linesize[0], c.y, w);
  }
  for (int row = 0; row < (h + 1) / 2; ++row) {
    std::memset(image.frame->data[1] + row * image.frame->linesize[1], c.u, (w + 1) / 2);
    std::memset(image.frame->data[2] + row * image.frame->linesize[2], c.v, (w + 1) / 2);
  }
  image.frame->format = format;
  image.pts_us = pts;
  return traits::DecodedSample::of(std::move(image));
}

struct Canvas {
  explicit Canvas(int w, int h) : surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h)), cr(cairo_create(surface)) {}
  ~Canvas() {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
  // 0xRRGGBB of a pixel.
  std::uint32_t at(int x, int y) {
    cairo_surface_flush(surface);
    const auto* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
    return reinterpret_cast<const std::uint32_t*>(row)[x] & 0xFFFFFF;
  }
  cairo_surface_t* surface;
  cairo_t* cr;
};

// Each channel within `tolerance` of the wanted colour.
testing::AssertionResult near(std::uint32_t got, std::uint32_t want, int tolerance = 12) {
  for (int shift : {16, 8, 0}) {
    const int a = static_cast<int>((got >> shift) & 0xFF), b = static_cast<int>((want >> shift) & 0xFF);
    if (std::abs(a - b) > tolerance) {
      return testing::AssertionFailure() << std::hex << "0x" << got << " is not near 0x" << want;
    }
  }
  return testing::AssertionSuccess();
}

// A main thread that holds what is posted until run_pending, and at the
// end runs what is left: posted work holds the sink's state, which holds
// the main thread.
struct HeldMain {
  HeldMain() { main->set_stalled(true); }
  ~HeldMain() { main->run_pending(); }
  std::shared_ptr<FakeMainThread> main = std::make_shared<FakeMainThread>();
};

TEST(CairoVideoDisplaySink, ASampleThatIsNoDecodedImageChangesNothing) {
  HeldMain held;
  auto& main = held.main;
  display::CairoVideoDisplaySink sink(true, main);
  sink.enqueue_decoded(traits::DecodedSample::of(42));
  sink.enqueue_decoded(traits::DecodedSample{});
  sink.flush_conversions();
  EXPECT_EQ(sink.frame_count_snapshot(), 0u);
  EXPECT_FALSE(sink.has_received_decodable_frame());
  EXPECT_EQ(sink.take_media_trace_snapshot()->decoded.count, 0u);
  EXPECT_EQ(main->posts(), 0u);
}

// A 64x36 picture in a 100x100 area is converted at 100x56 and painted
// 1:1 between black bars.
TEST(CairoVideoDisplaySink, APictureIsConvertedAtTheFittedSizeAndPaintedBetweenBars) {
  HeldMain held;
  auto& main = held.main;
  display::CairoVideoDisplaySink sink(false, main);
  sink.resized(100, 100);
  sink.enqueue_decoded(picture(64, 36, kRed, 1000));
  sink.flush_conversions();
  EXPECT_EQ(sink.frame_count_snapshot(), 1u);
  EXPECT_TRUE(sink.has_received_decodable_frame());
  EXPECT_EQ(sink.display_size(), (std::pair<std::uint64_t, std::uint64_t>{64, 36}));
  EXPECT_EQ(sink.counters().converted, 1u);
  EXPECT_EQ(main->posts(), 1u) << "one redraw asked for";

  Canvas canvas(100, 100);
  sink.draw(canvas.cr, 100, 100);
  EXPECT_TRUE(near(canvas.at(50, 50), 0xFF0000));
  EXPECT_TRUE(near(canvas.at(2, 23), 0xFF0000));
  EXPECT_EQ(canvas.at(50, 5), 0x000000u);
  EXPECT_EQ(canvas.at(50, 95), 0x000000u);
  EXPECT_EQ(sink.counters().drawn, 1u);
}

// Converted pictures the main thread has not drawn yet are replaced by
// newer ones, and only one redraw is asked for until a draw happened.
TEST(CairoVideoDisplaySink, TheNewestConvertedPictureWinsAndRedrawsAreCoalesced) {
  HeldMain held;
  auto& main = held.main;
  display::CairoVideoDisplaySink sink(false, main);
  sink.enqueue_decoded(picture(32, 32, kRed));
  sink.flush_conversions();
  sink.enqueue_decoded(picture(32, 32, kBlue));
  sink.flush_conversions();
  EXPECT_EQ(main->posts(), 1u);
  auto c = sink.counters();
  EXPECT_EQ(c.handed_over, 2u);
  EXPECT_EQ(c.replaced, 1u);

  Canvas canvas(32, 32);
  sink.draw(canvas.cr, 32, 32);
  EXPECT_TRUE(near(canvas.at(16, 16), 0x0000FF));
  EXPECT_EQ(sink.counters().drawn, 1u);

  sink.enqueue_decoded(picture(32, 32, kRed));
  sink.flush_conversions();
  EXPECT_EQ(main->posts(), 2u) << "after a draw the next picture asks again";
}

// A picture the converter cannot take (an unknown pixel format) still
// counts; the pictures after it, at another size, are converted again.
TEST(CairoVideoDisplaySink, AFailedOrStaleConverterIsRebuiltForTheNextPicture) {
  HeldMain held;
  auto& main = held.main;
  display::CairoVideoDisplaySink sink(false, main);
  sink.enqueue_decoded(picture(32, 32, kRed, std::nullopt, AV_PIX_FMT_NONE));
  sink.flush_conversions();
  EXPECT_EQ(sink.frame_count_snapshot(), 1u);
  EXPECT_TRUE(sink.has_received_decodable_frame());
  EXPECT_EQ(sink.counters().converted, 0u);

  sink.enqueue_decoded(picture(32, 32, kRed));
  sink.flush_conversions();
  sink.enqueue_decoded(picture(48, 20, kBlue));
  sink.flush_conversions();
  EXPECT_EQ(sink.counters().converted, 2u);
  Canvas canvas(48, 20);
  sink.draw(canvas.cr, 48, 20);
  EXPECT_TRUE(near(canvas.at(24, 10), 0x0000FF));
}

TEST(CairoVideoDisplaySink, TheTraceCountsEachStageAndASecondSnapshotStartsFromZero) {
  HeldMain held;
  auto& main = held.main;
  display::CairoVideoDisplaySink sink(true, main);
  for (std::uint64_t pts : {1000u, 2000u, 3000u}) {
    sink.enqueue_decoded(picture(16, 16, kRed, pts));
    sink.flush_conversions();
  }
  auto first = sink.take_media_trace_snapshot();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->decoded.count, 3u);
  EXPECT_EQ(first->sample_built.count, 3u);
  EXPECT_EQ(first->layer_enqueued.count, 3u);
  EXPECT_TRUE(first->decoded.max_gap_pts_us);
  EXPECT_FALSE(first->renderer);
  auto second = sink.take_media_trace_snapshot();
  EXPECT_EQ(second->decoded.count, 0u);
  EXPECT_EQ(second->layer_enqueued.count, 0u);

  // Metrics are read on the main thread; a second request while one is on
  // its way is dropped.
  const auto posts = main->posts();
  sink.request_renderer_metrics();
  sink.request_renderer_metrics();
  EXPECT_EQ(main->posts(), posts + 1);
  Canvas canvas(16, 16);
  sink.draw(canvas.cr, 16, 16);
  main->run_pending();
  auto third = sink.take_media_trace_snapshot();
  ASSERT_TRUE(third->renderer);
  EXPECT_EQ(third->renderer->eligible_total, 3u);
  EXPECT_EQ(third->renderer->dropped_total, 2u);
  EXPECT_TRUE(third->renderer->ready_for_display);
  EXPECT_GT(third->renderer->captured_at_us, 0u);
  sink.request_renderer_metrics();
  EXPECT_EQ(main->posts(), posts + 2) << "a new request once the first completed";
}

TEST(CairoVideoDisplaySink, WithoutTracingThereIsNoSnapshotAndNoMetricsRequest) {
  HeldMain held;
  auto& main = held.main;
  display::CairoVideoDisplaySink sink(false, main);
  sink.enqueue_decoded(picture(16, 16, kRed, 5));
  sink.flush_conversions();
  EXPECT_FALSE(sink.take_media_trace_snapshot());
  const auto posts = main->posts();
  sink.request_renderer_metrics();
  EXPECT_EQ(main->posts(), posts);
}

struct CursorCase {
  const char* name;
  double bw, bh;
  std::uint64_t dw, dh;
  std::optional<std::pair<double, double>> position;
  std::optional<std::pair<double, double>> want;
};

class CursorFit : public testing::TestWithParam<CursorCase> {};

TEST_P(CursorFit, PlacesTheCircleOnThePicture) {
  const auto& c = GetParam();
  const auto got = display::cursor_point(c.bw, c.bh, c.dw, c.dh, c.position);
  ASSERT_EQ(got.has_value(), c.want.has_value());
  if (got) {
    EXPECT_DOUBLE_EQ(got->first, c.want->first);
    EXPECT_DOUBLE_EQ(got->second, c.want->second);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CursorFit,
    testing::Values(CursorCase{"centre", 1000, 1000, 1920, 1080, std::pair{0.5, 0.5}, std::pair{500.0, 500.0}},
                    CursorCase{"top_left_below_the_bar", 1000, 1000, 1920, 1080, std::pair{0.0, 0.0},
                               std::pair{0.0, 218.75}},
                    CursorCase{"pillarbox", 2000, 1000, 1000, 1000, std::pair{1.0, 1.0}, std::pair{1500.0, 1000.0}},
                    CursorCase{"clamped", 1000, 1000, 1920, 1080, std::pair{-1.0, 2.0}, std::pair{0.0, 781.25}},
                    CursorCase{"hidden", 1000, 1000, 1920, 1080, std::nullopt, std::nullopt},
                    CursorCase{"no_picture_yet", 1000, 1000, 0, 0, std::pair{0.5, 0.5}, std::nullopt},
                    CursorCase{"empty_bounds", 0, 1000, 1920, 1080, std::pair{0.5, 0.5}, std::nullopt}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(CairoVideoDisplaySink, TheCursorCircleIsDrawnOnMainAndHiddenAgain) {
  HeldMain held;
  auto& main = held.main;
  display::CairoVideoDisplaySink sink(false, main);
  sink.enqueue_decoded(picture(100, 100, kBlue));
  sink.flush_conversions();
  sink.set_remote_cursor(std::pair{0.5, 0.5});
  main->run_pending();
  Canvas canvas(100, 100);
  sink.draw(canvas.cr, 100, 100);
  EXPECT_TRUE(near(canvas.at(50, 50), 0xE55047)) << "the orange circle over the blue picture";
  EXPECT_TRUE(near(canvas.at(70, 50), 0x0000FF));
  sink.set_remote_cursor(std::nullopt);
  main->run_pending();
  sink.draw(canvas.cr, 100, 100);
  EXPECT_TRUE(near(canvas.at(50, 50), 0x0000FF));
}

std::vector<std::uint8_t> pixels(std::size_t n, std::uint8_t fill = 0x55) { return std::vector<std::uint8_t>(n, fill); }

struct RectCase {
  const char* name;
  TileRect rect;
  std::size_t bytes;
  bool applied;
};

class TileAcceptance : public testing::TestWithParam<RectCase> {};

TEST_P(TileAcceptance, TakesWholeRectanglesInsideTheSurfaceOnly) {
  HeldMain held;
  tile_display::CairoTileSink sink(held.main);
  sink.surface_reset(4, 3);
  const auto& c = GetParam();
  sink.update_rect(c.rect, pixels(c.bytes), true);
  EXPECT_EQ(sink.has_received_pixels(), c.applied);
  const auto snap = sink.snapshot();
  ASSERT_TRUE(snap);
  const bool touched = std::any_of(snap->pixels.begin(), snap->pixels.end(), [](auto b) { return b != 0; });
  EXPECT_EQ(touched, c.applied);
}

INSTANTIATE_TEST_SUITE_P(Cases, TileAcceptance,
                         testing::Values(RectCase{"reaches_right_and_bottom_edges", {2, 1, 2, 2}, 16, true},
                                         RectCase{"one_pixel_past_the_right", {3, 0, 2, 1}, 8, false},
                                         RectCase{"one_pixel_past_the_bottom", {0, 2, 1, 2}, 8, false},
                                         RectCase{"one_byte_short", {0, 0, 2, 2}, 15, false},
                                         RectCase{"one_byte_over", {0, 0, 2, 2}, 17, false},
                                         RectCase{"zero_width", {0, 0, 0, 2}, 0, false},
                                         RectCase{"overflowing_x", {0xFFFFFFFF, 0, 2, 1}, 8, false}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(CairoTileSink, RgbaRowsAreStoredAsBgrxAndBgrxRowsAsTheyCome) {
  HeldMain held;
  tile_display::CairoTileSink sink(held.main);
  sink.update_rect({0, 0, 1, 1}, std::vector<std::uint8_t>{10, 20, 30, 40}, false);
  EXPECT_FALSE(sink.has_received_pixels()) << "no surface yet";
  sink.surface_reset(2, 1);
  sink.update_rect({0, 0, 1, 1}, std::vector<std::uint8_t>{10, 20, 30, 40}, false);
  sink.update_rect({1, 0, 1, 1}, std::vector<std::uint8_t>{10, 20, 30, 40}, true);
  EXPECT_EQ(sink.snapshot()->pixels, (std::vector<std::uint8_t>{30, 20, 10, 40, 10, 20, 30, 40}));
}

TEST(CairoTileSink, TwoPresentsBeforeTheMainThreadRunsBuildOneImage) {
  HeldMain held;
  auto& main = held.main;
  tile_display::CairoTileSink sink(main);
  sink.present();
  EXPECT_EQ(sink.frames_presented_snapshot(), 1u);
  EXPECT_FALSE(sink.present_in_flight()) << "no surface: counted, nothing in flight";

  sink.surface_reset(2, 1);
  sink.present();
  sink.present();
  EXPECT_EQ(sink.frames_presented_snapshot(), 3u);
  EXPECT_EQ(sink.images_built(), 1u);
  EXPECT_TRUE(sink.present_in_flight());
  // The second present is not lost: once the first image is taken, one more
  // is built for it, and nothing after that without another present.
  main->run_pending();
  EXPECT_EQ(sink.images_built(), 2u);
  EXPECT_TRUE(sink.present_in_flight());
  main->run_pending();
  EXPECT_FALSE(sink.present_in_flight());
  EXPECT_EQ(main->run_pending(), 0u);
  EXPECT_EQ(sink.images_built(), 2u);
  sink.present();
  EXPECT_EQ(sink.images_built(), 3u);
}

// The last update of a burst shows though its present came while the image
// before it was still on its way to the main thread, and no present follows.
TEST(CairoTileSink, AnUpdatePresentedWhileAnImageIsInFlightIsDrawn) {
  HeldMain held;
  auto& main = held.main;
  tile_display::CairoTileSink sink(main);
  sink.surface_reset(1, 1);
  sink.update_rect({0, 0, 1, 1}, std::vector<std::uint8_t>{0, 0, 255, 0}, true);  // red, as B,G,R,X
  sink.present();
  sink.update_rect({0, 0, 1, 1}, std::vector<std::uint8_t>{255, 0, 0, 0}, true);  // blue
  sink.present();
  Canvas canvas(1, 1);
  main->run_pending();
  sink.draw(canvas.cr, 1, 1);
  EXPECT_TRUE(near(canvas.at(0, 0), 0xFF0000)) << "the first image";
  main->run_pending();
  sink.draw(canvas.cr, 1, 1);
  EXPECT_TRUE(near(canvas.at(0, 0), 0x0000FF)) << "the last update";
  EXPECT_FALSE(sink.present_in_flight());
}

// Images are handed back and filled again: each landed present shows its own
// pixels, never those of the image it reuses, also after a resize.
TEST(CairoTileSink, ReusedImagesShowTheirOwnPresent) {
  HeldMain held;
  auto& main = held.main;
  tile_display::CairoTileSink sink(main);
  sink.surface_reset(1, 1);
  Canvas canvas(1, 1);
  const std::pair<std::vector<std::uint8_t>, std::uint32_t> colours[] = {
      {{0, 0, 255, 0}, 0xFF0000}, {{255, 0, 0, 0}, 0x0000FF}, {{0, 255, 0, 0}, 0x00FF00}, {{0, 0, 255, 0}, 0xFF0000}};
  for (int round = 0; round < 2; ++round) {
    if (round == 1) sink.surface_reset(2, 2);  // the kept image no longer fits
    for (const auto& [bgrx, rgb] : colours) {
      for (std::uint32_t y = 0; y < (round == 0 ? 1u : 2u); ++y) {
        for (std::uint32_t x = 0; x < (round == 0 ? 1u : 2u); ++x) sink.update_rect({x, y, 1, 1}, bgrx, true);
      }
      sink.present();
      main->run_pending();
      sink.draw(canvas.cr, 1, 1);
      EXPECT_TRUE(near(canvas.at(0, 0), rgb)) << std::hex << rgb << " in round " << round;
    }
  }
  EXPECT_EQ(sink.images_built(), 8u);
}

// A sink over a surface of four grey pixels, and the levels it should show.
struct GreyRow {
  GreyRow() { sink.surface_reset(4, 1); }
  // `want` (one level a pixel) is both what the sink draws and what its
  // surface holds.
  void shows(const char* step) {
    sink.draw(canvas.cr, 4, 1);
    const auto snap = sink.snapshot();
    ASSERT_TRUE(snap) << step;
    for (std::uint32_t x = 0; x < 4; ++x) {
      EXPECT_EQ(canvas.at(static_cast<int>(x), 0), want[x] * 0x010101u) << step << ", pixel " << x << " drawn";
      EXPECT_EQ(snap->pixels[x * 4], want[x]) << step << ", pixel " << x << " in the surface";
    }
  }
  HeldMain held;
  tile_display::CairoTileSink sink{held.main};
  Canvas canvas{4, 1};
  std::array<std::uint8_t, 4> want{};
};

// Reused images are filled with only what changed since their own build:
// after each step the drawn image equals the surface, whatever mix of
// changed pixels, skipped presents and resets led there.
TEST(CairoTileSink, AReusedImageTakesEveryChangeSinceItsOwnBuild) {
  GreyRow row;
  auto& main = row.held.main;
  auto& sink = row.sink;
  auto& want = row.want;
  const auto put = [&](std::uint32_t x, std::uint8_t level) {
    sink.update_rect({x, 0, 1, 1}, std::vector<std::uint8_t>{level, level, level, 0}, true);
    want[x] = level;
  };
  const auto shows = [&](const char* step) { row.shows(step); };
  for (std::uint32_t x = 0; x < 4; ++x) put(x, 10);
  sink.present();
  main->run_pending();
  shows("the first image");
  // Each build changes another pixel: the image reused next (two builds
  // old) lacks this change and the one before.
  for (std::uint32_t x = 0; x < 4; ++x) {
    put(x, static_cast<std::uint8_t>(40 + 40 * x));
    sink.present();
    main->run_pending();
    shows("one pixel a build");
  }
  // Presents while an image is in flight build nothing: their changes add up
  // for the image built once it lands.
  put(0, 200);
  sink.present();
  put(1, 210);
  sink.present();
  put(2, 220);
  sink.present();
  main->run_pending();
  main->run_pending();
  shows("changes of skipped presents");
  // Part of what a reused image lacks is written over before its present.
  put(3, 5);
  sink.present();
  main->run_pending();
  put(3, 6);
  put(0, 7);
  sink.present();
  main->run_pending();
  shows("lacking pixels written over");
  // A reset of the same size starts from black, whatever the reused images
  // held.
  sink.surface_reset(4, 1);
  want = {};
  put(3, 90);
  sink.present();
  main->run_pending();
  shows("after a reset of the same size");
  put(2, 30);
  sink.present();
  main->run_pending();
  shows("the next image after the reset");
  put(1, 60);
  sink.present();
  main->run_pending();
  shows("the image after that");
}

// An update of the whole surface handed over with its buffer becomes the
// image without a copy; parts handed over are copied. Whatever mix follows
// (parts over it, presents while an image is in flight, such an image reused
// for later builds), the drawn image equals the surface after each step.
TEST(CairoTileSink, AWholeUpdateHandedOverBecomesTheImage) {
  GreyRow row;
  auto& main = row.held.main;
  auto& sink = row.sink;
  auto& want = row.want;
  // True when the sink kept the buffer (it is left empty).
  const auto hand_over = [&](std::uint32_t x, std::uint32_t width, std::uint8_t level) {
    corvane_core::uninitialised_allocator::ByteBuffer pixels;
    for (std::uint32_t i = 0; i < width; ++i) {
      const auto v = static_cast<std::uint8_t>(level + i);
      pixels.insert(pixels.end(), {v, v, v, 0});
      want[x + i] = v;
    }
    sink.take_rect({x, 0, width, 1}, std::move(pixels));
    return pixels.empty();
  };
  const auto shows = [&](const char* step) { row.shows(step); };
  const auto present = [&] {
    sink.present();
    main->run_pending();
  };
  EXPECT_TRUE(hand_over(0, 4, 10));
  present();
  shows("a whole update");
  EXPECT_FALSE(hand_over(1, 2, 50));
  present();
  shows("a part after a whole update");
  EXPECT_TRUE(hand_over(0, 4, 100));
  EXPECT_FALSE(hand_over(2, 1, 7));
  present();
  shows("a part over a whole update");
  EXPECT_FALSE(hand_over(0, 1, 9));
  sink.present();  // in flight
  EXPECT_TRUE(hand_over(0, 4, 120));
  sink.present();
  main->run_pending();
  main->run_pending();
  shows("a whole update while an image is in flight");
  // The kept buffers come back as reused images and take parts.
  for (std::uint8_t round = 0; round < 6; ++round) {
    if (round % 3 == 0) {
      EXPECT_TRUE(hand_over(0, 4, static_cast<std::uint8_t>(130 + round)));
    } else {
      EXPECT_FALSE(hand_over(round % 4, 1, static_cast<std::uint8_t>(200 + round)));
    }
    present();
    shows("whole updates and parts in turn");
  }
  // Handed over at a size that is not the surface's: copied, or dropped.
  sink.surface_reset(2, 1);
  want = {};
  EXPECT_FALSE(hand_over(0, 4, 1));
  want = {};
  EXPECT_TRUE(hand_over(0, 2, 60));
  present();
  sink.draw(row.canvas.cr, 4, 1);
  const auto snap = sink.snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->pixels[0], 60);
  EXPECT_EQ(snap->pixels[4], 61);
}

TEST(CairoTileSink, ResetsDropOrRefuseTheSurface) {
  corvane_testkit::LogCapture logs;
  HeldMain held;
  tile_display::CairoTileSink sink(held.main);
  sink.surface_reset(800, 600);
  EXPECT_EQ(sink.snapshot()->pixels.size(), 800u * 600u * 4u);
  sink.surface_reset(0, 600);
  EXPECT_FALSE(sink.snapshot());
  sink.surface_reset(16384, 2);
  EXPECT_TRUE(sink.snapshot());
  sink.surface_reset(16385, 2);
  EXPECT_FALSE(sink.snapshot());
  EXPECT_TRUE(logs.find("tile surface too large; keeping none")) << logs.dump();
  sink.surface_reset(2, 2);
  sink.surface_destroyed();
  EXPECT_FALSE(sink.snapshot());
}

// A 2x1 surface in a 100x100 area: 100x50 between bars, each pixel a sharp
// 50x50 block.
TEST(CairoTileSink, TheImageIsAspectFittedWithNearestNeighbourScaling) {
  HeldMain held;
  auto& main = held.main;
  tile_display::CairoTileSink sink(main);
  sink.surface_reset(2, 1);
  sink.update_rect({0, 0, 2, 1}, std::vector<std::uint8_t>{0, 0, 255, 0, 255, 0, 0, 0}, true);
  sink.present();
  main->run_pending();
  Canvas canvas(100, 100);
  sink.draw(canvas.cr, 100, 100);
  EXPECT_EQ(canvas.at(49, 50), 0xFF0000u);
  EXPECT_EQ(canvas.at(50, 50), 0x0000FFu);
  EXPECT_EQ(canvas.at(1, 26), 0xFF0000u);
  EXPECT_EQ(canvas.at(50, 10), 0x000000u);
  EXPECT_EQ(canvas.at(50, 90), 0x000000u);
}

}  // namespace
}  // namespace display_test
