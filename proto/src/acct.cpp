/*
 * Sorts frames by their first byte and keeps byte and message totals that stop at the maximum
 * instead of wrapping. describe() reads only the header; record_desc() adds its result to the
 * totals. A separate clock times a window from arm() until take_due() reports it over.
 */
#include "corvane_proto/acct.h"

#include <limits>

#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"

namespace corvane_proto::acct {

namespace {
void add_sat(std::uint64_t& counter, std::uint64_t n) noexcept {
  counter = n > std::numeric_limits<std::uint64_t>::max() - counter ? std::numeric_limits<std::uint64_t>::max()
                                                                    : counter + n;
}
}  // namespace

FrameDesc ByteTally::describe(ByteView frame) noexcept {
  FrameDesc d;
  d.length = frame.size();
  if (frame.size() < FRAME_HEADER_LEN) return d;
  d.counter = static_cast<std::uint16_t>((frame[2] << 8) | frame[3]);
  if (frame[0] == msg_type::VIDEO_FRAME) {
    d.frame_class = FrameClass::Video;
  } else if (frame[0] == msg_type::AUDIO_FRAME) {
    d.frame_class = FrameClass::Audio;
  }
  return d;
}

void ByteTally::record_desc(const FrameDesc& desc) noexcept {
  switch (desc.frame_class) {
    case FrameClass::Video:
      add_sat(video_bytes, desc.length);
      add_sat(video_msgs, 1);
      // The first counter seen stays in vseq_lo and the latest replaces vseq_hi without a
      // comparison, so after a wrap past 65535 the high mark can be the smaller number.
      if (desc.counter) {
        if (!vseq_lo) vseq_lo = desc.counter;
        vseq_hi = desc.counter;
      }
      return;
    case FrameClass::Audio:
      add_sat(audio_bytes, desc.length);
      add_sat(audio_msgs, 1);
      return;
    case FrameClass::Other:
      add_sat(other_bytes, desc.length);
      add_sat(other_msgs, 1);
      return;
  }
}

void WindowClock::arm(Instant now) noexcept {
  if (!start_) start_ = now;
}

std::optional<std::uint64_t> WindowClock::take_due(Instant now) noexcept {
  if (!start_) return std::nullopt;
  const Duration elapsed = now > *start_ ? now - *start_ : Duration::zero();
  if (elapsed < period_) return std::nullopt;
  // Clearing the start makes each window report once; the next begins at the next arm(). The
  // result is the real elapsed time: 1.2 s against a 1 s period gives 1200000.
  start_.reset();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

}  // namespace corvane_proto::acct
