/*
 * Runs a gnome-keyring-daemon on a private bus, so tests can keep secrets without touching the
 * user's keyring. Once the daemon has its name on the bus, this process's own session bus address
 * is pointed there, and the destructor puts the earlier one back. The whole process shares that
 * variable, so services that overlap have to be destroyed in the reverse order of their start. A
 * separate helper repeats the current test in a new process.
 */
#include "corvane_testkit/secret_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "corvane_testkit/eventually.h"

namespace corvane_testkit {

using namespace std::chrono_literals;

// Asks the bus itself, so the question does not start the service. A dbus-send that fails counts
// as no owner, which lets this serve as the test of a wait.
bool bus_name_has_owner(const std::string& address, const std::string& name) {
  const auto r = run_child({"/usr/bin/dbus-send", "--bus=" + address, "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name});
  return r.exit_code == 0 && r.out.find("boolean true") != std::string::npos;
}

std::unique_ptr<SecretService> SecretService::start() {
  std::unique_ptr<SecretService> s(new SecretService);
  s->bus_ = PrivateBus::start();
  s->home_ = std::make_unique<TempDir>();
  const auto home = s->home_->path();
  std::filesystem::create_directories(home / "data");
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  ChildOptions o;
  o.env = s->client_env();
  o.env["HOME"] = home.string();
  o.env["XDG_DATA_HOME"] = (home / "data").string();
  o.env["XDG_RUNTIME_DIR"] = (home / "run").string();
  o.timeout = 3600s;
  s->daemon_ = std::make_unique<BackgroundChild>(
      std::vector<std::string>{"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, o);
  // With --unlock the daemon reads the password up to the end of its input, so the pipe has to be
  // closed before it can go on. The data folder is new, so this password also creates the keyring.
  s->daemon_->write_stdin("test keyring password");
  s->daemon_->close_stdin();
  if (!eventually([&] { return bus_name_has_owner(s->bus_address(), "org.freedesktop.secrets"); }, 10s)) {
    throw std::runtime_error("gnome-keyring-daemon did not take org.freedesktop.secrets");
  }
  // previous_address_ stays without a value when the variable was not set, and the destructor then
  // removes the variable again.
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) s->previous_address_ = old;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", s->bus_address().c_str(), 1);
  return s;
}

SecretService::~SecretService() {
  if (previous_address_) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_address_->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  // The daemon is a client of the bus, so it ends first.
  daemon_.reset();
  bus_.reset();
}

std::map<std::string, std::string> SecretService::client_env() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", bus_address()}};
}

// The alias leads to the default collection, so its real path need not be known. With
// --print-reply dbus-send waits for the answer, so the request has been handled on a normal
// return.
void SecretService::lock() {
  run_child({"/usr/bin/dbus-send", "--bus=" + bus_address(), "--print-reply", "--dest=org.freedesktop.secrets",
             "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
             "array:objpath:/org/freedesktop/secrets/aliases/default"});
}

// Returns true in the first process, after the child has run the test, and false in the child. A
// test therefore begins by returning when this is true, and the rest of its body runs in the
// child.
bool ran_in_fresh_process() {
  constexpr const char* kChildFlag = "CORVANE_TEST_FRESH_PROCESS";
  if (std::getenv(kChildFlag) != nullptr) return false;
  // This is null outside a running test, so the function may be called only from within one.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  EXPECT_FALSE(ec) << ec.message();
  // The child's temporary folders go inside one of this process's: they are
  // removed with it even when the child is ended at its time limit.
  const TempDir child_tmp;
  ChildOptions options;
  options.env[kChildFlag] = "1";
  options.env["TMPDIR"] = child_tmp.path().string();
  options.timeout = std::chrono::seconds(150);
  const auto run =
      run_child({self.string(), std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()}, options);
  // A failure in the child becomes one of this test, with the child's output as its message.
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  return true;
}

}  // namespace corvane_testkit
