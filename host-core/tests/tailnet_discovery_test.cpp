// The discovery answer's reader and writer, and the responder's decision
// over a scripted verifier.
#include <gtest/gtest.h>

#include "corvane_proto/tailnet_discovery.h"
#include "corvane_testkit/fake_tailnet_verifier.h"
#include "corvane_testkit/log_capture.h"

namespace tailnet_discovery_test {
namespace {

namespace td = corvane_proto::tailnet_discovery;
namespace tw = corvane_core::tailscale_whois;
using corvane_core::ip::Address;

// The whole answer is compared in each row, so a refusal means no answer at all, not one with
// missing fields. The number rows guard against narrowing: 257 cut to 8 bits is 1, which would
// pass for version 1, so the range has to be checked on the full number. Unknown members may even
// repeat, but a second "d" is refused because the two could disagree.
TEST(DiscoveryAnswerText, ParseTable) {
  const td::DiscoveryAnswer good{1, "host-1", 8765, "Linux"};
  const struct {
    const char* what;
    // The text is what remains after the line feed is taken off; a CR left in front of it is still
    // accepted.
    std::string line;
    std::optional<td::DiscoveryAnswer> answer;
  } cases[] = {
      {"object", R"({"v":1,"d":"host-1","port":8765,"p":"Linux"})", good},
      {"CR before the line feed", "{\"v\":1,\"d\":\"host-1\",\"port\":8765,\"p\":\"Linux\"}\r", good},
      {"unknown member", R"({"v":1,"d":"host-1","port":8765,"p":"Linux","x":[1]})", good},
      {"repeated unknown member", R"({"x":1,"v":1,"d":"host-1","port":8765,"p":"Linux","x":2})", good},
      {"any order", R"({"p":"Linux","port":8765,"d":"host-1","v":1})", good},
      {"array", R"([1,"host-1",8765,"Linux"])", good},
      {"p not checked", R"({"v":1,"d":"host-1","port":8765,"p":"macOS"})", td::DiscoveryAnswer{1, "host-1", 8765, "macOS"}},
      {"d kept untrimmed", R"({"v":1,"d":" host-1 ","port":8765,"p":"Linux"})",
       td::DiscoveryAnswer{1, " host-1 ", 8765, "Linux"}},
      {"v 2", R"({"v":2,"d":"host-1","port":8765,"p":"Linux"})", std::nullopt},
      {"v past 8 bits", R"({"v":257,"d":"host-1","port":8765,"p":"Linux"})", std::nullopt},
      {"port 0", R"({"v":1,"d":"host-1","port":0,"p":"Linux"})", std::nullopt},
      {"port past 16 bits", R"({"v":1,"d":"host-1","port":65536,"p":"Linux"})", std::nullopt},
      {"port 8765.0", R"({"v":1,"d":"host-1","port":8765.0,"p":"Linux"})", std::nullopt},
      {"blank d", R"({"v":1,"d":"   ","port":8765,"p":"Linux"})", std::nullopt},
      {"two d", R"({"v":1,"d":"host-1","d":"host-2","port":8765,"p":"Linux"})", std::nullopt},
      {"no p", R"({"v":1,"d":"host-1","port":8765})", std::nullopt},
      {"short array", R"([1,"host-1",8765])", std::nullopt},
      {"long array", R"([1,"host-1",8765,"Linux",0])", std::nullopt},
      {"trailing text", R"({"v":1,"d":"host-1","port":8765,"p":"Linux"} x)", std::nullopt},
      {"not UTF-8", "{\"v\":1,\"d\":\"h\xff\",\"port\":8765,\"p\":\"Linux\"}", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(td::parse_answer(c.line), c.answer) << c.what;
  EXPECT_EQ(td::answer_line(good), "{\"v\":1,\"d\":\"host-1\",\"port\":8765,\"p\":\"Linux\"}\n");
  // The writer ends its line with a line feed while the table above feeds the reader lines without
  // one, so the last character is cut before reading back.
  EXPECT_EQ(td::parse_answer(td::answer_line(good)->substr(0, td::answer_line(good)->size() - 1)), good);
}

// The fixture starts with every input set for success, so a test changes one thing and a missing
// answer can be put down to that change.
class Decide : public ::testing::Test {
 protected:
  // The script is loaded from the members below. A test that wants another verdict or identity
  // assigns to the verifier itself, since decide() reads it from there.
  void SetUp() override {
    verifier.pinned = pin;
    verifier.self = self;
    verifier.answers = {tw::Eligibility{tw::Eligibility::Eligible{laptop}}};
  }
  std::optional<td::DiscoveryAnswer> decide(std::string_view request = td::REQUEST) {
    return td::decide(request, caller, source, verifier);
  }

  // Pin and self name the same node and login; if either differed, this machine would count as
  // changed and no caller could be answered.
  tw::PinnedIdentity pin{"nSELF", "alice@example.com"};
  tw::SelfIdentity self{"nSELF", "alice@example.com", 42, "ws", "", ""};
  // The login and user id 42 match self, and both prefix lists hold the same single /32, so the
  // peer routes nothing beyond its own address.
  tw::TailnetPeer laptop{"nLAPTOP", "laptop.", "alice@example.com", "", {}, {}, {"100.100.1.2/32"},
                         {"100.100.1.2/32"}, std::nullopt, 42, true};
  corvane_core::ip::Endpoint caller{*Address::parse("100.100.1.2"), 50123};
  td::DiscoveryAnswer offer{1, "host-1", 8765, std::string(td::THIS_PLATFORM)};
  // The offer is read when the source is called, not when the fixture is built.
  td::AnswerSource source = [this] { return std::optional(offer); };
  corvane_testkit::FakeTailnetVerifier verifier;
};

TEST_F(Decide, SameLoginCallerGetsTheAnswer) {
  EXPECT_EQ(decide(), offer);
  // One entry proves that the verifier was asked once, and with the port as well as the address.
  EXPECT_EQ(verifier.asked, std::vector<corvane_core::ip::Endpoint>{caller});
}

// The steps share one fixture, so each group puts back what the previous one broke before it
// breaks something else.
TEST_F(Decide, EveryStopClosesWithoutAnAnswer) {
  // Near matches are refused: a closing CR or lower-case letters are enough to stop the decision.
  EXPECT_EQ(decide("CORVANE-DISCOVER/1\r"), std::nullopt);
  EXPECT_EQ(decide("corvane-discover/1\n"), std::nullopt);
  EXPECT_TRUE(verifier.asked.empty());  // the daemon is not asked about a bad request

  // A tagged caller and a failed whois give the same empty result, so the return value does not
  // tell the two apart.
  verifier.answers = {tw::Eligibility{tw::Eligibility::Tagged{{"tag:ci"}}}};
  EXPECT_EQ(decide(), std::nullopt);
  verifier.answers = {std::unexpected(tw::WhoisError{})};
  EXPECT_EQ(decide(), std::nullopt);

  verifier.answers = {tw::Eligibility{tw::Eligibility::Eligible{laptop}}};
  verifier.self = std::unexpected(tw::WhoisError{});
  EXPECT_EQ(decide(), std::nullopt);
  verifier.self = self;
  // Here the caller is eligible again, and the stop comes from the source having nothing to offer.
  source = [] { return std::optional<td::DiscoveryAnswer>(); };
  EXPECT_EQ(decide(), std::nullopt);

  source = [this] { return std::optional(offer); };
  verifier.pinned.reset();
  // Earlier steps have already asked the verifier, so the count is taken here and compared, not
  // expected to be zero.
  const auto asked = verifier.asked.size();
  EXPECT_EQ(decide(), std::nullopt);
  EXPECT_EQ(verifier.asked.size(), asked);  // no pin: no whois
}

TEST_F(Decide, AnotherLoginIsLoggedAtDebugLevel) {
  tw::TailnetPeer bob = laptop;
  // The user id stays 42, so the login alone causes the refusal.
  bob.login_name = "bob@example.com";
  verifier.answers = {tw::Eligibility{tw::Eligibility::Eligible{bob}}};
  corvane_testkit::LogCapture logs;
  EXPECT_EQ(decide(), std::nullopt);
  const auto line = logs.find("[CV-HOST] tailnet discovery: caller not answered");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line->field("why"), "tailnet peer is not signed in to the same Tailscale login");
  EXPECT_EQ(line->level, corvane_core::logging::Level::Debug);
}

}  // namespace
}  // namespace tailnet_discovery_test
