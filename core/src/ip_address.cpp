/*
 * Parses, classifies and prints IPv4 and IPv6 addresses held as raw bytes in network order.
 */
#include "corvane_core/ip_address.h"

#include <arpa/inet.h>

namespace corvane_core::ip {

std::optional<Address> Address::parse(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;  // inet_pton would stop there
  const std::string s(text);
  V4Bytes v4{};
  if (::inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return Address::v4(v4);
  V6Bytes v6{};
  if (::inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return Address::v6(v6);
  return std::nullopt;
}

bool Address::is_loopback() const noexcept {
  if (!v6_) return bytes_[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[15] == 1;
}

std::string Address::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(v6_ ? AF_INET6 : AF_INET, bytes_.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

}  // namespace corvane_core::ip
