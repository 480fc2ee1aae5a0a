// What this machine is, from the files Linux keeps: /etc/os-release for the
// system's version, the DMI product name for the hardware model,
// /proc/cpuinfo for the processor and /proc/self/exe for the program's path.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "corvane_host_core/platform/host_facts.h"

namespace corvane_host_linux::host_facts {

// VERSION_ID of an os-release text (quotes and escapes removed), else
// VERSION, else empty.
std::string parse_os_release_version(std::string_view text);
// NAME of an os-release text (quotes and escapes removed), else empty.
std::string parse_os_release_name(std::string_view text);
// The first "model name" of a cpuinfo text, else its first "Hardware" or
// "Processor" line (ARM), else empty.
std::string parse_cpuinfo_model(std::string_view text);

class SystemHostFacts final : public corvane_host_core::traits::HostFacts {
 public:
  // `root` is prefixed to every file read ("/" on the machine itself).
  explicit SystemHostFacts(std::filesystem::path root = "/") : root_(std::move(root)) {}

  std::string os_name() override { return "Linux"; }
  std::string os_version() override;
  std::string hardware_model() override;
  std::string chip() override;
  std::string install_path() override;

 private:
  std::string read(std::string_view path) const;
  std::filesystem::path root_;
};

}  // namespace corvane_host_linux::host_facts
