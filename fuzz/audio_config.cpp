// A peer's audio stream into the viewer's AAC path: the input is
// [u8 n][n bytes of AudioSpecificConfig] and then records
// [u16 BE length][packet]. The configuration is parsed as configure does
// (its result must be one of the table's rates and channel counts), the
// decoder opened with it, and every packet decoded from a buffer with the
// zero padding the output queue gives it. Nothing may throw or abort, and
// every block that comes out has the stated channel count.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "corvane_viewer_linux/audio.h"
#include "quiet_logs.h"

namespace audio = corvane_viewer_linux::audio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_logs::quiet();
  if (size == 0) return 0;
  std::span<const std::uint8_t> input(data, size);
  const std::size_t n = std::min<std::size_t>(input[0], input.size() - 1);
  const auto asc = input.subspan(1, n);
  input = input.subspan(1 + n);

  double rate = audio::FALLBACK_RATE;
  std::uint32_t channels = audio::FALLBACK_CHANNELS;
  if (const auto parsed = audio::parse_audio_specific_config(asc)) {
    if (parsed->sample_rate <= 0 || parsed->sample_rate > 16777215.0) std::abort();
    if (parsed->channels < 1 || parsed->channels > 8 || parsed->channels == 7) std::abort();
    rate = parsed->sample_rate;
    channels = parsed->channels;
  }
  auto decoder = audio::AacDecoder::open(asc, static_cast<std::uint32_t>(rate), channels);
  if (!decoder) return 0;
  std::vector<std::uint8_t> buffer(audio::BUFFER_BYTE_SIZE + audio::AacDecoder::padding());
  while (input.size() >= 2) {
    const std::size_t len = std::min<std::size_t>((input[0] << 8) | input[1], input.size() - 2);
    std::memcpy(buffer.data(), input.data() + 2, len);
    std::memset(buffer.data() + len, 0, audio::AacDecoder::padding());
    input = input.subspan(2 + len);
    auto block = (*decoder)->decode(std::span<const std::uint8_t>(buffer.data(), len));
    if (block && block->size() % channels != 0) std::abort();
    if (block) (void)audio::block_level(*block, channels);
  }
  return 0;
}
