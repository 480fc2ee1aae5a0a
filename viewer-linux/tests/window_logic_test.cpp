// The viewer window's rules that need no X server: fitting to the host's
// capture extent, RDP desktop sizes, spanning origins, the transfer
// button's visibility, the title-bar glyphs' geometry and colours, the
// display picker's menu and screen mode.
#include "corvane_viewer_linux/window.h"

#include <gtest/gtest.h>

#include <cmath>

#include "corvane_testkit/log_capture.h"

namespace window_logic_test {
namespace {

using namespace corvane_viewer_linux;
using window::Size;

// An empty `want` stands for input that has no fitting size.
struct FitCase {
  const char* name;
  double cw, ch, work_w, work_h;
  std::optional<Size> want;
};

class FitToSource : public testing::TestWithParam<FitCase> {};

TEST_P(FitToSource, KeepsTheAspectAndNeverGrowsPastTheExtent) {
  const auto& c = GetParam();
  // The scale is the smallest of work_w / cw, work_h / ch and 1. For 1920x1080 in 1440x875 the
  // ratios are 0.75 and about 0.81, so 0.75 wins and gives 1440x810; 1280x720 would have room to
  // grow but keeps its size.
  const auto got = window::fit_content(c.cw, c.ch, c.work_w, c.work_h);
  ASSERT_EQ(got.has_value(), c.want.has_value());
  if (got) {
    EXPECT_NEAR(got->width, c.want->width, 1e-9);
    EXPECT_NEAR(got->height, c.want->height, 1e-9);
  }
}

// GoogleTest builds the test names from the case names, so these may hold only letters, digits and
// underscores, and each must be unique.
INSTANTIATE_TEST_SUITE_P(Cases, FitToSource,
                         testing::Values(FitCase{"wider_than_the_screen", 1920, 1080, 1440, 875, Size{1440, 810}},
                                         FitCase{"fits_exactly", 1280, 720, 1440, 875, Size{1280, 720}},
                                         FitCase{"taller_than_the_screen", 1000, 2000, 1440, 875, Size{437.5, 875}},
                                         FitCase{"zero_width", 0, 1080, 1440, 875, std::nullopt},
                                         FitCase{"negative_height", 1920, -1, 1440, 875, std::nullopt},
                                         FitCase{"empty_work_area", 1920, 1080, 0, 0, std::nullopt}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// Each side is multiplied by the scale, rounded, brought into range and made even by going down.
// In the first case 1001.4 becomes 1001 and then 1000, while 633.6 becomes 634 and is raised to
// the minimum of 640. A width of 20000 is cut to 16384.
TEST(RdpResize, RoundsClampsAndEvensTheDesktopSize) {
  struct Case {
    double w, h, scale;
    std::pair<std::uint16_t, std::uint16_t> want;
  };
  const Case cases[] = {{1001.4, 633.6, 1.0, {1000, 640}},
                        {300, 200, 1.0, {640, 640}},
                        {20000, 9000, 1.0, {16384, 9000}},
                        {960, 540, 2.0, {1920, 1080}},
                        {1001.5, 700.5, 1.0, {1002, 700}}};
  for (const auto& c : cases) {
    EXPECT_EQ(window::rdp_desktop_size(c.w, c.h, c.scale), c.want) << c.w << "x" << c.h << " @" << c.scale;
  }
}

// The rectangle is relative to the primary monitor's top-left corner, and
// X's root coordinates also run top-down: the second monitor of a 1920x1080
// primary sits at (1920, 0), not at a bottom-up y.
TEST(SpanLocalDisplays, TheOriginIsThePrimarysCornerPlusTheRectangle) {
  EXPECT_EQ(window::span_origin(GdkRectangle{0, 0, 1920, 1080}, 0, 0), (std::pair{0, 0}));
  EXPECT_EQ(window::span_origin(GdkRectangle{0, 0, 1920, 1080}, 1920, 0), (std::pair{1920, 0}));
  // A primary that does not start at zero shifts the result: 100 + 1920 = 2020 and 50 + 20 = 70.
  EXPECT_EQ(window::span_origin(GdkRectangle{100, 50, 1920, 1080}, 1920, 20), (std::pair{2020, 70}));
}

// The button is shown when it is wanted and the window is not in full screen. The wish is stored
// apart from what is shown, so it survives full screen. set_visible() answers a value only when
// there is a change to apply, and that value is the new visibility.
TEST(TransferAccessory, FollowsTheWishButStaysHiddenInFullScreen) {
  {
    window::TransferAccessory t;
    EXPECT_FALSE(t.set_visible(true)) << "before the button exists only the wish is recorded";
    EXPECT_TRUE(t.wanted);
    t.install();
    // A wish made before installing is lost, so the caller has to state it again afterwards.
    EXPECT_FALSE(t.wanted) << "installing resets the wish";
    EXPECT_EQ(t.set_visible(true), std::optional<bool>(true));
    EXPECT_FALSE(t.set_visible(true)) << "no change, nothing to apply";
    EXPECT_EQ(t.fullscreen_changed(true), std::optional<bool>(false));
    EXPECT_EQ(t.fullscreen_changed(false), std::optional<bool>(true));
  }
  {
    window::TransferAccessory t;
    t.install();
    // The button was not shown before either: unlike set_visible(), a full-screen change answers
    // even when the visibility stays the same.
    EXPECT_EQ(t.fullscreen_changed(true), std::optional<bool>(false));
    EXPECT_FALSE(t.set_visible(true)) << "wanted in full screen: still hidden";
    EXPECT_FALSE(t.shown);
    EXPECT_EQ(t.fullscreen_changed(false), std::optional<bool>(true)) << "leaving full screen shows it";
    EXPECT_TRUE(t.shown);
  }
  {
    window::TransferAccessory t;
    t.install();
    t.set_visible(true);
    t.fullscreen_changed(true);
    // The wish is withdrawn while the button is hidden, and leaving full screen must use this
    // newer wish, not the earlier one.
    t.set_visible(false);
    EXPECT_EQ(t.fullscreen_changed(false), std::optional<bool>(false)) << "unwanted stays hidden";
    EXPECT_FALSE(t.shown);
  }
}

TEST(TitleBarGlyphs, GridAndBracketGeometry) {
  const auto g = title_bar_glyph::place(0, 0, 24, 24, 58, 96);
  // The height limits the fit here: 0.85 * 24 / 96 = 0.2125, which leaves 15 percent of the square
  // as margin. The glyph then measures 12.325 by 20.4, and the offsets below centre it.
  EXPECT_DOUBLE_EQ(g.e, 0.2125);
  EXPECT_NEAR(58 * g.e, 12.325, 1e-12);
  EXPECT_NEAR(96 * g.e, 20.4, 1e-12);
  EXPECT_NEAR(g.x0, (24 - 12.325) / 2, 1e-12);
  EXPECT_NEAR(g.y0, 1.8, 1e-12);
  // With a 22 by 18 grid the width limits the fit instead, and the line is 1.6 grid units thick,
  // about 1.48 pixels.
  EXPECT_EQ(title_bar_glyph::place(0, 0, 24, 24, 22, 18).line_width(), 0.85 * (24.0 / 22) * 1.6);
  // The same formula would give about 0.25 pixels in a 4-pixel square, so the width is held at 1.
  EXPECT_EQ(title_bar_glyph::place(0, 0, 4, 4, 22, 18).line_width(), 1.0);

  const auto f = window::fullscreen_glyph(22, 18);
  EXPECT_DOUBLE_EQ(f.side, 13);
  // The bracket is 0.45 of the side, and the square of 13 is centred: (22 - 13) / 2 = 4.5 and (18
  // - 13) / 2 = 2.5.
  EXPECT_DOUBLE_EQ(f.bracket, 5.85);
  EXPECT_DOUBLE_EQ(f.x0, 4.5);
  EXPECT_DOUBLE_EQ(f.y0, 2.5);
}

struct Pixels {
  Pixels() : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 24, 24)), cr(cairo_create(surface)) {}
  ~Pixels() {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
  std::uint32_t at(int x, int y) {
    // Cairo may still hold back drawing, so it is flushed before the pixels are read directly.
    cairo_surface_flush(surface);
    // The stride counts bytes, so the row is found on the byte pointer before the cast to 32-bit
    // pixels.
    return reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(surface) +
                                                  y * cairo_image_surface_get_stride(surface))[x];
  }
  // Members are initialised in the order they are declared, and the context is created from the
  // surface, so the surface has to stay first.
  cairo_surface_t* surface;
  cairo_t* cr;
};

// The game pad: its body filled in the flag's colour, the screen cut out.
TEST(TitleBarGlyphs, TheControlToggleIsRedWhileViewOnlyAndGreenOtherwise) {
  // Must use the same square and grid as draw_glyph, or the sample points below miss the parts
  // they are meant for.
  const auto g = title_bar_glyph::place(0, 0, 24, 24, 58, 96);
  const int bx = static_cast<int>(g.x(4)), by = static_cast<int>(g.y(50));      // body, left of the pad
  const int sx = static_cast<int>(g.x(29)), sy = static_cast<int>(g.y(27));     // inside the screen
  const int ox = static_cast<int>(g.x(-6)), oy = static_cast<int>(g.y(50));     // outside the body
  for (bool view_only : {true, false}) {
    Pixels p;
    control_toggle::draw_glyph(p.cr, 24, 24, view_only);
    const auto want = view_only ? title_bar_glyph::SYSTEM_RED : title_bar_glyph::SYSTEM_GREEN;
    const std::uint32_t body = p.at(bx, by);
    EXPECT_EQ(body >> 24, 0xFFu) << "opaque body";
    // ARGB32 stores colours multiplied by alpha. The body is opaque, so the channels can be
    // compared with the plain colour, and 0.01 leaves room for rounding to steps of 1/255.
    EXPECT_NEAR(((body >> 16) & 0xFF) / 255.0, want.r, 0.01);
    EXPECT_NEAR(((body >> 8) & 0xFF) / 255.0, want.g, 0.01);
    EXPECT_NEAR((body & 0xFF) / 255.0, want.b, 0.01);
    // A new image surface starts fully transparent, so zero means that nothing was painted here.
    EXPECT_EQ(p.at(sx, sy), 0u) << "the screen is cut out (even-odd)";
    EXPECT_EQ(p.at(ox, oy), 0u);
  }
}

// The rounded corner is an arc tangent to both edges: the body's top-right
// corner pixel stays empty while the edge beside it is filled.
TEST(TitleBarGlyphs, CornersAreArcsThroughTheCornerPoint) {
  // A8 holds one coverage byte per pixel, so a pixel is found at row * stride + column.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_A8, 40, 40);
  cairo_t* cr = cairo_create(s);
  cairo_move_to(cr, 0, 0);
  // The corner is (40, 0) and the radius 20, so the arc leaves the top edge at x = 20 and meets
  // the right edge at y = 20, where the current point must end up.
  title_bar_glyph::arc_through_corner(cr, 40, 0, 40, 40, 20);
  double x = 0, y = 0;
  cairo_get_current_point(cr, &x, &y);
  EXPECT_NEAR(x, 40, 1e-9);
  EXPECT_NEAR(y, 20, 1e-9);
  cairo_line_to(cr, 40, 40);
  cairo_line_to(cr, 0, 40);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_surface_flush(s);
  const auto* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  // The nearest point of this pixel is about 27 away from the arc's centre at (20, 20), well
  // beyond the radius, so its coverage is exactly zero.
  EXPECT_EQ(data[0 * stride + 39], 0) << "the corner is rounded off";
  EXPECT_EQ(data[1 * stride + 10], 255) << "the straight edge before the arc";
  EXPECT_EQ(data[30 * stride + 39], 255) << "the straight edge after the arc";
  cairo_destroy(cr);
  cairo_surface_destroy(s);
}

TEST(DisplayPicker, MenuModel) {
  using display_picker::MenuEntry;
  using Kind = MenuEntry::Kind;
  const display_picker::ScreenMode mode{2880, 1800, 60};
  // Each display entry carries its index as the id, and the one at the current index is checked.
  const auto two = display_picker::menu_model({"Built-in", "LG"}, 1, false, mode, std::nullopt);
  EXPECT_EQ(two, (std::vector<MenuEntry>{{Kind::Display, "Built-in", 0, false}, {Kind::Display, "LG", 1, true}}));

  const auto removable = display_picker::menu_model({"Built-in", "LG"}, 1, false, mode, 3u);
  ASSERT_EQ(removable.size(), 3u);
  EXPECT_EQ(removable[2], (MenuEntry{Kind::Remove, "Remove virtual display", 3, false}))
      << "no separator or add item, yet the remove item right after the displays";

  // Offering a new display adds a separator and the add item ahead of the remove item. The label
  // takes its size from the mode, and the id -2 cannot clash with a display's index.
  const auto offers = display_picker::menu_model({"Built-in"}, 0, true, mode, 7u);
  ASSERT_EQ(offers.size(), 4u);
  EXPECT_EQ(offers[1].kind, Kind::Separator);
  EXPECT_EQ(offers[2], (MenuEntry{Kind::Add, "Add virtual display (2880\u00d71800)", -2, false}));
  EXPECT_EQ(offers[3].kind, Kind::Remove);

  EXPECT_TRUE(display_picker::menu_model({}, 0, true, mode, 1u).empty()) << "no displays, no menu";
}

TEST(DisplayPicker, ScreenModeIsThePrimaryMonitorInDevicePixels) {
  using display_picker::ScreenMode;
  // Sizes are multiplied by the scale and rounded to whole pixels: 1440 * 2 = 2880, and at scale 1
  // 767.5 goes up to 768. A missing monitor or a zero width gives 1920x1080 instead.
  EXPECT_EQ(display_picker::screen_mode_from(std::pair{1440.0, 900.0}, 2), (ScreenMode{2880, 1800, 60}));
  EXPECT_EQ(display_picker::screen_mode_from(std::pair{1366.4, 767.5}, 1), (ScreenMode{1366, 768, 60}));
  EXPECT_EQ(display_picker::screen_mode_from(std::nullopt, 1), (ScreenMode{1920, 1080, 60}));
  EXPECT_EQ(display_picker::screen_mode_from(std::pair{0.0, 900.0}, 2), (ScreenMode{1920, 1080, 60}));
}

// The title names a host or a saved connection as their text came, drawn by
// the rule for peers' text: a direction control shows as U+FFFD, busy or not.
TEST(ViewerWindow, ATitleNameIsDrawnWithItsDirectionControlsShown) {
  // U+202E makes the text after it run right to left, so the name would be seen ending in
  // "exe.png". The angle brackets stay as they are in title().
  window::ViewerWindow w("Office\u202Egnp.exe <b>", 1280, 720);
  EXPECT_EQ(w.title(), "Office\uFFFDgnp.exe <b>");
  w.set_host_busy(true);
  EXPECT_EQ(w.title(), "Office\uFFFDgnp.exe <b> \u00b7 Host busy");
}

// No window is ever opened here, so the calls must work on the stored state alone, and the getters
// answer from the size given or from defaults.
TEST(ViewerWindow, WithoutAWindowOnlyStateIsRecorded) {
  window::ViewerWindow w("Corvane Viewer", 1280, 720);
  EXPECT_EQ(w.size(), (Size{1280, 720}));
  EXPECT_EQ(w.window_number(), 0);
  EXPECT_EQ(w.backing_scale(), 1.0);
  w.set_host_busy(true);
  EXPECT_EQ(w.title(), "Corvane Viewer \u00b7 Host busy");
  // The busy note is added to the name only for as long as it applies, so clearing it gives back
  // the exact title.
  w.set_host_busy(false);
  EXPECT_EQ(w.title(), "Corvane Viewer");
  // Both callbacks set the same flag, so one check at the end shows that neither ran.
  bool ran = false;
  w.install_close_handler([&] { ran = true; });
  w.add_report_button([&] { ran = true; });
  w.fit_to_source(1920, 1080);
  w.set_transfer_button_visible(true);
  EXPECT_TRUE(w.transfer().wanted);
  w.close();
  // A repeated close() has to be accepted, and without a window neither call runs the close
  // handler.
  w.close();
  EXPECT_FALSE(ran);
  EXPECT_EQ(w.report_button_widget(), nullptr);
}

}  // namespace
}  // namespace window_logic_test
