// The tray's pictures through gdk-pixbuf: a round trip, and bytes that are
// no PNG or do not match the size.
#include <gtest/gtest.h>

#include "corvane_platform_linux/tray.h"

namespace tray_picture_test {
namespace {

namespace tray = corvane_platform_linux::tray;

TEST(TrayPicture, PicturesRoundTripThroughPng) {
  tray::Picture picture{3, 2, {}};
  for (int i = 0; i < 3 * 2 * 4; ++i) picture.rgba.push_back(static_cast<std::uint8_t>(i * 10));
  const auto png = tray::encode_png(picture);
  ASSERT_TRUE(png) << png.error();
  ASSERT_GT(png->size(), 8u);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  const auto back = tray::decode_png({reinterpret_cast<const std::uint8_t*>(png->data()), png->size()});
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->width, 3u);
  EXPECT_EQ(back->height, 2u);
  EXPECT_EQ(back->rgba, picture.rgba);

  const std::uint8_t garbage[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
  EXPECT_FALSE(tray::decode_png(garbage));
  picture.rgba.pop_back();
  EXPECT_FALSE(tray::encode_png(picture));
}

}  // namespace
}  // namespace tray_picture_test
