// A saved RDP connection (RdpProfile) and its parts, their JSON form, and the
// pure functions that turn what the user typed into a valid profile. Every
// failure is one sentence for the user.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_core/clock.h"
#include "corvane_core/json.h"
#include "corvane_ssh_tunnel/record.h"

namespace corvane_desktop::rdp::profile {

using Json = corvane_core::json::Json;
template <class T>
using Result = std::expected<T, std::string>;

enum class SecurityMode : std::uint8_t { Auto, TlsOnly, NlaRequired };

struct DesktopSize {
  enum class Kind : std::uint8_t { MatchWindow, Fixed };
  Kind kind = Kind::MatchWindow;
  std::uint16_t width = 0;   // Fixed only
  std::uint16_t height = 0;  // Fixed only
  static DesktopSize fixed(std::uint16_t w, std::uint16_t h) { return {Kind::Fixed, w, h}; }
  bool operator==(const DesktopSize&) const = default;
};

struct DisplayOptions {
  std::optional<std::uint8_t> screen_mode;  // 1 windowed, 2 full screen
  bool use_multimon = false;
  std::vector<std::uint64_t> selected_monitors;
  std::uint32_t desktop_scale_factor = 0;  // per cent; 0 = not set
  std::uint32_t keyboard_layout = 0;       // 0 = not set

  // Screen mode none/1/2, scale 0 or 100..500, at most 16 different monitors.
  Result<void> validate() const;
  bool operator==(const DisplayOptions&) const = default;
};

struct ImportedOptions {
  std::optional<std::string> gateway_hostname;
  std::optional<std::uint8_t> screen_mode;
  std::optional<std::uint8_t> audio_mode;
  std::optional<bool> redirect_clipboard;
  std::vector<std::string> warnings;
  bool operator==(const ImportedOptions&) const = default;
};

// The connect sheet's fields from_sheet reads.
struct Sheet {
  std::string name;
  std::string address;
  std::string username;
  std::optional<std::string> domain;
  SecurityMode security = SecurityMode::Auto;
  DesktopSize desktop_size;
  bool remember_password = false;
};

struct RdpProfile {
  std::string id;
  std::string name;
  std::string host;
  std::uint16_t port = 3389;
  std::string username;
  std::optional<std::string> domain;
  SecurityMode security = SecurityMode::Auto;
  DesktopSize desktop_size;
  DisplayOptions display;
  std::optional<std::string> pinned_cert_sha256;
  bool remember_password = false;
  std::optional<std::string> reach_via_vpn_profile;
  std::optional<ImportedOptions> imported_options;
  std::optional<corvane_ssh_tunnel::SshJump> reach_via_ssh;

  // A profile from the connect sheet: the address parsed, the user name
  // normalised ("Enter the user name to sign in with." when it comes out
  // empty), the name trimmed or the host; everything else at its default.
  static Result<RdpProfile> from_sheet(std::string id, const Sheet& sheet);
  bool operator==(const RdpProfile&) const = default;
};

// "That does not look like an address Corvane can reach." for every failure.
Result<std::pair<std::string, std::uint16_t>> parse_address(std::string_view text);
Result<std::pair<std::string, std::uint16_t>> validated(std::string_view host, std::uint16_t port);

// Splits "DOMAIN\user" or "DOMAIN/user"; keeps "user@domain" whole; else the
// trimmed domain field. Never fails (the user may come out empty).
std::pair<std::string, std::optional<std::string>> resolve_identity(std::string_view username,
                                                                    const std::optional<std::string>& domain);

// "0a1b2c" → "0A:1B:2C".
std::string colonise_fingerprint(std::string_view hex);

// "rdp-{unix nanoseconds of `clock`'s wall time, hex}-{process-wide
// sequence, hex}".
std::string new_profile_id(const corvane_core::clock::Clock& clock = *corvane_core::clock::steady());

// --- JSON. Objects keep the record's key order; absent optional fields are
// left out (inside display and imported_options they are written as null).
Json to_json(const RdpProfile& profile);
Json to_json(const DisplayOptions& display);
Json to_json(const ImportedOptions& imported);
Json to_json(const DesktopSize& size);
std::string_view to_string(SecurityMode mode);
std::string to_json_text(const RdpProfile& profile);  // compact

// Readers: unknown keys ignored, a key given twice refuses the record, null
// optional fields count as absent. The security mode is a string, or an
// object naming it ({"tls_only": null}).
corvane_core::json::Expected<RdpProfile> read_profile(const Json& value);
// How the readers' type errors name a JSON value ("null", "a string", …).
std::string json_type_name(const Json& value);
corvane_core::json::Expected<SecurityMode> read_security(const Json& value);
corvane_core::json::Expected<DesktopSize> read_desktop_size(const Json& value);
corvane_core::json::Expected<DisplayOptions> read_display(const Json& value);
corvane_core::json::Expected<ImportedOptions> read_imported(const Json& value);

}  // namespace corvane_desktop::rdp::profile

namespace corvane_desktop::rdp::commands {
using profile::new_profile_id;
}
