/*
 * Validates, repairs, trims, escapes and converts text, with no state kept between calls. The byte
 * walks that must tell good UTF-8 from bad share valid_sequence_length, while the whitespace
 * functions go through decode_at, which yields a replacement character for a byte it cannot use
 * and moves on. drawn_text repairs its input with to_utf8_lossy first and can then decode without
 * checks, and to_lower_unicode runs is_valid_utf8 before it hands text to ICU.
 */
#include "corvane_core/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace corvane_core::text {

namespace {

// The length of the well-formed sequence at p (strict: no overlong forms,
// no surrogates, nothing above U+10FFFF), or 0.
std::size_t valid_sequence_length(const unsigned char* p, const unsigned char* end) noexcept {
  unsigned char c = *p;
  if (c < 0x80) return 1;
  std::size_t n;
  char32_t cp;
  char32_t min;
  if ((c & 0xe0) == 0xc0) {
    // n counts the continuation bytes, not the whole sequence, and min is the smallest code point
    // that needs this length.
    n = 1, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 2, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // All n continuation bytes must lie before end: with E2 82 as the last two bytes, 2 <= 2 returns
  // 0 before p[2] is read.
  if (static_cast<std::size_t>(end - p) <= n) return 0;
  for (std::size_t i = 1; i <= n; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3f);
  }
  // E2 82 AC builds up 0x2, 0x82 and then 0x20AC, which passes. C0 80 gives 0, below its min of
  // 0x80, and is refused as overlong. Lead bytes F5 to F7 get through the mask tests above and are
  // caught here by the upper bound.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const std::size_t n = valid_sequence_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// Each refused byte becomes its own U+FFFD and the scan resumes at the next byte, so E2 82 41
// yields two replacements and then A. The output can grow to three times the input, which makes
// the reserve a first guess only.
std::string to_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* p = begin;
  const auto* end = p + s.size();
  while (p < end) {
    const std::size_t n = valid_sequence_length(p, end);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++p;
      continue;
    }
    out.append(s.substr(static_cast<std::size_t>(p - begin), n));
    p += n;
  }
  return out;
}

namespace {

bool is_white_space(char32_t cp) noexcept {
  switch (cp) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20:
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200a;
  }
}

// Decodes the code point starting at s[i] and sets len to its byte count.
// A malformed or truncated sequence decodes as U+FFFD of length 1, so a
// caller walking the text never steps past its end.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) noexcept {
  auto c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c < 0x80) return c;
  std::size_t n;
  if ((c & 0xe0) == 0xc0) {
    n = 1;
  } else if ((c & 0xf0) == 0xe0) {
    n = 2;
  } else if ((c & 0xf8) == 0xf0) {
    n = 3;
  } else {
    return 0xfffd;
  }
  if (s.size() - i <= n) return 0xfffd;
  char32_t cp = c & (n == 1 ? 0x1f : n == 2 ? 0x0f : 0x07);
  for (std::size_t k = 1; k <= n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0xfffd;
    cp = (cp << 6) | (b & 0x3f);
  }
  len = n + 1;
  return cp;
}

}  // namespace

// The result is a view into s, so the underlying text must outlive it. If everything is
// whitespace, start reaches s.size() and the view is empty.
std::string_view trim_unicode_whitespace(std::string_view s) noexcept {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len = 1;
    if (!is_white_space(decode_at(s, start, len))) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the lead byte of the last code point.
    std::size_t lead = end - 1;
    while (lead > start && (static_cast<unsigned char>(s[lead]) & 0xc0) == 0x80) --lead;
    std::size_t len = 1;
    // The decoded length must reach exactly to end. For 41 20 80 the step back lands on the space,
    // whose length is 1, so lead + len falls one short and the stray 80 stops the trimming.
    if (!is_white_space(decode_at(s, lead, len)) || lead + len != end) break;
    end = lead;
  }
  return s.substr(start, end - start);
}

bool contains_unicode_whitespace(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    if (is_white_space(decode_at(s, i, len))) return true;
    i += len;
  }
  return false;
}

std::string to_lower_unicode(std::string_view text) {
  // Malformed input comes back unchanged, since fromUTF8 would put U+FFFD in place of the bad
  // bytes. The size limit keeps the cast to int32_t below from overflowing.
  if (!is_valid_utf8(text) || text.size() > 0x7fffffff) return std::string(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

// max_bytes limits how much of the input is consumed, not the length of the result, which escapes
// and the closing note can push past it.
std::string log_safe(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 16);
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* p = begin;
  const auto* end = p + text.size();
  while (p < end) {
    const std::size_t n = valid_sequence_length(p, end);
    const std::size_t step = n == 0 ? 1 : n;
    // Stops before a sequence that would cross the limit, so no character is split. With a limit
    // of 4, ab followed by a three-byte character stops after 2 bytes and the note counts the
    // other 3.
    if (static_cast<std::size_t>(p - begin) + step > max_bytes) break;
    if (n == 0) {
      out += fmt::format("\\x{:02x}", *p);
    } else if (n == 1) {
      const unsigned char c = *p;
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
    } else {
      char32_t cp = n == 2 ? (p[0] & 0x1f) : n == 3 ? (p[0] & 0x0f) : (p[0] & 0x07);
      for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (p[i] & 0x3f);
      // Covers the C1 controls, the line and paragraph separators and the bidirectional marks,
      // which could break a log line or change the order in which it is displayed.
      const bool escaped = (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 ||
                           (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200e ||
                           cp == 0x200f || cp == 0x061c;
      if (escaped) {
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
      } else {
        out.append(reinterpret_cast<const char*>(p), n);
      }
    }
    p += step;
  }
  if (p < end) out += fmt::format("…(+{} bytes)", end - p);
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

namespace {
// Unlike tolower, this does not depend on the C locale, and the bytes of multibyte UTF-8
// characters pass through unchanged.
char lower_ascii_char(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii_char(c);
  return out;
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii_char(a[i]) != lower_ascii_char(b[i])) return false;
  }
  return true;
}

std::string_view describe(ParseIntError error) noexcept {
  switch (error) {
    case ParseIntError::Empty: return "cannot parse integer from empty string";
    case ParseIntError::InvalidDigit: return "invalid digit found in string";
    case ParseIntError::Overflow: return "number too large to fit in target type";
  }
  return "invalid digit found in string";
}

std::expected<std::uint64_t, ParseIntError> parse_u64(std::string_view text) noexcept {
  if (text.empty()) return std::unexpected(ParseIntError::Empty);
  if (text.front() == '+') text.remove_prefix(1);
  // A lone plus counts as an invalid digit, not as empty input. One sign at most is removed, so
  // ++1 fails on its second plus, and a minus is refused like any other non-digit.
  if (text.empty()) return std::unexpected(ParseIntError::InvalidDigit);
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(ParseIntError::InvalidDigit);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v cannot wrap. With v at 1844674407370955161, digit 5 gives a
    // bound equal to v and yields UINT64_MAX, while digit 6 lowers the bound by one and reports
    // Overflow.
    if (v > (UINT64_MAX - digit) / 10) return std::unexpected(ParseIntError::Overflow);
    v = v * 10 + digit;
  }
  return v;
}

std::optional<std::string> utf16le_to_utf8(std::span<const std::uint8_t> bytes, UnpairedSurrogate unpaired) {
  // Each unit makes at most three bytes of UTF-8, counted in ICU's int32_t.
  if (bytes.size() / 2 > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 3)) return std::nullopt;
  std::vector<UChar> units(bytes.size() / 2);
  for (std::size_t i = 0; i < units.size(); ++i) {
    // Low byte first whatever the host's byte order: AC 20 becomes 0x20AC.
    units[i] = static_cast<UChar>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  // With U_SENTINEL, ICU fails on an unpaired surrogate and the caller gets nullopt; with U+FFFD
  // it substitutes and carries on.
  const UChar32 substitute = unpaired == UnpairedSurrogate::Replace ? 0xFFFD : U_SENTINEL;
  const auto length = static_cast<int32_t>(units.size());
  // Three bytes per unit also covers surrogate pairs, which take four bytes for two units. A
  // result that fills the buffer exactly raises only a warning about the missing terminator, which
  // U_FAILURE does not count.
  std::string out(units.size() * 3, '\0');
  int32_t written = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, units.data(), length, substitute, nullptr,
                     &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string drawn_text(std::string_view text) {
  const std::string valid = to_utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t at = 0; at < valid.size();) {
    const auto b = static_cast<unsigned char>(valid[at]);
    // valid is well-formed, so at stands on a lead byte at each turn; its value alone gives the
    // length, and the bytes after it are sure to exist.
    const std::size_t length = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    // The mask keeps the payload bits of the lead byte: 0x1F for length 2, 0x0F for 3 and 0x07 for
    // 4.
    char32_t cp = length == 1 ? b : b & (0x3F >> (length - 1));
    for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(valid[at + i]) & 0x3F);
    const bool reorders_or_breaks = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E ||
                                    cp == 0x200F || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
                                    (cp >= 0x2066 && cp <= 0x2069);
    // One U+FFFD stands in for the whole character, and tabs and newlines are replaced too.
    if (reorders_or_breaks) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(valid, at, length);
    }
    at += length;
  }
  return out;
}

}  // namespace corvane_core::text
