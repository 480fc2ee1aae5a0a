// A peer's video stream into the FFmpeg decoder: the input is a run of
// records [u8 kind][u16 BE length][bytes]; kind bit 0 set configures with
// the bytes, clear decodes them as an access unit (bit 1 the keyframe
// mark). Whatever arrives, no call throws or aborts, and every picture that
// comes out is one of the decoder's own within the pixel limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "corvane_viewer_linux/decoder.h"

namespace dec = corvane_viewer_linux::decoder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [tx, rx] = corvane_viewer_core::traits::decoded_channel();
  dec::FfmpegVideoDecoder decoder(tx);
  std::span<const std::uint8_t> input(data, size);
  std::uint64_t pts = 0;
  while (input.size() >= 3) {
    const std::uint8_t kind = input[0];
    const std::size_t len = std::min<std::size_t>((input[1] << 8) | input[2], input.size() - 3);
    const auto bytes = input.subspan(3, len);
    input = input.subspan(3 + len);
    if (kind & 1) {
      (void)decoder.configure(bytes);
    } else {
      (void)decoder.decode(bytes, (kind & 2) != 0, (kind & 4) ? std::optional<std::uint64_t>(pts++) : std::nullopt);
    }
    while (auto sample = rx.try_recv()) {
      const auto* image = sample->get<dec::DecodedImage>();
      if (image == nullptr || image->frame == nullptr) std::abort();
      if (std::int64_t{image->frame->width} * image->frame->height > dec::MAX_PIXELS) std::abort();
    }
  }
  return 0;
}
