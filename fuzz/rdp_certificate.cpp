// Certificate facts of whatever a server presents: never fails, and the
// digest is always that of every input byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "corvane_core/hash.h"
#include "corvane_rdp/pin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto facts = corvane_rdp::pin::facts_of(bytes);
  if (facts.sha256 != corvane_core::hash::sha256(bytes)) std::abort();
  return 0;
}
