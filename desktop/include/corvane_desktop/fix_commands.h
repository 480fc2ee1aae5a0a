// The two commands that send the user to where a problem is fixed: the
// permissions hosting needs, and the readiness fixes of a closed table.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_desktop::permission_commands {
// "screen_recording" or "accessibility": nothing when the permission is
// there, else the sentence of what is missing; any other kind fails with
// "unknown permission kind: <kind>".
std::expected<void, std::string> request_permission(std::string_view kind);
}  // namespace corvane_desktop::permission_commands

namespace corvane_desktop::fix_commands {

enum class FixError { Malformed, Unknown };
std::string_view describe(FixError error) noexcept;  // "malformed fix id", "unknown fix id"

// A route for the page ("remote_login"), none after opening a guide, or the
// failure's text. The guide's address is a build setting.
std::expected<std::optional<std::string>, std::string> open_fix(std::string_view fix_id);

// The web guide's address (CORVANE_TAILNET_UNATTENDED_GUIDE_URL).
std::string_view unattended_guide_url() noexcept;

}  // namespace corvane_desktop::fix_commands
