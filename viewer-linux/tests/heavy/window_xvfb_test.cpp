// The viewer window on a real X server (Xvfb) with a window manager
// (openbox: without one GTK windows never reach the full-screen state):
// xwininfo, xprop and xwd see what the window shows, xdotool clicks it.
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <sys/shm.h>

#include <gtest/gtest.h>

#include "corvane_proto/annex_b.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/window_close.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/xvfb_gtk.h"
#include "corvane_viewer_linux/decoder.h"
#include "corvane_viewer_linux/display.h"
#include "corvane_viewer_linux/shm_pixels.h"
#include "corvane_viewer_linux/tile_display.h"
#include "corvane_viewer_linux/window.h"

namespace window_xvfb_test {
namespace {

using namespace std::chrono_literals;
using namespace corvane_viewer_linux;
using corvane_testkit::run_child;
using corvane_testkit::XvfbGtk;
namespace annex_b = corvane_proto::annex_b;

corvane_testkit::ChildResult run(const std::vector<std::string>& argv) {
  corvane_testkit::ChildOptions o;
  o.timeout = 20s;
  return run_child(argv, o);
}

// Runs the main loop until `done` or the time-out.
template <class F>
bool pump_until(F done, std::chrono::milliseconds timeout = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// Lets the toolkit finish drawing what is queued and the server take it:
// every mapped toplevel's frame clock is asked for a paint, which draws
// whatever was queued before it, and its end is waited for; then the X
// server has taken every request (XSync).
void settle() {
  pump_until([] { return false; }, 20ms);
  struct Wait {
    GdkFrameClock* clock;
    gulong handler;
    bool painted = false;
  };
  std::vector<std::unique_ptr<Wait>> waits;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t != nullptr; t = t->next) {
    GtkWidget* top = GTK_WIDGET(t->data);
    GdkWindow* window = gtk_widget_get_window(top);
    if (!gtk_widget_get_mapped(top) || window == nullptr) continue;
    GdkFrameClock* clock = gdk_window_get_frame_clock(window);
    if (clock == nullptr) continue;
    auto wait = std::make_unique<Wait>(Wait{clock, 0});
    wait->handler = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                                       static_cast<Wait*>(data)->painted = true;
                                     }),
                                     wait.get());
    gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
    waits.push_back(std::move(wait));
  }
  g_list_free(tops);
  const bool painted = pump_until(
      [&] { return std::all_of(waits.begin(), waits.end(), [](const auto& w) { return w->painted; }); }, 10'000ms);
  for (const auto& w : waits) g_signal_handler_disconnect(w->clock, w->handler);
  EXPECT_TRUE(painted) << "a window never painted";
  gdk_display_sync(gdk_display_get_default());
}

// One window's pixels as xwd captured them (0xRRGGBB).
struct Capture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int x, int y) const { return pixels.at(static_cast<std::size_t>(y) * width + x) & 0xFFFFFF; }
};

std::uint32_t be32(const std::string& b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

// The window manager maps a window some time after the toolkit asked: the
// server refuses to read a window that is not viewable (BadMatch).
void wait_viewable(std::int64_t xid) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (run({"/usr/bin/xwininfo", "-id", std::to_string(xid)}).out.find("Map State: IsViewable") != std::string::npos) return;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "window " << xid << " never became viewable";
}

Capture capture(std::int64_t xid) {
  wait_viewable(xid);
  auto r = run({"/usr/bin/xwd", "-silent", "-id", std::to_string(xid)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string& b = r.out;
  Capture c;
  if (b.size() < 100) return c;
  const std::uint32_t header = be32(b, 0), bpp = be32(b, 44), line = be32(b, 48), ncolors = be32(b, 76);
  const bool msb = be32(b, 28) != 0;
  c.width = static_cast<int>(be32(b, 16));
  c.height = static_cast<int>(be32(b, 20));
  EXPECT_EQ(bpp, 32u);
  const std::size_t data = header + std::size_t{ncolors} * 12;
  if (bpp != 32 || b.size() < data + std::size_t{line} * c.height) return Capture{};
  for (int y = 0; y < c.height; ++y) {
    for (int x = 0; x < c.width; ++x) {
      const std::size_t at = data + std::size_t{line} * y + std::size_t{4} * x;
      std::uint32_t v = 0;
      for (int k = 0; k < 4; ++k) {
        const std::uint32_t byte = std::uint8_t(b[at + k]);
        v |= msb ? byte << (8 * (3 - k)) : byte << (8 * k);
      }
      c.pixels.push_back(v);
    }
  }
  return c;
}

testing::AssertionResult near(std::uint32_t got, std::uint32_t want, int tolerance) {
  for (int shift : {16, 8, 0}) {
    const int a = static_cast<int>((got >> shift) & 0xFF), b = static_cast<int>((want >> shift) & 0xFF);
    if (std::abs(a - b) > tolerance) {
      return testing::AssertionFailure() << std::hex << "0x" << got << " is not near 0x" << want;
    }
  }
  return testing::AssertionSuccess();
}

// Where a point of `widget` is in its toplevel's X window.
std::pair<int, int> in_toplevel(GtkWidget* widget, int x, int y) {
  int tx = 0, ty = 0;
  gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), x, y, &tx, &ty);
  return {tx, ty};
}

void click(std::int64_t xid, std::pair<int, int> at) {
  auto r = run({"/usr/bin/xdotool", "mousemove", "--window", std::to_string(xid), std::to_string(at.first),
                std::to_string(at.second), "click", "1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

void click_widget(GtkWidget* widget, std::int64_t xid) {
  click(xid, in_toplevel(widget, gtk_widget_get_allocated_width(widget) / 2,
                         gtk_widget_get_allocated_height(widget) / 2));
}

int count_windows_named(const std::string& name) {
  auto r = run({"/usr/bin/xwininfo", "-root", "-tree"});
  int n = 0;
  for (std::size_t at = r.out.find("\"" + name + "\""); at != std::string::npos;
       at = r.out.find("\"" + name + "\"", at + 1)) {
    ++n;
  }
  return n;
}

bool net_wm_fullscreen(std::int64_t xid) {
  auto r = run({"/usr/bin/xprop", "-id", std::to_string(xid), "_NET_WM_STATE"});
  return r.out.find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
}

// The whole X screen, light and then dark (the toolkit's dark variant of
// its theme), as build/ui-screens/viewer-window/<name>.png and
// <name>-dark.png.
void screen_shots(const std::string& name) {
  const auto dir = corvane_testkit::test_program("x").parent_path().parent_path() / "ui-screens" / "viewer-window";
  std::filesystem::create_directories(dir);
  GtkSettings* settings = gtk_settings_get_default();
  for (const bool dark : {false, true}) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    settle();
    const auto path = dir / (name + (dark ? "-dark" : "") + ".png");
    EXPECT_EQ(run({"/usr/bin/import", "-window", "root", path.string()}).exit_code, 0) << path;
  }
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
  settle();
}

class ViewerWindowOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
    ASSERT_FALSE(XvfbGtk::display(1920, 1080).empty()) << "Xvfb or GTK did not start";
    static std::unique_ptr<corvane_testkit::BackgroundChild> wm;
    if (!wm) {
      wm = std::make_unique<corvane_testkit::BackgroundChild>(
          std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"});
      bool up = false;
      for (int i = 0; i < 200 && !up; ++i) {
        up = run({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).out.find("window id") != std::string::npos;
        if (!up) std::this_thread::sleep_for(25ms);
      }
      ASSERT_TRUE(up) << "openbox did not come up";
    }
  }

  // A viewer session's window: every accessory, each counting its clicks.
  std::unique_ptr<window::ViewerWindow> session_window(std::shared_ptr<content_layer::ContentLayer> layer) {
    auto w = std::make_unique<window::ViewerWindow>("Corvane Viewer", 1280, 720);
    w->show_and_attach(std::move(layer));
    w->install_close_handler([this] { ++closes; });
    w->add_control_toggle(view_only, [this] {
      view_only->store(!view_only->load());
      ++toggles;
    });
    w->add_report_button([this] { ++reports; });
    w->add_transfer_button([this] { ++transfers; });
    display_picker::set_display_picker_remove([] { return std::optional<std::uint32_t>(2); },
                                              [this](std::uint32_t slot) { removed = static_cast<int>(slot); });
    display_picker::Closures picker;
    picker.list = [this] {
      ++lists;
      return std::make_pair(std::vector<std::string>{"Main", "Side"}, std::size_t{0});
    };
    picker.pick = [this](std::size_t i) { picked = static_cast<int>(i); };
    picker.offers = [] { return true; };
    picker.add = [this](std::uint32_t width, std::uint32_t height, std::uint32_t hz) {
      added = {width, height, hz};
    };
    w->add_display_picker(std::move(picker));
    w->install_resize_handler(cell_w, cell_h);
    EXPECT_TRUE(pump_until([&] { return w->window_number() != 0 && w->size() == window::Size{1280, 720}; }));
    settle();
    return w;
  }

  control_toggle::SharedFlag view_only = std::make_shared<std::atomic<bool>>(true);
  window::SharedF64 cell_w = std::make_shared<window::F64Cell>();
  window::SharedF64 cell_h = std::make_shared<window::F64Cell>();
  int closes = 0, toggles = 0, reports = 0, transfers = 0, lists = 0, picked = -1, removed = -1;
  std::tuple<std::uint32_t, std::uint32_t, std::uint32_t> added{};
};

TEST_F(ViewerWindowOnXvfb, ShowingTwiceMakesOneWindowWithTheContentSize) {
  auto sink = std::make_shared<display::CairoVideoDisplaySink>(false);
  window::ViewerWindow w("Corvane Viewer", 1280, 720);
  w.show_and_attach(sink);
  w.show_and_attach(sink);
  ASSERT_TRUE(pump_until([&] {
    return w.window_number() != 0 && gtk_widget_get_allocated_width(w.content_area()) == 1280 &&
           gtk_widget_get_allocated_height(w.content_area()) == 720;
  })) << gtk_widget_get_allocated_width(w.content_area()) << "x" << gtk_widget_get_allocated_height(w.content_area());
  settle();
  EXPECT_EQ(count_windows_named("Corvane Viewer"), 1) << run({"/usr/bin/xwininfo", "-root", "-tree"}).out;
  // The X window holds the header bar above the content and the toolkit's
  // resize borders around both.
  auto info = run({"/usr/bin/xwininfo", "-id", std::to_string(w.window_number())});
  const auto [border, top] = in_toplevel(w.content_area(), 0, 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(info.out, m, std::regex("Width: (\\d+)"))) << info.out;
  EXPECT_EQ(std::stoi(m[1]), 1280 + 2 * border);
  ASSERT_TRUE(std::regex_search(info.out, m, std::regex("Height: (\\d+)")));
  EXPECT_EQ(std::stoi(m[1]), top + 720 + border);
  EXPECT_EQ(top - border, gtk_widget_get_allocated_height(gtk_window_get_titlebar(GTK_WINDOW(w.gtk_window()))));
  EXPECT_EQ(w.size(), (window::Size{1280, 720}));
  EXPECT_EQ(w.accessories().size(), 1u) << "the full-screen glyph alone";
  w.close();
  w.close();
  settle();
  EXPECT_EQ(count_windows_named("Corvane Viewer"), 0);
}

// A picture from the FFmpeg decoder reaches the screen: xwd sees its colour
// in the content area.
TEST_F(ViewerWindowOnXvfb, ADecodedFrameAppearsInTheWindow) {
  corvane_testkit::TempDir dir;
  const auto file = dir.path() / "blue.h264";
  auto made = run({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=0x3366CC:s=640x360:r=30",
                   "-frames:v", "3", "-c:v", "libx264", "-pix_fmt", "yuv420p", file.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  std::ifstream in(file, std::ios::binary);
  const std::vector<std::uint8_t> stream{std::istreambuf_iterator<char>(in), {}};

  auto sink = std::make_shared<display::CairoVideoDisplaySink>(false);
  window::ViewerWindow w("Corvane Viewer", 1280, 720);
  w.show_and_attach(sink);
  ASSERT_TRUE(pump_until([&] { return w.window_number() != 0 && w.size() == window::Size{1280, 720}; }));

  auto [tx, rx] = corvane_viewer_core::traits::decoded_channel();
  decoder::FfmpegVideoDecoder dec(tx);
  std::vector<annex_b::Bytes> config, pending;
  for (const auto& u : annex_b::split_annex_b(stream)) {
    if (annex_b::is_parameter_set(annex_b::Codec::H264, u)) {
      config.push_back(u);
      continue;
    }
    pending.push_back(u);
    const int type = u[0] & 0x1F;
    if (type >= 1 && type <= 5) {
      if (!config.empty()) {
        ASSERT_TRUE(dec.configure(annex_b::join_annex_b(config)));
        config.clear();
      }
      ASSERT_TRUE(dec.decode(annex_b::join_annex_b(pending), type == 5, std::nullopt));
      pending.clear();
    }
  }
  while (auto picture = rx.try_recv()) sink->enqueue_decoded(std::move(*picture));
  ASSERT_TRUE(pump_until([&] { return sink->counters().drawn >= 1; })) << sink->counters().converted;
  settle();
  const auto shot = capture(w.window_number());
  ASSERT_GT(shot.width, 0);
  const auto [cx, cy] = in_toplevel(w.content_area(), 640, 360);
  EXPECT_TRUE(near(shot.at(cx, cy), 0x3366CC, 16));
  const auto [lx, ly] = in_toplevel(w.content_area(), 10, 360);
  EXPECT_TRUE(near(shot.at(lx, ly), 0x3366CC, 16)) << "16:9 in 16:9: no bars";
  w.close();
}

TEST_F(ViewerWindowOnXvfb, TheControlToggleIsRedAndTurnsGreenWhenClicked) {
  auto w = session_window(nullptr);
  const std::int64_t xid = w->window_number();
  GtkWidget* toggle = w->control_toggle_widget();
  const double tw = gtk_widget_get_allocated_width(toggle), th = gtk_widget_get_allocated_height(toggle);
  const auto g = title_bar_glyph::place(0, 0, tw, th, 58, 96);
  const auto body = in_toplevel(toggle, static_cast<int>(g.x(4)), static_cast<int>(g.y(50)));

  auto before = capture(xid);
  ASSERT_GT(before.width, 0);
  EXPECT_TRUE(near(before.at(body.first, body.second), 0xFF453A, 12));
  click_widget(toggle, xid);
  ASSERT_TRUE(pump_until([&] { return toggles == 1; }));
  EXPECT_FALSE(view_only->load());
  settle();
  auto after = capture(xid);
  EXPECT_TRUE(near(after.at(body.first, body.second), 0x30D158, 12));
  w->close();
}

TEST_F(ViewerWindowOnXvfb, EachAccessoryClickRunsItsClosure) {
  auto w = session_window(nullptr);
  const std::int64_t xid = w->window_number();
  ASSERT_EQ(w->accessories().size(), 5u);

  click_widget(w->report_button_widget(), xid);
  ASSERT_TRUE(pump_until([&] { return reports == 1; }));

  w->set_transfer_button_visible(true);
  settle();
  ASSERT_TRUE(gtk_widget_get_mapped(w->transfer_button_widget()));
  click_widget(w->transfer_button_widget(), xid);
  ASSERT_TRUE(pump_until([&] { return transfers == 1; }));

  click_widget(w->display_picker_widget(), xid);
  ASSERT_TRUE(pump_until([&] { return lists == 1 && w->display_picker_view()->menu() != nullptr &&
                                      gtk_widget_get_mapped(w->display_picker_view()->menu()); }));
  GList* items = gtk_container_get_children(GTK_CONTAINER(w->display_picker_view()->menu()));
  ASSERT_EQ(g_list_length(items), 5u) << "two displays, separator, add, remove";
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(g_list_nth_data(items, 0))));
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(g_list_nth_data(items, 3))), "Add virtual display (1920\u00d71080)");
  gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(items, 1)));
  gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(items, 3)));
  gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(items, 4)));
  g_list_free(items);
  EXPECT_EQ(picked, 1);
  EXPECT_EQ(added, std::make_tuple(1920u, 1080u, 60u));
  EXPECT_EQ(removed, 2);
  gtk_menu_shell_deactivate(GTK_MENU_SHELL(w->display_picker_view()->menu()));
  settle();
  w->close();
}

// Full screen hides every title-bar view; leaving it brings them back, the
// transfer button only while it is wanted.
TEST_F(ViewerWindowOnXvfb, FullScreenHidesTheAccessoriesAndTheTransferButtonReturnsOnlyWhileWanted) {
  corvane_testkit::LogCapture logs;
  auto w = session_window(nullptr);
  const std::int64_t xid = w->window_number();
  w->set_transfer_button_visible(true);

  click_widget(w->fullscreen_toggle_widget(), xid);
  ASSERT_TRUE(pump_until([&] { return w->fullscreen(); })) << logs.dump();
  EXPECT_TRUE(logs.find("[CV-VIEW] titlebar glyph toggled fullscreen"));
  ASSERT_TRUE(pump_until([&] { return net_wm_fullscreen(xid); }, 3000ms));
  auto lines = logs.with_message("[CV-VIEW] fullscreen: titlebar accessories");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(*lines[0].field("hidden"), "true");
  EXPECT_EQ(*lines[0].field("count"), "5");
  EXPECT_FALSE(gtk_widget_get_visible(w->transfer_button_widget()));
  w->fit_to_source(640, 480);
  EXPECT_TRUE(logs.find("[CV-VIEW] window fit skipped \u2014 window is fullscreen"));

  gtk_window_unfullscreen(GTK_WINDOW(w->gtk_window()));
  ASSERT_TRUE(pump_until([&] { return !w->fullscreen(); }));
  lines = logs.with_message("[CV-VIEW] fullscreen: titlebar accessories");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(*lines[1].field("hidden"), "false");
  EXPECT_TRUE(gtk_widget_get_visible(w->transfer_button_widget())) << "wanted: back";
  EXPECT_TRUE(gtk_widget_get_visible(w->control_toggle_widget()));

  gtk_window_fullscreen(GTK_WINDOW(w->gtk_window()));
  ASSERT_TRUE(pump_until([&] { return w->fullscreen(); }));
  w->set_transfer_button_visible(false);
  gtk_window_unfullscreen(GTK_WINDOW(w->gtk_window()));
  ASSERT_TRUE(pump_until([&] { return !w->fullscreen(); }));
  EXPECT_FALSE(gtk_widget_get_visible(w->transfer_button_widget())) << "no longer wanted: stays hidden";
  EXPECT_TRUE(gtk_widget_get_visible(w->report_button_widget()));
  w->close();
}

// The window manager's close runs the session's handler; the session's
// close then removes the window, and a second close does nothing.
TEST_F(ViewerWindowOnXvfb, TheWindowManagersCloseRunsTheHandlerAndCloseTwiceIsSafe) {
  auto w = session_window(nullptr);
  const std::int64_t xid = w->window_number();
  ASSERT_TRUE(corvane_testkit::close_by_window_manager(std::to_string(xid), {},
                                                      [&] { return pump_until([&] { return closes > 0; }); }));
  EXPECT_EQ(closes, 1);
  w->close();
  w->close();
  settle();
  EXPECT_EQ(count_windows_named("Corvane Viewer"), 0);
}

// Where the X window of `xid` is on the root: x, y, width, height.
std::array<int, 4> geometry(std::int64_t xid) {
  const auto info = run({"/usr/bin/xwininfo", "-id", std::to_string(xid)});
  std::array<int, 4> g{-1, -1, -1, -1};
  const char* keys[] = {"Absolute upper-left X: +(-?\\d+)", "Absolute upper-left Y: +(-?\\d+)", "Width: (\\d+)",
                        "Height: (\\d+)"};
  for (int i = 0; i < 4; ++i) {
    std::smatch m;
    if (std::regex_search(info.out, m, std::regex(keys[i]))) g[i] = std::stoi(m[1]);
  }
  return g;
}

bool inside(const std::array<int, 4>& g, const GdkRectangle& work) {
  return g[0] >= work.x && g[1] >= work.y && g[0] + g[2] <= work.x + work.width && g[1] + g[3] <= work.y + work.height;
}

// The whole window, header bar and borders included, fits the work area:
// an extent that fits is shown pixel for pixel, one the size of the screen
// (or larger) is scaled down keeping its aspect.
TEST_F(ViewerWindowOnXvfb, FittingToTheHostsExtentKeepsTheWholeWindowInTheWorkArea) {
  auto w = session_window(nullptr);
  const std::int64_t xid = w->window_number();
  GdkRectangle work{};
  gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_display_get_default(),
                                                             gtk_widget_get_window(w->gtk_window())),
                           &work);
  w->fit_to_source(1000, 600);
  EXPECT_EQ(w->size(), (window::Size{1000, 600}));
  ASSERT_TRUE(pump_until([&] { return cell_w->load() == 1000 && cell_h->load() == 600; }))
      << "the resize handler publishes the new content size: " << cell_w->load() << "x" << cell_h->load();
  for (const auto& [cw, ch] : {std::pair{1920.0, 1080.0}, std::pair{3840.0, 2160.0}}) {
    SCOPED_TRACE(cw);
    w->fit_to_source(cw, ch);
    const auto size = w->size();
    EXPECT_LT(size.height, work.height - 40) << "the header bar's height comes off";
    EXPECT_NEAR(size.width / size.height, cw / ch, 0.01);
    ASSERT_TRUE(pump_until([&] {
      return cell_w->load() == std::lround(size.width) && cell_h->load() == std::lround(size.height) &&
             inside(geometry(xid), work);
    })) << cell_w->load() << "x" << cell_h->load() << " at " << geometry(xid)[0] << "," << geometry(xid)[1] << " "
        << geometry(xid)[2] << "x" << geometry(xid)[3];
    if (cw == 1920.0) {
      settle();
      screen_shots("fitted-1920x1080");
    }
  }
  w->close();
}

// A window opened larger than its screen (a 1920 x 1080 content on a
// 1920 x 1080 work area) is brought inside it once it is on screen.
TEST_F(ViewerWindowOnXvfb, AWindowOpenedLargerThanTheWorkAreaIsFittedInside) {
  window::ViewerWindow w("Corvane Viewer", 1920, 1080);
  w.show_with_layer(nullptr);
  ASSERT_TRUE(pump_until([&] { return w.window_number() != 0; }));
  GdkRectangle work{};
  gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_display_get_default(),
                                                             gtk_widget_get_window(w.gtk_window())),
                           &work);
  ASSERT_TRUE(pump_until([&] {
    return inside(geometry(w.window_number()), work) &&
           std::abs(gtk_widget_get_allocated_width(w.content_area()) * 1080.0 / 1920.0 -
                    gtk_widget_get_allocated_height(w.content_area())) <= 2;
  }))
      << geometry(w.window_number())[0] << "," << geometry(w.window_number())[1] << " " << geometry(w.window_number())[2]
      << "x" << geometry(w.window_number())[3];
  EXPECT_NEAR(w.size().width / w.size().height, 1920.0 / 1080.0, 0.01);
  w.close();
}

// Every title-bar view names itself on hover; while view only the header
// bar says which key takes control, and the control toggle's tooltip
// follows the flag.
TEST_F(ViewerWindowOnXvfb, TheTitleBarViewsNameThemselvesAndViewOnlySaysWhatToPress) {
  auto w = session_window(nullptr);
  const auto tip = [](GtkWidget* v) {
    gchar* t = gtk_widget_get_tooltip_text(v);
    std::string out = t != nullptr ? t : "";
    g_free(t);
    return out;
  };
  EXPECT_EQ(tip(w->fullscreen_toggle_widget()), window::FULLSCREEN_TOOLTIP);
  EXPECT_EQ(tip(w->report_button_widget()), window::REPORT_TOOLTIP);
  EXPECT_EQ(tip(w->transfer_button_widget()), window::TRANSFER_TOOLTIP);
  EXPECT_EQ(tip(w->display_picker_widget()), window::DISPLAY_PICKER_TOOLTIP);
  EXPECT_TRUE(gtk_widget_get_has_tooltip(w->control_toggle_widget()));
  const auto subtitle = [&] {
    const gchar* t = gtk_header_bar_get_subtitle(GTK_HEADER_BAR(w->header_bar()));
    return std::string(t != nullptr ? t : "");
  };
  EXPECT_EQ(subtitle(), window::VIEW_ONLY_SUBTITLE);

  // Hovering the control toggle shows its tooltip window.
  const std::int64_t xid = w->window_number();
  GtkWidget* toggle = w->control_toggle_widget();
  const auto at = in_toplevel(toggle, gtk_widget_get_allocated_width(toggle) / 2, gtk_widget_get_allocated_height(toggle) / 2);
  // From outside the window first: an earlier case may have left the pointer
  // on that very spot, and a move that does not move starts no tooltip.
  wait_viewable(xid);
  ASSERT_EQ(run({"/usr/bin/xdotool", "mousemove", "0", "0"}).exit_code, 0);
  const auto hover = [&](int nudge) {
    ASSERT_EQ(run({"/usr/bin/xdotool", "mousemove", "--window", std::to_string(xid), std::to_string(at.first + nudge),
                   std::to_string(at.second)})
                  .exit_code,
              0);
  };
  hover(0);
  const auto tooltip_text = [] {
    std::string text;
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t != nullptr; t = t->next) {
      GtkWidget* top = GTK_WIDGET(t->data);
      if (!gtk_widget_get_mapped(top) || std::string(G_OBJECT_TYPE_NAME(top)) != "GtkTooltipWindow") continue;
      std::vector<GtkWidget*> todo{top};
      while (!todo.empty()) {
        GtkWidget* n = todo.back();
        todo.pop_back();
        if (GTK_IS_LABEL(n)) text += gtk_label_get_text(GTK_LABEL(n));
        if (GTK_IS_CONTAINER(n)) {
          GList* kids = gtk_container_get_children(GTK_CONTAINER(n));
          for (GList* k = kids; k != nullptr; k = k->next) todo.push_back(GTK_WIDGET(k->data));
          g_list_free(kids);
        }
      }
    }
    g_list_free(tops);
    return text;
  };
  // The toolkit starts a tooltip on pointer motion over the widget; a motion
  // it took before the window was ready for it starts none, so the pointer
  // rests there and moves by a pixel until the tooltip shows, as a hand would.
  bool shown = false;
  for (int attempt = 0; attempt < 5 && !shown; ++attempt) {
    if (attempt > 0) hover(attempt % 2);
    shown = pump_until([&] { return tooltip_text() == window::CONTROL_TOOLTIP_VIEW_ONLY; }, 2s);
  }
  ASSERT_TRUE(shown) << tooltip_text();
  settle();
  screen_shots("view-only-tooltip");

  click_widget(toggle, xid);
  ASSERT_TRUE(pump_until([&] { return toggles == 1; }));
  EXPECT_EQ(subtitle(), "") << "in control: no view-only line";
  // A click puts the tooltip away until the pointer moves again.
  ASSERT_EQ(run({"/usr/bin/xdotool", "mousemove_relative", "--", "1", "1"}).exit_code, 0);
  ASSERT_TRUE(pump_until([&] { return tooltip_text() == window::CONTROL_TOOLTIP_IN_CONTROL; })) << tooltip_text();
  settle();
  screen_shots("in-control-tooltip");
  view_only->store(true);
  w->refresh_control_toggle();
  EXPECT_EQ(subtitle(), window::VIEW_ONLY_SUBTITLE);
  run({"/usr/bin/xdotool", "mousemove", "0", "0"});
  w->close();
}

// Entering full screen shows how to leave it, over the picture, for a few
// seconds; leaving full screen takes it away at once.
TEST_F(ViewerWindowOnXvfb, FullScreenSaysForAFewSecondsHowToLeaveIt) {
  auto w = session_window(nullptr);
  GtkWidget* hint = w->fullscreen_hint_widget();
  ASSERT_NE(hint, nullptr);
  EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(hint))), window::FULLSCREEN_HINT);
  EXPECT_FALSE(gtk_widget_get_visible(hint));
  gtk_window_fullscreen(GTK_WINDOW(w->gtk_window()));
  ASSERT_TRUE(pump_until([&] { return w->fullscreen() && gtk_widget_get_mapped(hint); }));
  const auto shown = std::chrono::steady_clock::now();
  settle();
  screen_shots("fullscreen-hint");
  ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_visible(hint); }, std::chrono::milliseconds(window::FULLSCREEN_HINT_MS + 3000)));
  EXPECT_GE(std::chrono::steady_clock::now() - shown, std::chrono::milliseconds(window::FULLSCREEN_HINT_MS - 500));
  EXPECT_TRUE(w->fullscreen()) << "the hint goes, full screen stays";

  gtk_window_unfullscreen(GTK_WINDOW(w->gtk_window()));
  ASSERT_TRUE(pump_until([&] { return !w->fullscreen(); }));
  gtk_window_fullscreen(GTK_WINDOW(w->gtk_window()));
  ASSERT_TRUE(pump_until([&] { return w->fullscreen() && gtk_widget_get_visible(hint); }));
  gtk_window_unfullscreen(GTK_WINDOW(w->gtk_window()));
  ASSERT_TRUE(pump_until([&] { return !w->fullscreen(); }));
  EXPECT_FALSE(gtk_widget_get_visible(hint)) << "gone with full screen";
  w->close();
}

// An RDP monitor's window: tiles shown nearest-neighbour, spanning a local
// display without a title bar at X's top-left coordinates, and a resize
// asking for an even desktop size of at least 640.
TEST_F(ViewerWindowOnXvfb, AnRdpWindowShowsItsTilesSpansADisplayAndAsksForDesktopSizes) {
  auto tiles = std::make_shared<tile_display::CairoTileSink>();
  window::ViewerWindow w("Corvane Viewer", 1280, 720);
  w.show_and_attach_tiles(tiles);
  ASSERT_TRUE(pump_until([&] { return w.window_number() != 0 && w.size() == window::Size{1280, 720}; }));
  std::vector<std::pair<std::uint16_t, std::uint16_t>> asked;
  w.install_rdp_resize_handler(cell_w, cell_h, false, 1.0, [&](std::uint16_t dw, std::uint16_t dh) {
    asked.emplace_back(dw, dh);
  });

  // Two pixels side by side, red and green: the 2:1 surface fills 1280x640
  // between bars, each pixel a sharp 640x640 block.
  tiles->surface_reset(2, 1);
  tiles->update_rect({0, 0, 2, 1}, std::vector<std::uint8_t>{255, 0, 0, 255, 0, 255, 0, 255}, false);
  tiles->present();
  ASSERT_TRUE(pump_until([&] { return !tiles->present_in_flight(); }));
  settle();
  auto shot = capture(w.window_number());
  ASSERT_GT(shot.width, 0);
  const auto left = in_toplevel(w.content_area(), 639, 360);
  const auto right = in_toplevel(w.content_area(), 640, 360);
  const auto bar = in_toplevel(w.content_area(), 640, 20);
  EXPECT_EQ(shot.at(left.first, left.second), 0xFF0000u);
  EXPECT_EQ(shot.at(right.first, right.second), 0x00FF00u);
  EXPECT_EQ(shot.at(bar.first, bar.second), 0x000000u);

  gtk_window_resize(GTK_WINDOW(w.gtk_window()), 1001, 633);
  ASSERT_TRUE(pump_until([&] { return cell_w->load() == 1001; })) << cell_w->load();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back(), (std::pair<std::uint16_t, std::uint16_t>{1000, 640}));

  w.span_local_displays(100, 50, 800, 600);
  ASSERT_TRUE(pump_until([&] { return w.size() == window::Size{800, 600}; })) << w.size().width << "x" << w.size().height;
  settle();
  auto info = run({"/usr/bin/xwininfo", "-id", std::to_string(w.window_number())});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(info.out, m, std::regex("Absolute upper-left X: +(-?\\d+)"))) << info.out;
  EXPECT_EQ(std::stoi(m[1]), 100);
  ASSERT_TRUE(std::regex_search(info.out, m, std::regex("Absolute upper-left Y: +(-?\\d+)")));
  EXPECT_EQ(std::stoi(m[1]), 50);
  EXPECT_FALSE(gtk_widget_get_mapped(gtk_window_get_titlebar(GTK_WINDOW(w.gtk_window())))) << "no title bar";
  w.close();
}

// Presents that change a few rectangles: after each the window shows what a
// full redraw of the sink paints, with the picture shown pixel for pixel
// (redrawn where the rectangles are) and scaled so that pixel edges fall
// between area pixels.
TEST_F(ViewerWindowOnXvfb, AnRdpWindowShowsChangedTilesAsAFullRedrawWould) {
  struct Case {
    const char* name;
    std::uint32_t width, height, cell_w, cell_h;
  };
  for (const Case c : {Case{"pixel for pixel", 1280, 720, 160, 240}, Case{"7x3 scaled", 7, 3, 1, 1}}) {
    auto tiles = std::make_shared<tile_display::CairoTileSink>();
    window::ViewerWindow w("Corvane Viewer", 1280, 720);
    w.show_and_attach_tiles(tiles);
    ASSERT_TRUE(pump_until([&] { return w.window_number() != 0 && w.size() == window::Size{1280, 720}; }));
    // The pointer goes off the window: an earlier case may have left it where
    // this window's header bar has a button, whose tooltip would then open
    // over the tiles between two captures.
    ASSERT_EQ(run({"/usr/bin/xdotool", "mousemove", "1919", "1079"}).exit_code, 0);
    const auto fill = [&](std::uint32_t col, std::uint32_t row, std::uint32_t rgb) {
      std::vector<std::uint8_t> bgrx;
      for (std::uint32_t k = 0; k < c.cell_w * c.cell_h; ++k) {
        bgrx.insert(bgrx.end(), {std::uint8_t(rgb), std::uint8_t(rgb >> 8), std::uint8_t(rgb >> 16), 0});
      }
      tiles->update_rect({col * c.cell_w, row * c.cell_h, c.cell_w, c.cell_h}, bgrx, true);
    };
    tiles->surface_reset(c.width, c.height);
    for (std::uint32_t row = 0; row < 3; ++row) {
      for (std::uint32_t col = 0; col < 7; ++col) fill(col, row, 0x404040);
    }
    const std::vector<std::vector<std::array<std::uint32_t, 3>>> steps = {
        {},
        {{3, 1, 0xFFFFFF}},
        {{4, 1, 0xFF0000}, {0, 2, 0x0000FF}},
        {{3, 1, 0x00FF00}},
        {{6, 0, 0xFFFF00}, {4, 1, 0x404040}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
      for (const auto& [col, row, rgb] : steps[i]) fill(col, row, rgb);
      tiles->present();
      ASSERT_TRUE(pump_until([&] { return !tiles->present_in_flight(); }));
      settle();
      const auto shot = capture(w.window_number());
      gtk_widget_queue_draw(w.content_area());
      settle();
      const auto redrawn = capture(w.window_number());
      ASSERT_GT(shot.width, 0);
      ASSERT_EQ(shot.pixels.size(), redrawn.pixels.size());
      // Only the tiles' area is compared: the header bar's buttons may still
      // be fading a hover the pointer left there, which is not the tiles'.
      const auto [left, top] = in_toplevel(w.content_area(), 0, 0);
      const int right = std::min(shot.width, left + gtk_widget_get_allocated_width(w.content_area()));
      const int bottom = std::min(shot.height, top + gtk_widget_get_allocated_height(w.content_area()));
      ASSERT_LT(left, right);
      ASSERT_LT(top, bottom);
      int differ = 0;
      std::string first;
      for (int y = top; y < bottom; ++y) {
        for (int x = left; x < right; ++x) {
          if (shot.at(x, y) != redrawn.at(x, y) && differ++ == 0) {
            first = std::to_string(x) + "," + std::to_string(y);
          }
        }
      }
      EXPECT_EQ(differ, 0) << c.name << ", step " << i << ": window pixels unlike a full redraw, the first at " << first;
    }
    if (c.cell_w > 1) {
      const auto shot = capture(w.window_number());
      const auto green = in_toplevel(w.content_area(), 3 * 160 + 80, 240 + 120);
      const auto yellow = in_toplevel(w.content_area(), 6 * 160 + 80, 120);
      EXPECT_EQ(shot.at(green.first, green.second), 0x00FF00u);
      EXPECT_EQ(shot.at(yellow.first, yellow.second), 0xFFFF00u);
    }
    w.close();
    settle();
  }
}


// Whether a shared-memory segment still exists.
bool segment_exists(int id) {
  shmid_ds ds{};
  return ::shmctl(id, IPC_STAT, &ds) == 0;
}

// Whole-surface updates in the memory the sink offers: while the picture is
// shown pixel for pixel the X server reads them where they are, scaled they
// are drawn by cairo. Each frame moves a marker over a new background: a
// frame not shown, or shown from memory written again too early, leaves it
// in the wrong place or in the wrong colour. At the end no segment is left.
TEST_F(ViewerWindowOnXvfb, WholeUpdatesInTheSinksMemoryAreShownFromIt) {
  constexpr std::uint32_t kW = 1280, kH = 720, kSide = 80;
  std::set<int> segments;
  auto tiles = std::make_shared<tile_display::CairoTileSink>();
  EXPECT_FALSE(tiles->tile_memory()) << "nothing is offered before a window shows the sink";
  auto w = std::make_unique<window::ViewerWindow>("Corvane Viewer", kW, kH);
  w->show_and_attach_tiles(tiles);
  ASSERT_TRUE(pump_until([&] { return w->window_number() != 0 && w->size() == window::Size{kW, kH}; }));
  auto memory = tiles->tile_memory();
  ASSERT_TRUE(memory);
  auto* shm = dynamic_cast<shm_pixels::ShmPixelMemory*>(memory.get());
  ASSERT_TRUE(shm);
  tiles->surface_reset(kW, kH);
  const auto background = [](int i) { return static_cast<std::uint32_t>(0x10 + 0x18 * i) * 0x010101u & 0x3f7fff; };
  const auto marker_x = [](int i) { return static_cast<std::uint32_t>(60 + 140 * i); };
  const auto frame = [&](int i) {
    corvane_core::uninitialised_allocator::ByteBuffer b(memory.get());
    b.resize(std::size_t{kW} * kH * 4);
    const std::uint32_t bg = background(i);
    for (std::uint32_t y = 0; y < kH; ++y) {
      for (std::uint32_t x = 0; x < kW; ++x) {
        const bool mark = x >= marker_x(i) && x < marker_x(i) + kSide && y >= 300 && y < 300 + kSide;
        const std::uint32_t rgb = mark ? 0xFFFFFF : bg;
        std::uint8_t* p = b.data() + (std::size_t{y} * kW + x) * 4;
        p[0] = std::uint8_t(rgb), p[1] = std::uint8_t(rgb >> 8), p[2] = std::uint8_t(rgb >> 16), p[3] = 0;
      }
    }
    const auto segment = shm->segment_of(b.data());
    EXPECT_TRUE(segment);
    if (segment) segments.insert(segment->id);
    tiles->take_rect({0, 0, kW, kH}, std::move(b));
    tiles->present();
    return pump_until([&] { return !tiles->present_in_flight(); });
  };
  // The colour the window shows at a point of its content area.
  const auto shown = [&](const Capture& shot, std::uint32_t x, std::uint32_t y) {
    const auto p = in_toplevel(w->content_area(), static_cast<int>(x), static_cast<int>(y));
    return shot.at(p.first, p.second);
  };
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(frame(i));
    settle();
    const auto shot = capture(w->window_number());
    ASSERT_GT(shot.width, 0);
    EXPECT_EQ(shown(shot, 20, 20), background(i));
    EXPECT_EQ(shown(shot, marker_x(i) + kSide / 2, 340), 0xFFFFFFu);
    if (i > 0) {
      EXPECT_EQ(shown(shot, marker_x(i - 1) + kSide / 2, 340), background(i)) << "the marker's last place";
    }
  }
  EXPECT_GE(tiles->shared_puts(), 8u);
  EXPECT_LE(shm->segments(), 3 + shm_pixels::ShmPixelMemory::KEPT_FREE) << "segments are reused";

  // A part over it: the image it goes into is a kept one, and only that
  // part is redrawn (put within the clip).
  {
    std::vector<std::uint8_t> red;
    for (std::uint32_t k = 0; k < 50 * 40; ++k) red.insert(red.end(), {0, 0, 0xFF, 0});
    const auto puts = tiles->shared_puts();
    tiles->update_rect({700, 100, 50, 40}, red, true);
    tiles->present();
    ASSERT_TRUE(pump_until([&] { return !tiles->present_in_flight(); }));
    settle();
    EXPECT_GT(tiles->shared_puts(), puts);
    const auto shot = capture(w->window_number());
    EXPECT_EQ(shown(shot, 700, 100), 0xFF0000u);
    EXPECT_EQ(shown(shot, 749, 139), 0xFF0000u);
    EXPECT_EQ(shown(shot, 699, 100), background(7));
    EXPECT_EQ(shown(shot, 750, 139), background(7));
    EXPECT_EQ(shown(shot, marker_x(7) + kSide / 2, 340), 0xFFFFFFu);
  }

  // Scaled to half: cairo draws it.
  const auto puts = tiles->shared_puts();
  gtk_window_resize(GTK_WINDOW(w->gtk_window()), kW / 2, kH / 2);
  ASSERT_TRUE(pump_until([&] { return w->size() == window::Size{kW / 2, kH / 2}; }));
  ASSERT_TRUE(frame(3));
  settle();
  const auto shot = capture(w->window_number());
  EXPECT_EQ(shown(shot, (marker_x(3) + kSide / 2) / 2, 340 / 2), 0xFFFFFFu);
  EXPECT_EQ(tiles->shared_puts(), puts);

  w->close();
  settle();
  w.reset();
  tiles.reset();
  memory.reset();
  gdk_display_sync(gdk_display_get_default());
  for (int id : segments) EXPECT_FALSE(segment_exists(id)) << "segment " << id << " was left attached";
}

}  // namespace
}  // namespace window_xvfb_test
