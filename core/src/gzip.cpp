/*
 * Compresses byte strings to the gzip format with zlib, wholly in memory. gzip_or_bytes falls back
 * to the plain bytes when compress fails, and its flag tells the caller which form it got.
 */
#include "corvane_core/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <array>

namespace corvane_core::gzip {

std::optional<std::string> compress(std::string_view bytes, int level) {
  z_stream zs{};
  constexpr int GZIP_WINDOW = 15 + 16;  // 32 KiB window, gzip wrapper
  if (deflateInit2(&zs, level, Z_DEFLATED, GZIP_WINDOW, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out;
  std::array<unsigned char, 64 * 1024> buf{};
  std::size_t offset = 0;
  int rc = Z_OK;
  int flush = Z_NO_FLUSH;
  // The standard loop: feed the input in pieces zlib's counters can hold,
  // drain the output after each step.
  do {
    // 2.5 MiB goes in as 1, 1 and 0.5 MiB, and the last piece carries Z_FINISH. Empty input passes
    // once with Z_FINISH and gives a valid gzip of nothing.
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - offset, 1 << 20);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + offset));
    zs.avail_in = static_cast<uInt>(chunk);
    offset += chunk;
    flush = offset == bytes.size() ? Z_FINISH : Z_NO_FLUSH;
    // A full buffer means zlib may hold more output, so this repeats until some space is left
    // over.
    do {
      zs.next_out = buf.data();
      zs.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) {
        deflateEnd(&zs);
        return std::nullopt;
      }
      out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - zs.avail_out);
    } while (zs.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

Packed gzip_or_bytes(std::string_view bytes) {
  if (auto gz = compress(bytes, 9)) return {std::move(*gz), true};
  return {std::string(bytes), false};
}

std::size_t gzip_or_bytes_len(std::string_view bytes) { return gzip_or_bytes(bytes).bytes.size(); }

}  // namespace corvane_core::gzip
