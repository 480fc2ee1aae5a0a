// The SSH jump host record (where the jump host is, whom to log in as, how
// to authenticate, the pinned host key), its JSON form, and TunnelError, the
// one error type of the tunnel library, whose texts are shown to the user as
// they stand.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_core/json.h"

namespace corvane_ssh_tunnel::record {

enum class SshAuthKind : std::uint8_t { Agent, KeyFile, Password };

// How ssh authenticates: the user's agent, a private key file, or a password.
struct SshAuth {
  SshAuthKind kind = SshAuthKind::Agent;
  std::string path;  // the key file (KeyFile only)

  static SshAuth agent() { return {}; }
  static SshAuth key_file(std::string path) { return {SshAuthKind::KeyFile, std::move(path)}; }
  static SshAuth password() { return {SshAuthKind::Password, {}}; }
  bool operator==(const SshAuth&) const = default;
};

enum class TunnelErrorKind : std::uint8_t {
  UnknownHostKey,  // carries the fingerprint
  HostKeyChanged,
  IncompleteSettings,
  ToolsUnavailable,
  ClientTooOld,
  NoSecureKex,
  Unreachable,
  AuthFailed,
  Cancelled,
  ForwardFailed,
};

struct TunnelError {
  TunnelErrorKind kind = TunnelErrorKind::Unreachable;
  std::string fingerprint;  // UnknownHostKey only

  TunnelError() = default;
  explicit TunnelError(TunnelErrorKind k, std::string fp = {}) : kind(k), fingerprint(std::move(fp)) {}

  static TunnelError unknown_host_key(std::string fingerprint) {
    return TunnelError(TunnelErrorKind::UnknownHostKey, std::move(fingerprint));
  }
  // The user text.
  std::string message() const;
  bool operator==(const TunnelError&) const = default;
};

inline std::unexpected<TunnelError> fail(TunnelErrorKind kind) { return std::unexpected(TunnelError(kind)); }

struct SshJump {
  std::string host;
  std::uint16_t port = 22;
  std::string username;
  SshAuth auth;
  bool remember_password = false;
  std::optional<std::string> pinned_host_key_sha256;  // "SHA256:{base64}"

  // Whether the record is complete enough to connect with (the host rule,
  // a user name that is not blank, a port, no NUL/CR/LF, a key path that
  // is not blank); IncompleteSettings otherwise.
  std::expected<void, TunnelError> validate() const;
  // The keychain account of this record's SSH password in profile `id`:
  // "ssh|{id}|{username}@{host}:{port}|{agent|password|key:{path}}", the
  // fields inserted as stored.
  std::string credential_account(std::string_view id) const;
  bool operator==(const SshJump&) const = default;
};

// The record as a JSON object: host, port, username, auth, remember_password
// and, when pinned, pinned_host_key_sha256 last.
corvane_core::json::Json to_json(const SshJump& jump);
std::string to_json_text(const SshJump& jump);  // compact

// Reads an object (keys in any order; host and username required, port 22,
// agent and no remembering by default; unknown keys ignored; a repeated key
// refuses the record). `allow_array` also takes the six values in field
// order, the form a command argument may have.
corvane_core::json::Expected<SshJump> from_json(const corvane_core::json::Json& value, bool allow_array = false);
// One document holding the record (a repeated key anywhere refuses it).
corvane_core::json::Expected<SshJump> parse(std::string_view text, bool allow_array = false);

}  // namespace corvane_ssh_tunnel::record

namespace corvane_ssh_tunnel {
using record::SshAuth;
using record::SshAuthKind;
using record::SshJump;
using record::TunnelError;
using record::TunnelErrorKind;
}  // namespace corvane_ssh_tunnel
