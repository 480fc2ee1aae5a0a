// Loopback TCP ports for servers a test starts that take no port 0 (sshd,
// freerdp-shadow-cli).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane_testkit {

// A TCP port on 127.0.0.1 nothing listens on at the moment of the call.
std::uint16_t free_tcp_port();
// Whether a TCP connection to 127.0.0.1:port is accepted.
bool tcp_accepts(std::uint16_t port);

// Takes TCP connections on a loopback port and never says a word, as a
// captive portal, a half-dead relay or a hung host does. The connections
// stay open until the object goes.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }
  std::size_t accepted();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> held_;
};

// A loopback port whose listener's queue is full: a TCP connect to it
// waits for an answer that never comes (its SYN is dropped), as towards a
// computer that is off.
class UnansweredPort {
 public:
  UnansweredPort();
  ~UnansweredPort();
  UnansweredPort(const UnansweredPort&) = delete;
  UnansweredPort& operator=(const UnansweredPort&) = delete;
  std::uint16_t port() const { return port_; }
  // Whether a connect of this machine to the port is waiting (a socket in
  // SYN_SENT towards it, /proc/net/tcp).
  bool connect_waiting() const;

 private:
  int listener_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace corvane_testkit
