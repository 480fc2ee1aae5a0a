// A desktop file manager for tests: python3-dbusmock serving
// org.freedesktop.FileManager1 with a ShowItems method on a given session
// bus, and the calls it received.
#pragma once

#include <memory>
#include <string>

#include "corvane_testkit/child_process.h"

namespace corvane_testkit {

class FileManagerMock {
 public:
  // Starts the mock on the bus at `bus_address` and waits until ShowItems
  // answers; fails the test when it does not within the time-out.
  explicit FileManagerMock(std::string bus_address);

  // Every call received so far, as gdbus prints the mock's GetCalls answer
  // (each call's method name and arguments, URIs among them).
  std::string calls() const;

 private:
  ChildResult gdbus(const std::vector<std::string>& args) const;
  std::string bus_address_;
  std::unique_ptr<BackgroundChild> mock_;
};

}  // namespace corvane_testkit
