// The desktop's host commands: starting, steering and stopping hosting on
// this machine. A running host is reached only through UiCmd messages on
// the command channel (send_ui, send_ui_if_running); everything else is read
// from the host status.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "corvane_host_runtime/host_runtime.h"

namespace corvane_desktop::host_commands {

using corvane_host_runtime::host_runtime::UiCmd;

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

}  // namespace corvane_desktop::host_commands
