/*
 * Runs the ClipboardProvider base class over an in-memory fake that supplies the marked
 * operations. One stored item with its flag takes each write and answers both reads and polls, so
 * what goes in through an unmarked call must come back out through another one.
 */
#include "corvane_host_core/platform/clipboard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace {

using namespace corvane_host_core::traits;

// The unmarked clipboard operations are the marked ones without the flag.
TEST(ClipboardProvider, UnmarkedOperationsForwardToTheMarkedOnes) {
  struct Fake final : ClipboardProvider {
    bool supports_images() override { return true; }
    std::optional<std::pair<ClipboardItem, bool>> poll_change_marked() override { return current; }
    std::optional<std::pair<ClipboardItem, bool>> read_item_marked() override { return current; }
    void write_text_marked(std::string_view text, bool sensitive) override {
      current = {{ClipboardItem::Text{std::string(text)}}, sensitive};
    }
    void write_image_png_marked(std::span<const std::uint8_t> png, bool sensitive) override {
      current = {{ClipboardItem::Image{Bytes(png.begin(), png.end())}}, sensitive};
    }
    // Empty until the first write, which is why the first read_text() gives nullopt.
    std::optional<std::pair<ClipboardItem, bool>> current;
  } fake;
  EXPECT_EQ(fake.read_text(), std::nullopt);
  fake.write_text_marked("secret", true);
  // The sensitive write before this one leaves the flag true, so the false checked below has to
  // come from write_text() itself.
  fake.write_text("hello");
  EXPECT_EQ(fake.current->second, false);
  EXPECT_EQ(fake.read_text(), "hello");
  EXPECT_EQ(fake.poll_change(), (ClipboardItem{ClipboardItem::Text{"hello"}}));
  const std::uint8_t png[] = {0x89, 'P', 'N', 'G'};
  fake.write_image_png(png);
  EXPECT_EQ(fake.read_item(), (ClipboardItem{ClipboardItem::Image{Bytes(png, png + 4)}}));
  EXPECT_EQ(fake.read_text(), std::nullopt);  // an image is not text
}

}  // namespace
