// The pin a test expects of an RDP server's certificate.
#pragma once

#include <filesystem>
#include <string>

namespace corvane_testkit {

// The SHA-256 of the DER of the PEM certificate at `pem`, 64 lower-case hex
// digits (what `openssl x509 -outform der | sha256sum` prints). Throws when
// openssl cannot read it.
std::string certificate_pin_sha256(const std::filesystem::path& pem);

}  // namespace corvane_testkit
