// Sound blocks from a server: the first two bytes pick a format (offered or
// not), the rest is the block. Whatever is queued holds a float for every
// 16-bit sample, in [-1, 1).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "corvane_rdp/audio.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane_rdp::audio;
  if (size < 2) return 0;
  const auto offered = offered_formats();
  AudioFormat format = offered[data[0] % offered.size()];
  if (data[1] & 1) format.block_align = static_cast<std::uint16_t>(data[1] >> 1);
  if (data[1] & 0x80) format.samples_per_sec = 22050;
  auto queue = std::make_shared<AudioQueue>();
  AudioHandler handler(queue);
  const bool queued = handler.wave(format, {data + 2, size - 2});
  auto blocks = queue->take();
  if (blocks.size() != (queued ? 1u : 0u)) std::abort();
  for (const auto& block : blocks) {
    if (block.bytes.size() != (size - 2) * 2) std::abort();
    for (std::size_t i = 0; i + 4 <= block.bytes.size(); i += 4) {
      float value;
      std::memcpy(&value, block.bytes.data() + i, 4);
      if (!(value >= -1.0f && value < 1.0f)) std::abort();
    }
  }
  return 0;
}
