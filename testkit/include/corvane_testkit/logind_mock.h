// A stand-in for logind: python3-dbusmock's logind template on a private
// dbus-daemon, given to this process as its system bus
// (DBUS_SYSTEM_BUS_ADDRESS) for the object's lifetime.
//
//   auto logind = corvane_testkit::LogindMock::start();
//   logind->emit_prepare_for_sleep(true);
//   EXPECT_NE(logind->list_inhibitors().find("'delay'"), std::string::npos);
//
// The test drives and reads the mock with gdbus, an independent client.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/private_bus.h"
#include "corvane_testkit/test_ca.h"

namespace corvane_testkit {

class LogindMock {
 public:
  // Throws when the bus or the mock does not come up within 10 s.
  static std::unique_ptr<LogindMock> start();
  ~LogindMock();
  LogindMock(const LogindMock&) = delete;
  LogindMock& operator=(const LogindMock&) = delete;

  const std::string& address() const { return address_; }

  // gdbus call on the mock (destination org.freedesktop.login1): the
  // reply's text, e.g. "([('sleep', 'Corvane', '...', 'delay', uint32 1000, uint32 123456)],)\n".
  // Throws when the call fails.
  std::string call(const std::string& object_path, const std::string& method, const std::vector<std::string>& args = {});

  // Emits Manager.PrepareForSleep(start).
  void emit_prepare_for_sleep(bool start);
  // Manager.ListInhibitors as gdbus prints it.
  std::string list_inhibitors();
  // How many inhibitors with this `what` and `mode` are listed.
  int count_inhibitors(const std::string& what, const std::string& mode);
  // Adds a session (the mock's AddSession) and gives its object path.
  std::string add_session(const std::string& id);
  void set_locked_hint(const std::string& session_path, bool locked);

 private:
  LogindMock() = default;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<BackgroundChild> mock_;
  std::string address_;
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace corvane_testkit
