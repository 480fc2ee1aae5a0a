// The outbound half of the relay client without its socket: the queue of
// enqueue instants, the stale-video rule that skips a slow relay path ahead
// to the next keyframe, the send-buffer target and the write tally step.
// Every function takes the times it needs; nothing here reads a clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "corvane_proto/acct.h"
#include "corvane_proto/codec.h"

namespace corvane_host_core::transport::relay_queue {

using corvane_proto::ByteView;
using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// Delta video that waited longer than this is dropped.
inline constexpr Duration STALE_VIDEO_AGE = std::chrono::milliseconds(250);

// Bytes the relay client holds for writing at most; a batch that would take
// it past this is refused, so an outage or a relay that stops reading cannot
// grow the queue without bound.
inline constexpr std::uint64_t MAX_QUEUED_BYTES = 16 * 1024 * 1024;

inline constexpr std::uint64_t SEND_BUFFER_FLOOR = 262144;    // 256 KiB
inline constexpr std::uint64_t SEND_BUFFER_CEILING = 4194304;  // 4 MiB

// One instant per batch queued and not yet finished by the relay task,
// oldest first. Holds no frames; the caller guards it with its own mutex.
class SendQueue {
 public:
  void push(Instant queued_at) { instants_.push_back(queued_at); }
  // Takes back the instant just pushed (the batch could not be queued).
  void pop_newest() {
    if (!instants_.empty()) instants_.pop_back();
  }
  // The task finished the oldest batch.
  void pop_oldest() {
    if (!instants_.empty()) instants_.pop_front();
  }
  std::optional<Instant> oldest() const {
    if (instants_.empty()) return std::nullopt;
    return instants_.front();
  }
  // now minus the oldest instant; zero when empty (or for an instant after now).
  Duration age(Instant now) const;
  bool empty() const noexcept { return instants_.empty(); }
  std::size_t size() const noexcept { return instants_.size(); }
  void clear() noexcept { instants_.clear(); }

 private:
  std::deque<Instant> instants_;
};

// Whether a frame is for the relay itself (registration, wake facts,
// inventory, pairing, unpairing: the types the host sends to the relay)
// rather than for the viewer of a relayed session. The relay routes every
// other frame to the host's current session, so such a frame must only go
// out on the connection it was queued for.
bool addressed_to_relay(ByteView frame) noexcept;

// Whether a batch holds a frame for a relayed session: every video batch,
// and any batch with a frame not addressed to the relay.
bool holds_session_frames(const std::vector<corvane_proto::Bytes>& frames, bool video) noexcept;

enum class Verdict : std::uint8_t { Send, Drop };

// Decides the frames of one batch, in order. The video-drop state belongs to
// the connection and outlives the batch: once stale delta frames have been
// dropped, every delta frame after them is dropped until a keyframe or a
// codec-configuration piece passes.
class BatchJudge {
 public:
  // `video` is the batch's video flag; `age` is how long the batch had
  // waited when the task took it.
  BatchJudge(bool video, Duration age) noexcept : video_(video), age_(age) {}

  // `wait` is how long the batch has waited at this frame. Updates
  // `video_drop` as the rules say.
  Verdict judge(ByteView frame, Duration wait, bool& video_drop) noexcept;

  Duration age() const noexcept { return age_; }

 private:
  bool video_;
  Duration age_;
  std::optional<Verdict> decision_;  // the batch decision of the video rule
};

// The kernel send-buffer size for about a quarter second of media at the
// given rates (bits per second): (video + 2 x audio) / 8 / 4 bytes, between
// 256 KiB and 4 MiB; 4 MiB when the total is not a positive finite number.
// A negative or non-finite audio rate counts as 0.
std::uint64_t send_buffer_target(double video_bps, double audio_bps) noexcept;

// Whether `next` should be requested after `last` (0: never requested): a
// move of at least one eighth of `last`.
bool send_buffer_moved(std::uint64_t last, std::uint64_t next) noexcept;

// Records the frame in the tally, only for a successful write.
void note_write_outcome(corvane_proto::acct::ByteTally& tally, const corvane_proto::acct::FrameDesc& desc,
                        bool success) noexcept;

// Sets SO_SNDBUF on `fd` (nothing when there is no descriptor or `bytes` is
// 0) and logs the outcome: the size read back, or the warning with the
// error. The socket keeps working either way.
void apply_send_buffer(std::optional<int> fd, std::uint64_t bytes);

}  // namespace corvane_host_core::transport::relay_queue
