// Video decoding: the interface the Linux layer implements (an FFmpeg
// decoder) and testkit's RecordingDecoder stands in for, and the decoded
// picture it hands to the display sink (video_display_sink.h). Nothing here
// touches the system.
//
// The decode pump (pump.h) owns the decoder and calls it from the pump
// thread only. Pictures do not come back from the call: the decoder is built
// with a DecodedSender and sends each picture on the decoded-sample channel
// when it is ready, from whatever thread its library delivers on; the pump
// drains that channel to the display sink.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvane_core/channel_sync.h"

namespace corvane_viewer_core::traits {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
// Success, or an error with a text.
using Status = std::expected<void, std::string>;

// One decoded picture on its way from the decoder, over the decoded-sample
// channel and through the pump, to the display sink. The core never looks
// inside: the decoder wraps its own picture type and the display sink takes
// it out again. Move-only; released by whoever holds it last.
class DecodedSample {
 public:
  DecodedSample() = default;

  template <class T>
  static DecodedSample of(T picture) {
    DecodedSample s;
    s.held_ = std::make_unique<Held<std::decay_t<T>>>(std::move(picture));
    return s;
  }

  // The picture when it is of type T, else nullptr.
  template <class T>
  T* get() noexcept {
    auto* held = dynamic_cast<Held<T>*>(held_.get());
    return held ? &held->value : nullptr;
  }
  template <class T>
  const T* get() const noexcept {
    auto* held = dynamic_cast<const Held<T>*>(held_.get());
    return held ? &held->value : nullptr;
  }
  bool empty() const noexcept { return held_ == nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
  };
  template <class T>
  struct Held final : Base {
    explicit Held(T v) : value(std::move(v)) {}
    T value;
  };
  std::unique_ptr<Base> held_;
};

// The decoded-sample channel: unbounded, many senders (the decoder's output
// callback may run on any thread), one receiver (the decode pump).
using DecodedSender = corvane_core::channel::Sender<DecodedSample>;
using DecodedReceiver = corvane_core::channel::Receiver<DecodedSample>;
inline std::pair<DecodedSender, DecodedReceiver> decoded_channel() {
  return corvane_core::channel::unbounded<DecodedSample>();
}

// The video decoder, owned by the decode pump and called only from the pump
// thread. It is built with a DecodedSender. No call throws for a bad stream.
class VideoDecoder {
 public:
  virtual ~VideoDecoder() = default;

  // Codec configuration bytes (parameter sets in Annex-B form). After
  // success the decoder accepts access units; after an error the pump logs
  // the text and goes on, and a later configuration may succeed.
  virtual Status configure(ByteView config) = 0;
  // One Annex-B access unit, its keyframe flag and an optional presentation
  // time in microseconds. Does not wait for output: pictures arrive later,
  // from any thread, on the decoded-sample channel. An error costs only this
  // access unit. Before a successful configure it fails or yields no
  // picture, and never blocks.
  virtual Status decode(ByteView au, bool keyframe, std::optional<std::uint64_t> pts_us) = 0;
};

}  // namespace corvane_viewer_core::traits
