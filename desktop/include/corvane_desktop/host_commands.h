// The desktop's host commands: starting, steering and stopping hosting on
// this machine. A running host is reached only through UiCmd messages on
// the command channel (send_ui, send_ui_if_running); everything else is read
// from the host status.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "corvane_desktop/app.h"
#include "corvane_host_runtime/host_runtime.h"

namespace corvane_desktop::host_commands {

using corvane_host_runtime::host_runtime::HostStatus;
using corvane_host_runtime::host_runtime::UiCmd;

// The words of a start.
inline constexpr std::string_view STARTING = "starting";
inline constexpr std::string_view ALREADY_STARTED = "already-started";
inline constexpr std::string_view SKIPPED_REMOTE_LOGIN = "skipped-remote-login-service-missing";

inline constexpr std::string_view REMOTE_LOGIN_SKIP_WARNING =
    "remote-login enabled but the LocalSystem service is not running — in-process host agent NOT started; "
    "install/start the service or turn the setting off";
inline constexpr std::string_view VIRTUAL_DISPLAY_REFUSAL =
    "The virtual display is available only while Remote login is on: the Corvane service is the one part of Corvane "
    "allowed to add a monitor.";

inline constexpr std::string_view NOT_HOSTING =
    "This machine is not hosting, so there is no host runtime to carry this action. If you just turned off remote "
    "login at the sign-in screen, restart Corvane Desktop to resume hosting.";
inline constexpr std::string_view RUNTIME_STOPPED =
    "The host runtime stopped unexpectedly. Restart Corvane Desktop to start hosting again.";
inline constexpr std::string_view RUNTIME_STOPPED_BEFORE_SETTING =
    "the host runtime stopped before the setting could be applied";

// Hands `cmd` to the running host (never waits). Fails with NOT_HOSTING
// when no runtime listens and with RUNTIME_STOPPED when its channel is
// gone; the command is dropped then.
std::expected<void, std::string> send_ui(UiCmd cmd);

// send_ui for settings a running host should apply: no runtime is success
// (the command is dropped), a gone runtime fails with
// RUNTIME_STOPPED_BEFORE_SETTING.
std::expected<void, std::string> send_ui_if_running(UiCmd cmd);

// Starts hosting with the application-data directory as the state
// directory: a start word, or the directory's error text.
boost::asio::awaitable<std::expected<std::string, std::string>> start_host(const app::App& app);

// The start decision; never fails. With the remote-login setting on,
// nothing starts ("skipped-remote-login-service-missing"); a second start
// while one runs answers "already-started"; otherwise the boot task is
// spawned and "starting" comes back before any bring-up step has run.
std::string start_host_with_dir(const std::filesystem::path& directory);

// The boot task: hosts until teardown; a failed start becomes the status's
// runtime error ("host runtime exited: " and the error) with the hint for
// a missing injector, and clears the start latches so that a later start
// boots afresh.
boost::asio::awaitable<void> spawn_host_boot(std::filesystem::path directory);

// The host status as the user interface shows it: a copy of the record,
// with the desktop's cached wake readiness (and its note) where the record
// has none.
HostStatus get_status();

// Clears the error shown.
void dismiss_error();

// Clears the card of the last pairing.
void dismiss_last_pairing();

// Turns accepting on in a running host, else starts hosting (a host that
// boots accepts). Nothing, or an error text.
boost::asio::awaitable<std::expected<void, std::string>> start_host_accepting(const app::App& app);

// Stops a running host accepting; nothing, or send_ui's refusal.
std::expected<void, std::string> stop_host();

// Asks the running host to take over the local desktop
// (send_ui(UiCmd::RequestDesktopTakeover)); the answer shows in the
// status's desktop_takeover.
std::expected<void, std::string> request_desktop_takeover();

// Always refused here (VIRTUAL_DISPLAY_REFUSAL); nothing is sent.
std::expected<void, std::string> toggle_virtual_display();

// ---- file-transfer and clipboard settings
// A running host stores and applies the setting itself (send_ui's refusal
// is answered); without one it is stored for the next start ("could not
// save the clipboard setting: {}", "could not save the file-transfer
// setting: {}", "could not save the removal setting: {}").
std::expected<void, std::string> set_clipboard_auto_sync(bool enabled);
std::expected<void, std::string> set_allow_file_transfer(bool enabled);
std::expected<void, std::string> set_allow_controller_delete(bool enabled);
// Sends the local clipboard to the viewer now; nothing, or send_ui's refusal.
std::expected<void, std::string> send_clipboard();

// ---- pairing

inline constexpr std::string_view ARMED = "armed";
inline constexpr std::string_view ARMING_ON_START = "arming-on-start";
inline constexpr std::string_view DECISION_EXITED = "the host runtime exited without answering the pairing decision";
inline constexpr std::string_view DECISION_TIMED_OUT = "the host runtime did not answer the pairing decision within 10s";
inline constexpr std::string_view REMOVED_AND_TOLD =
    "Removed every paired controller, and told them so they stop listing this machine.";
inline constexpr std::string_view REMOVED_NOT_TOLD =
    "Removed every paired controller from this machine. They could NOT be reached, so they will keep listing it until "
    "you remove it on each one.";

// How long a pairing decision and the removal of every controller wait for
// the running host's answer.
inline constexpr std::chrono::seconds REPLY_TIMEOUT{10};

// Opens a new pairing round in a running host ("armed"); otherwise asks the
// next bring-up for one and starts hosting ("arming-on-start"). A start
// that does not happen (the remote-login service owns hosting here, or its
// error) leaves no round asked for and is answered as start_host_accepting
// answers it.
boost::asio::awaitable<std::expected<std::string, std::string>> request_pairing(const app::App& app);

// The operator's decision on the pairing request held for them: nothing,
// the running host's refusal, send_ui's refusal, or DECISION_EXITED /
// DECISION_TIMED_OUT when no answer comes.
boost::asio::awaitable<std::expected<void, std::string>> decide_pending_pairing(bool approve);

// Unpairs one controller in the running host; nothing, or send_ui's refusal.
std::expected<void, std::string> unpair_client(std::string device_id);

// Tells the running host to unpair every controller (it tells the relay),
// waiting for its count up to REPLY_TIMEOUT, then empties the stored roster
// whether or not it answered and shows the emptied list: REMOVED_AND_TOLD
// or REMOVED_NOT_TOLD, or the store's error text.
boost::asio::awaitable<std::expected<std::string, std::string>> remove_all_paired_clients();

}  // namespace corvane_desktop::host_commands
