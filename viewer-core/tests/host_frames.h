// The frames a host sends for its media, built here from the session
// sealing and the frame builder exactly as the wire format has them:
//  - a codec-configuration piece: sealed whole, flags 0x0d;
//  - a video payload of at most 65000 plaintext bytes: sealed whole, flags
//    0x0c, +0x02 for a keyframe, +0x20 with the 8-byte timestamp prefix;
//  - a longer one: separately sealed fragments, each with the 9-byte header
//    (message id, index, count, kind = 0x20 with a timestamp + 0x02 for a
//    keyframe), flags 0x1c, +0x02 for a keyframe;
//  - audio: flags 0x0c, or 0x2c with the timestamp prefix; configuration 0x0d.
// Every frame carries the next value of one wrapping sequence shared by video
// and audio; each fragmented payload takes the next message id.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "corvane_core/crypto.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"

namespace viewer_test {

using corvane_proto::Bytes;

class HostFramer {
 public:
  HostFramer(corvane_core::crypto::NoiseSession& host, bool timestamps) : host_(host), timestamps_(timestamps) {}

  std::vector<Bytes> video(const Bytes& payload, bool keyframe, std::uint64_t timestamp_us,
                           const std::optional<Bytes>& config = std::nullopt) {
    namespace mt = corvane_proto::msg_type;
    std::vector<Bytes> frames;
    if (config && !config->empty()) {
      frames.push_back(frame(mt::VIDEO_FRAME, 0x0d, seal(*config)));
    }
    const Bytes plain = with_timestamp(payload, timestamp_us);
    const std::uint8_t kind = static_cast<std::uint8_t>((timestamps_ ? 0x20 : 0) | (keyframe ? 0x02 : 0));
    auto sealed = host_.encrypt_v2_single_or_fragment(plain, next_id_++, kind);
    EXPECT_TRUE(sealed) << sealed.error();
    if (!sealed) return frames;
    if (sealed->kind == corvane_core::crypto::SealedPayload::Kind::Single) {
      frames.push_back(frame(mt::VIDEO_FRAME, static_cast<std::uint8_t>(0x0c | kind), sealed->single()));
    } else {
      for (const auto& piece : sealed->pieces) {
        frames.push_back(frame(mt::VIDEO_FRAME, static_cast<std::uint8_t>(0x1c | (keyframe ? 0x02 : 0)), piece));
      }
    }
    return frames;
  }

  std::vector<Bytes> audio(const Bytes& payload, std::uint64_t timestamp_us,
                           const std::optional<Bytes>& config = std::nullopt) {
    namespace mt = corvane_proto::msg_type;
    std::vector<Bytes> frames;
    if (config && !config->empty()) frames.push_back(frame(mt::AUDIO_FRAME, 0x0d, seal(*config)));
    frames.push_back(frame(mt::AUDIO_FRAME, timestamps_ ? 0x2c : 0x0c, seal(with_timestamp(payload, timestamp_us))));
    return frames;
  }

  // Any other sealed message (flags 0x0c, counter 0).
  Bytes sealed(std::uint8_t msg_type, const Bytes& plaintext) {
    return corvane_proto::build_raw_message(msg_type, 0x0c, 0, seal(plaintext));
  }

  std::uint16_t next_sequence() const noexcept { return sequence_; }

 private:
  Bytes seal(const Bytes& plaintext) {
    auto sealed = host_.encrypt_v2(plaintext);
    EXPECT_TRUE(sealed) << sealed.error();
    return sealed ? *sealed : Bytes{};
  }
  Bytes with_timestamp(const Bytes& payload, std::uint64_t ts) const {
    if (!timestamps_) return payload;
    Bytes out(8 + payload.size());
    corvane_proto::put_u64_be(out.data(), ts);
    std::copy(payload.begin(), payload.end(), out.begin() + 8);
    return out;
  }
  Bytes frame(std::uint8_t type, std::uint8_t flags, const Bytes& body) {
    return corvane_proto::build_raw_message(type, flags, sequence_++, body);
  }

  corvane_core::crypto::NoiseSession& host_;
  bool timestamps_;
  std::uint16_t sequence_ = 0;
  std::uint32_t next_id_ = 0;
};

}  // namespace viewer_test
