// The helper's transport: a unix stream socket whose listener must be root.
// The peer's user id (SO_PEERCRED) is checked when connecting and again
// before a reply is taken; it stands for the code-signing check of a
// privileged service.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "corvane_vpn_broker/wire.h"

namespace corvane_vpn_broker {

struct CvVpnConnection {
  int fd = -1;
  bool broken = false;  // shut down after a time-out or a broken exchange
  std::chrono::milliseconds reply_limit{15000};
};

namespace {

bool peer_is_root(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == 0;
}

using Clock = std::chrono::steady_clock;

// Waits for `events` until `deadline`; false on time-out or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) continue;  // loop re-checks the deadline
    return (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

bool send_all(int fd, const std::uint8_t* data, std::size_t len, Clock::time_point deadline) {
  while (len > 0) {
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

bool recv_all(int fd, std::uint8_t* data, std::size_t len, Clock::time_point deadline) {
  while (len > 0) {
    if (!wait_for(fd, POLLIN, deadline)) return false;
    ssize_t n = ::recv(fd, data, len, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;  // closed or failed
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// Connects within `deadline`. A unix socket's connect waits while the
// listener's queue is full (a helper that accepts nothing); the send
// time-out bounds that wait, and a connect that runs out fails (EAGAIN).
bool connect_until(int fd, const sockaddr_un& addr, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    timeval limit{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

CvVpnConnection* cv_vpn_xpc_connect(const char* socket_path, const char* requirement,
                                    std::chrono::milliseconds reply_limit) {
  if (socket_path == nullptr || requirement == nullptr) return nullptr;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::size_t len = std::strlen(socket_path);
  // A path only: an empty name or one past sun_path would be abstract or cut.
  if (len == 0 || len >= sizeof addr.sun_path) return nullptr;
  std::memcpy(addr.sun_path, socket_path, len);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // The connect waits no longer than a reply may: the whole exchange with
  // the helper is bounded.
  if (!connect_until(fd, addr, Clock::now() + reply_limit) || !peer_is_root(fd)) {
    ::close(fd);
    return nullptr;
  }
  auto* connection = new CvVpnConnection;
  connection->fd = fd;
  connection->reply_limit = reply_limit;
  return connection;
}

long cv_vpn_xpc_request(CvVpnConnection* connection, const std::uint8_t* request, std::size_t request_len,
                        std::uint8_t* reply, std::size_t reply_capacity) {
  if (connection == nullptr || connection->broken) return -1;
  if (request_len == 0 || request_len > MAX_MESSAGE || reply_capacity < MAX_MESSAGE) return -1;
  const int fd = connection->fd;
  const auto deadline = Clock::now() + connection->reply_limit;
  auto fail = [connection] {
    // The exchange is out of step (or the helper is silent): nothing more
    // is read from this socket, so a late reply lands nowhere.
    ::shutdown(connection->fd, SHUT_RDWR);
    connection->broken = true;
    return -1L;
  };
  const std::uint8_t header[4] = {static_cast<std::uint8_t>(request_len >> 24),
                                  static_cast<std::uint8_t>(request_len >> 16),
                                  static_cast<std::uint8_t>(request_len >> 8), static_cast<std::uint8_t>(request_len)};
  if (!send_all(fd, header, sizeof header, deadline) || !send_all(fd, request, request_len, deadline)) return fail();
  std::uint8_t length_bytes[4];
  if (!recv_all(fd, length_bytes, sizeof length_bytes, deadline)) return fail();
  std::size_t length = (std::size_t{length_bytes[0]} << 24) | (std::size_t{length_bytes[1]} << 16) |
                       (std::size_t{length_bytes[2]} << 8) | std::size_t{length_bytes[3]};
  if (length == 0 || length > MAX_MESSAGE) return fail();
  if (!recv_all(fd, reply, length, deadline)) {
    secret::wipe(reply, length);
    return fail();
  }
  if (!peer_is_root(fd)) {
    secret::wipe(reply, length);
    return fail();
  }
  return static_cast<long>(length);
}

void cv_vpn_xpc_close(CvVpnConnection* connection) {
  if (connection == nullptr) return;
  ::close(connection->fd);
  delete connection;
}

}  // namespace corvane_vpn_broker
