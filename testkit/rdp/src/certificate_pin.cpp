/*
 * Computes the SHA-256 of a certificate's DER encoding as hex, using an openssl child process to
 * convert the PEM, and throws when that process exits nonzero.
 */
#include "corvane_testkit/certificate_pin.h"

#include <cstdint>
#include <span>
#include <stdexcept>

#include "corvane_core/hash.h"
#include "corvane_core/text.h"
#include "corvane_testkit/child_process.h"

namespace corvane_testkit {

std::string certificate_pin_sha256(const std::filesystem::path& pem) {
  auto der = run_child({"/usr/bin/openssl", "x509", "-in", pem.string(), "-outform", "der"});
  if (der.exit_code != 0) throw std::runtime_error("openssl x509 failed: " + der.err);
  // The span only borrows der.out, so der has to stay alive until the hash is done.
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(der.out.data()), der.out.size());
  return corvane_core::text::to_hex(corvane_core::hash::sha256(bytes));
}

}  // namespace corvane_testkit
