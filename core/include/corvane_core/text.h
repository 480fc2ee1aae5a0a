// Small text helpers used across the libraries.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane_core::text {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes) noexcept;

// The bytes as text: each byte that does not start a valid sequence (by the
// rules of is_valid_utf8) becomes U+FFFD, the rest is copied unchanged. For
// names read from the disk that are shown or sent as text.
std::string to_utf8_lossy(std::string_view bytes);

// How a UTF-16 decode treats a surrogate without its pair.
enum class UnpairedSurrogate : std::uint8_t { Replace, Refuse };

// Little-endian UTF-16 (two bytes a unit; an odd last byte is ignored) as
// UTF-8. An unpaired surrogate becomes U+FFFD (Replace), or makes the whole
// decode answer none (Refuse).
std::optional<std::string> utf16le_to_utf8(std::span<const std::uint8_t> bytes, UnpairedSurrogate unpaired);

// The one rule for a peer's or a file's text drawn in a native surface (a
// window's title, a tray menu's label): what would reorder or break the
// text around it when drawn (the bidirectional embeddings, overrides,
// isolates and marks, control characters, the line and paragraph
// separators) shows as U+FFFD, and bytes that are not UTF-8 as their
// replacement. The web pages draw by the same rule (frontend
// src/model/drawnText.js).
std::string drawn_text(std::string_view text);

// Removes leading and trailing Unicode white space (the White_Space property,
// line ends included). Malformed UTF-8 is never taken for white space and
// never read past.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

// Whether any code point of the text has the White_Space property.
bool contains_unicode_whitespace(std::string_view text) noexcept;

// Full Unicode lower-casing, independent of language (final sigma included).
// Bytes that are not valid UTF-8 come back unchanged.
std::string to_lower_unicode(std::string_view text);

// The text between double quotes, with quotes, backslashes and control
// characters escaped by a backslash: a/b becomes "a/b", tab becomes "\t".
std::string debug_quote(std::string_view text);

// The text as one safe stretch of a log line: control characters (C0, DEL,
// C1), the Unicode line and paragraph separators and the bidirectional
// controls become escapes ("\n", "\r", "\t", "\x1b", "\u{2028}"), bytes that
// are not valid UTF-8 become "\xNN", and text past the first `max_bytes`
// bytes of the input is replaced by "…(+N bytes)". Cuts fall between code
// points. Text without any of these comes back unchanged.
std::string log_safe(std::string_view text, std::size_t max_bytes);

// Two lower-case hex digits per byte, no separators.
std::string to_hex(std::span<const std::uint8_t> bytes);

// The text with ASCII capitals lowered; every other byte as it is.
std::string lower_ascii(std::string_view text);
// Whether the texts are equal once ASCII capitals are lowered (every other
// byte compares as it is).
bool eq_ignore_ascii_case(std::string_view a, std::string_view b) noexcept;

enum class ParseIntError { Empty, InvalidDigit, Overflow };
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
std::string_view describe(ParseIntError error) noexcept;

// An unsigned decimal: one optional "+", then digits only (no white space,
// no sign of its own), within 64 bits.
std::expected<std::uint64_t, ParseIntError> parse_u64(std::string_view text) noexcept;

}  // namespace corvane_core::text
