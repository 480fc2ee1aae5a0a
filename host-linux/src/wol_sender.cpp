/*
 * Opens IPv4 UDP sockets that may send to broadcast addresses, for Wake-on-LAN packets.
 * open_broadcast creates the socket, binds it and permits broadcast; the caller then sends through
 * the returned object, which closes the descriptor when destroyed. Failures come back as the
 * system's error text.
 */
#include "corvane_host_linux/wol_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane_host_linux::wol {

namespace {

namespace traits = corvane_host_core::traits;

std::string system_error(int error) { return std::strerror(error); }

// Owns its descriptor; a copy would close the same one twice.
class UdpSocket final : public traits::WolSocket {
 public:
  explicit UdpSocket(int fd) : fd_(fd) {}
  ~UdpSocket() override { ::close(fd_); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  std::expected<void, std::string> send_to(std::uint32_t ipv4, std::uint16_t port,
                                           std::span<const std::uint8_t> packet) override {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(ipv4);
    const auto sent = ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent < 0) return std::unexpected(system_error(errno));
    return {};
  }

 private:
  int fd_;
};

}  // namespace

std::expected<std::unique_ptr<traits::WolSocket>, std::string> UdpWolSender::open_broadcast() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("bind: " + system_error(errno));
  // Owned from here on, so the error returns below close the descriptor.
  auto socket = std::make_unique<UdpSocket>(fd);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = 0;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return std::unexpected("bind: " + system_error(errno));
  }
  // Without SO_BROADCAST the kernel refuses a broadcast destination with EACCES.
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return std::unexpected("set_broadcast: " + system_error(errno));
  }
  return socket;
}

}  // namespace corvane_host_linux::wol
