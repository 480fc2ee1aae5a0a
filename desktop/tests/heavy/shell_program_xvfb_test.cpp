// The corvane-desktop program started as a person starts it (no driver):
// its log file's safety, its colours, its level, --version, the crash
// block, one instance per session bus and the test seam's conditions.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/private_bus.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/shell_ui.h"
#include "corvane_testkit/temp_dir.h"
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

}  // namespace shell_program_xvfb_test
