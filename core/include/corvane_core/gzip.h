// gzip compression through zlib.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane_core::gzip {

// One gzip stream (default header: no name, no time) of the bytes at the
// given zlib level (0 to 9). None when zlib fails.
std::optional<std::string> compress(std::string_view bytes, int level = 9);

}  // namespace corvane_core::gzip
