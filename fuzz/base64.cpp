// The strict Base64 decoder: whatever it accepts must be the canonical
// encoding of what it returns.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvane_core/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = corvane_core::base64::decode(text);
  if (decoded && corvane_core::base64::encode(*decoded) != text) std::abort();
  return 0;
}
