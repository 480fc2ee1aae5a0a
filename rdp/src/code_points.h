// The code points of UTF-8 text, for the clipboard's UTF-16 and file-name
// rules.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane_rdp::detail {

// Calls f with each code point of valid UTF-8 (the caller checks it).
template <typename F>
void for_each_code_point(std::string_view text, F&& f) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    char32_t cp;
    std::size_t len;
    if (b < 0x80) {
      cp = b;
      len = 1;
    } else if (b < 0xE0) {
      cp = b & 0x1F;
      len = 2;
    } else if (b < 0xF0) {
      cp = b & 0x0F;
      len = 3;
    } else {
      cp = b & 0x07;
      len = 4;
    }
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    f(cp);
    i += len;
  }
}

}  // namespace corvane_rdp::detail
