// The signature and key files an update server hands over: any text is
// refused or read, never a crash; a read signature checks against a fixed
// key without fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane_core/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ms = corvane_core::minisign;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ms::parse_public_key_file(text);
  (void)ms::parse_public_key_base64(text);
  (void)ms::parse_signature_base64(text);
  if (auto sig = ms::parse_signature_file(text)) {
    ms::PublicKey key;
    key.key_id = sig->key_id;
    (void)ms::verify(key, *sig, std::span<const std::uint8_t>(data, size));
  }
  return 0;
}
