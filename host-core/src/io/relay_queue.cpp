/*
 * Sorts and sizes what goes out over a relay connection: which frames are meant for the relay
 * itself, which late video is dropped, and how large the socket's send buffer should be.
 * BatchJudge keeps one decision per video packet, while video_drop belongs to the caller and
 * carries a drop across calls until a key frame or codec configuration clears it. For the buffer,
 * send_buffer_target turns bit rates into bytes, send_buffer_moved tells whether the change is
 * worth acting on, and apply_send_buffer sets it on the socket.
 */
#include "corvane_host_core/io/relay_queue.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <sys/socket.h>

#include "corvane_core/logging.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"

namespace corvane_host_core::transport::relay_queue {
namespace logging = corvane_core::logging;

namespace {
constexpr std::string_view kTarget = "corvane_host_core::transport::relay";

bool is_video(ByteView frame) noexcept {
  return !frame.empty() && frame[0] == corvane_proto::msg_type::VIDEO_FRAME;
}
}  // namespace

// The lookup needs the type in byte 0 and the flags in byte 1, so a shorter frame counts as not
// for the relay, and holds_session_frames then takes it for a session frame.
bool addressed_to_relay(ByteView frame) noexcept {
  namespace mt = corvane_proto::msg_type;
  if (frame.size() < 2) return false;
  const auto sealing = (frame[1] & corvane_proto::FLAG_ENCRYPTED) != 0 ? mt::Sealing::Sealed : mt::Sealing::Plain;
  const auto* info = mt::find(frame[0], sealing);
  return info != nullptr && info->sent(mt::Party::Host, mt::Party::Relay);
}

bool holds_session_frames(const std::vector<corvane_proto::Bytes>& frames, bool video) noexcept {
  if (video) return true;
  for (const auto& f : frames) {
    if (!addressed_to_relay(f)) return true;
  }
  return false;
}

Duration SendQueue::age(Instant now) const {
  // A front instant later than now gives zero, not a negative age.
  if (instants_.empty() || instants_.front() > now) return Duration::zero();
  return now - instants_.front();
}

Verdict BatchJudge::judge(ByteView frame, Duration wait, bool& video_drop) noexcept {
  using corvane_proto::FLAG_CODEC_CONFIG;
  using corvane_proto::FLAG_KEYFRAME;
  const bool video = is_video(frame);
  if (video_ && video && frame.size() >= 2 && (frame[1] & FLAG_CODEC_CONFIG) == 0) {
    // The packet is judged once, by its first media frame; its other
    // frames follow that decision whatever their own flags.
    if (!decision_) {
      // Too short to hold a full header: the packet is sent and video_drop stays as it was.
      if (frame.size() < corvane_proto::FRAME_HEADER_LEN) {
        decision_ = Verdict::Send;
      } else if ((frame[1] & FLAG_KEYFRAME) != 0) {
        decision_ = Verdict::Send;
        video_drop = false;
      } else if (video_drop) {
        decision_ = Verdict::Drop;
      } else if (age_ > STALE_VIDEO_AGE) {
        decision_ = Verdict::Drop;
        video_drop = true;
      } else {
        decision_ = Verdict::Send;
      }
    }
    return *decision_;
  }
  // Reached by video outside a video batch, judged by its own wait, and by codec configuration
  // inside one, which leaves decision_ untouched.
  if (video && frame.size() >= corvane_proto::FRAME_HEADER_LEN) {
    if ((frame[1] & (FLAG_CODEC_CONFIG | FLAG_KEYFRAME)) != 0) {
      video_drop = false;
      return Verdict::Send;
    }
    // Frames after a dropped one may build on it, so dropping goes on until a frame that can
    // restart decoding.
    if (video_drop) return Verdict::Drop;
    if (wait > STALE_VIDEO_AGE) {
      video_drop = true;
      return Verdict::Drop;
    }
    return Verdict::Send;
  }
  return Verdict::Send;
}

// Aims at a quarter second of traffic, counting audio twice. 8,000,000 video and 128,000 audio
// bits per second give 8,256,000 * 0.125 * 0.25 = 258,000 bytes, before the floor and ceiling
// apply. A total that is NaN, infinite or not positive gives the ceiling.
std::uint64_t send_buffer_target(double video_bps, double audio_bps) noexcept {
  const double audio = std::isfinite(audio_bps) && audio_bps > 0 ? 2.0 * audio_bps : 0.0;
  const double total = video_bps + audio;
  if (!(std::isfinite(total) && total > 0)) return SEND_BUFFER_CEILING;
  const double bytes = std::floor(total * 0.125 * 0.25);
  std::uint64_t size = 0;
  // Converting a double too large for the integer type is undefined, so the range is tested before
  // the cast.
  if (bytes >= 18446744073709551615.0) {
    size = std::numeric_limits<std::uint64_t>::max();
  } else if (bytes > 0) {
    size = static_cast<std::uint64_t>(bytes);
  }
  if (size < SEND_BUFFER_FLOOR) size = SEND_BUFFER_FLOOR;
  if (size > SEND_BUFFER_CEILING) size = SEND_BUFFER_CEILING;
  return size;
}

bool send_buffer_moved(std::uint64_t last, std::uint64_t next) noexcept {
  // Zero stands for no size applied yet. Otherwise the change must reach an eighth of the last
  // size: from 800,000, at least 100,000 either way.
  if (last == 0) return true;
  const std::uint64_t diff = next > last ? next - last : last - next;
  return diff >= (last >> 3);
}

void note_write_outcome(corvane_proto::acct::ByteTally& tally, const corvane_proto::acct::FrameDesc& desc,
                        bool success) noexcept {
  if (success) tally.record_desc(desc);
}

void apply_send_buffer(std::optional<int> fd, std::uint64_t bytes) {
  if (!fd || bytes == 0) return;
  const int requested = bytes > static_cast<std::uint64_t>(std::numeric_limits<int>::max())
                            ? std::numeric_limits<int>::max()
                            : static_cast<int>(bytes);
  if (::setsockopt(*fd, SOL_SOCKET, SO_SNDBUF, &requested, sizeof requested) != 0) {
    // Saved at once, because later calls may overwrite errno.
    const int err = errno;
    logging::warn(kTarget, "[CV-HOST-RELAY-SNDBUF] set failed", {{"requested", bytes}, {"error", std::strerror(err)}});
    return;
  }
  int actual = 0;
  socklen_t len = sizeof actual;
  // The kernel may adjust the requested size, so the value in force is read back for the log; 0
  // there means it could not be read.
  if (::getsockopt(*fd, SOL_SOCKET, SO_SNDBUF, &actual, &len) != 0 || actual < 0) actual = 0;
  logging::info(kTarget, "[CV-HOST-RELAY-SNDBUF] relay socket send buffer sized from the video ceiling",
                {{"requested", bytes}, {"actual", actual}});
}

}  // namespace corvane_host_core::transport::relay_queue
