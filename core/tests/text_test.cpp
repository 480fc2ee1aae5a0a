#include "corvane_core/text.h"

#include <gtest/gtest.h>

namespace {
using namespace corvane_core::text;

TEST(Utf8, ValidityTable) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9", true},                 // é
      {"\xf0\x9f\x98\x80", true},         // U+1F600
      {"\xf4\x8f\xbf\xbf", true},         // U+10FFFF
      {"\xc0\xaf", false},                // overlong '/'
      {"\xe0\x80\xaf", false},            // overlong, 3 bytes
      {"\xed\xa0\x80", false},            // surrogate U+D800
      {"\xf4\x90\x80\x80", false},        // above U+10FFFF
      {"\xc3", false},                    // truncated
      {"\x80", false},                    // lone continuation
      {"\xff", false},
      {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(DebugQuote, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(debug_quote("a/b"), "\"a/b\"");
  EXPECT_EQ(debug_quote("a\\b"), "\"a\\\\b\"");
  EXPECT_EQ(debug_quote("say \"hi\"\n"), "\"say \\\"hi\\\"\\n\"");
  EXPECT_EQ(debug_quote("\x01"), "\"\\u{1}\"");
}

}  // namespace
