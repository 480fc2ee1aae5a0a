// A private D-Bus bus: a dbus-daemon of its own on a socket in a temporary
// folder, open to every user and name, for tests that need a system bus
// (logind's stand-in, an avahi-daemon). The process's environment is not
// touched: give address() to the clients (DBUS_SYSTEM_BUS_ADDRESS).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/temp_dir.h"

namespace corvane_testkit {

class PrivateBus {
 public:
  // Throws when dbus-daemon does not print its address within 10 s.
  static std::unique_ptr<PrivateBus> start();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // "unix:path=...,guid=..."
  const std::string& address() const { return address_; }

 private:
  PrivateBus() = default;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<BackgroundChild> daemon_;
  std::string address_;
};

// Runs the test case `filter` of this program again in a child whose
// session bus is a PrivateBus of its own, with `flag` set to "1",
// NO_AT_BRIDGE=1 and `env`; the bus ends after the child. For GTK and GIO
// cases: GIO keeps one session-bus connection per process and ends the
// process when that bus goes away, so the bus must outlive the process that
// uses it. The child's result (time-out 120 s).
ChildResult run_case_on_own_session_bus(const std::string& filter, const std::string& flag,
                                        const std::map<std::string, std::string>& env = {});

}  // namespace corvane_testkit
