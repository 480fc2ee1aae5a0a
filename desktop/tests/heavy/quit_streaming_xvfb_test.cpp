// Quitting the real program while a viewer streams from it: the program
// hosts on its own Xvfb screen (hosting at launch, a paired viewer), this
// process is the viewer on another. A --quit launch brings up "Quit
// Corvane?": Escape keeps the session and a later quit asks again; Quit
// (Alt+Q) ends the viewer's session and the program exits 0. SIGTERM while
// streaming exits 0 without a dialog, and the viewer sees the end.
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "corvane_core/base64.h"
#include "corvane_core/crypto.h"
#include "corvane_core/identity.h"
#include "corvane_core/rosters.h"
#include "corvane_desktop/app.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_desktop/viewer_connect.h"
#include "corvane_platform_linux/main_loop.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/private_bus.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/run_awaitable.h"
#include "corvane_testkit/secret_service.h"
#include "corvane_testkit/shell_ui.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/viewer_slot.h"
#include "corvane_testkit/window_close.h"
#include "corvane_testkit/x_server.h"
#include "corvane_testkit/xvfb_gtk.h"

namespace quit_streaming_xvfb_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace vc = corvane_desktop::viewer_commands;
namespace storage = corvane_core::storage;

// The zeroed address leaves the port at 0, which makes the kernel pick an unused one at bind;
// getsockname then reads back which. The socket is closed so that the program can bind the same
// number later.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One TCP connect as a probe. On loopback a port without a listener refuses at once, so this suits
// a polling loop.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next step runs. No newline is added.
void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// The program as a host: its own screen, window manager and bus, its state
// made by the test host program (identity, the viewer paired), hosting at
// launch on a known LAN port, the relay at a closed port.
struct HostingProgram {
  // Members are destroyed in reverse order: program, wm, bus, x and last this folder, so the state
  // outlives the processes that use it.
  corvane_testkit::TempDir root;
  std::unique_ptr<corvane_testkit::XServer> x = corvane_testkit::XServer::xvfb(1280, 720);
  std::unique_ptr<corvane_testkit::PrivateBus> bus = corvane_testkit::PrivateBus::start();
  std::unique_ptr<corvane_testkit::BackgroundChild> wm, program;
  std::string host_id, host_key;
  // Chosen once, at construction: the lan-port file, the probe in start() and url() must all name
  // the same port.
  int port = free_port();

  // Every child gets these same folders, which is why log() and app_data() can build their paths
  // from root alone.
  std::map<std::string, std::string> env() const {
    return {{"HOME", (root.path() / "home").string()},       {"XDG_STATE_HOME", (root.path() / "state").string()},
            {"XDG_DATA_HOME", (root.path() / "data").string()}, {"XDG_CONFIG_HOME", (root.path() / "config").string()},
            {"DISPLAY", x->display()},                        {"DBUS_SESSION_BUS_ADDRESS", bus->address()},
            {"NO_AT_BRIDGE", "1"},                            {"NO_COLOR", "1"},
            {"CORVANE_HOST_DISABLE_AUDIO", "1"}};
  }
  fs::path app_data() const { return root.path() / "data" / "corvane-desktop"; }
  // Reads the whole file afresh on each call; a file that cannot be opened gives an empty string.
  std::string log() const {
    std::ifstream in(root.path() / "state" / "corvane-desktop" / "corvane-desktop.log");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Runs a short command on the host's screen and bus and waits for it, with a 20 s limit.
  corvane_testkit::ChildResult tool(const std::vector<std::string>& argv) const {
    corvane_testkit::ChildOptions o;
    o.env = env();
    o.timeout = 20s;
    return corvane_testkit::run_child(argv, o);
  }

  // `visible`: the main window shows at launch and closing it quits
  // (close-to-tray off), as a user who turned that setting off has it.
  void start(const std::string& viewer_id, const std::string& viewer_key, bool visible = false) {
    // The order matters: identity, pairing, copied state, setting files, window manager, and the
    // program last, so that it finds everything in place at launch.
    corvane_testkit::ChildOptions o;
    o.env = env();
    // The maker writes below its own config root. Its corvane-agent folder there is copied into
    // the program's data folder further down.
    o.env["XDG_CONFIG_HOME"] = (root.path() / "made").string();
    const std::string maker = corvane_testkit::test_program("corvane-test-host").string();
    const auto init = corvane_testkit::run_child({maker, "init"}, o);
    ASSERT_EQ(init.exit_code, 0) << init.err;
    std::istringstream words(init.out);
    // init prints the host's id and key separated by white space; stream_then() needs both to
    // record this host on the viewer's side.
    words >> host_id >> host_key;
    // Uses the same environment as init, so the viewer is added to the identity just made.
    ASSERT_EQ(corvane_testkit::run_child({maker, "pair", viewer_id, viewer_key}, o).exit_code, 0);
    fs::create_directories(app_data());
    fs::permissions(app_data(), fs::perms::owner_all);
    for (const auto& entry : fs::directory_iterator(root.path() / "made" / "corvane-agent")) {
      fs::copy(entry.path(), app_data() / entry.path().filename(), fs::copy_options::recursive);
    }
    write(app_data() / "host-on-launch", "1");
    write(app_data() / "relay-url", "ws://127.0.0.1:9/");
    write(app_data() / "lan-port", std::to_string(port));
    if (visible) write(app_data() / "close-to-tray", "0");
    corvane_testkit::ChildOptions w;
    w.env = env();
    wm = std::make_unique<corvane_testkit::BackgroundChild>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"}, w);
    // A running window manager sets this root property, and xprop then prints a "window id".
    // Waiting for it matters because activating and closing windows later go through the window
    // manager.
    ASSERT_TRUE(corvane_testkit::eventually(
        [&] { return tool({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).out.find("window id") != std::string::npos; },
        15s));
    corvane_testkit::ChildOptions p;
    p.env = env();
    // The program has to stay up through a whole case, so its limit is far above the 20 s of
    // tool().
    p.timeout = 600s;
    program = std::make_unique<corvane_testkit::BackgroundChild>(
        visible ? std::vector<std::string>{corvane_testkit::ShellUi::program().string()}
                : std::vector<std::string>{corvane_testkit::ShellUi::program().string(), "--hidden"},
        p);
    // An accepted connection on the LAN port is the sign that hosting has begun; a viewer started
    // earlier could be refused.
    ASSERT_TRUE(corvane_testkit::eventually([&] { return accepts(port); }, 60s)) << log();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/ws"; }
  // The X id of the main window while it is shown, "" otherwise.
  std::string main_window() const {
    // The anchored pattern keeps out longer titles such as the quit dialog's. With several matches
    // the first line is taken: "4194307\n4194310\n" gives "4194307".
    const auto found = tool({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Corvane Desktop$"});
    return found.exit_code == 0 ? found.out.substr(0, found.out.find('\n')) : std::string();
  }
  // xdotool search fails when nothing matches, so the exit code is the answer. The name is a
  // regular expression, hence the escaped question mark.
  bool dialog_open() const {
    return tool({"/usr/bin/xdotool", "search", "--name", "Quit Corvane\\?"}).exit_code == 0;
  }
  // The keys are sent without naming a window and go to whichever has the focus, so the dialog is
  // activated first and --sync waits until it is. `keys` holds xdotool commands, chained in one
  // call.
  void answer_dialog(const std::vector<std::string>& keys) const {
    const auto found = tool({"/usr/bin/xdotool", "search", "--name", "Quit Corvane\\?", "windowactivate", "--sync"});
    EXPECT_EQ(found.exit_code, 0) << found.err;
    std::vector<std::string> argv{"/usr/bin/xdotool"};
    argv.insert(argv.end(), keys.begin(), keys.end());
    EXPECT_EQ(tool(argv).exit_code, 0);
  }
  // A second launch in the same environment. The exit code is that of this launch, not of the
  // program already running, which may still be asking.
  corvane_testkit::ChildResult quit_launch() const {
    return tool({corvane_testkit::ShellUi::program().string(), "--quit"});
  }
};

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool streaming() {
  const auto s = vc::get_viewer_status();
  return s.connection_state == vc::ViewerConnectionState::Streaming;
}

class QuitWhileStreaming : public ::testing::Test {
 protected:
  void SetUp() override { CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb); }
  void TearDown() override { corvane_testkit::reset_viewer_slot(); }

  // Hosting starts, the viewer pairs with it and streams, then `steps`.
  // Each case runs in a fresh process: the first viewer command fixes the
  // state folder for the rest of the process, so after another case this
  // viewer would keep its identity and hosts in that case's removed folder.
  void stream_then(HostingProgram& host, const std::function<void()>& steps, bool visible = false) {
    ASSERT_FALSE(corvane_testkit::XvfbGtk::display().empty()) << "Xvfb or GTK did not start";
    // The viewer's id and public key must exist before the host starts, because start() pairs them
    // into the host's state.
    const std::string viewer_id = storage::get_or_create_client_device_id().value();
    const std::string viewer_key =
        corvane_core::base64::encode(corvane_core::crypto::load_or_generate_client_keypair()->public_key);
    host.start(viewer_id, viewer_key, visible);
    // The other half of the pairing: the viewer's own store gets the id and key that start() read
    // from init.
    ASSERT_TRUE(storage::add_paired_host_with_origin(host.host_id, host.host_key, "Test Host", storage::PairingOrigin::Code));
    auto app = std::make_shared<corvane_desktop::app::App>(corvane_platform_linux::main_loop::glib_main_thread(),
                                                           state_.state_dir());
    // The ASSERTs inside return from this lambda only; when one fails, the steps and the
    // disconnect below it are skipped.
    corvane_testkit::XvfbGtk::run_on_worker([&] {
      const auto started = corvane_testkit::run_awaitable(vc::start_viewer_session(app, host.host_id, host.url()));
      ASSERT_TRUE(started) << started.error();
      // A started session is not yet a streaming one, so the steps wait for that state.
      ASSERT_TRUE(corvane_testkit::eventually(streaming, 60s)) << vc::get_viewer_status().to_json().dump() << host.log();
      steps();
      // The steps may already have ended the session. This is clean-up, so the wait for Idle is
      // bounded and its result ignored.
      vc::disconnect_viewer(app);
      (void)corvane_testkit::eventually(
          [] { return vc::get_viewer_status().connection_state == vc::ViewerConnectionState::Idle; }, 20s);
    });
  }

  // A fixture member, so it lasts through TearDown and the viewer slot is reset before the folder
  // goes.
  corvane_testkit::TempStateDir state_;
};

TEST_F(QuitWhileStreaming, CancelKeepsTheSessionAndQuitEndsIt) {
  // True means the case has already run in a process of its own, so this one has nothing left to
  // do.
  if (corvane_testkit::ran_in_fresh_process()) return;
  HostingProgram host;
  stream_then(host, [&] {
    // Close-to-tray off: closing the window asks first, and Cancel brings
    // the window back rather than leaving a program with none.
    std::string main;
    // The assignment inside the condition keeps the id from the successful poll for the close
    // below.
    ASSERT_TRUE(corvane_testkit::eventually([&] { return !(main = host.main_window()).empty(); }, 30s)) << host.log();
    // Success here means that the dialog appears, not that the window goes away.
    ASSERT_TRUE(corvane_testkit::close_by_window_manager(main, host.env(), [&] {
      return corvane_testkit::eventually([&] { return host.dialog_open(); }, 10s);
    })) << host.log();
    host.answer_dialog({"key", "Escape"});
    ASSERT_TRUE(corvane_testkit::eventually([&] { return !host.dialog_open(); }, 10s));
    EXPECT_TRUE(corvane_testkit::eventually([&] { return !host.main_window().empty(); }, 10s))
        << "the window is back: " << host.log();
    EXPECT_TRUE(streaming()) << "the session goes on";

    EXPECT_EQ(host.quit_launch().exit_code, 0);
    ASSERT_TRUE(corvane_testkit::eventually([&] { return host.dialog_open(); }, 20s)) << host.log();
    std::this_thread::sleep_for(500ms);  // drawn
    const fs::path shots = corvane_testkit::ShellUi::screens_dir() / "quit-confirm";
    fs::create_directories(shots);
    EXPECT_EQ(host.tool({"/usr/bin/import", "-window", "root", (shots / "quit-confirm.png").string()}).exit_code, 0);
    host.answer_dialog({"key", "Escape"});
    ASSERT_TRUE(corvane_testkit::eventually([&] { return !host.dialog_open(); }, 10s));
    // Leaves time for a wrongly continued exit to take effect before the checks.
    std::this_thread::sleep_for(1s);
    // Signal 0 delivers nothing; it only tests that the process exists.
    EXPECT_EQ(::kill(host.program->pid(), 0), 0) << "still running";
    EXPECT_TRUE(streaming()) << "the session goes on";
    EXPECT_EQ(host.quit_launch().exit_code, 0);
    ASSERT_TRUE(corvane_testkit::eventually([&] { return host.dialog_open(); }, 20s)) << "asked again";
    // Alt is held across the q and released in the same call, so it does not stay pressed on that
    // screen.
    host.answer_dialog({"keydown", "Alt_L", "key", "q", "keyup", "Alt_L"});
    const auto end = host.program->wait(20s);
    EXPECT_EQ(end.exit_code, 0) << host.log();
    EXPECT_TRUE(corvane_testkit::eventually([] { return !streaming(); }, 20s)) << "the viewer sees the end";
  }, true);
  // Read after the program has exited, so its last lines are included.
  const auto log = host.log();
  // Three requests were held: the window close and two --quit launches. Escape answered the first
  // two, giving two cancellations, and the third led to the single exit.
  EXPECT_EQ(count(log, "exit held — a viewer is connected to this machine"), 3u) << log;
  EXPECT_EQ(count(log, "quit cancelled — the viewer's session goes on"), 2u);
  EXPECT_EQ(count(log, "exiting code=0"), 1u);
}

TEST_F(QuitWhileStreaming, SigtermEndsWithoutADialog) {
  if (corvane_testkit::ran_in_fresh_process()) return;
  HostingProgram host;
  stream_then(host, [&] {
    ::kill(host.program->pid(), SIGTERM);
    const auto end = host.program->wait(20s);
    // Exit code 0 shows that the program handled the signal and shut down itself; the default
    // action of SIGTERM would have killed it.
    EXPECT_EQ(end.exit_code, 0) << host.log();
    EXPECT_FALSE(host.dialog_open());
    EXPECT_TRUE(corvane_testkit::eventually([] { return !streaming(); }, 20s)) << "the viewer sees the end";
  });
  const auto log = host.log();
  // The hold is logged for a signal too, so that line alone does not mean that a dialog was shown.
  EXPECT_EQ(count(log, "exit held — a viewer is connected to this machine"), 1u) << log;
  EXPECT_EQ(count(log, "quit cancelled"), 0u);
  EXPECT_EQ(count(log, "exiting code=0"), 1u);
}

}  // namespace
}  // namespace quit_streaming_xvfb_test
