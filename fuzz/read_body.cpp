// The body reader on arbitrary bytes: no crash, no unbounded allocation, and
// whatever it reads writes back to a value that reads the same.
#include <cstddef>
#include <cstdint>

#include "corvane_proto/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane_proto;
  const ByteView in(data, size);
  auto items = read_body(in);
  if (!items) return 0;
  for (const auto& item : *items) {
    (void)v_f64(item);
    (void)v_string(item);
    (void)v_int<std::uint32_t>(item);
    (void)v_int<std::int64_t>(item);
  }
  const Bytes again = write_body(*items);
  auto reread = read_body(again);
  if (!reread || *reread != *items) __builtin_trap();
  return 0;
}
