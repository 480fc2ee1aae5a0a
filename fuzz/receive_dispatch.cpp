// Frames from a host into the viewer's inbound dispatch. The input is a run
// of records; the first byte of each picks how the frame is made:
//   0: raw      [type][flags][u16 BE length][body]      fed as it is
//   1: sealed   [type][flags][u16 BE length][plaintext] sealed by the host
//   2: lost     one sealed message the viewer never sees (a nonce gap)
// so the fuzzer reaches every plaintext decoder behind the sealing. Keys,
// ephemerals and the reassembler's seed are fixed so that every input runs
// the same way; each input is run twice and must give the same results.
// Checks: no crash, the reassembler's bounds, a gap only after a loss, and a
// video or audio payload never longer than the plaintext it came from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "corvane_core/crypto.h"
#include "corvane_proto/frame.h"
#include "corvane_viewer_core/receive.h"
#include "fixed_noise.h"
#include "quiet_logs.h"

namespace {
namespace crypto = corvane_core::crypto;
namespace noise = corvane_core::noise;
namespace rx = corvane_viewer_core::receive;
using Bytes = std::vector<std::uint8_t>;

std::size_t payload_size(const rx::ReceiveOutput& out) {
  if (const auto* v = std::get_if<rx::Video>(&out)) return v->data.size();
  if (const auto* a = std::get_if<rx::Audio>(&out)) return a->data.size();
  return 0;
}

// One dispatch result as the run compares it: its alternative and payload size.
struct Outcome {
  std::size_t kind = 0;
  std::size_t payload = 0;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::vector<Outcome> run(std::span<const std::uint8_t> input) {
  auto [viewer, host] = fuzz_noise::fixed_session_pair();
  corvane_viewer_core::reassembler::FragmentReassembler reassembler{0x5eed};
  rx::ReceiveStats stats;
  std::vector<Outcome> outcomes;
  bool lost_since_open = false;
  while (!input.empty()) {
    const std::uint8_t op = input[0] % 3;
    input = input.subspan(1);
    if (op == 2) {
      (void)host.encrypt_v2(Bytes{0}).value();
      lost_since_open = true;
      continue;
    }
    if (input.size() < 4) break;
    const std::uint8_t type = input[0];
    const std::uint8_t flags = input[1];
    const std::size_t len = std::min<std::size_t>((input[2] << 8) | input[3], input.size() - 4);
    const auto bytes = input.subspan(4, len);
    input = input.subspan(4 + len);
    Bytes body(bytes.begin(), bytes.end());
    if (op == 1) {
      auto sealed = host.encrypt_v2(bytes);
      if (!sealed) continue;  // above the Noise message limit
      body = std::move(*sealed);
    }
    const Bytes frame = corvane_proto::build_raw_message(type, flags, 0, body);
    const auto parsed = corvane_proto::parse_frame(frame, corvane_proto::BodyLength::AsPresent);
    if (!parsed) std::abort();
    const auto before = viewer.receiving_nonce();
    const bool had_loss = lost_since_open;
    const auto out = rx::dispatch(parsed->header, parsed->body, viewer, reassembler, stats);
    const bool opened = viewer.receiving_nonce() != before;
    // A sealed message the dispatcher did not open is lost to the nonce
    // window as well.
    if (opened) {
      lost_since_open = false;
    } else if (op == 1) {
      lost_since_open = true;
    }
    if (std::holds_alternative<rx::VideoGap>(out) && !(opened && had_loss)) std::abort();
    // A keyframe or configuration piece is never dropped as a gap.
    if (std::holds_alternative<rx::VideoGap>(out) && (flags & 0x03) != 0) std::abort();
    if (op == 1 && !(flags & 0x10) && payload_size(out) > len) std::abort();
    if (reassembler.partial_messages() > corvane_viewer_core::reassembler::MAX_PARTIAL_MESSAGES) std::abort();
    if (reassembler.buffered_bytes() > corvane_viewer_core::reassembler::MAX_BUFFERED_BYTES) std::abort();
    outcomes.push_back({out.index(), payload_size(out)});
  }
  (void)stats.take_v2_window();
  return outcomes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_logs::quiet();
  const std::span<const std::uint8_t> input(data, size);
  if (run(input) != run(input)) std::abort();
  return 0;
}
