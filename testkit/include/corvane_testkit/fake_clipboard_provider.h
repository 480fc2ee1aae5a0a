// A ClipboardProvider over a value in memory, for the clipboard code of
// both roles. A test plays the local user with copy(); the program's own
// writes are remembered as its own, so the next poll does not report them,
// and are counted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "corvane_core/platform/clipboard.h"

namespace corvane_testkit {

class FakeClipboardProvider final : public corvane_core::platform::ClipboardProvider {
 public:
  using MarkedItem = corvane_core::platform::MarkedItem;

  explicit FakeClipboardProvider(bool images = true) : images_(images) {}

  // Someone else put this on the clipboard: the next poll reports it.
  void copy(MarkedItem item);
  // The clipboard stops answering (reads and polls give nothing, writes are
  // lost) until reachable again.
  void set_unreachable(bool unreachable) { unreachable_ = unreachable; }

  // What the clipboard holds, whoever wrote it.
  const std::optional<MarkedItem>& current() const { return current_; }
  // Every write of the program, in order.
  const std::vector<MarkedItem>& writes() const { return writes_; }

  bool supports_images() override { return images_; }
  std::optional<MarkedItem> poll_change_marked() override;
  std::optional<MarkedItem> read_item_marked() override;
  void write_text_marked(std::string_view text, bool sensitive) override;
  void write_image_png_marked(std::span<const std::uint8_t> png, bool sensitive) override;

 private:
  void write(MarkedItem item);

  bool images_;
  bool unreachable_ = false;
  bool changed_ = false;
  std::optional<MarkedItem> current_;
  std::vector<MarkedItem> writes_;
};

}  // namespace corvane_testkit
