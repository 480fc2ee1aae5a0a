/*
 * Gives tests a mock of systemd-logind on a private bus and drives it with gdbus. start() brings
 * up the bus, then the mock, and last points DBUS_SYSTEM_BUS_ADDRESS at that bus, so that code
 * under test connects there; the destructor undoes this in reverse. The other methods are blocking
 * gdbus calls, some of whose text output is parsed for the answer.
 */
#include "corvane_testkit/logind_mock.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace corvane_testkit {

namespace logind_mock {
namespace {

constexpr const char* GDBUS = "/usr/bin/gdbus";
constexpr const char* LOGIND = "org.freedesktop.login1";
constexpr const char* MANAGER_PATH = "/org/freedesktop/login1";

}  // namespace
}  // namespace logind_mock

std::unique_ptr<LogindMock> LogindMock::start() {
  using namespace logind_mock;
  std::unique_ptr<LogindMock> m(new LogindMock());
  m->bus_ = PrivateBus::start();
  m->address_ = m->bus_->address();

  ChildOptions options;
  options.env["DBUS_SYSTEM_BUS_ADDRESS"] = m->address_;
  m->mock_ = std::make_unique<BackgroundChild>(
      std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"}, options);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // Asks the bus itself whether the mock has claimed its name, a question it can answer before
    // the mock is up.
    const auto r = run_child({GDBUS, "call", "--address", m->address_, "--dest", "org.freedesktop.DBus",
                              "--object-path", "/org/freedesktop/DBus", "--method",
                              "org.freedesktop.DBus.NameHasOwner", LOGIND});
    if (r.exit_code == 0 && r.out.find("true") != std::string::npos) break;
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the logind mock did not come up");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Set after the wait, so the variable stays unchanged if the mock fails to start.
  m->env_ = std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", m->address_);
  return m;
}

LogindMock::~LogindMock() {
  // The variable goes back first, so that nothing new is pointed at a bus about to end; the mock
  // goes before the bus it is connected to.
  env_.reset();
  mock_.reset();
  bus_.reset();
}

std::string LogindMock::call(const std::string& object_path, const std::string& method,
                             const std::vector<std::string>& args) {
  using namespace logind_mock;
  std::vector<std::string> argv{GDBUS,         "call",      "--address", address_, "--dest", LOGIND,
                                "--object-path", object_path, "--method",  method};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = run_child(argv);
  if (r.exit_code != 0) throw std::runtime_error("gdbus " + method + " failed: " + r.err);
  return r.out;
}

void LogindMock::emit_prepare_for_sleep(bool start) {
  // EmitSignal takes the signal's arguments as an array of variants, written <true> or <false> in
  // GVariant text.
  call(logind_mock::MANAGER_PATH, "org.freedesktop.DBus.Mock.EmitSignal",
       {"org.freedesktop.login1.Manager", "PrepareForSleep", "b", start ? "[<true>]" : "[<false>]"});
}

std::string LogindMock::list_inhibitors() {
  return call(logind_mock::MANAGER_PATH, "org.freedesktop.login1.Manager.ListInhibitors");
}

int LogindMock::count_inhibitors(const std::string& what, const std::string& mode) {
  // Each entry reads ('what', 'who', 'why', 'mode', uint32 ..., uint32 ...).
  const std::string list = list_inhibitors();
  int n = 0;
  // The opening bracket and the quotes make `what` match the whole first field: "sleep" finds
  // ('sleep', ...) but not ('sleep:idle', ...). The mode is then looked for, in quotes, up to the
  // closing bracket.
  for (auto pos = list.find("('" + what + "'"); pos != std::string::npos; pos = list.find("('" + what + "'", pos + 1)) {
    const auto end = list.find(')', pos);
    if (list.substr(pos, end - pos).find("'" + mode + "'") != std::string::npos) ++n;
  }
  return n;
}

std::string LogindMock::add_session(const std::string& id) {
  // The string arguments carry quotes of their own because gdbus parses arguments as GVariant
  // text.
  const std::string out = call(logind_mock::MANAGER_PATH, "org.freedesktop.DBus.Mock.AddSession",
                               {"'" + id + "'", "'seat0'", std::to_string(::getuid()), "'corvane'", "true"});
  const auto open = out.find('\'');
  const auto close = out.find('\'', open + 1);
  if (open == std::string::npos || close == std::string::npos) throw std::runtime_error("AddSession: " + out);
  // For a reply such as ('/a/b',) this is /a/b, the text between the first two quotes: the object
  // path that set_locked_hint() takes.
  return out.substr(open + 1, close - open - 1);
}

void LogindMock::set_locked_hint(const std::string& session_path, bool locked) {
  call(session_path, "org.freedesktop.login1.Session.SetLockedHint", {locked ? "true" : "false"});
}

}  // namespace corvane_testkit
