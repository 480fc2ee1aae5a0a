// A private D-Bus bus: a dbus-daemon of its own on a socket in a temporary
// folder, open to every user and name, for tests that need a system bus
// (logind's stand-in, an avahi-daemon). The process's environment is not
// touched: give address() to the clients (DBUS_SYSTEM_BUS_ADDRESS).
#pragma once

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

}  // namespace corvane_testkit
