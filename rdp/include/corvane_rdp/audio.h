// The sound handler's rules: the offered PCM formats, the conversion of a
// received wave block to float samples, and the bounded queue the desktop
// plays from.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace corvane_rdp::audio {

// One received block, ready to play.
struct AudioBlock {
  // Interleaved samples as 32-bit little-endian floats in [-1, 1).
  std::vector<std::uint8_t> bytes;
  std::uint32_t sample_rate = 0;
  // Position of the block in the stream, in milliseconds since the device
  // opened (the durations of the blocks queued before it).
  std::uint32_t timestamp = 0;
  std::uint16_t channels = 0;
};

// "AudioBlock { sample_rate: 48000, channels: 2, bytes: 1920 }".
std::string debug_form(const AudioBlock& block);

// A PCM format as the channel announces it (AUDIO_FORMAT).
struct AudioFormat {
  std::uint16_t format_tag = 1;  // WAVE_FORMAT_PCM
  std::uint16_t channels = 0;
  std::uint32_t samples_per_sec = 0;
  std::uint32_t avg_bytes_per_sec = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 16;
  std::uint16_t extra_size = 0;
  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

// The formats offered, in order: 48 kHz stereo and mono, 44.1 kHz stereo
// and mono, all 16-bit PCM without extra data.
std::span<const AudioFormat> offered_formats() noexcept;

inline constexpr std::size_t QUEUE_BLOCKS = 8;
inline constexpr std::size_t MAX_WAVE_BYTES = 192'000;

// First in, first out, at most QUEUE_BLOCKS: a block arriving when the queue
// is full discards the oldest. Every operation holds the mutex throughout.
class AudioQueue {
 public:
  void push(AudioBlock block);
  // All queued blocks, oldest first.
  std::vector<AudioBlock> take();
  void clear();

 private:
  std::mutex mutex_;
  std::deque<AudioBlock> blocks_;
};

// The handler behind the audio output channel.
class AudioHandler {
 public:
  explicit AudioHandler(std::shared_ptr<AudioQueue> queue) : queue_(std::move(queue)) {}

  std::uint32_t get_flags() const noexcept { return 0; }
  std::span<const AudioFormat> get_formats() const noexcept { return offered_formats(); }
  // The device opened: the stream position starts again at 0.
  void open() noexcept { position_us_ = 0; }
  // A received wave block. Dropped unless `format` is an offered one and the
  // data is 1 to 192,000 bytes, a whole number of blocks; otherwise queued
  // as floats, stamped with the stream position. True when queued.
  bool wave(const AudioFormat& format, std::span<const std::uint8_t> data);
  void set_volume(std::uint32_t) noexcept {}
  void set_pitch(std::uint32_t) noexcept {}
  // Empties the queue.
  void close();

  const std::shared_ptr<AudioQueue>& queue() const noexcept { return queue_; }

 private:
  std::shared_ptr<AudioQueue> queue_;
  std::uint64_t position_us_ = 0;
};

// The samples of 16-bit little-endian PCM as 32-bit little-endian floats,
// each sample divided by 32,768. A trailing odd byte is ignored.
std::vector<std::uint8_t> pcm16_to_float(std::span<const std::uint8_t> data);

}  // namespace corvane_rdp::audio
