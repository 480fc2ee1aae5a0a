// Removing Corvane from this machine: the VPN helper, every pairing (told to
// the relay through the host runtime), the in-process host, launch at login,
// hosting at launch and the identity files; a report of plain sentences.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string_view>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane_core/clock.h"
#include "corvane_desktop/app.h"

namespace corvane_desktop::uninstall_commands {

// The waits of one run, and the clock the relay's deadline and polls are
// measured on.
struct Timing {
  std::chrono::milliseconds relay_deadline{20000};
  std::chrono::milliseconds relay_poll{50};
  std::chrono::milliseconds unpair_wait{10000};
  std::chrono::milliseconds teardown_wait{10000};
  corvane_core::clock::ClockPtr clock = corvane_core::clock::steady();
};

// The ten identity and pairing files, in deletion order.
inline constexpr const char* IDENTITY_FILES[] = {
    "device-id",      "noise-private-key",        "noise-public-key",        "agent-token",
    "paired-clients", "paired-hosts",             "client-device-id",        "client-noise-private-key",
    "client-noise-public-key", ".identity-migrated"};

bool credential_present();
bool runtime_is_relay_ready();
bool disarm_host_on_launch();
std::vector<std::string> wipe_local_identity();

// The whole run; blocks up to the Timing's waits. `app_data_dir` is the
// application's folder (App::app_data_dir), where a bring-up starts hosting.
// Answers the report (its sentences joined by blank lines).
std::string remove_corvane(const std::expected<std::filesystem::path, std::string>& app_data_dir,
                           const Timing& timing = {});

// How the run closes: the install root's folders, or the generic sentence.
std::string closing_sentence();

inline constexpr std::string_view VPN_REMOVAL_FAILED_LINE = "DRAFT: VPN helper removal failed; continuing Corvane removal.";

// Runs `removal` when the helper is `installed`; when it fails, or
// `still_installed` (when given) answers true afterwards, logs WARN "VPN
// helper removal failed; continuing local cleanup" and appends
// VPN_REMOVAL_FAILED_LINE to `lines`. Never fails. The uninstall flow asks
// again whether the helper is installed; the settings switch goes by the
// removal's own outcome.
void best_effort_vpn_cleanup(bool installed, std::vector<std::string>& lines,
                             const std::function<std::expected<void, std::string>()>& removal,
                             const std::function<bool()>& still_installed = {});

}  // namespace corvane_desktop::uninstall_commands
