// The host's clipboard: the interface the Linux layer implements on the
// desktop's clipboard. Nothing here touches the system.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane_host_core::traits {

using Bytes = std::vector<std::uint8_t>;

struct ClipboardItem {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Image {
    Bytes png;
    friend bool operator==(const Image&, const Image&) = default;
  };
  std::variant<Text, Image> value;
  friend bool operator==(const ClipboardItem&, const ClipboardItem&) = default;
};

// The host's clipboard. No operation fails; reads answer nothing when the
// clipboard cannot be reached. The unmarked operations are the marked ones
// without the sensitive flag (writes pass false).
class ClipboardProvider {
 public:
  virtual ~ClipboardProvider() = default;

  virtual std::optional<std::string> read_text() {
    auto item = read_item();
    if (!item) return std::nullopt;
    if (auto* t = std::get_if<ClipboardItem::Text>(&item->value)) return std::move(t->text);
    return std::nullopt;
  }
  virtual void write_text(std::string_view text) { write_text_marked(text, false); }
  // The local clipboard changed since the last poll to something this
  // application did not write.
  virtual std::optional<ClipboardItem> poll_change() {
    auto marked = poll_change_marked();
    if (!marked) return std::nullopt;
    return std::move(marked->first);
  }
  virtual std::optional<ClipboardItem> read_item() {
    auto marked = read_item_marked();
    if (!marked) return std::nullopt;
    return std::move(marked->first);
  }
  virtual void write_image_png(std::span<const std::uint8_t> png) { write_image_png_marked(png, false); }
  virtual bool supports_images() = 0;
  virtual std::optional<std::pair<ClipboardItem, bool>> poll_change_marked() = 0;
  virtual std::optional<std::pair<ClipboardItem, bool>> read_item_marked() = 0;
  virtual void write_text_marked(std::string_view text, bool sensitive) = 0;
  virtual void write_image_png_marked(std::span<const std::uint8_t> png, bool sensitive) = 0;
};

}  // namespace corvane_host_core::traits
