// A PNG from the local clipboard or a server as a DIB: refused or converted
// within the limits, never read past.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "corvane_rdp/clipboard_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane_rdp::clipboard_payload;
  auto dib = png_to_dib({data, size});
  if (!dib) return 0;
  if (dib->size() < 40 || dib->size() > 40 + std::size_t{((MAX_IMAGE_SIDE * 3 + 3) & ~3u)} * MAX_IMAGE_SIDE) {
    std::abort();
  }
  return 0;
}
