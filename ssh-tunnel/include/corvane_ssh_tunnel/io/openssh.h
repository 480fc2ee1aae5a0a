// An SSH jump tunnel through the system's OpenSSH client: `open` checks the
// client, scans and pins the jump host's key, writes a private known-hosts
// file and starts `/usr/bin/ssh -W host:port` with its standard streams
// piped; the TunnelGuard it returns is the running tunnel, whose stream the
// RDP engine then uses as its transport.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_ssh_tunnel/io/askpass.h"
#include "corvane_ssh_tunnel/io/keyscan.h"
#include "corvane_ssh_tunnel/io/pipe.h"
#include "corvane_ssh_tunnel/io/process.h"
#include "corvane_ssh_tunnel/record.h"

namespace corvane_ssh_tunnel::openssh {

// A private folder "corvane-ssh-{43 random characters}" (mode 0700) directly
// in the temporary directory, removed with its contents when dropped.
class SessionDir {
 public:
  static std::expected<SessionDir, corvane_core::IoError> create();
  SessionDir(SessionDir&&) noexcept;
  SessionDir& operator=(SessionDir&&) noexcept;
  ~SessionDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  SessionDir() = default;
  std::filesystem::path path_;
};

// The running tunnel. Movable, never copied. Dropping it ends ssh (and so a
// stream made from it), joins the error-output drain, stops a broker still
// held and removes the session folder.
class TunnelGuard {
 public:
  // The one-shot first-data hook: success, or the text the session's end
  // shows.
  using PeerHook = std::function<std::expected<void, std::string>()>;

  TunnelGuard(TunnelGuard&&) noexcept;
  TunnelGuard& operator=(TunnelGuard&&) noexcept;
  ~TunnelGuard();

  // Replaces any hook stored earlier.
  void on_peer_data(PeerHook hook);
  // The tunnel's byte stream, once (ForwardFailed afterwards). A stored hook
  // moves into it; its failure text is kept for failure_message and the
  // stream's read fails with "Could not complete SSH connection setup.".
  std::expected<pipe::TunnelStream, TunnelError> take_stream();
  // A user text when the tunnel failed: a failed hook's text, else ssh's
  // error output classified once it has exited; none while it runs or after
  // a clean exit.
  std::optional<std::string> failure_message();
  // "SHA256:{base64}" of the jump host key the tunnel was opened with.
  const std::string& host_key_sha256() const;
  // The ssh child (tests, shutdown).
  const std::shared_ptr<process::OwnedChild>& child() const;

  struct State;
  explicit TunnelGuard(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> s_;
};

// Opens the tunnel to target_host:target_port through the jump host.
// `accept_fingerprint` is one the user just accepted for a host without a
// pin; `password` is the SSH password, or the key file's passphrase.
// Blocking (seconds): run it on a worker thread.
std::expected<TunnelGuard, TunnelError> open(const SshJump& jump, std::string_view target_host,
                                             std::uint16_t target_port,
                                             const std::optional<std::string>& accept_fingerprint,
                                             const std::optional<std::string>& password);

// The command `open` starts: ssh's arguments for the jump record and the
// selected key, and its environment (the askpass variables always removed;
// set, with this program as the helper, when a broker is given).
process::Command ssh_command(const std::string& ssh_path, const SshJump& jump, std::string_view target_host,
                             std::uint16_t target_port, const std::vector<std::string>& crypto_options,
                             const std::filesystem::path& known_hosts, const keyscan::PublicHostKey& key,
                             const askpass::AskpassBroker* broker, const std::string& self_exe);

// The user text for ssh's error output once it has exited with `exit_code`
// (the classification failure_message applies).
std::optional<TunnelError> classify_failure(std::string_view stderr_text, int exit_code);

using keyscan::probe;

}  // namespace corvane_ssh_tunnel::openssh
