// A PNG from what the clipboard offers: its image data, or the file a copied
// file URL names (a PNG of at most 4 MiB on this machine).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_platform_linux::png_from_local_file {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint64_t MAX_FILE_BYTES = 4'194'304;

// At least 8 bytes beginning with 89 50 4E 47 0D 0A 1A 0A.
bool is_png(std::span<const std::uint8_t> data) noexcept;

// The local path of a "file:" URL: "file:///p", "file://localhost/p" or
// "file://127.0.0.1/p" (the host name in any case), or "file:/p"; the
// fragment and query cut off, percent escapes decoded. Nothing for another
// scheme or host, a bad escape, an escaped NUL, text that is not UTF-8 or an
// empty path.
std::optional<std::string> file_url_path(std::string_view url);

// `png_data` when it is a PNG; else the first URL whose file is a regular
// file of 1 to 4 MiB holding a PNG (symbolic links followed); else nothing.
std::optional<Bytes> png_from_pasteboard_payloads(const std::optional<Bytes>& png_data,
                                                  const std::vector<std::string>& file_urls);

}  // namespace corvane_platform_linux::png_from_local_file
