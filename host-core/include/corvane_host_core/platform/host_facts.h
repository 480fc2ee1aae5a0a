// Host facts: the interface the platform layer implements to say what this
// machine is (its system's version, hardware model, processor and the
// running program's path), and testkit's FakeHostFacts stands in for. Each
// answer is a trimmed text, empty when the system does not say.
#pragma once

#include <string>

namespace corvane_host_core::traits {

class HostFacts {
 public:
  virtual ~HostFacts() = default;

  virtual std::string os_name() = 0;
  virtual std::string os_version() = 0;
  virtual std::string hardware_model() = 0;
  virtual std::string chip() = 0;
  virtual std::string install_path() = 0;
};

}  // namespace corvane_host_core::traits
