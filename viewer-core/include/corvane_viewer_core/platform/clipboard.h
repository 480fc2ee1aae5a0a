// The viewer's clipboard: the interface the Linux layer implements on the
// desktop's clipboard. Nothing here touches the system.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace corvane_viewer_core::traits {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

struct ClipboardText {
  std::string text;  // UTF-8
  friend bool operator==(const ClipboardText&, const ClipboardText&) = default;
};
struct ClipboardImage {
  Bytes png;  // the bytes of a PNG file
  friend bool operator==(const ClipboardImage&, const ClipboardImage&) = default;
};
using ClipboardItem = std::variant<ClipboardText, ClipboardImage>;

// An item with its sensitivity: true for a password-like, concealed value.
struct MarkedItem {
  ClipboardItem item;
  bool sensitive = false;
  friend bool operator==(const MarkedItem&, const MarkedItem&) = default;
};

// The local clipboard. Owned by the session loop; a call may block briefly
// while the implementation reaches the clipboard on the main thread, and an
// implementation that must do so bounds each wait (it then answers as if
// the clipboard were empty or unchanged).
class ClipboardProvider {
 public:
  virtual ~ClipboardProvider() = default;

  virtual std::optional<std::string> read_text() = 0;
  virtual void write_text(const std::string& text) { write_text_marked(text, false); }
  // Present only when the clipboard changed since the previous poll, and
  // not by this program's own writes.
  virtual std::optional<ClipboardItem> poll_change() {
    auto marked = poll_change_marked();
    if (!marked) return std::nullopt;
    return std::move(marked->item);
  }
  virtual std::optional<ClipboardItem> read_item() {
    auto marked = read_item_marked();
    if (!marked) return std::nullopt;
    return std::move(marked->item);
  }
  virtual void write_image_png(ByteView png) { write_image_png_marked(png, false); }
  virtual bool supports_images() = 0;
  virtual std::optional<MarkedItem> poll_change_marked() = 0;
  virtual std::optional<MarkedItem> read_item_marked() = 0;
  // Marks the item as this program's own (the next poll does not report
  // it), and concealed and transient when sensitive.
  virtual void write_text_marked(const std::string& text, bool sensitive) = 0;
  virtual void write_image_png_marked(ByteView png, bool sensitive) = 0;
};

}  // namespace corvane_viewer_core::traits
