/*
 * Lists the addresses of the interfaces that are up, and finds the local IPv4 address the kernel
 * picks for outside traffic. Both ask the system afresh on each call and keep no state.
 */
#include "corvane_host_linux/system_network_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvane_host_linux {

using corvane_core::ip::Address;
using corvane_host_core::traits::InterfaceAddress;

std::expected<std::vector<InterfaceAddress>, std::error_code> SystemNetworkInterfaces::interface_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::vector<InterfaceAddress> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr, so this must come before the family is
    // read.
    if (it->ifa_addr == nullptr || (it->ifa_flags & IFF_UP) == 0) continue;
    const bool loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    if (it->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin;
      // Copied rather than cast, which avoids alignment and aliasing trouble.
      std::memcpy(&sin, it->ifa_addr, sizeof sin);
      Address::V4Bytes bytes;
      std::memcpy(bytes.data(), &sin.sin_addr.s_addr, bytes.size());  // network order
      out.push_back({Address::v4(bytes), loopback});
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, it->ifa_addr, sizeof sin6);
      Address::V6Bytes bytes;
      std::copy(std::begin(sin6.sin6_addr.s6_addr), std::end(sin6.sin6_addr.s6_addr), bytes.begin());
      out.push_back({Address::v6(bytes), loopback});
    }
  }
  // The entries in out are copies, so the system's list can go.
  freeifaddrs(list);
  return out;
}

std::optional<Address> SystemNetworkInterfaces::default_route_ipv4() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<Address> result;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // The wildcard address with port 0 leaves the choice of source to the kernel, which settles it
  // at connect.
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);
  // Connecting a datagram socket only picks the route; nothing is sent.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    // After the connect, the socket's own name holds the chosen source address.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.ss_family == AF_INET) {
      sockaddr_in v4;
      std::memcpy(&v4, &local, sizeof v4);
      Address::V4Bytes bytes;
      std::memcpy(bytes.data(), &v4.sin_addr.s_addr, bytes.size());
      result = Address::v4(bytes);
    }
  }
  ::close(fd);
  // Still empty if a step failed, for example when there is no route.
  return result;
}

}  // namespace corvane_host_linux
