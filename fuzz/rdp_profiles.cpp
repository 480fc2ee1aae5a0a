// The saved RDP profiles file: read, written in its indented form and read
// back to the same profiles.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane_desktop/rdp/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace store = corvane_desktop::rdp::store;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto profiles = store::parse_document(text);
  if (!profiles) return 0;
  for (const auto& p : *profiles) (void)p.display.validate();
  auto written = store::document_text(*profiles);
  if (!written) return 0;  // a text that is not UTF-8 has no JSON form
  auto again = store::parse_document(*written);
  if (!again || !(*again == *profiles)) __builtin_trap();
  return 0;
}
