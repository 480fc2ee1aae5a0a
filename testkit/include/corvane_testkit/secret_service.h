// A Secret Service of the test's own: gnome-keyring-daemon (secrets
// component only, unlocked with a password given on its standard input) on
// a private D-Bus bus with no service folder, so nothing else is activated,
// and HOME and XDG_DATA_HOME in a TempDir. While it lives the process's
// DBUS_SESSION_BUS_ADDRESS points at that bus (restored afterwards).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/private_bus.h"
#include "corvane_testkit/temp_dir.h"

namespace corvane_testkit {

class SecretService {
 public:
  // Throws when the daemon does not own org.freedesktop.secrets within 10 s.
  static std::unique_ptr<SecretService> start();
  ~SecretService();
  SecretService(const SecretService&) = delete;
  SecretService& operator=(const SecretService&) = delete;

  const std::string& bus_address() const { return bus_->address(); }
  // The environment secret-tool needs to reach this service.
  std::map<std::string, std::string> client_env() const;
  // Locks the default collection (org.freedesktop.Secret.Service.Lock).
  void lock();

 private:
  SecretService() = default;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<TempDir> home_;
  std::unique_ptr<BackgroundChild> daemon_;
  std::optional<std::string> previous_address_;
};

// Some state lasts as long as the process: libsecret keeps the session bus
// it first used, and the state folder is fixed by the first command that
// chooses it. A test case that needs its own runs alone in a fresh process
// of its test program. In the parent this runs that child, checks it
// exited 0 and returns true: the case returns at once. In the child, false.
bool ran_in_fresh_process();

// Whether `name` has an owner on the bus at `address` (dbus-send).
bool bus_name_has_owner(const std::string& address, const std::string& name);

}  // namespace corvane_testkit
