/*
 * Checks that a MAC address written in several ways gives the same Wake-on-LAN packet, and that
 * malformed text gives an error quoting it. build_magic_packet returns either the packet or the
 * message, so each test settles which it has before reading it.
 */
#include "corvane_core/wol.h"

#include <gtest/gtest.h>

namespace wol_test {
namespace {
using corvane_core::wol::build_magic_packet;

TEST(MagicPacket, AcceptedForms) {
  const std::uint8_t addr[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  // Colons and hyphens may stand anywhere, even inside a byte or at the ends; what counts is the
  // twelve hex digits left.
  for (const char* text : {"00:1a:2b:3c:4d:5e", "00-1A-2B-3C-4D-5E", "00:1a-2B:3c-4d:5E", "001a2b3c4d5e",
                           "001A2B3C4D5E", "::00:1a:2b:3c:4d:5e--", "0:01a2b3c4d5e"}) {
    auto packet = build_magic_packet(text);
    ASSERT_TRUE(packet) << text << ": " << packet.error();
    // 6 bytes of 0xff and 16 copies of the 6-byte address make 102. Checking this first keeps the
    // loops in range: their last index is 6 + 6 * 15 + 5 = 101.
    ASSERT_EQ(packet->size(), 102u);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ((*packet)[i], 0xff) << text;
    for (std::size_t rep = 0; rep < 16; ++rep) {
      for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ((*packet)[6 + 6 * rep + i], addr[i]) << text << " rep " << rep;
    }
  }
}

TEST(MagicPacket, RefusedForms) {
  // The "+0" case matters because some number parsers accept a sign. Messages quote the input as
  // given, separators included, with quotes, backslashes and newlines escaped.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"00 1a 2b 3c 4d 5e", R"(invalid MAC "00 1a 2b 3c 4d 5e": expected 12 hex digits)"},
      {"00.1a.2b.3c.4d.5e", R"(invalid MAC "00.1a.2b.3c.4d.5e": expected 12 hex digits)"},
      {"00:1a:2b:3c:4d:5", R"(invalid MAC "00:1a:2b:3c:4d:5": expected 12 hex digits)"},
      {"00:1a:2b:3c:4d:5e:f", R"(invalid MAC "00:1a:2b:3c:4d:5e:f": expected 12 hex digits)"},
      {"00:1a:2b:3c:4d:5g", R"(invalid MAC "00:1a:2b:3c:4d:5g": expected 12 hex digits)"},
      {"", R"(invalid MAC "": expected 12 hex digits)"},
      {"\"a\\b\"\n", R"(invalid MAC "\"a\\b\"\n": expected 12 hex digits)"},
      {"+0:1a:2b:3c:4d:5e", R"(invalid MAC "+0:1a:2b:3c:4d:5e": expected 12 hex digits)"},
  };
  for (const auto& c : cases) {
    auto packet = build_magic_packet(c.text);
    ASSERT_FALSE(packet) << c.text;
    EXPECT_EQ(packet.error(), c.message);
  }
}

}  // namespace
}  // namespace wol_test
