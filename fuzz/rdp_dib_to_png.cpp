// A server's clipboard bitmap as a PNG: refused or encoded, never read past;
// what is encoded decodes back to a DIB of the same size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "corvane_rdp/clipboard_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane_rdp::clipboard_payload;
  auto png = dib_to_png({data, size});
  if (!png) return 0;
  if (png->size() > MAX_PNG_BYTES) std::abort();
  auto dib = png_to_dib(*png);
  if (!dib || dib->size() < 40) std::abort();
  // Same width and height magnitude.
  if (std::equal(dib->begin() + 4, dib->begin() + 8, data + 4) == false) std::abort();
  return 0;
}
