/*
 * Stands in for the system clipboard in memory: tests put an item there as if another program had
 * copied it, and the program's own writes are recorded. A single flag marks an unreported copy, so
 * two copies before a poll are reported once, with the later item.
 */
#include "corvane_testkit/fake_clipboard_provider.h"

#include <string>
#include <utility>

namespace corvane_testkit {

using corvane_core::platform::ClipboardImage;
using corvane_core::platform::ClipboardText;

void FakeClipboardProvider::copy(MarkedItem item) {
  current_ = std::move(item);
  changed_ = true;
}

std::optional<FakeClipboardProvider::MarkedItem> FakeClipboardProvider::poll_change_marked() {
  if (unreachable_ || !changed_) return std::nullopt;
  changed_ = false;
  return current_;
}

std::optional<FakeClipboardProvider::MarkedItem> FakeClipboardProvider::read_item_marked() {
  if (unreachable_) return std::nullopt;
  return current_;
}

void FakeClipboardProvider::write(MarkedItem item) {
  // An unreachable clipboard drops the write without recording it.
  if (unreachable_) return;
  writes_.push_back(item);
  current_ = std::move(item);
  changed_ = false;  // the program's own write is not a change to report
}

void FakeClipboardProvider::write_text_marked(std::string_view text, bool sensitive) {
  write({ClipboardText{std::string(text)}, sensitive});
}

void FakeClipboardProvider::write_image_png_marked(std::span<const std::uint8_t> png, bool sensitive) {
  if (!images_) return;
  write({ClipboardImage{{png.begin(), png.end()}}, sensitive});
}

}  // namespace corvane_testkit
