/*
 * Takes this machine out of service before the app is deleted, and reports the result as
 * paragraphs for the user. remove_corvane drives the steps in a fixed order: VPN helper, unpair,
 * teardown, launch at login, disarming, wipe. The unpair needs a running host runtime, which is
 * started if necessary, and the teardown has to precede the wipe so that the host is not still
 * using the identity. A step that fails is logged or reported and the later ones still run.
 */
#include "corvane_desktop/uninstall_commands.h"

#include <cstdlib>
#include <system_error>
#include <thread>

#include "corvane_core/channel_sync.h"
#include "corvane_core/logging.h"
#include "corvane_core/settings.h"
#include "corvane_core/storage.h"
#include "corvane_desktop/host_commands.h"
#include "corvane_desktop/service_install_commands.h"
#include "corvane_desktop/settings_commands.h"
#include "corvane_desktop/vpn_commands.h"
#include "corvane_host_core/io/relay.h"
#include "corvane_host_runtime/host_runtime.h"

namespace corvane_desktop::uninstall_commands {
namespace {

namespace fs = std::filesystem;
namespace hr = corvane_host_runtime::host_runtime;
namespace storage = corvane_core::storage;
constexpr std::string_view kTarget = "corvane_desktop::uninstall_commands";

// A filled command slot is the sign of a running runtime; send_ui reports separately whether a
// command could be handed over.
bool runtime_runs() { return hr::UI_CMD_TX.filled(); }

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += "\n\n";
    out += line;
  }
  return out;
}

}  // namespace

// The device-id file stands for the whole credential. An unresolved directory or a failed check
// gives false, and remove_corvane then does not start a runtime just to unpair.
bool credential_present() {
  auto dir = storage::state_dir();
  if (!dir) {
    corvane_core::logging::warn(kTarget, "could not resolve the state dir; treating the credential as gone",
                                {{"error", dir.error().to_string()}});
    return false;
  }
  std::error_code ec;
  return fs::exists(*dir / "device-id", ec);
}

bool runtime_is_relay_ready() {
  // Checked first so that the status is read only while a runtime is there.
  if (!runtime_runs()) return false;
  return hr::status()->relay == hr::RelayState::Connected;
}

// The result decides which closing claim remove_corvane makes: on false the user is told that a
// reopened app may come back online.
bool disarm_host_on_launch() {
  auto r = storage::save_host_on_launch(false);
  if (!r) {
    corvane_core::logging::warn(kTarget, "could NOT disarm host-on-launch; a relaunch may re-register this machine",
                                {{"error", r.error().to_string()}});
    return false;
  }
  corvane_core::logging::info(kTarget, "disarmed host-on-launch so a relaunch cannot mint a new identity");
  return true;
}

// Returns the names that could not be removed, so an empty list means that none of the identity
// files is left. One failure does not stop the rest.
std::vector<std::string> wipe_local_identity() {
  auto dir = storage::state_dir();
  if (!dir) {
    corvane_core::logging::error(kTarget, "could not resolve the local state dir; nothing wiped",
                                 {{"error", dir.error().to_string()}});
    // A placeholder entry rather than an empty list, which the caller would report as a successful
    // wipe.
    return {"<state dir could not be resolved>"};
  }
  std::vector<std::string> failed;
  for (const char* name : IDENTITY_FILES) {
    std::error_code ec;
    const fs::path path = *dir / name;
    // For a file that was not there, remove returns false without an error, and that counts as
    // wiped.
    if (fs::remove(path, ec)) {
      corvane_core::logging::info(kTarget, "wiped local identity file", {{"file", name}});
    } else if (ec && ec != std::errc::no_such_file_or_directory) {
      corvane_core::logging::warn(kTarget, "FAILED to wipe local identity file", {{"error", ec.message()}, {"file", name}});
      failed.emplace_back(name);
    }
  }
  return failed;
}

std::string closing_sentence() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // <root>/versions/<name>/bin/corvane-desktop with <root>/current a link.
  const fs::path versions = exe.parent_path().parent_path().parent_path();
  // The three parent steps drop the file name, bin and the version folder:
  // /opt/x/versions/a/bin/corvane-desktop gives /opt/x/versions, and the sentence names /opt/x. If
  // the link could not be read, ec is set and the general sentence is used; ec has to be tested
  // before is_symlink reuses it.
  if (!ec && versions.filename() == "versions" && fs::is_symlink(versions.parent_path() / "current", ec)) {
    return "To finish, quit Corvane Desktop and delete " + versions.parent_path().string() +
           " and ~/.local/bin/corvane-desktop.";
  }
  return "To finish, quit Corvane Desktop and remove it the way it was installed.";
}

// Blocks the calling thread while it waits for the relay, the unpair and the teardown, each within
// its limit from timing. An error in app_data_dir matters only if a runtime has to be started.
std::string remove_corvane(const std::expected<std::filesystem::path, std::string>& app_data_dir,
                           const Timing& timing) {
  std::vector<std::string> lines;
  // 1. The VPN helper.
  best_effort_vpn_cleanup(
      vpn_commands::helper_installed(), lines, [] { return service_install_commands::run_elevated("uninstall"); },
      [] { return vpn_commands::helper_installed(); });

  // 2. The steps, fixed before the first runs. A relay connection attempt
  // that fails from here on tells the unpair step the relay cannot be
  // reached: it then goes on at once instead of waiting out its deadline.
  const std::uint64_t failed_connects = corvane_host_core::transport::relay::FAILED_CONNECTS.load();
  // Decided after the failure count is taken, since a runtime started below may fail its first
  // connection at once; a count read later would already include that failure and the wait would
  // run to its deadline.
  const bool bring_up = credential_present() && !runtime_runs();
  bool brought_up = false;
  if (bring_up) {
    if (!app_data_dir) {
      corvane_core::logging::warn(kTarget, "could not start the host runtime to send the unpair",
                                  {{"error", app_data_dir.error()}});
    } else {
      // ALREADY_STARTED also counts as brought up, which covers a runtime that appeared after the
      // check above. Any other word means there is none to wait for, yet the later steps still
      // run.
      const std::string word = host_commands::start_host_with_dir(*app_data_dir);
      if (word == host_commands::STARTING || word == host_commands::ALREADY_STARTED) {
        brought_up = true;
      } else {
        corvane_core::logging::warn(kTarget, "start_host started nothing, so the unpair has no connection to go out on",
                                    {{"outcome", word}});
      }
    }
  }

  // Unpair.
  if (brought_up || runtime_runs()) {
    // A runtime that was running already has been trying the relay: when its
    // latest attempt failed, the relay cannot be reached now.
    const bool unreachable = !brought_up && corvane_host_core::transport::relay::LAST_CONNECT_FAILED.load();
    // A runtime started here skips the check of the latest attempt, because that flag could only
    // describe an attempt from before it started.
    const auto deadline = timing.clock->now() + timing.relay_deadline;
    while (!runtime_is_relay_ready()) {
      // If the count was 3 at the start, the first failed attempt makes it 4 and the wait ends at
      // the next poll.
      if (unreachable || corvane_host_core::transport::relay::FAILED_CONNECTS.load() != failed_connects) {
        corvane_core::logging::warn(kTarget, "the relay could not be reached, so the unpair goes out without waiting for it");
        break;
      }
      // Tested after readiness and before sleeping, so even a zero deadline checks the relay once,
      // and a wait can overrun by about one poll. Running out only ends the wait; the unpair is
      // still sent.
      if (timing.clock->now() >= deadline) {
        corvane_core::logging::warn(kTarget, "the host runtime did not reach the relay before the unpair deadline",
                                    {{"budget_s", timing.relay_deadline.count() / 1000}});
        break;
      }
      timing.clock->sleep_for(timing.relay_poll);
    }
  }
  {
    // The sending half travels inside the command and the receiving half stays here, so a runtime
    // that exits and drops the command ends the wait early instead of using up the limit.
    auto [tx, rx] = corvane_core::channel::oneshot<std::size_t>();
    if (!host_commands::send_ui(hr::UiCmd::UnpairAll{std::move(tx)})) {
      lines.emplace_back(
          "Could NOT reach the relay, so devices paired to this machine were not told. They will keep listing it "
          "until they remove it by hand.");
    } else {
      auto got = rx.recv_timeout(timing.unpair_wait);
      // Stays empty when a count came back, including zero. A timeout and a dropped sender fill
      // it, and both then share one sentence, so each outcome adds exactly one paragraph.
      std::string reason;
      if (got && *got > 0) {
        lines.push_back("Asked the relay to revoke every pairing for this machine (" + std::to_string(*got) +
                        " known here; the relay revokes from its own records, which may hold more).");
      } else if (got) {
        lines.emplace_back(
            "Asked the relay to revoke every pairing for this machine. This machine's own list was already empty, so "
            "the relay's records are what count.");
      } else if (got.error() == corvane_core::channel::RecvError::Timeout) {
        // The limit is in milliseconds and the division rounds down: 5,500 would read as 5s.
        reason = "the host runtime did not confirm the unpair within " +
                 std::to_string(timing.unpair_wait.count() / 1000) + "s";
      } else {
        reason = "the host runtime exited without confirming the unpair";
      }
      if (!reason.empty()) {
        lines.push_back("Devices paired to this machine may not have been told (" + reason +
                        "). They will keep listing it until they remove it by hand.");
      }
    }
  }

  // Teardown.
  {
    // Comes after the unpair, which needs the runtime's connection, and waits for the
    // acknowledgement before the files go. Its outcome is only logged, not told to the user.
    auto [tx, rx] = corvane_core::channel::oneshot<std::monostate>();
    // A refused send is an ordinary case here, since the runtime may never have run.
    if (!host_commands::send_ui(hr::UiCmd::Teardown{std::move(tx)})) {
      corvane_core::logging::debug(kTarget, "no in-process host runtime to tear down");
    } else if (auto got = rx.recv_timeout(timing.teardown_wait); got) {
      corvane_core::logging::info(kTarget, "tore down the in-process host before wiping identity");
    } else {
      const std::string reason = got.error() == corvane_core::channel::RecvError::Timeout
                                     ? "the host runtime did not acknowledge the teardown within " +
                                           std::to_string(timing.teardown_wait.count() / 1000) + "s"
                                     : "the host runtime exited without acknowledging the teardown";
      corvane_core::logging::warn(kTarget,
                                  "the in-process host did not confirm teardown — it may still be a registered relay agent",
                                  {{"error", reason}});
    }
  }

  // Launch at login.
  if (settings_commands::remove_autostart_entry()) {
    lines.emplace_back(
        "Stopped Corvane from opening when you log in, so nothing will try to start it after you delete the app.");
  } else {
    lines.emplace_back(
        "Corvane is still set to open when you log in, and that could not be turned off. Turn \"Start Corvane at "
        "login\" off in Settings before you delete the app.");
  }

  // Wipe.
  const bool disarmed = disarm_host_on_launch();
  // Hosting is disarmed before this wipe, so if the process ends in between, a relaunch does not
  // start hosting without an identity and register a new one.
  const auto failed = wipe_local_identity();
  // Leftover files take precedence in the report; if disarming failed as well, that is found only
  // in the log.
  if (!failed.empty()) {
    std::string names;
    for (const auto& n : failed) names += (names.empty() ? "" : ", ") + n;
    lines.push_back("Some identity files could NOT be removed (" + names + ") — they may survive uninstall.");
  } else if (disarmed) {
    lines.emplace_back(
        "Wiped this machine's identity and pairing records, and turned off hosting so reopening Corvane cannot put "
        "this machine back online.");
  } else {
    lines.emplace_back(
        "Wiped this machine's identity and pairing records. Hosting could NOT be turned off — if you reopen Corvane "
        "before finishing the uninstall, it may come back online as a new, unpaired machine.");
  }
  lines.push_back(closing_sentence());
  corvane_core::logging::info(kTarget, "remove_corvane completed", {{"steps", join(lines)}});
  return join(lines);
}

}  // namespace corvane_desktop::uninstall_commands
