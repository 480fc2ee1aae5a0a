// The remote-login service's program report and the elevated operations.
// Remote login at the secure desktop is a Windows feature: the report says
// nothing was checked, the elevation evidence counts nothing, and the one
// elevated operation that acts here removes the VPN helper.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_core/json.h"

namespace corvane_desktop::service_install_commands {

struct ServiceBinaryReport {
  std::string verdict = "Unknown";
  std::string freshness = "unknown";
  bool needs_attention = false;
  std::optional<std::string> registered_path;
  std::optional<std::string> expected_path;
  std::optional<std::string> sidecar_digest;
  std::optional<std::string> registered_digest;
  std::string sidecar_sig = "not-checked";
  std::optional<std::string> running_build;
  bool running_confirmed = false;
  std::string detail = "Remote login at the secure desktop is a Windows-only feature.";

  corvane_core::json::Json to_json() const;
  friend bool operator==(const ServiceBinaryReport&, const ServiceBinaryReport&) = default;
};

// The cached report; nothing stores one on this platform.
struct ReportSlot {
  std::mutex mu;
  std::optional<ServiceBinaryReport> report;
};
extern ReportSlot LAST_SERVICE_BINARY_REPORT;

ServiceBinaryReport audit_service_binary_report();
ServiceBinaryReport get_service_binary_report();
void invalidate_service_binary_report();

// "enable_remote_login" logs INFO "optional VPN helper installation skipped:
// feature off"; any other reason removes the VPN helper (disable_from_settings).
std::expected<void, std::string> run_elevated(std::string_view reason);

}  // namespace corvane_desktop::service_install_commands

namespace corvane_desktop::elevation {
// "[CV-ELEVATE] since process start: total=0\n" and one "reason=<r> count=0"
// line for enable_remote_login, disable_remote_login and uninstall.
std::string evidence_text();
}  // namespace corvane_desktop::elevation
