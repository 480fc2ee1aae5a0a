/*
 * Holds the settings of an SSH jump host, their JSON form and the user-facing text of tunnel
 * errors. Text goes through parse() to from_json(), which reads the fields and leaves the nested
 * "auth" object to read_auth(); to_json() writes the same field names back. Reading checks the
 * shape and the port's upper bound, while validate() checks whether the values are usable, so a
 * jump that parsed may still fail validation.
 */
#include "corvane_ssh_tunnel/record.h"

#include "corvane_core/text.h"
#include "corvane_ssh_tunnel/policy.h"

namespace corvane_ssh_tunnel::record {

namespace json = corvane_core::json;

std::string TunnelError::message() const {
  switch (kind) {
    case TunnelErrorKind::UnknownHostKey:
      return "Check the SSH host fingerprint before connecting: " + fingerprint;
    case TunnelErrorKind::HostKeyChanged:
      return "The SSH host key has changed. Connection refused. Verify the change with the server administrator.";
    case TunnelErrorKind::IncompleteSettings:
      return "Enter an SSH host, port, username, and authentication method.";
    case TunnelErrorKind::ToolsUnavailable:
      return "OpenSSH client tools are unavailable. Install the OpenSSH Client to use this connection.";
    case TunnelErrorKind::ClientTooOld:
      return "OpenSSH 8.4 or newer is required for SSH password prompting. Update the OpenSSH Client.";
    case TunnelErrorKind::NoSecureKex:
      return "The OpenSSH Client has none of the required secure key-exchange algorithms.";
    case TunnelErrorKind::Unreachable:
      return "Could not reach or verify the SSH host.";
    case TunnelErrorKind::AuthFailed:
      return "SSH authentication failed. Check the password, private key, or SSH agent.";
    case TunnelErrorKind::Cancelled:
      return "The SSH tunnel was cancelled. Connect again to retry.";
    case TunnelErrorKind::ForwardFailed:
      return "The SSH host could not forward to the RDP computer.";
  }
  // Reached for a kind outside the listed values; the text is the same as for Unreachable.
  return "Could not reach or verify the SSH host.";
}

namespace {

bool blank(std::string_view s) { return corvane_core::text::trim_unicode_whitespace(s).empty(); }

// The length is given because the set starts with NUL; without it the view would end there and be
// empty.
bool has_line_break_or_nul(std::string_view s) { return s.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos; }

// `out` is assigned on success alone, so an error leaves it as it was.
json::Expected<void> read_auth(const json::Json& v, SshAuth& out) {
  if (!v.is_object()) return std::unexpected(std::string("auth: expected an object"));
  json::RecordReader r(v, "auth");
  std::string kind;
  std::string path;
  r.required("kind", kind);
  // Checked before `kind` is compared, so a missing field gives the reader's own error and not
  // "unknown kind".
  if (!r.ok()) return std::unexpected(*r.error());
  if (kind == "agent") {
    out = SshAuth::agent();
  } else if (kind == "password") {
    out = SshAuth::password();
  } else if (kind == "key_file") {
    // The path is required for this kind alone. A blank one is accepted here and refused by
    // validate().
    r.required("path", path);
    if (!r.ok()) return std::unexpected(*r.error());
    out = SshAuth::key_file(std::move(path));
  } else {
    return std::unexpected("auth: unknown kind \"" + kind + "\"");
  }
  return {};
}

}  // namespace

std::expected<void, TunnelError> SshJump::validate() const {
  // The key path matters for KeyFile alone; the other methods pass whatever it holds. Port 0 is
  // refused here, since from_json() lets it through.
  if (!policy::valid_host(host) || blank(username) || port == 0 || has_line_break_or_nul(host) ||
      has_line_break_or_nul(username) || (auth.kind == SshAuthKind::KeyFile && blank(auth.path))) {
    return fail(TunnelErrorKind::IncompleteSettings);
  }
  return {};
}

// Builds one name out of the connection's settings: id "7", user "ann", host "jump", port 22 and
// key file "/k" give "ssh|7|ann@jump:22|key:/k". Changing one of these settings therefore leads to
// a different account. The remember flag and the pinned key are not part of it.
std::string SshJump::credential_account(std::string_view id) const {
  std::string out = "ssh|";
  out += id;
  out += '|';
  out += username;
  out += '@';
  out += host;
  out += ':';
  out += std::to_string(port);
  out += '|';
  switch (auth.kind) {
    case SshAuthKind::Agent:
      out += "agent";
      break;
    case SshAuthKind::Password:
      out += "password";
      break;
    case SshAuthKind::KeyFile:
      out += "key:";
      out += auth.path;
      break;
  }
  return out;
}

json::Json to_json(const SshJump& jump) {
  json::Json auth = json::Json::object();
  switch (jump.auth.kind) {
    case SshAuthKind::Agent:
      auth["kind"] = "agent";
      break;
    case SshAuthKind::KeyFile:
      auth["kind"] = "key_file";
      auth["path"] = jump.auth.path;
      break;
    case SshAuthKind::Password:
      auth["kind"] = "password";
      break;
  }
  json::Json out = json::Json::object();
  out["host"] = jump.host;
  out["port"] = jump.port;
  out["username"] = jump.username;
  out["auth"] = std::move(auth);
  out["remember_password"] = jump.remember_password;
  // Without a pin the field is left out, not written as null.
  if (jump.pinned_host_key_sha256) out["pinned_host_key_sha256"] = *jump.pinned_host_key_sha256;
  return out;
}

// A jump dumps to at least an object's braces, so an empty string means that the dump failed.
std::string to_json_text(const SshJump& jump) { return json::dump_compact(to_json(jump)).value_or(std::string()); }

json::Expected<SshJump> from_json(const json::Json& value, bool allow_array) {
  // The order is also the position of each value in the array form, so moving a name changes how
  // arrays are read. The count must agree with the 6 in the length error below.
  static constexpr std::string_view kFields[] = {"host", "port", "username", "auth", "remember_password",
                                                 "pinned_host_key_sha256"};
  if (value.is_array()) {
    if (!allow_array) return std::unexpected(std::string("SSH jump: expected an object"));
    if (value.size() != std::size(kFields)) {
      return std::unexpected("SSH jump: invalid length " + std::to_string(value.size()) + ", expected 6 values");
    }
  } else if (!value.is_object()) {
    return std::unexpected(std::string("SSH jump: expected an object"));
  }
  SshJump jump;
  // The array form needs the names to map positions to fields; an object brings its own, so the
  // list stays empty.
  json::RecordReader r(value, "SSH jump", value.is_array() ? std::span<const std::string_view>(kFields)
                                                           : std::span<const std::string_view>());
  r.required("host", jump.host);
  r.field("port", false, [&](const json::Json& v) -> json::Expected<void> {
    // Read as 32 bits so that 65536 is reported as out of range instead of wrapping to 0 in the
    // 16-bit port.
    std::uint32_t port = 0;
    if (auto e = json::read_into(v, port); !e) return e;
    if (port > 65535) return std::unexpected(std::string("port out of range"));
    jump.port = static_cast<std::uint16_t>(port);
    return {};
  });
  r.required("username", jump.username);
  r.field("auth", false, [&](const json::Json& v) { return read_auth(v, jump.auth); });
  r.optional("remember_password", jump.remember_password);
  r.optional("pinned_host_key_sha256", jump.pinned_host_key_sha256);
  // The reader keeps its error until here, and a jump that is only partly filled is dropped.
  if (!r.ok()) return std::unexpected(*r.error());
  return jump;
}

json::Expected<SshJump> parse(std::string_view text, bool allow_array) {
  // A repeated key is an error, so there is no question of which value counts.
  auto doc = json::parse(text, json::DuplicateKeys::Refuse);
  if (!doc) return std::unexpected(doc.error());
  return from_json(*doc, allow_array);
}

}  // namespace corvane_ssh_tunnel::record
