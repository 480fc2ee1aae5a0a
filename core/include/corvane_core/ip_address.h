// A plain IP address and socket address for code that judges addresses
// without doing network I/O (tailnet tests, path classes, peer checks), so
// that such code does not need the networking library's types. The network
// code converts at its edge (ip_address_asio.h).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane_core::ip {

class Address {
 public:
  using V4Bytes = std::array<std::uint8_t, 4>;
  using V6Bytes = std::array<std::uint8_t, 16>;

  // 0.0.0.0.
  constexpr Address() noexcept = default;

  static constexpr Address v4(const V4Bytes& bytes) noexcept {
    Address a;
    for (std::size_t i = 0; i < 4; ++i) a.bytes_[i] = bytes[i];
    return a;
  }
  static constexpr Address v6(const V6Bytes& bytes) noexcept {
    Address a;
    a.v6_ = true;
    a.bytes_ = bytes;
    return a;
  }

  // Dotted-decimal IPv4 or textual IPv6 exactly as inet_pton reads them: no
  // brackets, no zone suffix, no shortened IPv4 forms, no NUL inside.
  static std::optional<Address> parse(std::string_view text);

  constexpr bool is_v4() const noexcept { return !v6_; }
  constexpr bool is_v6() const noexcept { return v6_; }

  // The address bytes in network order: 4 for IPv4, 16 for IPv6.
  std::span<const std::uint8_t> bytes() const noexcept { return {bytes_.data(), v6_ ? 16u : 4u}; }
  // IPv4 only (zeros for an IPv6 address).
  constexpr V4Bytes v4_bytes() const noexcept {
    if (v6_) return {};
    return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]};
  }
  // IPv6 only (zeros for an IPv4 address; no mapping).
  constexpr V6Bytes v6_bytes() const noexcept { return v6_ ? bytes_ : V6Bytes{}; }

  // 127.0.0.0/8 or ::1.
  bool is_loopback() const noexcept;

  // The inet_ntop form ("192.168.1.2", "fd7a:115c:a1e0::1").
  std::string to_string() const;

  // IPv4 before IPv6, then by bytes.
  friend constexpr auto operator<=>(const Address&, const Address&) noexcept = default;
  friend constexpr bool operator==(const Address&, const Address&) noexcept = default;

 private:
  bool v6_ = false;
  V6Bytes bytes_{};  // IPv4 in the first four, the rest zero
};

// An address with a port, as a connected peer's socket address.
struct Endpoint {
  Address address;
  std::uint16_t port = 0;

  friend constexpr auto operator<=>(const Endpoint&, const Endpoint&) noexcept = default;
  friend constexpr bool operator==(const Endpoint&, const Endpoint&) noexcept = default;
};

}  // namespace corvane_core::ip
