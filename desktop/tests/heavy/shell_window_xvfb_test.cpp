// The corvane-desktop program in its real window (Xvfb, openbox, a private
// session bus), driven through WebKitWebDriver: what a person starting it
// sees, its log, the bridge's answers and the window operations.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

#include "corvane_desktop/lifecycle.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/shell_ui.h"
#include "corvane_testkit/test_relay.h"
#include "corvane_testkit/tray_watcher.h"

namespace {

using namespace std::chrono_literals;
using corvane_testkit::ShellUi;
using Json = ShellUi::Json;

// Key order through WebDriver is the driver's; compare without it.
nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

class ShellWindow : public ::testing::Test {
 public:
  static void TearDownTestSuite() { ui_.reset(); }

 protected:
  void SetUp() override {
    CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
    if (!ui_) ui_ = std::make_unique<ShellUi>();
    ASSERT_TRUE(ui_->ready()) << ui_->session_error() << "\n" << ui_->program_stderr();
    ASSERT_EQ(ui_->find("#rail", 20s), 1) << ui_->program_stderr();
  }
  static std::unique_ptr<ShellUi> ui_;
};
std::unique_ptr<ShellUi> ShellWindow::ui_;

TEST_F(ShellWindow, MainPageShowsWithItsTitleLogAndSeamLine) {
  auto& ui = *ui_;
  EXPECT_EQ(ui.script("return document.title;"), "Corvane Desktop");
  EXPECT_EQ(ui.script("return location.href;"), "corvane://app/index.html");
  EXPECT_TRUE(corvane_testkit::eventually(
      [&] { return ui.script("return document.querySelectorAll('#list *').length > 0;") == true; }, 10s));
  ui.screenshot("main-window", "shell-light");
  const auto log = ui.log();
  EXPECT_NE(log.find(" INFO corvane_desktop::main corvane-desktop starting \u2014 file logging on log_file="),
            std::string::npos) << log;
  EXPECT_NE(log.find(" WARN corvane_desktop::main TEST SEAM ACTIVE: automation allowed (--automation)"),
            std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z INFO )")));
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << "no colour in the file";
  struct stat dir {}, file {};
  ASSERT_EQ(::stat(ui.log_file().parent_path().c_str(), &dir), 0);
  ASSERT_EQ(::stat(ui.log_file().c_str(), &file), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
}

TEST_F(ShellWindow, BridgeAnswersUnknownMalformedAndWindowOperations) {
  auto& ui = *ui_;
  EXPECT_EQ(ui.invoke("no_such_command"), Json({{"error", "unknown command no_such_command"}}));
  // A frozen bridge: the page cannot replace invoke.
  EXPECT_EQ(ui.script("try { window.__CORVANE__.invoke = null; } catch (e) {} "
                      "return typeof window.__CORVANE__.invoke === 'function' && Object.isFrozen(window.__CORVANE__);"),
            true);
  const auto malformed = ui.async_script(
      "const [done] = arguments;"
      "window.webkit.messageHandlers.corvane.postMessage('{\"cmd\":1}').then(done, e => done(String(e)));");
  EXPECT_EQ(malformed, R"({"ok":false,"error":"malformed command message"})");

  const auto inner = ui.invoke("plugin:window|inner_size");
  ASSERT_TRUE(inner.contains("ok")) << inner.dump();
  EXPECT_EQ(unordered(inner["ok"]), unordered(Json({{"width", 1180}, {"height", 700}})));
  EXPECT_EQ(ui.invoke("plugin:window|scale_factor"), Json({{"ok", 1}}));
  const auto monitors = ui.invoke("plugin:window|available_monitors");
  ASSERT_TRUE(monitors.contains("ok")) << monitors.dump();
  ASSERT_EQ(monitors["ok"].size(), 1u);
  EXPECT_EQ(unordered(monitors["ok"][0]["size"]), unordered(Json({{"width", 1280}, {"height", 800}})));
  EXPECT_EQ(ui.invoke("plugin:window|set_size", {{"width", 900}, {"height", 660}}), Json({{"ok", nullptr}}));
  EXPECT_TRUE(corvane_testkit::eventually(
      [&] {
        return unordered(ui.invoke("plugin:window|inner_size")) == unordered(Json({{"ok", {{"width", 900}, {"height", 660}}}}));
      },
      5s));
  EXPECT_EQ(ui.invoke("plugin:window|hide"), Json({{"error", "hide is not allowed on this window"}}));
  EXPECT_EQ(ui.invoke("plugin:updater|check"), Json({{"error", "check is not allowed on this window"}}));
}

// The version the Updates pane and the viewer's diagnostics show is the one
// --version prints.
TEST_F(ShellWindow, OneVersionEverywhere) {
  auto& ui = *ui_;
  const auto update = ui.invoke("get_update_status");
  ASSERT_TRUE(update.contains("ok")) << update.dump();
  EXPECT_EQ(update["ok"]["current"], CORVANE_TEST_VERSION);
  const auto viewer = ui.invoke("get_viewer_status");
  ASSERT_TRUE(viewer.contains("ok")) << viewer.dump();
  const std::string diagnostics = viewer["ok"]["diagnostics_text"].get<std::string>();
  EXPECT_NE(diagnostics.find(std::string("App: ") + CORVANE_TEST_VERSION + "\n"), std::string::npos) << diagnostics;

  // The host's own status, as hosting registers it with a relay: the same
  // version, before the build's "+<commit>".
  corvane_testkit::TestRelay relay;
  const auto settings = ui.invoke("get_settings");
  ASSERT_TRUE(settings.contains("ok")) << settings.dump();
  const Json previous = settings["ok"].value("relay_url_override", Json());
  ASSERT_EQ(ui.invoke("set_relay_url", {{"url", relay.ws_url()}}), Json({{"ok", nullptr}}));
  EXPECT_TRUE(ui.invoke("start_host").contains("ok"));
  const auto registered = relay.wait_event("register", Json::object(), 30s);
  ASSERT_TRUE(registered) << ui.log();
  const std::string host_version = registered->value("version", "");
  EXPECT_EQ(host_version.substr(0, host_version.find('+')), CORVANE_TEST_VERSION) << host_version;
  EXPECT_EQ(ui.invoke("stop_host"), Json({{"ok", nullptr}}));
  EXPECT_TRUE(corvane_testkit::eventually(
      [&] { return ui.invoke("get_status")["ok"].value("accepting", true) == false; }, 20s));
  EXPECT_EQ(ui.invoke("set_relay_url", {{"url", previous.is_string() ? previous : Json("")}}), Json({{"ok", nullptr}}));
}

// Menu-bar-only takes the real main window out of the task bar and the
// pager, as the window manager reads its state, and brings it back.
TEST_F(ShellWindow, MenuBarOnlyLeavesTheTaskBarAndComesBack) {
  auto& ui = *ui_;
  const auto wm_state = [&] {
    corvane_testkit::ChildOptions o;
    o.env["DISPLAY"] = ui.display();
    return corvane_testkit::run_child({"/usr/bin/xprop", "-name", "Corvane Desktop", "_NET_WM_STATE"}, o).out;
  };
  const auto hidden = [&] {
    const auto state = wm_state();
    return state.find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos &&
           state.find("_NET_WM_STATE_SKIP_PAGER") != std::string::npos;
  };
  ASSERT_FALSE(hidden()) << wm_state();
  // With no tray to hold the icon it is refused: the window would be out of
  // reach.
  EXPECT_EQ(ui.invoke("set_menu_bar_only", {{"enabled", true}}),
            Json({{"error", std::string(corvane_desktop::tray::NO_TRAY_FOR_TRAY_ONLY)}}));
  EXPECT_FALSE(hidden()) << wm_state();
  auto watcher = corvane_testkit::TrayWatcher::start(ui.bus_address());
  ASSERT_TRUE(corvane_testkit::eventually([&] { return ui.invoke("get_settings")["ok"].value("tray_shown", false); }, 15s))
      << ui.log();
  EXPECT_EQ(ui.invoke("set_menu_bar_only", {{"enabled", true}}), Json({{"ok", nullptr}}));
  EXPECT_TRUE(corvane_testkit::eventually(hidden, 10s)) << wm_state();
  // The tray going brings the window back to the taskbar, and a tray back
  // takes it out again.
  watcher.reset();
  EXPECT_TRUE(corvane_testkit::eventually([&] { return !hidden(); }, 15s)) << wm_state();
  watcher = corvane_testkit::TrayWatcher::start(ui.bus_address());
  EXPECT_TRUE(corvane_testkit::eventually(hidden, 15s)) << wm_state();
  EXPECT_EQ(ui.invoke("get_menu_bar_only"), Json({{"ok", true}}));
  EXPECT_EQ(ui.invoke("set_menu_bar_only", {{"enabled", false}}), Json({{"ok", nullptr}}));
  EXPECT_TRUE(corvane_testkit::eventually(
      [&] {
        const auto state = wm_state();
        return state.find("SKIP_TASKBAR") == std::string::npos && state.find("SKIP_PAGER") == std::string::npos;
      },
      10s))
      << wm_state();
  EXPECT_EQ(ui.invoke("get_menu_bar_only"), Json({{"ok", false}}));
  watcher.reset();
  EXPECT_TRUE(corvane_testkit::eventually([&] { return !ui.invoke("get_settings")["ok"].value("tray_shown", true); }, 15s));
}

// Nothing leaves the application: a navigation and a fetch to a loopback
// listener never reach it, an added inline script does not run, eval
// throws, window.open gives no window, an inline style applies.
TEST_F(ShellWindow, PagesStayWithinTheApplication) {
  auto& ui = *ui_;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  const auto fetched = ui.async_script(
      "const [url, done] = arguments; fetch(url).then(() => done('fetched'), e => done('refused'));", Json::array({url}));
  EXPECT_EQ(fetched, "refused");
  ui.script("location.href = arguments[0]; return null;", Json::array({url}));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(ui.script("return location.href;"), "corvane://app/index.html");
  EXPECT_LT(::accept(fd, nullptr, nullptr), 0) << "the listener was visited";
  ::close(fd);
  EXPECT_EQ(ui.script("const s = document.createElement('script'); s.textContent = 'window.inlineRan = true;';"
                      "document.body.appendChild(s); return window.inlineRan === true;"),
            false);
  EXPECT_EQ(ui.script("try { eval('1 + 1'); return 'ran'; } catch (e) { return 'threw'; }"), "threw");
  EXPECT_EQ(ui.script("return window.open('corvane://app/index.html') === null;"), true);
  EXPECT_EQ(ui.script("const d = document.createElement('div'); d.style.width = '37px'; document.body.appendChild(d);"
                      "const w = getComputedStyle(d).width; d.remove(); return w;"),
            "37px");
}

// The window operations of "main" under a scale of 2: sizes, positions and
// monitors come in physical pixels, set_size and set_min_size take logical
// ones, set_position physical ones. The page reads each value as
// JSON.stringify gives it, so nested key order is kept as the backend wrote
// it.
TEST(ShellWindowScaled, WindowOperationsInPhysicalAndLogicalUnits) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  corvane_testkit::ShellUiOptions scaled;
  scaled.width = 2800;
  scaled.height = 1800;
  scaled.env = {{"GDK_SCALE", "2"}};
  ShellUi ui(scaled);
  ASSERT_TRUE(ui.ready()) << ui.session_error() << "\n" << ui.program_stderr();
  ASSERT_EQ(ui.find("#rail", 20s), 1) << ui.program_stderr();
  EXPECT_TRUE(corvane_testkit::eventually(
      [&] { return ui.script("return document.querySelectorAll('#list *').length > 0;") == true; }, 10s));
  ui.screenshot("main-window", "shell-scaled");
  const auto op = [&](const std::string& name, Json args = Json::object()) {
    return ui.async_script(
               "const [name, args, done] = arguments;"
               "window.__CORVANE__.invoke('plugin:window|' + name, args)"
               ".then(v => done(JSON.stringify(v === undefined ? null : v)), e => done('error: ' + e.message));",
               Json::array({name, std::move(args)}))
        .get<std::string>();
  };
  const std::string monitor =
      R"("position":{"x":0,"y":0},"size":{"width":2800,"height":1800},"scale_factor":2,)"
      R"("work_area":{"position":{"x":0,"y":0},"size":{"width":2800,"height":1800}}})";
  struct Row {
    std::string op;
    Json args;
    std::string answer;  // the stringified value
    std::string then;    // an operation that reads the effect back ("" for none)
    std::string reads;   // what it reads, eventually
  };
  const std::vector<Row> rows = {
      {"scale_factor", Json::object(), "2", "", ""},
      {"inner_size", Json::object(), R"({"width":2360,"height":1400})", "", ""},
      // Logical sizes in, physical sizes out; the minimum holds a smaller size.
      {"set_min_size", {{"width", 700}, {"height", 650}}, "null", "", ""},
      {"set_size", {{"width", 100}, {"height", 100}}, "null", "inner_size", R"({"width":1400,"height":1300})"},
      {"set_size", {{"width", 900}, {"height", 660}}, "null", "inner_size", R"({"width":1800,"height":1320})"},
      // Physical positions in and out.
      {"set_position", {{"x", 400}, {"y", 300}}, "null", "outer_position", R"({"x":400,"y":300})"},
      {"set_position", {{"x", 0}}, "error: set_position needs x and y", "", ""},
      {"set_min_size", {{"width", -1}, {"height", 10}}, "error: set_min_size needs a width and a height", "", ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(op(row.op, row.args), row.answer) << row.op << " " << row.args.dump();
    if (row.then.empty()) continue;
    std::string seen;
    EXPECT_TRUE(corvane_testkit::eventually([&] { return (seen = op(row.then)) == row.reads; }, 10s))
        << row.op << " " << row.args.dump() << ": " << row.then << " " << seen;
  }
  // The primary monitor: physical geometry, its keys in the backend's order.
  const std::string primary = op("primary_monitor");
  EXPECT_TRUE(primary.starts_with(R"({"name":)")) << primary;
  EXPECT_TRUE(primary.ends_with(monitor)) << primary;
  // The frame: the inner size plus openbox's decorations, in physical pixels.
  const auto inner = Json::parse(op("inner_size"));
  const auto outer = Json::parse(op("outer_size"));
  EXPECT_GE(outer["width"].get<int>(), inner["width"].get<int>()) << outer.dump();
  EXPECT_GT(outer["height"].get<int>(), inner["height"].get<int>()) << outer.dump();
  EXPECT_EQ(outer["width"].get<int>() % 2, 0) << outer.dump();
  EXPECT_EQ(outer["height"].get<int>() % 2, 0) << outer.dump();
}

// The same page under the dark theme, as a person with a dark desktop sees it.
TEST(ShellWindowDark, MainPageInTheDarkTheme) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  corvane_testkit::ShellUiOptions dark;
  dark.env = {{"GTK_THEME", "Adwaita:dark"}};
  ShellUi ui(dark);
  ASSERT_TRUE(ui.ready()) << ui.session_error();
  ASSERT_EQ(ui.find("#rail", 20s), 1);
  EXPECT_EQ(ui.script("return matchMedia('(prefers-color-scheme: dark)').matches;"), true);
  EXPECT_TRUE(corvane_testkit::eventually(
      [&] { return ui.script("return document.querySelectorAll('#list *').length > 0;") == true; }, 10s));
  ui.screenshot("main-window", "shell-dark");
}

}  // namespace
