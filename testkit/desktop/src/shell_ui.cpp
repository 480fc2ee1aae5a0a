/*
 * Brings up a private X display, session bus, window manager and WebKitWebDriver, then drives the
 * desktop program there through a Python child that speaks JSON lines. call() sends a command with
 * a fresh id and waits for the line bearing it; the page helpers are thin wrappers around it.
 * restart() replaces only the Python child and its session, keeping display, bus, folders and
 * environment. A session that fails to start with a reason does not throw: the reason is kept in
 * session_error_ and thrown by the first call().
 */
#include "corvane_testkit/shell_ui.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/openbox.h"
#include "corvane_testkit/private_bus.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/x_server.h"

namespace corvane_testkit {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A port the kernel just handed out on loopback (closed again for the
// driver to take).
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname below then tells which port it chose.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Sends nothing: an accepted connection is enough, and a refused one reads as not up yet, which
// suits polling.
bool port_answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// The name "x" serves only to find the folder of the test programs: if that gives /b/tests/x, the
// result is /b/desktop/corvane-desktop.
fs::path ShellUi::program() { return test_program("x").parent_path().parent_path() / "desktop" / "corvane-desktop"; }
fs::path ShellUi::screens_dir() { return test_program("x").parent_path().parent_path() / "ui-screens"; }

ShellUi::ShellUi(ShellUiOptions options) : options_(std::move(options)) {
  if (options_.binary.empty()) options_.binary = program();
  root_ = std::make_unique<TempDir>();
  for (const char* d : {"home", "state", "data", "config", "cache", "runtime"}) fs::create_directories(root_->path() / d);
  // The XDG base directory rules want the runtime folder open to its owner alone, mode 0700.
  fs::permissions(root_->path() / "runtime", fs::perms::owner_all);
  x_ = XServer::xvfb(static_cast<std::uint32_t>(options_.width), static_cast<std::uint32_t>(options_.height),
                      options_.x_args);
  bus_ = PrivateBus::start();

  ChildOptions env;
  env.timeout = 3600s;
  env.env["DISPLAY"] = x_->display();
  env.env["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
  env.env["NO_AT_BRIDGE"] = "1";
  env.env["HOME"] = home().string();
  env.env["XDG_STATE_HOME"] = state_home().string();
  env.env["XDG_DATA_HOME"] = data_home().string();
  env.env["XDG_CONFIG_HOME"] = config_home().string();
  env.env["XDG_CACHE_HOME"] = (root_->path() / "cache").string();
  env.env["XDG_RUNTIME_DIR"] = (root_->path() / "runtime").string();
  env.env["LC_ALL"] = "C.UTF-8";
  // The test's variables come last and can replace any set above, HOME included; home() and its
  // siblings still return the folders under root_.
  for (const auto& [k, v] : options_.env) env.env[k] = v;
  // Kept so that the driver child of every later session gets the same environment as the first.
  env_ = env.env;

  wm_ = start_openbox(x_->display(), env);
  if (!wm_) throw std::runtime_error("openbox did not come up");

  port_ = free_loopback_port();
  const fs::path driver_err = root_->path() / "webdriver.err";
  // exec makes the driver itself the child, not a shell around it. Both of its streams are opened
  // for appending to one file, so neither overwrites the other, and program_stderr() reads that
  // file.
  webdriver_ = std::make_unique<BackgroundChild>(
      std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" \"$1\" \"$2\" 2>>\"$3\" >>\"$3\"", "/usr/bin/WebKitWebDriver",
                               "--port=" + std::to_string(port_), "--host=127.0.0.1", driver_err.string()},
      env);
  // The chosen port was closed again before the driver could take it, so a session must wait until
  // something listens there.
  if (!eventually([&] { return port_answers(port_); }, 15s)) throw std::runtime_error("WebKitWebDriver did not listen");
  // Runs once, with the desktop up but the program not yet started, so files put in the home or
  // state folders here are in place for the first session.
  if (options_.prepare) options_.prepare(*this);
  open_session();
}

void ShellUi::open_session() {
  ChildOptions env;
  env.timeout = 3600s;
  env.env = env_;
  std::vector<std::string> argv{"/usr/bin/python3", source_path("testkit/scripts/shell_driver.py").string(),
                                "http://127.0.0.1:" + std::to_string(port_), options_.binary.string()};
  argv.push_back("--automation");
  for (const auto& a : options_.args) argv.push_back(a);
  driver_ = std::make_unique<BackgroundChild>(argv, env);
  quit_ = false;
  next_id_ = 1;
  // The first line is a greeting rather than an answer to a command, so it is read here, before
  // call() starts matching ids.
  const auto first = driver_->read_line(90s);
  if (!first) throw std::runtime_error("shell_driver.py said nothing: " + program_stderr());
  const auto hello = Json::parse(*first, nullptr, false);
  ready_ = hello.is_object() && hello.value("ready", false);
  session_error_.clear();
  // A greeting such as {"ready": false, "error": "x"} leaves "x" here; a line that is no JSON
  // object is kept whole as the reason.
  if (!ready_) session_error_ = hello.is_object() ? hello.value("error", std::string("no session")) : *first;
}

void ShellUi::restart() {
  quit();
  driver_.reset();
  ready_ = false;
  open_session();
}

// Teardown goes from the clients to what they depend on: the session, the WebDriver, the window
// manager, the bus and last the display. Exceptions from quit() are swallowed because one leaving
// a destructor would end the test process.
ShellUi::~ShellUi() {
  try {
    quit();
  } catch (...) {
  }
  driver_.reset();
  webdriver_.reset();
  wm_.reset();
  bus_.reset();
  x_.reset();
}

void ShellUi::quit() {
  if (quit_ || !driver_) return;
  // Set before anything is sent, so a second quit() does nothing and call() refuses from here on,
  // even if a step below throws.
  quit_ = true;
  if (ready_) {
    // Id 0 cannot clash with a call, whose ids start at 1. Without a session there is nothing to
    // quit, and closing stdin is the only signal the child gets.
    driver_->write_stdin(Json{{"id", 0}, {"cmd", "quit"}}.dump() + "\n");
    (void)driver_->read_line(30s);
  }
  driver_->close_stdin();
  (void)driver_->wait(30s);
}

ShellUi::Json ShellUi::call(Json command, std::chrono::milliseconds timeout) {
  if (!ready_ || quit_) throw std::runtime_error("no driver session: " + session_error_);
  const int id = next_id_++;
  command["id"] = id;
  driver_->write_stdin(command.dump() + "\n");
  // The deadline is fixed once, so skipped lines use up the time instead of renewing it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("the driver did not answer " + command.dump());
    const auto line = driver_->read_line(left);
    if (!line) throw std::runtime_error("the driver did not answer " + command.dump());
    auto answer = Json::parse(*line, nullptr, false);
    // Passes over lines that are not objects and answers to other ids, such as a late one to a
    // call that has timed out; otherwise that answer would be taken for this command's.
    if (!answer.is_object() || answer.value("id", -1) != id) continue;
    if (answer.contains("error")) throw std::runtime_error(answer["error"].dump());
    return answer["ok"];
  }
}

int ShellUi::find(const std::string& css, std::chrono::milliseconds wait) {
  // The driver is told the wait itself and call() allows 30 s more, so a missing element is
  // reported by the driver before this side gives up: a wait of 10 s gives a limit of 40 s.
  return call({{"cmd", "find"}, {"css", css}, {"timeout_ms", wait.count()}}, wait + 30s).get<int>();
}
void ShellUi::click(const std::string& css) { call({{"cmd", "click"}, {"css", css}}); }
void ShellUi::keys(const std::vector<std::string>& keys, const std::string& css) {
  Json c{{"cmd", "keys"}, {"keys", keys}};
  if (!css.empty()) c["css"] = css;
  call(std::move(c));
}
std::string ShellUi::text(const std::string& css) { return call({{"cmd", "text"}, {"css", css}}).get<std::string>(); }
ShellUi::Json ShellUi::script(const std::string& source, Json args) {
  return call({{"cmd", "script"}, {"source", source}, {"args", std::move(args)}});
}
ShellUi::Json ShellUi::async_script(const std::string& source, Json args) {
  return call({{"cmd", "async_script"}, {"source", source}, {"args", std::move(args)}});
}
// The command returns a promise, so it needs an async script, where WebDriver appends the done
// callback after the given arguments. undefined is turned into null because JSON would drop the
// field. A rejected command comes back as an object with "error" and does not throw, unlike a
// failure of the script call.
ShellUi::Json ShellUi::invoke(const std::string& cmd, Json args) {
  return async_script(
      "const [cmd, args, done] = arguments;"
      "globalThis.__CORVANE__.invoke(cmd, args).then(v => done({ok: v === undefined ? null : v}),"
      " e => done({error: e instanceof Error ? e.message : String(e)}));",
      Json::array({cmd, std::move(args)}));
}
void ShellUi::set_window_size(int width, int height) {
  call({{"cmd", "set_window_size"}, {"width", width}, {"height", height}});
}
ShellUi::Json ShellUi::rect(const std::string& css) {
  Json c{{"cmd", "rect"}};
  if (!css.empty()) c["css"] = css;
  return call(std::move(c));
}
fs::path ShellUi::screenshot(const std::string& test, const std::string& name) {
  // Pictures go to the shared screens folder, not under root_; the same test and name give the
  // same path again.
  const fs::path dir = screens_dir() / test;
  fs::create_directories(dir);
  const fs::path path = dir / (name + ".png");
  call({{"cmd", "screenshot"}, {"path", path.string()}});
  return path;
}

const std::string& ShellUi::display() const { return x_->display(); }
const std::string& ShellUi::bus_address() const { return bus_->address(); }
fs::path ShellUi::home() const { return root_->path() / "home"; }
fs::path ShellUi::state_home() const { return root_->path() / "state"; }
fs::path ShellUi::data_home() const { return root_->path() / "data"; }
fs::path ShellUi::config_home() const { return root_->path() / "config"; }
fs::path ShellUi::app_dir() const { return data_home() / "corvane-desktop"; }
fs::path ShellUi::log_file() const { return state_home() / "corvane-desktop" / "corvane-desktop.log"; }
std::string ShellUi::log() const { return read_file(log_file()); }
std::string ShellUi::program_stderr() const { return read_file(root_->path() / "webdriver.err"); }

}  // namespace corvane_testkit
