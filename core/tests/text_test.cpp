#include "corvane_core/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace text_test {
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

TEST(Utf8, LossyReplacesEachBadByte) {
  EXPECT_EQ(to_utf8_lossy("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(to_utf8_lossy("a\xff" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(to_utf8_lossy("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");  // overlong: two bad bytes
  EXPECT_EQ(to_utf8_lossy("x\xe2\x82"), "x\xef\xbf\xbd\xef\xbf\xbd");   // cut short at the end
  EXPECT_TRUE(is_valid_utf8(to_utf8_lossy("\xed\xa0\x80\xf4\x90\x80\x80")));
}

// Little-endian UTF-16: pairs join, an unpaired surrogate is replaced or
// refuses the whole text, an odd last byte is left out.
TEST(Utf16, DecodesPairsAndTreatsUnpairedSurrogatesAsAsked) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> replaced, refused;
  };
  const std::vector<Case> cases = {
      {{}, "", ""},
      {{'a', 0, 0xE9, 0, 0xAC, 0x20}, "a\u00e9\u20ac", "a\u00e9\u20ac"},
      {{0x3D, 0xD8, 0x00, 0xDE}, "\U0001F600", "\U0001F600"},
      {{0x00, 0xD8, 'A', 0}, "\uFFFDA", std::nullopt},     // a high surrogate without its low one
      {{'A', 0, 0x00, 0xDC}, "A\uFFFD", std::nullopt},     // a low one alone
      {{0x00, 0xD8}, "\uFFFD", std::nullopt},              // cut off after the high one
      {{'A', 0, 'B'}, "A", "A"},                            // an odd last byte
      {{0, 0}, std::string(1, '\0'), std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16le_to_utf8(c.bytes, UnpairedSurrogate::Replace), c.replaced) << testing::PrintToString(c.bytes);
    EXPECT_EQ(utf16le_to_utf8(c.bytes, UnpairedSurrogate::Refuse), c.refused) << testing::PrintToString(c.bytes);
  }
}

// What would reorder or break a peer's name in a title or a menu shows as
// U+FFFD; everything else, and markup, as it came.
TEST(DrawnText, DirectionControlsAndBreaksAreShownNotApplied) {
  const std::string r = "\xEF\xBF\xBD";
  for (const char* control : {"\u202A", "\u202B", "\u202C", "\u202D", "\u202E", "\u2066", "\u2067", "\u2068",
                              "\u2069", "\u200E", "\u200F", "\u061C", "\u2028", "\u2029", "\n", "\t", "\x7f",
                              "\u0085"}) {
    EXPECT_EQ(corvane_core::text::drawn_text(std::string("a") + control + "b"), "a" + r + "b") << control;
  }
  EXPECT_EQ(corvane_core::text::drawn_text("report\u202Egnp.exe"), "report" + r + "gnp.exe");
  EXPECT_EQ(corvane_core::text::drawn_text("<b>D\u00e9sk</b> & \U0001F600"), "<b>D\u00e9sk</b> & \U0001F600");
  EXPECT_EQ(corvane_core::text::drawn_text("bad \xff byte"), "bad " + r + " byte");
}

TEST(DebugQuote, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(debug_quote("a/b"), "\"a/b\"");
  EXPECT_EQ(debug_quote("a\\b"), "\"a\\\\b\"");
  EXPECT_EQ(debug_quote("say \"hi\"\n"), "\"say \\\"hi\\\"\\n\"");
  EXPECT_EQ(debug_quote("\x01"), "\"\\u{1}\"");
}

TEST(ToHex, LowerCaseTwoDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa0ff");
  EXPECT_EQ(to_hex({}), "");
}

}  // namespace

namespace {
// Text from peers and files reaches the trimmer unchecked: malformed UTF-8
// must never be read past or mistaken for white space.
TEST(TrimUnicodeWhitespace, MalformedInputIsKeptAndNeverOverrun) {
  namespace text = corvane_core::text;
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"\xcb", "\xcb"},                        // a lead byte with nothing after it
      {" \xcb ", "\xcb"},
      {"\xe2\x80", "\xe2\x80"},                // EM SPACE cut short
      {"\xe2\x80\x83\x80", "\x80"},  // EM SPACE, then a stray continuation byte that stays
      {"\x80 a", "\x80 a"},
      {"\xe2\x80\x83 a \xe2\x80\x83", "a"},    // well-formed EM SPACE is trimmed
      {"\xf8\x88\x80\x80\x80", "\xf8\x88\x80\x80\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::trim_unicode_whitespace(c.in), c.want) << text::debug_quote(c.in);
    (void)text::contains_unicode_whitespace(c.in);
  }
  EXPECT_FALSE(text::contains_unicode_whitespace("\xe2\x80"));
}
TEST(LowerAscii, OnlyAsciiCapitalsChange) {
  EXPECT_EQ(lower_ascii("LAN Wan-42 \xc3\x89"), "lan wan-42 \xc3\x89");  // É stays
}

TEST(EqIgnoreAsciiCase, OnlyAsciiCapitalsFold) {
  EXPECT_TRUE(eq_ignore_ascii_case("Relay.Example.COM", "relay.example.com"));
  EXPECT_TRUE(eq_ignore_ascii_case("", ""));
  EXPECT_FALSE(eq_ignore_ascii_case("id", "id "));
  EXPECT_FALSE(eq_ignore_ascii_case("[", "{"));              // 0x5B is not a capital
  EXPECT_FALSE(eq_ignore_ascii_case("\xc3\x89", "\xc3\xa9"));  // É and é differ
}

TEST(ParseU64, Table) {
  struct Case {
    std::string_view in;
    std::optional<std::uint64_t> value;
    std::string_view error;
  };
  const Case cases[] = {
      {"0", 0, ""},
      {"+42", 42, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"00012", 12, ""},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"++1", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {" 1", std::nullopt, "invalid digit found in string"},
      {"1x", std::nullopt, "invalid digit found in string"},
      {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    const auto got = parse_u64(c.in);
    if (c.value) {
      EXPECT_EQ(got, *c.value) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(describe(got.error()), c.error) << c.in;
    }
  }
}

}  // namespace

namespace {
using corvane_core::text::log_safe;

TEST(LogSafe, EscapesWhatCouldForgeOrHideALine) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain ascii, é and 😀", "plain ascii, é and 😀"},
      {"", ""},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {std::string("nul\0in", 6), "nul\\x00in"},
      {"\xc2\x85next line", "\\u{85}next line"},          // C1 NEL
      {"a\xe2\x80\xa8" "b", "a\\u{2028}b"},               // line separator
      {"\xe2\x80\xaegnp.exe", "\\u{202e}gnp.exe"},        // right-to-left override
      {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u{2066}x\\u{2069}"},  // isolates
      {"bad \xff\xc0\xaf end", "bad \\xff\\xc0\\xaf end"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_safe(c.in, 1024), c.want) << c.in;
}

TEST(LogSafe, CutsBetweenCodePointsAndSaysHowMuchWasLeftOut) {
  EXPECT_EQ(log_safe("abcdef", 6), "abcdef");
  EXPECT_EQ(log_safe("abcdefg", 6), "abcdef…(+1 bytes)");
  // "é" is two bytes: a cut never splits it.
  EXPECT_EQ(log_safe("abcdé", 5), "abcd…(+2 bytes)");
  EXPECT_EQ(log_safe("abcdé", 6), "abcdé");
  const std::string huge(200'000, 'x');
  const std::string cut = log_safe(huge, 512);
  EXPECT_EQ(cut, std::string(512, 'x') + "…(+199488 bytes)");
  // Escapes widen the output but the input taken is still bounded.
  EXPECT_EQ(log_safe(std::string(10, '\n'), 4), "\\n\\n\\n\\n…(+6 bytes)");
}

}  // namespace
}  // namespace text_test
