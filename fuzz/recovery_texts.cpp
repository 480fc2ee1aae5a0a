// The recovery pin and the authority's receipt: JSON texts from outside.
// The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvane_core/recovery.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  namespace rec = corvane_core::recovery;
  if (data[0] % 2 == 0) {
    if (auto ep = rec::parse_endpoint(text)) (void)ep->enrollment_url();
  } else {
    (void)rec::parse_receipt(text);
  }
  return 0;
}
