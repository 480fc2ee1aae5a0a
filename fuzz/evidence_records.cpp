// The evidence record reader (both row types) on arbitrary bytes: nothing may
// crash, and whatever reads must read back equal from its own written form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvane_evidence/record.h"
#include "corvane_host_runtime/evidence.h"
#include "corvane_viewer_core/io/evidence.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class Row>
void round_trip(std::string_view bytes) {
  using Record = corvane_evidence::SessionRecord<Row>;
  auto first = Record::from_file_bytes(bytes);
  if (!first) return;
  auto written = corvane_core::json::dump_compact(first->to_json());
  check(written.has_value());
  auto second = Record::from_file_bytes(*written);
  check(second.has_value() && *second == *first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  round_trip<corvane_viewer_core::evidence::ViewerRow>(bytes);
  round_trip<corvane_host_runtime::evidence::HostRow>(bytes);
  return 0;
}
