// The main window's first placement on a real X screen: a 1180 x 700
// window reaching past the work area's right and bottom edges is moved
// inside with the placement line; one inside already is left alone and
// logs nothing.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "corvane_core/json.h"
#include "corvane_desktop/window_placement.h"
#include "corvane_platform_linux/main_loop.h"
#include "corvane_platform_linux/webview.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/web_context.h"
#include "corvane_testkit/xvfb_gtk.h"

namespace first_show_fit_xvfb_test {
namespace {

using namespace std::chrono_literals;
namespace webview = corvane_platform_linux::webview;
namespace main_loop = corvane_platform_linux::main_loop;
namespace wp = corvane_desktop::window_placement;
using corvane_core::json::Json;

// This text is matched whole against the captured log, once to count lines and once to find the
// one whose fields are read, so it must stay the same as what the program writes.
constexpr const char* kLine = "[CV-WINDOW] first-show placement clamped to the monitor work area (F20)";

// Runs one window operation on the main loop's thread and waits up to 5 seconds for it. The inner
// value_or covers an operation that fails, the outer one a call that does not finish; both yield a
// default Json, which then fails the caller's comparison.
Json op(const std::string& name, Json args = Json::object()) {
  return main_loop::on_main(5s, [&] { return webview::window_operation("main", name, args).value_or(Json()); })
      .value_or(Json());
}

TEST(FirstShowFitXvfb, AWindowPastTheEdgesMovesInsideAndOneInsideStays) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  ASSERT_FALSE(corvane_testkit::XvfbGtk::display(1280, 800).empty()) << "Xvfb or GTK did not start";
  ASSERT_TRUE(corvane_testkit::init_web_context()) << corvane_testkit::init_web_context().error();
  std::shared_ptr<webview::Window> window;
  webview::WindowSettings settings;
  settings.label = "main";
  settings.width = 1180;
  settings.height = 700;
  settings.page = "index.html";
  settings.visible = false;
  auto made = webview::create_window(settings);
  ASSERT_TRUE(made) << made.error();
  window = *made;
  // The checks block on calls to the main loop, so they run on a worker and leave the loop free to
  // serve them.
  corvane_testkit::XvfbGtk::run_on_worker([&] {
    const Json monitor = op("current_monitor");
    ASSERT_TRUE(monitor.is_object()) << monitor.dump();
    const int aw = monitor["work_area"]["size"]["width"].get<int>();
    const int ah = monitor["work_area"]["size"]["height"].get<int>();
    struct Row {
      int x, y;
      bool moved;
    };
    // With a work area of 1280 x 800 the first row starts at 500, 300, so its right edge is at
    // 1680 and its bottom at 1000, and it must end at 100, 100. The second row spans 20 to 1200
    // and 30 to 730, which already fits.
    for (const Row row : {Row{aw - 1180 + 400, ah - 700 + 200, true}, Row{20, 30, false}}) {
      SCOPED_TRACE(row.x);
      ASSERT_TRUE(main_loop::on_main(5s, [&] { (void)webview::window_operation("main", "set_position", Json{{"x", row.x}, {"y", row.y}}); }));
      // The capture begins after the window is positioned and anew for each row, so the count
      // below covers this row's fit alone.
      corvane_testkit::LogCapture log;
      ASSERT_TRUE(main_loop::on_main(5s, [&] { wp::apply_first_show_fit("main"); }));
      const int want_x = row.moved ? aw - 1180 : row.x;
      const int want_y = row.moved ? ah - 700 : row.y;
      // A move on X takes effect some time after it is asked for, so the position is polled.
      EXPECT_TRUE(corvane_testkit::eventually(
          [&] { return op("outer_position") == Json{{"x", want_x}, {"y", want_y}}; }, 5s))
          << op("outer_position").dump();
      EXPECT_EQ(log.count(kLine), row.moved ? 1u : 0u) << log.dump();
      if (row.moved) {
        const auto line = log.find(kLine);
        ASSERT_TRUE(line);
        EXPECT_EQ(*line->field("from"), wp::describe({row.x, row.y, 1180, 700}));
        EXPECT_EQ(*line->field("to"), wp::describe({want_x, want_y, 1180, 700}));
      }
    }
    // The window is released on the main loop's thread, like every other use of it here.
    ASSERT_TRUE(main_loop::on_main(5s, [&] { window.reset(); }));
  });
}

}  // namespace
}  // namespace first_show_fit_xvfb_test
