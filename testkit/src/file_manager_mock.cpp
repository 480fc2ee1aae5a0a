/*
 * Runs a D-Bus mock of the desktop's file manager on a given bus, and asks it through gdbus which
 * calls it received. A mock that does not come up fails a test expectation instead of throwing.
 */
#include "corvane_testkit/file_manager_mock.h"

#include <gtest/gtest.h>

#include "corvane_testkit/eventually.h"

namespace corvane_testkit {

namespace {
constexpr const char* NAME = "org.freedesktop.FileManager1";
constexpr const char* PATH = "/org/freedesktop/FileManager1";
}  // namespace

FileManagerMock::FileManagerMock(std::string bus_address) : bus_address_(std::move(bus_address)) {
  ChildOptions options;
  options.env["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
  mock_ = std::make_unique<BackgroundChild>(
      std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--session", NAME, PATH, NAME}, options);
  // Adding ShowItems doubles as the readiness check: it is retried until the mock answers, and the
  // first success also sets up the method.
  EXPECT_TRUE(eventually([&] {
    return gdbus({"org.freedesktop.DBus.Mock.AddMethod", "", "ShowItems", "ass", "", ""}).exit_code == 0;
  })) << "the file manager mock did not come up";
}

ChildResult FileManagerMock::gdbus(const std::vector<std::string>& args) const {
  // "--method" comes last, so args must begin with the method name.
  std::vector<std::string> argv{"/usr/bin/gdbus", "call", "--address", bus_address_, "--dest", NAME,
                                "--object-path", PATH, "--method"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_child(argv);
}

std::string FileManagerMock::calls() const { return gdbus({"org.freedesktop.DBus.Mock.GetCalls"}).out; }

}  // namespace corvane_testkit
