// The viewer's platform interfaces for media and clipboard. The viewer core
// never touches the operating system for these; the platform layer
// implements them (an FFmpeg decoder, a GTK display sink, a PulseAudio
// output, a GTK clipboard) and tests use fakes.
//
// Every interface but VideoDecoder is used dynamically, behind a shared or
// owned pointer; operations are declared in slot order. VideoDecoder is a
// compile-time parameter of the decode pump (see pump.h).
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "corvane_core/channel_sync.h"
#include "corvane_viewer_core/display_trace.h"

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
// thread. It is built with a DecodedSender.
//  - configure: codec configuration bytes (parameter sets in Annex-B form).
//    After success the decoder accepts access units; after an error the
//    pump logs the text and goes on, and a later configuration may succeed.
//  - decode: one Annex-B access unit, its keyframe flag and an optional
//    presentation time in microseconds. Does not wait for output: pictures
//    arrive later, from any thread, on the decoded-sample channel. An error
//    costs only this access unit. Before a successful configure it fails or
//    yields no picture, and never blocks.
template <class D>
concept VideoDecoder = requires(D& decoder, ByteView bytes, bool keyframe, std::optional<std::uint64_t> pts_us) {
  { decoder.configure(bytes) } -> std::same_as<Status>;
  { decoder.decode(bytes, keyframe, pts_us) } -> std::same_as<Status>;
};

// Where decoded pictures are shown. Shared by the pump thread and the
// session loop: every operation may be called from any thread at once.
// Counters are monotonic and may be read slightly late.
class VideoDisplaySink {
 public:
  virtual ~VideoDisplaySink() = default;

  // Takes one picture, in the pump's drain order, and displays it.
  virtual void enqueue_decoded(DecodedSample sample) = 0;
  // Pictures enqueued so far.
  virtual std::uint64_t frame_count_snapshot() = 0;
  // True once at least one picture reached the display.
  virtual bool has_received_decodable_frame() = 0;
  // The host cursor as fractions (0..1) of the remote screen from its
  // top-left corner; absent hides the overlay.
  virtual void set_remote_cursor(std::optional<std::pair<double, double>> position) = 0;
  // Display-stage counters since the previous call (which resets them);
  // absent when media tracing is off.
  virtual std::optional<display_trace::DisplayTraceSnapshot> take_media_trace_snapshot() = 0;
  // Asks the display to gather renderer metrics; the implementation
  // delivers them itself.
  virtual void request_renderer_metrics() = 0;
};

// Plays the session's audio. Owned by its user and called from one thread.
class AudioOutput {
 public:
  virtual ~AudioOutput() = default;

  // The AAC AudioSpecificConfig of an audio configuration frame. On error
  // the caller logs "audio configure failed" and goes on.
  virtual Status configure(ByteView audio_specific_config) = 0;
  // One AAC access unit (timestamp prefix already removed), played in
  // arrival order. An output whose configuration failed may drop it.
  virtual void play(ByteView access_unit) = 0;
};

struct ClipboardText {
  std::string text;  // UTF-8
  friend bool operator==(const ClipboardText&, const ClipboardText&) = default;
};
struct ClipboardImage {
  Bytes png;  // the bytes of a PNG file
  friend bool operator==(const ClipboardImage&, const ClipboardImage&) = default;
};
using ClipboardItem = std::variant<ClipboardText, ClipboardImage>;

// An item with its sensitivity: true for a password-like, concealed value.
struct MarkedItem {
  ClipboardItem item;
  bool sensitive = false;
  friend bool operator==(const MarkedItem&, const MarkedItem&) = default;
};

// The local clipboard. Owned by the session loop; a call may block briefly
// while the implementation reaches the clipboard on the main thread, and an
// implementation that must do so bounds each wait (it then answers as if
// the clipboard were empty or unchanged).
class ClipboardProvider {
 public:
  virtual ~ClipboardProvider() = default;

  virtual std::optional<std::string> read_text() = 0;
  virtual void write_text(const std::string& text) { write_text_marked(text, false); }
  // Present only when the clipboard changed since the previous poll, and
  // not by this program's own writes.
  virtual std::optional<ClipboardItem> poll_change() {
    auto marked = poll_change_marked();
    if (!marked) return std::nullopt;
    return std::move(marked->item);
  }
  virtual std::optional<ClipboardItem> read_item() {
    auto marked = read_item_marked();
    if (!marked) return std::nullopt;
    return std::move(marked->item);
  }
  virtual void write_image_png(ByteView png) { write_image_png_marked(png, false); }
  virtual bool supports_images() = 0;
  virtual std::optional<MarkedItem> poll_change_marked() = 0;
  virtual std::optional<MarkedItem> read_item_marked() = 0;
  // Marks the item as this program's own (the next poll does not report
  // it), and concealed and transient when sensitive.
  virtual void write_text_marked(const std::string& text, bool sensitive) = 0;
  virtual void write_image_png_marked(ByteView png, bool sensitive) = 0;
};

}  // namespace corvane_viewer_core::traits
