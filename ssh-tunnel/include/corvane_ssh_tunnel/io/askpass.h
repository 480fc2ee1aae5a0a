// Handing ssh a password or key passphrase without a command line or an
// environment variable. The tunnel names this program as ssh's askpass
// helper; ssh runs it with CORVANE_SSH_ASKPASS=1, an endpoint and a token in
// its environment, and the helper (handle_askpass) fetches the secret from
// the AskpassBroker over a private unix socket and prints it for ssh.
//
// Wire exchange, one connection: the helper sends the 32 raw token bytes,
// the broker answers a 4-byte big-endian length and the secret, the helper
// acknowledges with one byte 0x01. The broker serves the secret once.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "corvane_core/error.h"
#include "corvane_ssh_tunnel/io/fd.h"
#include "corvane_ssh_tunnel/record.h"

namespace corvane_ssh_tunnel::ipc {

// A listening unix socket "a{8 hex digits}" inside a fresh private folder
// (mode 0700) of the temporary directory, the file itself 0600, the socket
// non-blocking. The whole path is at most 103 bytes. Dropping it removes
// the socket file and its folder.
class Listener {
 public:
  static std::expected<Listener, corvane_core::IoError> create();
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  Listener() = default;
  void remove();

  UniqueFd fd_;
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

// Connects to "unix:{path}" ("invalid local IPC" for any other form).
std::expected<UniqueFd, corvane_core::IoError> connect(std::string_view endpoint);

}  // namespace corvane_ssh_tunnel::ipc

namespace corvane_ssh_tunnel::askpass {

// Serves one secret once, to the first client that presents the token, on
// an unnamed thread. Dropping the broker stops the thread (within about
// 5 ms) and removes the socket; the thread's copy of the secret is wiped.
class AskpassBroker {
 public:
  // AuthFailed for a secret over 4096 bytes or holding NUL, LF or CR, or
  // when no socket can be made; Unreachable when no random token can be
  // drawn.
  static std::expected<std::unique_ptr<AskpassBroker>, TunnelError> create(std::string_view secret);
  ~AskpassBroker();
  AskpassBroker(const AskpassBroker&) = delete;
  AskpassBroker& operator=(const AskpassBroker&) = delete;

  const std::string& endpoint() const { return endpoint_; }  // "unix:{path}"
  const std::string& token() const { return token_; }        // 43 characters of unpadded base64

 private:
  AskpassBroker() = default;

  std::string endpoint_;
  std::string token_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

// The helper mode, run by the program's entry before anything else: nothing
// when CORVANE_SSH_ASKPASS is not exactly "1" (start normally); otherwise
// the process's exit code: 0 once the secret and a line feed are on
// standard output, 1 (nothing printed) on any fault.
std::optional<int> handle_askpass();

}  // namespace corvane_ssh_tunnel::askpass
