// What a server certificate claims and the digest that identifies it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace corvane_rdp::pin {

struct CertificateFacts {
  // RFC 4514 form, or "<unparseable subject>" / "<unparseable issuer>".
  std::string subject;
  std::string issuer;
  // SHA-256 of the complete DER of the end-entity certificate.
  std::array<std::uint8_t, 32> sha256{};

  // The fingerprint as 64 lower-case hex digits.
  std::string sha256_hex() const;
  friend bool operator==(const CertificateFacts&, const CertificateFacts&) = default;
};

// The facts of DER bytes. Never fails: bytes that are no certificate get
// the two placeholders and still their digest.
CertificateFacts facts_of(std::span<const std::uint8_t> der);

}  // namespace corvane_rdp::pin
