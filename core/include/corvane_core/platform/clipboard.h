// The clipboard: the one interface both roles use for the desktop's
// clipboard, and the interface the Linux layer implements on it (a GTK
// clipboard in corvane_platform_linux); host and viewer code name it
// directly.
// Nothing here touches the system; tests use testkit's FakeClipboard.
//
// The provider is owned by one loop (the host runtime's event loop, a
// viewer session's loop or an RDP session's pump) and used mutably, one call
// at a time. A call may block briefly while the implementation reaches the
// clipboard on the main thread; an implementation that must do so bounds
// each wait and then answers as if the clipboard were empty or unchanged.
// No operation fails or throws: reads answer nothing when the clipboard
// cannot be reached, and writes give nothing back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane_core::platform {

struct ClipboardText {
  std::string text;  // UTF-8
  friend bool operator==(const ClipboardText&, const ClipboardText&) = default;
};
struct ClipboardImage {
  std::vector<std::uint8_t> png;  // the bytes of a PNG file
  friend bool operator==(const ClipboardImage&, const ClipboardImage&) = default;
};
// What the clipboard holds: text or an image.
using ClipboardItem = std::variant<ClipboardText, ClipboardImage>;

// An item with its sensitivity: true for a password-like, concealed value.
// `origin`: the item carries this program's origin marker, though the
// provider did not write it (another part of the program did); only a
// provider asked to report such items gives them, the others answer nothing.
struct MarkedItem {
  ClipboardItem item;
  bool sensitive = false;
  bool origin = false;
  friend bool operator==(const MarkedItem&, const MarkedItem&) = default;
};

// Operations in slot order. The unmarked operations are the marked ones
// without the sensitive flag (writes pass false); an implementation
// overrides them only to do the same thing more cheaply.
class ClipboardProvider {
 public:
  virtual ~ClipboardProvider() = default;

  // The clipboard's text; nothing when it holds no text.
  virtual std::optional<std::string> read_text() {
    auto item = read_item();
    if (!item) return std::nullopt;
    if (auto* text = std::get_if<ClipboardText>(&*item)) return std::move(text->text);
    return std::nullopt;
  }
  virtual void write_text(std::string_view text) { write_text_marked(text, false); }
  // Present only when the clipboard changed since the previous poll, and
  // not by this program's own writes.
  virtual std::optional<ClipboardItem> poll_change() {
    auto marked = poll_change_marked();
    if (!marked) return std::nullopt;
    return std::move(marked->item);
  }
  // What the clipboard holds now, changed or not.
  virtual std::optional<ClipboardItem> read_item() {
    auto marked = read_item_marked();
    if (!marked) return std::nullopt;
    return std::move(marked->item);
  }
  virtual void write_image_png(std::span<const std::uint8_t> png) { write_image_png_marked(png, false); }
  virtual bool supports_images() = 0;
  virtual std::optional<MarkedItem> poll_change_marked() = 0;
  virtual std::optional<MarkedItem> read_item_marked() = 0;
  // Marks the item as this program's own (the next poll does not report
  // it), and concealed and transient when sensitive.
  virtual void write_text_marked(std::string_view text, bool sensitive) = 0;
  virtual void write_image_png_marked(std::span<const std::uint8_t> png, bool sensitive) = 0;
};

}  // namespace corvane_core::platform
