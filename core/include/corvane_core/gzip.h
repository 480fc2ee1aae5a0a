// gzip compression through zlib.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_core::gzip {

// One gzip stream (default header: no name, no time) of the bytes at the
// given zlib level (0 to 9). None when zlib fails.
std::optional<std::string> compress(std::string_view bytes, int level = 9);

// What a payload that is sent compressed when it can be carries: one gzip
// stream at level 9, or a copy of the bytes when zlib fails.
struct Packed {
  std::string bytes;
  bool gzipped = false;
};
Packed gzip_or_bytes(std::string_view bytes);

// The length of gzip_or_bytes(bytes).bytes: what such a payload measures.
std::size_t gzip_or_bytes_len(std::string_view bytes);

}  // namespace corvane_core::gzip
