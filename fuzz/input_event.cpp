// The keyboard and pointer event readers on arbitrary bytes (array, map and
// bin forms). The first byte picks the record. An accepted event must write
// back to bytes that read to the same event.
#include <cstddef>
#include <cstdint>

#include "corvane_proto/input_event.h"

namespace {
using namespace corvane_proto;

template <class R>
void run(ByteView body) {
  const auto first = R::decode(body);
  if (!first) {
    if (first.error().message.empty()) __builtin_trap();
    return;
  }
  const Bytes once = first->encode();
  const auto second = R::decode(once);
  if (!second || second->encode() != once) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView body(data + 1, size - 1);
  if (data[0] & 1) {
    run<MouseEvent>(body);
  } else {
    run<KeyEvent>(body);
  }
  return 0;
}
