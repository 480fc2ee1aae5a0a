// Clipboard content other than text (an image, a set of files) as it crosses
// the engine boundary, the rules both directions apply to it, and the PNG and
// DIB conversions between the desktop's and Windows' image formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane_rdp::clipboard_payload {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t MAX_FILES = 16;
inline constexpr std::size_t MAX_FILE_BYTES = 64u << 20;  // each file and all together
inline constexpr std::size_t MAX_NAME_UNITS = 259;        // UTF-16 code units
inline constexpr std::size_t MAX_PNG_BYTES = 4u << 20;
inline constexpr std::size_t MAX_DIB_BYTES = 64u << 20;
inline constexpr std::uint32_t MAX_IMAGE_SIDE = 4096;

// One file carried whole in memory.
struct ClipboardFile {
  std::string name;  // bare file name, UTF-8
  Bytes data;
  friend bool operator==(const ClipboardFile&, const ClipboardFile&) = default;
};

struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
struct Image {
  Bytes png;
  friend bool operator==(const Image&, const Image&) = default;
};
struct Files {
  std::vector<ClipboardFile> files;
  friend bool operator==(const Files&, const Files&) = default;
};

struct ClipboardPayload {
  std::variant<Empty, Image, Files> content;

  // Empty: always; Image: when png_to_dib takes it; Files: 1 to 16 files
  // with safe names that differ beyond ASCII case, each and all together at
  // most 64 MiB.
  bool valid() const;
  friend bool operator==(const ClipboardPayload&, const ClipboardPayload&) = default;
};

// Whether a file name may cross the clipboard in either direction: not
// empty, "." or ".."; at most 259 UTF-16 units; not ending in a space or a
// period; no control character (U+0000-U+001F, U+007F-U+009F), none of
// \ / : * ? " < > |; not a Windows device name before its first period
// (CON, PRN, AUX, NUL, COM1-9, LPT1-9, any ASCII case). Text that is not
// valid UTF-8 is refused.
bool safe_name(std::string_view name);

// The payloads waiting to be offered and those received, each list behind
// its own mutex; no operation holds both.
class ClipboardQueue {
 public:
  // Replaces the pending offer; an invalid payload is replaced by Empty (it
  // still withdraws the earlier offer). Whether the payload was valid.
  bool offer(ClipboardPayload payload);
  std::optional<ClipboardPayload> take_offer();
  // Keeps only the newest received payload.
  void received(ClipboardPayload payload);
  std::vector<ClipboardPayload> take_received();
  void clear_received();
  void clear();

 private:
  std::mutex offers_mutex_;
  std::optional<ClipboardPayload> offer_;
  std::mutex received_mutex_;
  std::optional<ClipboardPayload> received_;
};

// A PNG (at most 4 MiB, at most 4096 pixels per side) as a 24-bit bottom-up
// DIB: BITMAPINFOHEADER, then B, G, R rows padded to 4 bytes. Alpha is
// dropped, not blended. Nothing on any decoding error.
std::optional<Bytes> png_to_dib(std::span<const std::uint8_t> png);

// A plain uncompressed 24- or 32-bit DIB, exactly as long as its header says,
// as an 8-bit RGB PNG of at most 4 MiB. Nothing when the header does not fit.
std::optional<Bytes> dib_to_png(std::span<const std::uint8_t> dib);

}  // namespace corvane_rdp::clipboard_payload
