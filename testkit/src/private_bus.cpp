/*
 * Starts a separate dbus-daemon for a test, so that names taken on it do not meet those on the
 * machine's own buses. The daemon gets its configuration and its socket in a temporary folder and
 * prints the address that clients need. A helper uses such a bus to run chosen cases of the
 * current test program again in a child process.
 */
#include "corvane_testkit/private_bus.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace corvane_testkit {

namespace {

std::string private_bus_config(const std::filesystem::path& socket) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <listen>unix:path=" + socket.string() + "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n"
         "    <allow own=\"*\"/>\n"
         "    <allow send_destination=\"*\"/>\n"
         "    <allow receive_sender=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

}  // namespace

std::unique_ptr<PrivateBus> PrivateBus::start() {
  std::unique_ptr<PrivateBus> b(new PrivateBus());
  b->dir_ = std::make_unique<TempDir>();
  const auto config = b->dir_->path() / "bus.conf";
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // daemon reads it.
  std::ofstream(config) << private_bus_config(b->dir_->path() / "system_bus_socket");
  // With --nofork the daemon stays the direct child that daemon_ holds, so resetting daemon_
  // reaches the right process.
  b->daemon_ = std::make_unique<BackgroundChild>(std::vector<std::string>{
      "/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"});
  const auto address = b->daemon_->read_line(std::chrono::seconds(10));
  if (!address || address->empty()) throw std::runtime_error("dbus-daemon did not print its address");
  b->address_ = *address;
  return b;
}

PrivateBus::~PrivateBus() { daemon_.reset(); }

ChildResult run_case_on_own_session_bus(const std::string& filter, const std::string& flag,
                                        const std::map<std::string, std::string>& env) {
  auto bus = PrivateBus::start();
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  ChildOptions options;
  options.env = env;
  // Set after the caller's env, so these entries win over it. The flag lets the case see that it
  // is the child.
  options.env[flag] = "1";
  options.env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
  // Keeps GTK from loading its accessibility bridge, which would look for another bus.
  options.env["NO_AT_BRIDGE"] = "1";
  options.timeout = std::chrono::seconds(120);
  return run_child({self.string(), "--gtest_filter=" + filter}, options);
}

}  // namespace corvane_testkit
