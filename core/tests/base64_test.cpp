/*
 * Checks base64 in both forms: the padded standard alphabet, encoded and decoded, and the unpadded
 * URL-safe alphabet, decoded. Tables pair bytes with their one accepted text, and further inputs
 * must be refused because they are another spelling of the same bytes or not base64 at all.
 */
#include "corvane_core/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace base64_test {
namespace {
namespace b64 = corvane_core::base64;

TEST(Base64, RoundTripsAndCanonicalForm) {
  // Bytes sit in a std::string, and the row holding a zero byte passes its length 3, since the
  // literal alone would end at the NUL.
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(b64::encode(bytes), c.text);
    auto back = b64::decode(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error();
    EXPECT_EQ(*back, bytes) << c.text;
  }
  // "Zh==" would decode to the same "f" as "Zg==" but leaves a spare bit set, so accepting it
  // would give one value two texts. "Zm9=" fails for the same reason.
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Zh==", "Zm9=", "Zm8", "Zm 8=", "Zm8=\n", "Z=g=", "====", "Zm-_",
                          "Zm9v\r\n", "A==="}) {
    EXPECT_FALSE(b64::decode(bad)) << bad;
  }
}

TEST(Base64, UrlSafeUnpadded) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"Zm9v", "foo"},
      {"-_8", "\xfb\xff"},
      {"eyJzdWIiOiJ1In0", "{\"sub\":\"u\"}"},
      {"Zg==", std::nullopt},  // padding
      {"Zm8=", std::nullopt},
      {"+/8", std::nullopt},   // the standard alphabet's symbols
      {"Z", std::nullopt},     // one symbol over
      {"Zh", std::nullopt},    // unused bits set
      {"Zm 8", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = b64::decode_url_unpadded(c.text);
    // A row without bytes is one the decoder has to refuse.
    if (!c.bytes) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(std::string(got->begin(), got->end()), *c.bytes) << c.text;
  }
}

}  // namespace
}  // namespace base64_test
