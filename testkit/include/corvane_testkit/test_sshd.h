// An sshd of the test's own on 127.0.0.1 (openssh-server): its own host keys
// (ed25519, ecdsa and rsa), config, pid file and client keys in a TempDir,
// ended with the object. Two modes:
//   - PublicKey: the account running the test logs in with the client key
//     (client_key without a passphrase, protected_key with
//     kKeyPassphrase), or through an ssh-agent started by start_agent().
//   - Password: sshd runs under `unshare -m` with /etc/passwd and
//     /etc/shadow bind-mounted from copies that add the user kPasswordUser
//     (hash from `openssl passwd -6` of kPassword, UsePAM no); the user
//     exists nowhere else. Needs root.
// Also a target on 127.0.0.1 that greets and echoes, for forwards through
// the daemon.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/tcp_port.h"
#include "corvane_testkit/temp_dir.h"

namespace corvane_testkit {

// The name of the account the test runs as.
std::string current_user_name();

class TestSshd {
 public:
  enum class Mode { PublicKey, Password };
  static constexpr const char* kPasswordUser = "cvjump";
  static constexpr const char* kPassword = "jump pass \xc3\xa9 1";
  static constexpr const char* kKeyPassphrase = "key phrase 7";

  explicit TestSshd(Mode mode = Mode::PublicKey);
  ~TestSshd();
  TestSshd(const TestSshd&) = delete;
  TestSshd& operator=(const TestSshd&) = delete;

  // Keys, config and the daemon, waited for until it accepts (5 s). False
  // with `error` set when something failed.
  bool start();
  // An ssh-agent holding client_key, on a socket in the TempDir; its
  // SSH_AUTH_SOCK value, or empty when it failed.
  std::string start_agent();

  std::filesystem::path host_key(const std::string& type) const { return dir.path() / ("host_" + type); }
  std::filesystem::path client_key() const { return dir.path() / "client_key"; }
  std::filesystem::path protected_key() const { return dir.path() / "protected_key"; }
  // The user the daemon lets in: the test's own in PublicKey mode.
  std::string user() const;

  // What ssh and scp need to log in with the client key, unasked.
  std::vector<std::string> client_options() const;
  std::string login() const { return user() + "@127.0.0.1"; }
  // The daemon's own log (sshd -E).
  std::string log() const;

  TempDir dir;
  int port = 0;
  std::string error;

 private:
  bool write_password_files();
  Mode mode_;
  std::unique_ptr<BackgroundChild> sshd_;
  std::unique_ptr<BackgroundChild> agent_;
};

// Accepts on 127.0.0.1 (port 0): to each connection it sends `greeting`
// after `greeting_delay`, then echoes what it reads; a line "BIG\n" is
// answered with `big_size` bytes of 'x' in one write, and "BYE\n" by
// hanging up. Stopped and joined
// with the object.
class EchoTarget {
 public:
  explicit EchoTarget(std::string greeting = "hello from target\n",
                      std::chrono::milliseconds greeting_delay = std::chrono::milliseconds(0),
                      std::size_t big_size = 16384);
  ~EchoTarget();
  EchoTarget(const EchoTarget&) = delete;
  EchoTarget& operator=(const EchoTarget&) = delete;
  int port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void serve();
  std::string greeting_;
  std::chrono::milliseconds delay_;
  std::size_t big_size_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace corvane_testkit
