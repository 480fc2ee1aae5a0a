/*
 * Provides loopback TCP ports that are free, that accept but stay silent, or that leave connects
 * pending, plus probes for them. The kernel picks the port in a bind to port 0, and getsockname
 * reads it back. SilentListener accepts on its own thread and shares the held descriptors with
 * callers under a mutex, while UnansweredPort has no thread and relies on a full accept queue.
 */
#include "corvane_testkit/tcp_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace corvane_testkit {

// The number is not reserved, because the socket closes before the return; bind it soon.
std::uint16_t free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool tcp_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot listen";
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    // Runs until accept fails, which the destructor brings about by shutting the listening socket
    // down.
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      held_.push_back(c);
    }
  });
}

SilentListener::~SilentListener() {
  ::shutdown(fd_, SHUT_RDWR);
  // Join comes before the closes: afterwards no thread touches held_, so the loop needs no lock,
  // and fd_ stays open for as long as accept uses it.
  thread_.join();
  for (int c : held_) ::close(c);
  ::close(fd_);
}

std::size_t SilentListener::accepted() {
  std::lock_guard lock(mu_);
  return held_.size();
}

UnansweredPort::UnansweredPort() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // A queue of one, taken by a connection that is never accepted.
  if (listener_ < 0 || filler_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "cannot make a port whose connects wait";
  }
  port_ = ntohs(addr.sin_port);
}

UnansweredPort::~UnansweredPort() {
  ::close(filler_);
  ::close(listener_);
}

// Searches the kernel's socket table for a connect to port_ that has sent its SYN and has no
// answer yet.
bool UnansweredPort::connect_waiting() const {
  constexpr std::string_view kSynSent = "02";
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = remote.find(':');
    // Addresses are printed as hex ADDRESS:PORT, so 0100007F:1F90 gives port 8080. Only the port
    // part is compared.
    if (colon != std::string::npos && std::stoul(remote.substr(colon + 1), nullptr, 16) == port_ && state == kSynSent) {
      return true;
    }
  }
  return false;
}

}  // namespace corvane_testkit
