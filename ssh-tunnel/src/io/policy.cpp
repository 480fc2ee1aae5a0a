/*
 * Asks the installed ssh for its version, has check_version() judge it and returns the text
 * without surrounding white space.
 */
#include "corvane_ssh_tunnel/io/policy.h"

#include "corvane_ssh_tunnel/io/process.h"

namespace corvane_ssh_tunnel::policy {

std::expected<std::string, TunnelError> client_version() {
  auto ssh = process::tool("ssh");
  if (!ssh) return std::unexpected(ssh.error());
  // ssh prints its -V answer on standard error, hence the `true`.
  auto text = process::capture(process::Command::of(*ssh, {"-V"}), true);
  if (!text) return std::unexpected(text.error());
  if (auto ok = check_version(*text); !ok) return std::unexpected(ok.error());
  const auto b = text->find_first_not_of(" \t\r\n\v\f");
  const auto e = text->find_last_not_of(" \t\r\n\v\f");
  return b == std::string::npos ? std::string() : text->substr(b, e - b + 1);
}

}  // namespace corvane_ssh_tunnel::policy
