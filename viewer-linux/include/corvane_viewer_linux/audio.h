// The viewer's audio output on FFmpeg and PulseAudio: PulseAudioOutput plays
// the host's AAC stream. configure takes the stream's AudioSpecificConfig,
// play one raw AAC packet at a time.
//
// Playback runs as a small output queue: 6 buffers of 32768 bytes in a pool
// (last in, first out). play copies the packet into a free buffer and
// queues it; the queue's thread decodes it (libavcodec's AAC decoder, the
// AudioSpecificConfig as its extradata), writes the PCM to a PulseAudio
// playback stream (about 50 ms of target latency) and only then gives the
// buffer back. So at most 6 packets are in flight, and a packet that finds
// no free buffer is discarded at once rather than waited for: the caller
// never blocks and latency never grows past the queue.
//
// The queue is made by the first packet after configure. When it cannot be
// made (no sound server, a configuration the decoder refuses) the output
// counts packets as discarded bytes until the next configure. Playback
// health goes to the log only: the enqueued packets, the discarded bytes and
// the level (RMS and peak in dB) of the last decoded block, after the 1st,
// 251st, 501st ... packet.
//
// The configuration and every packet come from the peer: the decoder's
// inputs carry FFmpeg's zero padding, a packet that does not decode counts
// as discarded, and nothing a peer sends makes a call throw or abort.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane_platform_linux/pulse.h"
#include "corvane_viewer_core/platform/audio_output.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace corvane_viewer_linux::audio {

namespace traits = corvane_viewer_core::traits;
namespace pulse = corvane_platform_linux::pulse;

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t BUFFER_COUNT = 6;
inline constexpr std::size_t BUFFER_BYTE_SIZE = 32768;
inline constexpr std::uint64_t LEVEL_LINE_EVERY = 250;
// Used when the configuration does not parse.
inline constexpr double FALLBACK_RATE = 44100.0;
inline constexpr std::uint32_t FALLBACK_CHANNELS = 2;

// What an MPEG-4 AudioSpecificConfig says.
struct AudioSpecificConfig {
  double sample_rate = 0;
  std::uint32_t channels = 0;
  std::uint8_t object_type = 0;
  friend bool operator==(const AudioSpecificConfig&, const AudioSpecificConfig&) = default;
};

// The object type (5 bits, no escape), the rate (a sampling-frequency
// index of 0 to 12, or index 15 with an explicit 24-bit rate) and the
// channel configuration (1 to 7, where 7 is 8 channels). Nothing for fewer
// than 2 bytes, index 13 or 14, an explicit rate that is 0 or cut short,
// and channel configuration 0 (a program configuration element) or 8 to 15.
std::optional<AudioSpecificConfig> parse_audio_specific_config(std::span<const std::uint8_t> bytes);

// An output level in dB: the RMS and the peak of one channel.
struct Level {
  float avg_db = 0;
  float peak_db = 0;
};

// The level of a block of interleaved samples: of the channel with the
// greatest peak (the later one among equal peaks), -120 dB for silence.
// Nothing for an empty block.
std::optional<Level> block_level(std::span<const float> interleaved, std::uint32_t channels);

// libavcodec's AAC decoder with interleaved float output.
class AacDecoder {
 public:
  // A decoder for `asc` (none when empty) at the stated rate and channel
  // count; "avcodec_open2 failed: AVERROR <n>" and the like.
  static std::expected<std::unique_ptr<AacDecoder>, std::string> open(std::span<const std::uint8_t> asc,
                                                                       std::uint32_t rate, std::uint32_t channels);
  ~AacDecoder();
  AacDecoder(const AacDecoder&) = delete;
  AacDecoder& operator=(const AacDecoder&) = delete;

  // Decodes one packet; `packet` must be followed by
  // AV_INPUT_BUFFER_PADDING_SIZE readable bytes that are zero (padded()
  // gives them). The block of interleaved samples that came out (possibly
  // empty, valid until the next call) or why the packet was refused; a
  // block whose channel count or rate is not the stated one is refused.
  std::expected<std::span<const float>, std::string> decode(std::span<const std::uint8_t> packet);

  // The padding decode expects after a packet's bytes.
  static std::size_t padding() noexcept;

 private:
  AacDecoder() = default;

  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  std::uint32_t rate_ = 0;
  std::uint32_t channels_ = 0;
  std::vector<float> pcm_;
};

// Where decoded samples are played.
class PcmSink {
 public:
  virtual ~PcmSink() = default;
  // Plays interleaved float samples, waiting for room; an error text when
  // the stream is lost.
  virtual std::expected<void, std::string> write(std::span<const float> interleaved) = 0;
  // From another thread: a waiting write returns at once, and so does
  // every later one.
  virtual void interrupt() = 0;
};

// Opens a sink for `rate` and `channels`, or says why it cannot.
using SinkFactory =
    std::function<std::expected<std::unique_ptr<PcmSink>, std::string>(std::uint32_t rate, std::uint32_t channels)>;

// A PulseAudio playback stream (float32, about 50 ms of target latency) on
// `endpoint`'s server and sink: "pa_context_connect failed: ...",
// "pa_stream_connect_playback failed: ...".
std::expected<std::unique_ptr<PcmSink>, std::string> open_pulse_sink(const pulse::Endpoint& endpoint,
                                                                     std::uint32_t rate, std::uint32_t channels);

class PulseAudioOutput final : public traits::AudioOutput {
 public:
  // Plays on `endpoint`'s server and sink (libpulse's defaults: PULSE_SERVER,
  // PULSE_SINK).
  explicit PulseAudioOutput(pulse::Endpoint endpoint = {});
  // Plays into the sinks `sinks` opens (the tests' fakes).
  explicit PulseAudioOutput(SinkFactory sinks);
  // Stops the queue at once: a waiting write is interrupted, queued packets
  // are dropped.
  ~PulseAudioOutput() override;
  PulseAudioOutput(const PulseAudioOutput&) = delete;
  PulseAudioOutput& operator=(const PulseAudioOutput&) = delete;

  // Always succeeds: an unparseable configuration plays as 44100 Hz stereo.
  // Ends a running queue and leaves the silent fallback.
  traits::Status configure(traits::ByteView audio_specific_config) override;
  void play(traits::ByteView packet) override;

  // The level of the last decoded block; nothing without a queue or before
  // a block was decoded.
  std::optional<Level> read_output_level() const;

  std::uint64_t discarded_bytes() const noexcept;
  std::uint64_t enqueued_packets() const noexcept { return enqueued_; }
  bool silent_fallback() const noexcept { return silent_fallback_; }
  bool has_queue() const noexcept { return queue_ != nullptr; }
  // Packets queued or being played (buffers not free).
  std::size_t in_flight() const;

  struct Format {
    double sample_rate = FALLBACK_RATE;
    std::uint32_t channels = FALLBACK_CHANNELS;
  };

 private:
  struct Queue;

  std::expected<void, std::string> ensure_queue();
  void discard(std::size_t bytes) noexcept;

  SinkFactory sinks_;
  std::optional<Format> format_;
  Bytes config_;
  // Shared with the queue's thread, which counts the packets that do not
  // decode.
  std::shared_ptr<std::atomic<std::uint64_t>> discarded_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t enqueued_ = 0;
  bool silent_fallback_ = false;
  std::unique_ptr<Queue> queue_;
};

}  // namespace corvane_viewer_linux::audio
