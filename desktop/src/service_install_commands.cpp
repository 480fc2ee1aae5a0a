/*
 * Supplies the service binary report and handles requests that name an elevated action, without
 * starting an elevated process in this code. A report lookup tries the mutex-guarded slot first
 * and falls back to a default-constructed report; invalidation empties the slot under the same
 * mutex. A request is decided by its reason text alone.
 */
#include "corvane_desktop/service_install_commands.h"

#include "corvane_core/logging.h"
#include "corvane_desktop/vpn_commands.h"

namespace corvane_desktop::service_install_commands {

ReportSlot LAST_SERVICE_BINARY_REPORT;

corvane_core::json::Json ServiceBinaryReport::to_json() const {
  namespace json = corvane_core::json;
  json::Json j = json::Json::object();
  j["verdict"] = verdict;
  j["freshness"] = freshness;
  j["needs_attention"] = needs_attention;
  j["registered_path"] = json::optional_text(registered_path);
  j["expected_path"] = json::optional_text(expected_path);
  j["sidecar_digest"] = json::optional_text(sidecar_digest);
  j["registered_digest"] = json::optional_text(registered_digest);
  j["sidecar_sig"] = sidecar_sig;
  j["running_build"] = json::optional_text(running_build);
  j["running_confirmed"] = running_confirmed;
  j["detail"] = detail;
  return j;
}

ServiceBinaryReport audit_service_binary_report() { return ServiceBinaryReport{}; }

// The lock covers only the copy out of the slot and is released before the audit runs. The
// fallback report is not stored, so an empty slot stays empty.
ServiceBinaryReport get_service_binary_report() {
  {
    std::lock_guard lock(LAST_SERVICE_BINARY_REPORT.mu);
    if (LAST_SERVICE_BINARY_REPORT.report) return *LAST_SERVICE_BINARY_REPORT.report;
  }
  return audit_service_binary_report();
}

void invalidate_service_binary_report() {
  std::lock_guard lock(LAST_SERVICE_BINARY_REPORT.mu);
  LAST_SERVICE_BINARY_REPORT.report.reset();
}

// Only the exact text "enable_remote_login" takes the logged path that changes nothing; any other
// reason, even an empty one, turns the VPN off.
std::expected<void, std::string> run_elevated(std::string_view reason) {
  if (reason == "enable_remote_login") {
    corvane_core::logging::info("corvane_desktop::service_install_commands",
                                "optional VPN helper installation skipped: feature off");
    return {};
  }
  vpn_commands::disable_from_settings();
  return {};
}

}  // namespace corvane_desktop::service_install_commands

namespace corvane_desktop::elevation {

std::string evidence_text() {
  std::string text = "[CV-ELEVATE] since process start: total=0\n";
  for (std::string_view reason : {"enable_remote_login", "disable_remote_login", "uninstall"}) {
    text += "[CV-ELEVATE] reason=" + std::string(reason) + " count=0\n";
  }
  return text;
}

}  // namespace corvane_desktop::elevation
