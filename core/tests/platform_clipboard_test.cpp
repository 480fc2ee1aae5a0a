/*
 * Checks the unmarked calls of ClipboardProvider against a fake that records writes together with
 * their sensitive flag. The program's writes go through the provider, the user's copies come in
 * through clip.copy(), and both are read back. The order of calls matters, since poll_change()
 * hands out a change only once.
 */
#include "corvane_core/platform/clipboard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "corvane_testkit/fake_clipboard_provider.h"

namespace platform_clipboard_test {
namespace {

using namespace corvane_core::platform;
using corvane_testkit::FakeClipboardProvider;

// The unmarked operations are the marked ones without the flag.
TEST(ClipboardProvider, UnmarkedOperationsForwardToTheMarkedOnes) {
  FakeClipboardProvider clip;
  ClipboardProvider& p = clip;
  EXPECT_EQ(p.read_text(), std::nullopt);
  EXPECT_EQ(p.poll_change(), std::nullopt);

  // A sensitive write goes first, so that the false below is seen to come from write_text and not
  // from a flag left over.
  p.write_text_marked("secret", true);
  p.write_text("hello");
  EXPECT_EQ(clip.writes().back(), (MarkedItem{ClipboardText{"hello"}, false}));
  EXPECT_EQ(p.read_text(), "hello");
  EXPECT_EQ(p.poll_change(), std::nullopt) << "the program's own write is not a change";

  clip.copy({ClipboardText{"from the user"}, true});
  EXPECT_EQ(p.poll_change(), (ClipboardItem{ClipboardText{"from the user"}}));
  EXPECT_EQ(p.poll_change(), std::nullopt) << "a change is reported once";

  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G'};
  p.write_image_png(png);
  EXPECT_EQ(p.read_item(), (ClipboardItem{ClipboardImage{png}}));
  EXPECT_EQ(clip.writes().back().sensitive, false);
  EXPECT_EQ(p.read_text(), std::nullopt) << "an image is not text";
}

TEST(ClipboardProvider, AnUnreachableClipboardAnswersNothing) {
  FakeClipboardProvider clip;
  clip.copy({ClipboardText{"x"}, false});
  clip.set_unreachable(true);
  EXPECT_EQ(clip.read_text(), std::nullopt);
  EXPECT_EQ(clip.poll_change(), std::nullopt);
  clip.write_text("lost");
  EXPECT_TRUE(clip.writes().empty());
  clip.set_unreachable(false);
  // The copy made before the outage is still reported: the poll in between did not use it up and
  // the lost write did not replace it.
  EXPECT_EQ(clip.poll_change(), (ClipboardItem{ClipboardText{"x"}}));
}

}  // namespace
}  // namespace platform_clipboard_test
