// The corvane-desktop program started as a person starts it (no driver):
// its log file's safety, its colours, its level, --version, the crash
// block, one instance per session bus and the test seam's conditions.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "corvane_desktop/tray_view.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/private_bus.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/shell_ui.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/tray_watcher.h"
#include "corvane_testkit/x_server.h"

namespace shell_program_xvfb_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using corvane_testkit::ShellUi;

// A fresh user: HOME and the XDG folders below a temporary root; no
// display and a bus that does not exist unless the case gives them.
struct User {
  corvane_testkit::TempDir root;
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> e{{"HOME", (root.path() / "home").string()},
                                         {"XDG_STATE_HOME", (root.path() / "state").string()},
                                         {"XDG_DATA_HOME", (root.path() / "data").string()},
                                         {"XDG_CONFIG_HOME", (root.path() / "config").string()},
                                         {"NO_AT_BRIDGE", "1"},
                                         {"DISPLAY", ""},
                                         {"NO_COLOR", ""},
                                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root.path() / "no-bus").string()}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  fs::path log_dir() const { return root.path() / "state" / "corvane-desktop"; }
  fs::path log_file() const { return log_dir() / "corvane-desktop.log"; }
  std::string log() const {
    std::ifstream in(log_file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

corvane_testkit::ChildResult run_program(const std::vector<std::string>& args, std::map<std::string, std::string> env) {
  corvane_testkit::ChildOptions o;
  o.env = std::move(env);
  o.timeout = 60s;
  std::vector<std::string> argv{ShellUi::program().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return corvane_testkit::run_child(argv, o);
}

// Without a display the program stops after its start-up lines: enough for
// the log's cases.
TEST(ShellProgram, LogColoursAndLevel) {
  struct Case {
    const char* no_color;  // nullptr: unset
    bool colour;
  };
  for (const Case c : {Case{nullptr, true}, Case{"", true}, Case{"1", false}}) {
    User user;
    auto env = user.env({{"CORVANE_LOG", "x"}});
    if (c.no_color == nullptr) env.erase("NO_COLOR");
    else env["NO_COLOR"] = c.no_color;
    corvane_testkit::ChildOptions o;
    o.env = env;
    o.timeout = 60s;
    // The child's environment is the test's plus `env`: unset NO_COLOR for
    // the first case through env -u.
    std::vector<std::string> argv{"/usr/bin/env"};
    if (c.no_color == nullptr) argv.push_back("-u"), argv.push_back("NO_COLOR");
    argv.push_back(ShellUi::program().string());
    const auto out = corvane_testkit::run_child(argv, o);
    SCOPED_TRACE(c.no_color ? c.no_color : "(unset)");
    EXPECT_EQ(out.exit_code, 1) << out.err;
    EXPECT_EQ(out.err.find("\x1b["), c.colour ? out.err.find("\x1b[") : std::string::npos);
    EXPECT_EQ(out.err.find("\x1b[") != std::string::npos, c.colour) << out.err;
    const auto log = user.log();
    EXPECT_NE(log.find(" INFO corvane_desktop::main corvane-desktop starting"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find(" DEBUG "), std::string::npos);
    struct stat dir {}, file {};
    ASSERT_EQ(::stat(user.log_dir().c_str(), &dir), 0);
    ASSERT_EQ(::stat(user.log_file().c_str(), &file), 0);
    EXPECT_EQ(dir.st_mode & 0777, 0700u);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
  }
}

TEST(ShellProgram, ALinkAtTheLogPathEndsTheStart) {
  User user;
  fs::create_directories(user.log_dir());
  fs::permissions(user.log_dir(), fs::perms::owner_all);
  const fs::path target = user.root.path() / "target.txt";
  std::ofstream(target) << "untouched\n";
  fs::create_symlink(target, user.log_file());
  const auto out = run_program({}, user.env());
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_NE(out.err.find("corvane-desktop: cannot open the log"), std::string::npos) << out.err;
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "untouched\n");
}

TEST(ShellProgram, VersionAloneWithoutADisplay) {
  User user;
  const auto out = run_program({"--version"}, user.env());
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out, std::string(CORVANE_TEST_VERSION) + "\n");
  EXPECT_EQ(out.err, "");
  EXPECT_FALSE(fs::exists(user.log_dir()));
}

// A row per kind: the block in the log and on standard error, with a frame;
// a signal's death is kept.
TEST(ShellProgram, CrashBlocks) {
  struct Case {
    const char* kind;
    const char* what;
    bool dies;
  };
  const Case cases[] = {
      {"main", "[PANIC] uncaught exception: the main thread's own failure", true},
      {"thread", "[PANIC] uncaught exception: a thread's own failure", true},
      {"task", "[PANIC] task failing panicked: the task's own failure", false},
      {"segv", "[PANIC] signal SIGSEGV (invalid memory access)", true},
      {"abort", "[PANIC] signal SIGABRT (aborted)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    corvane_testkit::TempDir dir;
    const fs::path log = dir.path() / "crash.log";
    const auto out = corvane_testkit::run_child(
        {corvane_testkit::test_program("corvane-desktop-crash").string(), log.string(), c.kind});
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto* where : {&text, &out.err}) {
      const auto at = where->find(std::string("\n") + c.what + "\n");
      ASSERT_NE(at, std::string::npos) << *where;
      EXPECT_NE(where->find("corvane-desktop-crash", at), std::string::npos) << "a frame of the program: " << *where;
    }
    if (c.dies) EXPECT_EQ(out.exit_code, -1) << "killed by its signal";
    else EXPECT_EQ(out.exit_code, 0);
  }
}

// A desktop with a window manager and a session bus of its own.
struct Desktop {
  std::unique_ptr<corvane_testkit::XServer> x = corvane_testkit::XServer::xvfb(1280, 800);
  std::unique_ptr<corvane_testkit::PrivateBus> bus = corvane_testkit::PrivateBus::start();
  User user;
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    auto e = user.env({{"DISPLAY", x->display()}, {"DBUS_SESSION_BUS_ADDRESS", bus->address()}});
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  corvane_testkit::ChildResult tool(const std::vector<std::string>& argv) const {
    corvane_testkit::ChildOptions o;
    o.env = env();
    o.timeout = 10s;
    return corvane_testkit::run_child(argv, o);
  }
};

std::unique_ptr<corvane_testkit::BackgroundChild> start(const Desktop& d, const std::vector<std::string>& args,
                                                        std::map<std::string, std::string> extra = {}) {
  corvane_testkit::ChildOptions o;
  o.env = d.env(std::move(extra));
  o.timeout = 600s;
  std::vector<std::string> argv{ShellUi::program().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<corvane_testkit::BackgroundChild>(argv, o);
}

TEST(ShellProgram, OneInstanceBringsItsHiddenWindowForward) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  Desktop d;
  corvane_testkit::ChildOptions wm_env;
  wm_env.env = d.env();
  corvane_testkit::BackgroundChild wm({"/usr/bin/openbox", "--sm-disable"}, wm_env);
  ASSERT_TRUE(corvane_testkit::eventually(
      [&] { return d.tool({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).out.find("window id") != std::string::npos; },
      15s));
  auto a = start(d, {"--hidden"});
  ASSERT_TRUE(corvane_testkit::eventually([&] { return d.user.log().find("main window made") != std::string::npos; }, 30s))
      << d.user.log();
  const auto map_state = [&] { return d.tool({"/usr/bin/xwininfo", "-name", "Corvane Desktop"}).out; };
  EXPECT_EQ(map_state().find("IsViewable"), std::string::npos) << "hidden at start";
  const auto b = run_program({"--hidden"}, d.env());
  EXPECT_EQ(b.exit_code, 0) << b.err;
  EXPECT_TRUE(corvane_testkit::eventually([&] { return map_state().find("IsViewable") != std::string::npos; }, 15s));
  EXPECT_TRUE(corvane_testkit::eventually(
      [&] {
        const auto active = d.tool({"/usr/bin/xdotool", "getactivewindow", "getwindowname"}).out;
        return active.find("Corvane Desktop") != std::string::npos;
      },
      15s));
  ::kill(a->pid(), SIGTERM);
  (void)a->wait(20s);
}

// The seam needs both the flag and a loopback WebDriver address: the flag
// alone logs nothing and opens nothing, an inspector variable without the
// flag opens no port, and the driver gets no session without the flag.
TEST(ShellProgram, TheSeamNeedsFlagAndVariable) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  {
    Desktop d;
    auto p = start(d, {"--automation"});
    ASSERT_TRUE(corvane_testkit::eventually([&] { return d.user.log().find("main window made") != std::string::npos; }, 30s));
    EXPECT_EQ(d.user.log().find("TEST SEAM ACTIVE"), std::string::npos);
    ::kill(p->pid(), SIGTERM);
    (void)p->wait(20s);
  }
  {
    Desktop d;
    auto p = start(d, {}, {{"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(47000 + ::getpid() % 1000)},
                           {"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:" + std::to_string(48000 + ::getpid() % 1000)}});
    ASSERT_TRUE(corvane_testkit::eventually([&] { return d.user.log().find("main window made") != std::string::npos; }, 30s));
    std::this_thread::sleep_for(1s);
    const auto listening = d.tool({"/usr/bin/ss", "-ltnpH"}).out;
    EXPECT_EQ(listening.find("pid=" + std::to_string(p->pid()) + ","), std::string::npos) << listening;
    EXPECT_EQ(d.user.log().find("TEST SEAM ACTIVE"), std::string::npos);
    ::kill(p->pid(), SIGTERM);
    (void)p->wait(20s);
  }
}

// openbox on the desktop's display, up before the program starts.
std::unique_ptr<corvane_testkit::BackgroundChild> window_manager(const Desktop& d) {
  corvane_testkit::ChildOptions o;
  o.env = d.env();
  auto wm = std::make_unique<corvane_testkit::BackgroundChild>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"}, o);
  EXPECT_TRUE(corvane_testkit::eventually(
      [&] { return d.tool({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).out.find("window id") != std::string::npos; },
      15s));
  return wm;
}

bool main_viewable(const Desktop& d) {
  return d.tool({"/usr/bin/xwininfo", "-name", "Corvane Desktop"}).out.find("IsViewable") != std::string::npos;
}

// The window manager's marks of a minimised window: _NET_WM_STATE_HIDDEN
// and the ICCCM Iconic state (a withdrawn window has neither).
bool main_iconified(const Desktop& d) {
  const auto out = d.tool({"/usr/bin/xprop", "-name", "Corvane Desktop", "_NET_WM_STATE", "WM_STATE"}).out;
  return out.find("_NET_WM_STATE_HIDDEN") != std::string::npos && out.find("window state: Iconic") != std::string::npos;
}

fs::path app_data(const Desktop& d) { return d.user.root.path() / "data" / "corvane-desktop"; }

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// With a display but no bus at the address given, the start ends at once.
TEST(ShellProgram, AMissingSessionBusEndsTheStart) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  Desktop d;
  const auto out = run_program({}, d.env({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (d.user.root.path() / "no-bus").string()}}));
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_NE(out.err.find("corvane-desktop needs a D-Bus session bus: "), std::string::npos) << out.err;
  EXPECT_EQ(d.user.log().find("main window made"), std::string::npos);
}

// A row per start: what the set-up shows, hides, takes and arms.
TEST(ShellProgram, StartRows) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> markers;
    std::map<std::string, std::string> state;  // keys written before the start
    std::map<std::string, std::string> env;
    bool viewable;
    std::vector<std::string> lines;   // in this order
    std::vector<std::string> absent;
    std::string_view hosting;  // the host's state, as the tray's status row reads it
  };
  const std::string hidden_update = "[CV-UPDATE] started hidden — the window was closed at hop";
  const std::string hidden_login = "[CV-LOGIN] started hidden — login-start keeps the window closed";
  const std::string resume = "auto-arming host on launch (resume hosting)";
  const std::string paused = "auto-arming host on launch (stay paused)";
  const std::string restored = "[CV-UPDATE] pause restored after hop";
  const Row rows[] = {
      {"fresh folders", {}, {}, {}, {}, true,
       {"client identity ready origin=minted",
        "[CV-VIEW] mDNS viewer browse deferred — no paired host yet; starts on first connect/pair (F22)"},
       {hidden_update, hidden_login, resume, paused}, corvane_desktop::tray::HOSTING_OFF},
      {"--hidden after an update that closed the window", {"--hidden"}, {"hidden-after-update"}, {}, {}, false,
       {hidden_update, hidden_login}, {}, corvane_desktop::tray::HOSTING_OFF},
      {"blank autoconnect", {}, {}, {}, {{"CORVANE_TEST_AUTOCONNECT", "   "}}, true, {"client identity ready"},
       {"RIG AUTOCONNECT"}, corvane_desktop::tray::HOSTING_OFF},
      {"resume marker", {"--hidden"}, {"resume-host-after-update"}, {}, {}, false,
       {resume + " resume_marker=true host_on_launch=false"}, {paused}, corvane_desktop::tray::HOSTING_ACCEPTING},
      {"host-on-launch", {"--hidden"}, {}, {{"host-on-launch", "1"}}, {}, false,
       {resume + " resume_marker=false host_on_launch=true"}, {paused}, corvane_desktop::tray::HOSTING_ACCEPTING},
      {"pause marker and host-on-launch", {"--hidden"}, {"paused-host-after-update"}, {{"host-on-launch", "1"}}, {},
       false, {paused, restored}, {resume}, corvane_desktop::tray::HOSTING_PAUSED},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Desktop d;
    auto wm = window_manager(d);
    fs::create_directories(app_data(d));
    fs::permissions(app_data(d), fs::perms::owner_all);
    for (const auto& m : row.markers) std::ofstream(app_data(d) / m) << "1";
    // Hosting, when armed, meets a relay at a closed port.
    std::ofstream(app_data(d) / "relay-url") << "ws://127.0.0.1:9/";
    for (const auto& [k, v] : row.state) std::ofstream(app_data(d) / k) << v;
    const fs::path runtime_dir = d.user.root.path() / "run";
    fs::create_directories(runtime_dir);
    fs::permissions(runtime_dir, fs::perms::owner_all);
    auto env = row.env;
    env["XDG_RUNTIME_DIR"] = runtime_dir.string();
    auto watcher = corvane_testkit::TrayWatcher::start(d.bus->address());
    auto p = start(d, row.args, env);
    const std::string last = row.lines.back();
    ASSERT_TRUE(corvane_testkit::eventually([&] { return d.user.log().find(last) != std::string::npos; }, 40s))
        << d.user.log();
    std::this_thread::sleep_for(1500ms);
    const auto log = d.user.log();
    std::size_t at = 0;
    for (const auto& line : row.lines) {
      const auto found = log.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << "\n" << log;
      EXPECT_EQ(count_of(log, line), 1u) << line;
      at = found;
    }
    for (const auto& line : row.absent) EXPECT_EQ(log.find(line), std::string::npos) << line;
    EXPECT_EQ(main_viewable(d), row.viewable);
    for (const auto& m : row.markers) EXPECT_FALSE(fs::exists(app_data(d) / m)) << m << " is taken";
    // The host's own state, read back through the status the tray shows.
    auto item = corvane_testkit::TrayItemClient::of_process(d.bus->address(), p->pid(),
                                                           "/org/ayatana/NotificationItem/corvane_tray");
    ASSERT_TRUE(item);
    std::string status;
    EXPECT_TRUE(corvane_testkit::eventually(
        [&] {
          for (const auto& entry : item->menu()) {
            if (entry.label.starts_with("Hosting")) status = entry.label;
          }
          return status == row.hosting;
        },
        20s))
        << status;
    ::kill(p->pid(), SIGTERM);
    EXPECT_EQ(p->wait(20s).exit_code, 0);
  }
}

// The desktop's notification service: python3-dbusmock's template on the
// desktop's bus, and the calls it got.
struct Notifications {
  explicit Notifications(const Desktop& d) : desktop(d) {
    corvane_testkit::ChildOptions o;
    o.env = d.env();
    mock = std::make_unique<corvane_testkit::BackgroundChild>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--session", "--template", "notification_daemon"},
        o);
    EXPECT_TRUE(corvane_testkit::eventually([&] { return calls().find("@a(tsav)") != std::string::npos || calls().find("([],)") != std::string::npos; }, 20s))
        << calls();
  }
  std::string calls() const {
    return desktop.tool({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
                         "/org/freedesktop/Notifications", "--method", "org.freedesktop.DBus.Mock.GetCalls"})
        .out;
  }
  const Desktop& desktop;
  std::unique_ptr<corvane_testkit::BackgroundChild> mock;
};

// Alt+F4 through openbox until `closed` holds: under load the key press can
// reach the X server before openbox has made the window active, and then no
// close request is sent at all. A request that did arrive changes the window
// within the wait, so a second press never follows a first that worked.
bool close_main(const Desktop& d, const std::function<bool()>& closed) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto activated = d.tool({"/usr/bin/xdotool", "search", "--name", "Corvane Desktop", "windowactivate", "--sync"});
    if (activated.exit_code != 0) return closed();
    const auto pressed = d.tool({"/usr/bin/xdotool", "keydown", "Alt_L", "key", "F4", "keyup", "Alt_L"});
    EXPECT_EQ(pressed.exit_code, 0) << pressed.err;
    if (corvane_testkit::eventually(closed, 5s)) return true;
  }
  return false;
}

// Alt+F4 under openbox: close-to-tray on (no tray host here) minimises the
// window, keeps the program and shows the notice once, through the
// notification server or, with none, in front of the window; off, the
// program ends with 0.
TEST(ShellProgram, ClosingTheMainWindow) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  {
    Desktop d;
    auto wm = window_manager(d);
    Notifications notices(d);
    auto p = start(d, {});
    ASSERT_TRUE(corvane_testkit::eventually([&] { return main_viewable(d); }, 30s)) << d.user.log();
    ASSERT_TRUE(close_main(d, [&] { return !main_viewable(d); }));
    // Minimised, not hidden: openbox marks the window hidden and iconic.
    EXPECT_TRUE(corvane_testkit::eventually([&] { return main_iconified(d); }, 10s))
        << d.tool({"/usr/bin/xprop", "-name", "Corvane Desktop", "_NET_WM_STATE", "WM_STATE"}).out;
    EXPECT_TRUE(corvane_testkit::eventually([&] { return count_of(notices.calls(), "Notify") == 1; }, 10s))
        << notices.calls();
    const auto calls = notices.calls();
    EXPECT_NE(calls.find("'Corvane'"), std::string::npos) << calls;
    EXPECT_NE(calls.find("Corvane is still running. Its window is minimised; start Corvane again to bring it back."),
              std::string::npos)
        << calls;
    std::ifstream marker(app_data(d) / "tray-notice-shown");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(marker), std::istreambuf_iterator<char>()), "1");
    const auto again = run_program({}, d.env());
    EXPECT_EQ(again.exit_code, 0) << again.err;
    ASSERT_TRUE(corvane_testkit::eventually([&] { return main_viewable(d); }, 15s));
    ASSERT_TRUE(close_main(d, [&] { return !main_viewable(d); }));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(count_of(notices.calls(), "Notify"), 1u) << "the notice comes once";
    EXPECT_EQ(::kill(p->pid(), 0), 0) << "still running";
    const auto quit = run_program({"--quit"}, d.env());
    EXPECT_EQ(quit.exit_code, 0);
    EXPECT_EQ(p->wait(20s).exit_code, 0) << "--quit ends the first instance";
  }
  for (const bool dark : {false, true}) {
    // No notification server either: the notice shows in a dialog in front
    // of the window, which goes once it is answered; only then is it marked
    // shown, and the next close asks nothing.
    SCOPED_TRACE(dark ? "dark" : "light");
    Desktop d;
    auto wm = window_manager(d);
    auto p = start(d, {}, dark ? std::map<std::string, std::string>{{"GTK_THEME", "Adwaita:dark"}}
                               : std::map<std::string, std::string>{});
    ASSERT_TRUE(corvane_testkit::eventually([&] { return main_viewable(d); }, 30s)) << d.user.log();
    const auto notice_up = [&] {
      return d.tool({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Corvane$"}).exit_code == 0;
    };
    ASSERT_TRUE(close_main(d, notice_up)) << d.user.log();
    EXPECT_TRUE(main_viewable(d)) << "the window stays while the notice is read";
    EXPECT_FALSE(fs::exists(app_data(d) / "tray-notice-shown"));
    const fs::path shots = corvane_testkit::ShellUi::screens_dir() / "still-running";
    fs::create_directories(shots);
    EXPECT_EQ(d.tool({"/usr/bin/import", "-window", "root", (shots / (dark ? "notice-in-window-dark.png" : "notice-in-window.png")).string()}).exit_code, 0);
    // Keys as a person types them (XTEST), once the dialog has the focus.
    EXPECT_EQ(d.tool({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Corvane$", "windowactivate", "--sync"})
                  .exit_code,
              0);
    EXPECT_EQ(d.tool({"/usr/bin/xdotool", "key", "Return"}).exit_code, 0);
    EXPECT_TRUE(corvane_testkit::eventually([&] { return main_iconified(d); }, 10s))
        << d.tool({"/usr/bin/xprop", "-name", "Corvane Desktop", "_NET_WM_STATE", "WM_STATE"}).out;
    std::ifstream marker(app_data(d) / "tray-notice-shown");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(marker), std::istreambuf_iterator<char>()), "1");
    const auto again = run_program({}, d.env());
    EXPECT_EQ(again.exit_code, 0) << again.err;
    ASSERT_TRUE(corvane_testkit::eventually([&] { return main_viewable(d); }, 15s));
    ASSERT_TRUE(close_main(d, [&] { return main_iconified(d); }));
    EXPECT_FALSE(notice_up()) << "the notice comes once";
    const auto quit = run_program({"--quit"}, d.env());
    EXPECT_EQ(quit.exit_code, 0);
    EXPECT_EQ(p->wait(20s).exit_code, 0);
  }
  {
    Desktop d;
    auto wm = window_manager(d);
    fs::create_directories(app_data(d));
    fs::permissions(app_data(d), fs::perms::owner_all);
    std::ofstream(app_data(d) / "close-to-tray") << "0";
    auto p = start(d, {});
    ASSERT_TRUE(corvane_testkit::eventually([&] { return main_viewable(d); }, 30s)) << d.user.log();
    ASSERT_TRUE(close_main(d, [&] { return !main_viewable(d); }));
    const auto end = p->wait(20s);
    EXPECT_EQ(end.exit_code, 0) << end.err;
  }
}

// The tray with the program's real host runtime (hosting at launch, the
// relay at a closed port): without a StatusNotifierWatcher on the bus the
// program says so; once python3-dbusmock stands as one, the item registers
// and gdbus, as a tray host, reads its ten entries, clicks Pause, closes the
// window to the tray and brings it back with Open; the watcher leaving is
// said again, and Quit with no viewer ends the program with 0.
TEST(ShellProgram, TheTray) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  Desktop d;
  auto wm = window_manager(d);
  fs::create_directories(app_data(d));
  fs::permissions(app_data(d), fs::perms::owner_all);
  std::ofstream(app_data(d) / "relay-url") << "ws://127.0.0.1:9/";
  std::ofstream(app_data(d) / "host-on-launch") << "1";
  std::ofstream(app_data(d) / "tray-notice-shown") << "1";  // the notice has its own case
  const fs::path runtime_dir = d.user.root.path() / "run";
  fs::create_directories(runtime_dir);
  fs::permissions(runtime_dir, fs::perms::owner_all);
  auto p = start(d, {}, {{"XDG_RUNTIME_DIR", runtime_dir.string()}});
  const std::string no_host = "[CV-TRAY] no tray host — closing minimises the window";
  ASSERT_TRUE(corvane_testkit::eventually([&] { return d.user.log().find(no_host) != std::string::npos; }, 30s))
      << d.user.log();
  ASSERT_TRUE(corvane_testkit::eventually([&] { return main_viewable(d); }, 30s)) << d.user.log();

  auto watcher = corvane_testkit::TrayWatcher::start(d.bus->address());
  const std::string item_path = "/org/ayatana/NotificationItem/corvane_tray";
  ASSERT_TRUE(corvane_testkit::eventually(
      [&] { return watcher->registered_items() == std::vector<std::string>{item_path}; }, 15s));
  auto item = corvane_testkit::TrayItemClient::of_process(d.bus->address(), p->pid(), item_path);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->property("Id"), "'corvane-tray'");
  EXPECT_EQ(item->property("Category"), "'ApplicationStatus'");
  EXPECT_EQ(item->property("Title"), "'Corvane'");
  EXPECT_EQ(item->property("IconName"), "'tray-none'");
  const fs::path icons = runtime_dir / "corvane-desktop" / "tray";
  EXPECT_EQ(item->property("IconThemePath"), "'" + icons.string() + "'");
  EXPECT_EQ(fs::status(icons).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_regular_file(icons / "tray-none.png"));

  struct Entry {
    std::string label;
    bool enabled;
    bool separator;
  };
  const auto entries = [&] {
    std::vector<Entry> out;
    for (const auto& row : item->menu()) out.push_back({row.label, row.enabled, row.separator});
    return out;
  };
  const auto shows = [&](const std::vector<Entry>& want) {
    const auto got = entries();
    if (got.size() != want.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (got[i].separator != want[i].separator) return false;
      if (!want[i].separator && (got[i].label != want[i].label || got[i].enabled != want[i].enabled)) return false;
    }
    return true;
  };
  const std::string version = std::string("Corvane ") + CORVANE_TEST_VERSION;
  const auto menu_with = [&](const std::string& status, const std::string& pause) {
    return std::vector<Entry>{{"Open Corvane", true, false}, {"", true, true},     {version, false, false},
                              {status, false, false},        {" ", false, false}, {pause, true, false},
                              {"", true, true},              {"Update", false, false}, {"", true, true},
                              {"Quit Corvane", true, false}};
  };
  const auto dump = [&] {
    std::string text;
    for (const auto& e : entries()) text += (e.separator ? std::string("---") : e.label + (e.enabled ? "" : " (off)")) + "\n";
    return text;
  };
  ASSERT_TRUE(corvane_testkit::eventually(
      [&] { return shows(menu_with("Hosting: accepting", "Pause incoming connections")); }, 30s))
      << dump() << d.user.log();

  const auto menu = item->menu();
  item->click(menu[5].id);  // Pause
  EXPECT_TRUE(corvane_testkit::eventually(
      [&] { return shows(menu_with("Hosting: paused", "Resume incoming connections")); }, 15s))
      << dump();
  EXPECT_NE(d.user.log().find("[CV-TRAY] menu event id=tray-pause"), std::string::npos);

  // With a tray host, closing hides the window; Open brings it back.
  ASSERT_TRUE(close_main(d, [&] { return !main_viewable(d); }));
  EXPECT_FALSE(main_iconified(d)) << "hidden, not minimised";
  item->click(menu[0].id);
  EXPECT_TRUE(corvane_testkit::eventually([&] { return main_viewable(d); }, 15s)) << d.user.log();

  watcher.reset();
  EXPECT_TRUE(corvane_testkit::eventually([&] { return count_of(d.user.log(), no_host) == 2; }, 15s))
      << d.user.log();

  item->click(menu[9].id);  // Quit, no viewer: no question
  const auto end = p->wait(20s);
  EXPECT_EQ(end.exit_code, 0) << end.err;
}

// The desktop entry scripts/install-desktop-entry writes passes
// desktop-file-validate (the script runs it) and its "Quit Corvane" action,
// launched by GIO as a desktop does, ends the running program with 0 where
// no tray host shows the icon.
TEST(ShellProgram, TheDesktopEntryQuits) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  Desktop d;
  auto wm = window_manager(d);
  const auto installed = d.tool({"/bin/bash", corvane_testkit::source_path("scripts/install-desktop-entry").string(),
                                 ShellUi::program().string()});
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  const fs::path entry = d.user.root.path() / "data" / "applications" / "app.corvane.Desktop.desktop";
  ASSERT_TRUE(fs::is_regular_file(entry));
  auto p = start(d, {});
  ASSERT_TRUE(corvane_testkit::eventually([&] { return main_viewable(d); }, 30s)) << d.user.log();
  // The line follows the indicator's first answer from the bus, which may
  // come after the window shows.
  ASSERT_TRUE(corvane_testkit::eventually(
      [&] { return d.user.log().find("[CV-TRAY] no tray host — closing minimises the window") != std::string::npos; },
      15s))
      << d.user.log();
  const auto launched = d.tool({CORVANE_PYTHON, "-c",
                                "import sys\n"
                                "from gi.repository import Gio\n"
                                "info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])\n"
                                "print(info.list_actions(), info.get_action_name('quit'))\n"
                                "info.launch_action('quit', None)\n",
                                entry.string()});
  EXPECT_EQ(launched.exit_code, 0) << launched.err;
  EXPECT_EQ(launched.out, "['quit'] Quit Corvane\n");
  const auto end = p->wait(20s);
  EXPECT_EQ(end.exit_code, 0) << end.err;
  EXPECT_NE(d.user.log().find("a launch with --quit asks the program to exit"), std::string::npos) << d.user.log();
}

}  // namespace shell_program_xvfb_test
