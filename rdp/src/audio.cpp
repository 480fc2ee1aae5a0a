/*
 * Turns 16-bit PCM waves into float blocks and holds them in a bounded queue until a consumer
 * takes them. AudioHandler::wave checks the format and size, converts, stamps the block with its
 * stream time and pushes it; take hands over everything queued at once. The queue's operations
 * share one mutex, while the handler's running position is used without it.
 */
#include "corvane_rdp/audio.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace corvane_rdp::audio {

namespace {

// The byte rate is samples per second times block align, for example 48'000 * 4 = 192'000. wave
// divides by it, so it must stay non-zero.
constexpr std::array<AudioFormat, 4> OFFERED = {{
    {1, 2, 48'000, 192'000, 4, 16, 0},
    {1, 1, 48'000, 96'000, 2, 16, 0},
    {1, 2, 44'100, 176'400, 4, 16, 0},
    {1, 1, 44'100, 88'200, 2, 16, 0},
}};

}  // namespace

std::string debug_form(const AudioBlock& block) {
  return fmt::format("AudioBlock {{ sample_rate: {}, channels: {}, bytes: {} }}", block.sample_rate, block.channels,
                     block.bytes.size());
}

std::span<const AudioFormat> offered_formats() noexcept { return OFFERED; }

void AudioQueue::push(AudioBlock block) {
  std::lock_guard lock(mutex_);
  // A full queue loses its oldest block, so a slow consumer gets the latest sound.
  if (blocks_.size() >= QUEUE_BLOCKS) blocks_.pop_front();
  blocks_.push_back(std::move(block));
}

std::vector<AudioBlock> AudioQueue::take() {
  std::lock_guard lock(mutex_);
  std::vector<AudioBlock> out(std::make_move_iterator(blocks_.begin()), std::make_move_iterator(blocks_.end()));
  blocks_.clear();
  return out;
}

void AudioQueue::clear() {
  std::lock_guard lock(mutex_);
  blocks_.clear();
}

// The output is twice the input size and little-endian whatever the host. Dividing by 32768 maps
// 0x4000 to 0.5, stored as 00 00 00 3F.
std::vector<std::uint8_t> pcm16_to_float(std::span<const std::uint8_t> data) {
  const std::size_t samples = data.size() / 2;
  std::vector<std::uint8_t> out(samples * 4);
  for (std::size_t i = 0; i < samples; ++i) {
    const auto raw = static_cast<std::int16_t>(static_cast<std::uint16_t>(data[2 * i] | (data[2 * i + 1] << 8)));
    const float value = static_cast<float>(raw) / 32768.0f;
    const auto bits = std::bit_cast<std::uint32_t>(value);
    out[4 * i] = static_cast<std::uint8_t>(bits);
    out[4 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
    out[4 * i + 2] = static_cast<std::uint8_t>(bits >> 16);
    out[4 * i + 3] = static_cast<std::uint8_t>(bits >> 24);
  }
  return out;
}

bool AudioHandler::wave(const AudioFormat& format, std::span<const std::uint8_t> data) {
  if (std::find(OFFERED.begin(), OFFERED.end(), format) == OFFERED.end()) return false;
  if (data.empty() || data.size() > MAX_WAVE_BYTES || format.block_align == 0 ||
      data.size() % format.block_align != 0) {
    return false;
  }
  AudioBlock block;
  block.bytes = pcm16_to_float(data);
  block.sample_rate = format.samples_per_sec;
  block.channels = format.channels;
  const std::uint64_t ms = position_us_ / 1000;
  block.timestamp = static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, UINT32_MAX));
  // The position moves after stamping: 19'200 bytes at 192'000 bytes a second add 100'000 us, so a
  // following block is stamped 100 ms later.
  position_us_ += data.size() * 1'000'000ull / format.avg_bytes_per_sec;
  queue_->push(std::move(block));
  return true;
}

void AudioHandler::close() { queue_->clear(); }

}  // namespace corvane_rdp::audio
