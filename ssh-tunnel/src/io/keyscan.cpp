/*
 * Runs ssh-keyscan against the jump host and parses the keys it prints; probe builds on scan to
 * check the client version and return the fingerprint of the pinned key or, without a pin, the
 * preferred one.
 */
#include "corvane_ssh_tunnel/io/keyscan.h"

#include "corvane_ssh_tunnel/io/policy.h"
#include "corvane_ssh_tunnel/io/process.h"

namespace corvane_ssh_tunnel::keyscan {

using record::fail;

std::expected<std::vector<PublicHostKey>, TunnelError> scan(const SshJump& jump) {
  if (auto ok = jump.validate(); !ok) return std::unexpected(ok.error());
  auto keyscan = process::tool("ssh-keyscan");
  if (!keyscan) return std::unexpected(keyscan.error());
  auto command = process::Command::of(
      *keyscan, {"-T", "5", "-p", std::to_string(jump.port), "-t", "ed25519,ecdsa,rsa", "--", jump.host});
  command.pipe_stdin = false;
  auto child = process::OwnedChild::spawn(command);
  if (!child) return std::unexpected(child.error());
  auto out = (*child)->take_stdout();
  auto err = (*child)->take_stderr();
  if (!out || !err) {
    (*child)->terminate();
    return fail(TunnelErrorKind::Unreachable);
  }
  // Both pipes are read while the tool runs, as it would block on a full one and never exit.
  auto [out_buf, out_reader] = process::drain(std::move(*out));
  auto [err_buf, err_reader] = process::drain(std::move(*err));
  auto waited = process::wait_capture(*child);
  // Ending the tool closes its pipe ends, which lets the two joins below return.
  if (!waited) (*child)->terminate();
  if (out_reader.joinable()) out_reader.join();
  if (err_reader.joinable()) err_reader.join();
  if (!waited) return std::unexpected(waited.error());
  // The exit status is not consulted: keys printed before a failure or the deadline still count.
  auto keys = parse_keys(out_buf->text());
  if (keys.empty()) return fail(TunnelErrorKind::Unreachable);
  return keys;
}

std::expected<std::string, TunnelError> probe(const SshJump& jump) {
  if (auto v = policy::client_version(); !v) return std::unexpected(v.error());
  auto keys = scan(jump);
  if (!keys) return std::unexpected(keys.error());
  auto key = select_key(*keys, jump.pinned_host_key_sha256);
  if (!key) return std::unexpected(key.error());
  return key->fingerprint;
}

}  // namespace corvane_ssh_tunnel::keyscan
