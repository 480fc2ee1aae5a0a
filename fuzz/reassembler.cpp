// Fragments from a peer into the reassembler: the input is a run of records
// [u16 BE length][fragment bytes]. Whatever arrives, the bounds hold: at most
// 4 partial messages, at most 64 MiB buffered, and a completed message is
// never longer than the pieces that reached it. The hash seed is fixed, so
// which message an eviction takes depends on the input alone: each input is
// run twice and must complete the same messages both times.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <utility>
#include <vector>

#include "corvane_viewer_core/reassembler.h"

namespace ra = corvane_viewer_core::reassembler;

namespace {

// The size and kind of every completed message, in order.
std::vector<std::pair<std::size_t, std::uint8_t>> run(std::span<const std::uint8_t> input) {
  ra::FragmentReassembler r(0x5eed);
  std::vector<std::pair<std::size_t, std::uint8_t>> completed;
  std::size_t fed_payload = 0;
  while (input.size() >= 2) {
    const std::size_t len = std::min<std::size_t>((input[0] << 8) | input[1], input.size() - 2);
    const auto fragment = input.subspan(2, len);
    input = input.subspan(2 + len);
    if (fragment.size() > ra::FRAGMENT_HEADER_LEN) fed_payload += fragment.size() - ra::FRAGMENT_HEADER_LEN;
    const auto done = r.ingest(fragment);
    if (done && done->payload.size() > fed_payload) std::abort();
    if (r.partial_messages() > ra::MAX_PARTIAL_MESSAGES) std::abort();
    if (r.buffered_bytes() > ra::MAX_BUFFERED_BYTES || r.buffered_bytes() > fed_payload) std::abort();
    if (done) completed.emplace_back(done->payload.size(), done->kind);
  }
  return completed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (run(input) != run(input)) std::abort();
  return 0;
}
