// The host relay client's judgements of bytes it did not make: the test for
// a relay's terminal token refusal on every inbound frame, and the
// stale-video rule on arbitrary frames, flags and waits. Nothing may crash,
// abort or trip a sanitizer; the refusal test only ever names a reason the
// frame carried.
//
// Input: byte 0 selects the batch kind and wait, bytes 1.. are the frames,
// each preceded by a length byte.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "corvane_host_core/io/relay.h"
#include "corvane_host_core/io/relay_queue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace relay = corvane_host_core::transport::relay;
  namespace queue = corvane_host_core::transport::relay_queue;
  const std::span<const std::uint8_t> input(data, size);

  if (auto reason = relay::terminal_token_rejection(input)) {
    // The reason is a text the frame carries, byte for byte.
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (bytes.find(*reason) == std::string_view::npos) std::abort();
  }
  if (size == 0) return 0;
  const bool video = (data[0] & 1) != 0;
  const auto age = std::chrono::milliseconds((data[0] >> 1) * 4);
  queue::BatchJudge judge(video, age);
  bool drop = (data[0] & 0x80) != 0;
  std::size_t at = 1;
  while (at < size) {
    const std::size_t len = data[at++];
    const std::size_t take = len < size - at ? len : size - at;
    const auto frame = input.subspan(at, take);
    at += take;
    (void)relay::terminal_token_rejection(frame);
    (void)judge.judge(frame, age, drop);
  }
  return 0;
}
