// Trimming for texts that may not be valid UTF-8 (the shared Unicode trim
// requires valid input): Unicode white space for valid text, ASCII white
// space otherwise.
#pragma once

#include <string_view>

#include "corvane_core/text.h"

namespace corvane_viewer_core::internal {

inline std::string_view trim(std::string_view s) noexcept {
  if (corvane_core::text::is_valid_utf8(s)) return corvane_core::text::trim_unicode_whitespace(s);
  constexpr std::string_view kAscii = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kAscii);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kAscii) - first + 1);
}

}  // namespace corvane_viewer_core::internal
