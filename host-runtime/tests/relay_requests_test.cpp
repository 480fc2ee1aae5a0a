// The relay's side requests in their parts: the last-report rule of the wake
// information and inventory, the Wake-on-LAN forward's rounds, failures and
// rate limit on a recording sender, and the update push's routing.
#include <gtest/gtest.h>

#include "corvane_core/wol.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_host_runtime/relay_requests.h"
#include "corvane_testkit/host_system_fakes.h"
#include "corvane_testkit/log_capture.h"

namespace relay_requests_test {
namespace {

namespace hr = corvane_host_runtime::host_runtime;
using namespace std::chrono_literals;
using Frame = std::vector<std::uint8_t>;

// The third argument switches the comparison with the stored frame on or off. What gets stored
// depends on the callable's return value, so a refused frame must leave the earlier report in
// place.
TEST(LastReport, DeduplicatedReportsGoOnlyWhenChangedAndOnlyQueuedOnesCount) {
  hr::LastReport last;
  std::vector<Frame> sent;
  bool queue = true;
  // Returns whether the frame was taken, which is how the relay client's answer is simulated. A
  // refused frame never reaches the sent list.
  const auto send = [&](Frame f) {
    if (queue) sent.push_back(std::move(f));
    return queue;
  };
  using O = hr::ReportOutcome;
  EXPECT_EQ(hr::record_report_frame(last, {1, 2}, true, send), O::Sent);       // nothing stored yet
  EXPECT_EQ(hr::record_report_frame(last, {1, 2}, true, send), O::Unchanged);  // the same facts
  EXPECT_EQ(hr::record_report_frame(last, {1, 2}, false, send), O::Sent);      // a relay request always sends
  EXPECT_EQ(hr::record_report_frame(last, {1, 2, 3}, true, send), O::Sent);    // longer: changed
  queue = false;
  EXPECT_EQ(hr::record_report_frame(last, {4}, true, send), O::NotQueued);
  queue = true;
  // What the relay client did not take is not the last report.
  EXPECT_EQ(hr::record_report_frame(last, {4}, true, send), O::Sent);
  // The second {1, 2} is the one sent with comparison off. {4} appears once because its first
  // attempt was refused.
  EXPECT_EQ(sent, (std::vector<Frame>{{1, 2}, {1, 2}, {1, 2, 3}, {4}}));
}

// Separators are dropped before the last four characters are taken, so "a:b", with only two left,
// gives "ab" whole.
TEST(WolForward, TheMacSuffixKeepsItsCase) {
  EXPECT_EQ(hr::mac_suffix("aa-bb-cc-dd-ee-ff"), "eeff");
  EXPECT_EQ(hr::mac_suffix("AA:BB:CC:DD:EE:FF"), "EEFF");
  EXPECT_EQ(hr::mac_suffix("a:b"), "ab");
}

TEST(WolForward, OnePerMacPerTenSecondsAndSixAMinute) {
  hr::WolForwardLimiter limiter;
  // Time is passed in to admit, so the minute's rules are checked without waiting.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
  EXPECT_TRUE(limiter.admit("aa:bb:cc:dd:ee:01", t0));
  EXPECT_FALSE(limiter.admit("AA-BB-CC-DD-EE-01", t0 + 9s));  // the same machine, written otherwise
  // Exactly ten seconds is enough, and the refused try at 9 s did not restart the interval.
  EXPECT_TRUE(limiter.admit("aa:bb:cc:dd:ee:01", t0 + 10s));
  // Four more MACs bring the admitted count to six: one at 0 s, one at 10 s and these at 11 s. The
  // refusal at 9 s takes no place in the minute, or the last of these would fail.
  for (int i = 2; i <= 5; ++i) EXPECT_TRUE(limiter.admit("aa:bb:cc:dd:ee:0" + std::to_string(i), t0 + 11s));
  EXPECT_FALSE(limiter.admit("aa:bb:cc:dd:ee:06", t0 + 12s));  // the seventh within a minute
  EXPECT_TRUE(limiter.admit("aa:bb:cc:dd:ee:06", t0 + 60s));   // the first has left the minute
}

class WolSend : public ::testing::Test {
 protected:
  void run(std::optional<std::uint32_t> subnet) {
    // The sender lives only for this call. What it did is read afterwards from the shared record,
    // which a test may replace between runs.
    corvane_testkit::FakeWolSender sender(record);
    // The pause callback only counts, so the rounds run without delay.
    hr::run_wol_forward(sender, subnet, packet, "desk-1", "eeff", [&] { ++pauses; });
  }
  std::shared_ptr<corvane_testkit::FakeWolSender::Record> record = std::make_shared<corvane_testkit::FakeWolSender::Record>();
  corvane_core::wol::MagicPacket packet = corvane_core::wol::build_magic_packet("aa-bb-cc-dd-ee-ff").value();
  int pauses = 0;
  corvane_testkit::LogCapture logs;
};

// The first octet sits in the top byte: 0xC0, 0xA8, 0x01, 0xFF.
constexpr std::uint32_t kSubnet = 0xC0A801FFu;  // 192.168.1.255
constexpr std::uint32_t kLimited = 0xFFFFFFFFu;

// Keeps the order of the sends, so one comparison checks destinations, count and sequence.
std::vector<std::uint32_t> addresses(const std::vector<corvane_testkit::FakeWolSender::Send>& sends) {
  std::vector<std::uint32_t> out;
  for (const auto& s : sends) out.push_back(s.ipv4);
  return out;
}

TEST_F(WolSend, ThreeRoundsOfSubnetAndLimitedBroadcastWithTwoPauses) {
  run(kSubnet);
  const auto sends = record->taken();
  EXPECT_EQ(addresses(sends), (std::vector<std::uint32_t>{kSubnet, kLimited, kSubnet, kLimited, kSubnet, kLimited}));
  for (const auto& s : sends) {
    EXPECT_EQ(s.port, 9);
    // A magic packet is six 0xFF bytes and then the MAC sixteen times: 6 + 16 * 6 = 102.
    EXPECT_EQ(s.packet.size(), 102u);
    EXPECT_EQ(s.packet, std::vector<std::uint8_t>(packet.begin(), packet.end()));
  }
  // Pauses fall between rounds, so three rounds need two and none follows the last.
  EXPECT_EQ(pauses, 2);
  EXPECT_EQ(record->sockets_open, 0u);
  const auto done = logs.find("[CV-HOST-WOL] proxied magic packets (3x subnet + limited broadcast)");
  ASSERT_TRUE(done) << logs.dump();
  EXPECT_EQ(*done->field("mac_suffix"), "eeff");
  EXPECT_EQ(*done->field("subnet_broadcast"), "192.168.1.255");
  EXPECT_EQ(*done->field("target"), "desk-1");
}

// Only a limited broadcast or socket failure fails the forward. A failing subnet send is passed
// over and the success line is still logged.
TEST_F(WolSend, FailuresOfEitherDestination) {
  struct Case {
    const char* what;
    std::optional<std::uint32_t> subnet;
    // A destination and which send to it first fails, counted from one: {kLimited, 2} lets round
    // one through, then ends the forward in round two after its subnet send.
    std::optional<std::pair<std::uint32_t, std::size_t>> fail_to;
    std::optional<std::string> open_refusal;
    std::vector<std::uint32_t> sent;
    std::optional<std::string> error;  // none: success
  };
  const Case cases[] = {
      {"no default route", std::nullopt, std::nullopt, std::nullopt, {kLimited, kLimited, kLimited}, std::nullopt},
      {"the subnet send fails", kSubnet, std::pair{kSubnet, std::size_t{1}}, std::nullopt,
       {kLimited, kLimited, kLimited}, std::nullopt},
      {"the second limited broadcast fails", kSubnet, std::pair{kLimited, std::size_t{2}}, std::nullopt,
       {kSubnet, kLimited, kSubnet}, "send: Network is unreachable"},
      {"no socket", kSubnet, std::nullopt, "bind: Address already in use", {}, "bind: Address already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh record and cleared logs keep one case's sends, failure settings and log lines from
    // satisfying or breaking the next case's checks.
    record = std::make_shared<corvane_testkit::FakeWolSender::Record>();
    record->fail_to = c.fail_to;
    record->open_refusal = c.open_refusal;
    logs.clear();
    run(c.subnet);
    EXPECT_EQ(addresses(record->taken()), c.sent);
    EXPECT_EQ(record->sockets_open, 0u);
    if (c.error) {
      const auto failed = logs.find("[CV-HOST-WOL] magic-packet broadcast failed");
      ASSERT_TRUE(failed) << logs.dump();
      EXPECT_EQ(*failed->field("error"), *c.error);
      EXPECT_FALSE(logs.contains("[CV-HOST-WOL] proxied magic packets (3x subnet + limited broadcast)"));
    } else {
      const auto done = logs.find("[CV-HOST-WOL] proxied magic packets (3x subnet + limited broadcast)");
      ASSERT_TRUE(done) << logs.dump();
      // The field names the address that was tried, even when every send to it failed. "none"
      // means there was no subnet address at all.
      EXPECT_EQ(*done->field("subnet_broadcast"), c.subnet ? "192.168.1.255" : "none");
    }
  }
}

// The version check comes first, and the handler only chooses between routing and parking once it
// passes. Components compare as numbers, so 1.10 is newer than 1.9.3, and a missing one counts as
// zero, so 1.4 equals 1.4.0. An empty minimum admits every version here, a "-beta" on either side
// makes the pair incomparable, and text after "+" is ignored.
TEST(UpdatePush, RoutedParkedOrIgnoredByTheMinimumVersion) {
  struct Case {
    const char* min;
    const char* running;
    bool handler;
    hr::UpdateRoute expected;
  };
  const std::string older = "this host is older than the push's min_version_for_push";
  const std::string incomparable = "min_version_for_push could not be compared with this host's version";
  const Case cases[] = {
      {"1.4", "1.4.0", true, {hr::UpdateRoute::Route{30}}},
      {"1.4", "1.4.0", false, {hr::UpdateRoute::Park{}}},
      {"", "0.1.0", true, {hr::UpdateRoute::Route{30}}},
      {"1.10", "1.9.3", true, {hr::UpdateRoute::Ignore{older}}},
      {"1.9.3", "1.10", false, {hr::UpdateRoute::Park{}}},
      {"1.2.3-beta", "1.2.3", true, {hr::UpdateRoute::Ignore{incomparable}}},
      {"1.2.3", "1.2.3-beta", false, {hr::UpdateRoute::Ignore{incomparable}}},
      {"1.2.3+abc", "1.2.3+def", true, {hr::UpdateRoute::Route{30}}},
      {"0.2", "0.1.0", true, {hr::UpdateRoute::Ignore{older}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.min) + " vs " + c.running);
    // The 30 in the push is the value that Route{30} must carry back.
    corvane_proto::UpdateAvailable push{"2.0.0", "https://example.invalid/manifest", 30, c.min};
    EXPECT_EQ(hr::route_update_push(push, c.running, c.handler), c.expected);
  }
}

TEST(UpdatePush, AParkedPushShowsOnTheStatus) {
  hr::park_update_push({"2.1.0", "", 45, ""}, 1'700'000'000);
  EXPECT_EQ(hr::status()->pending_update_push, (hr::PendingUpdatePush{"2.1.0", 45, 1'700'000'000}));
  // The status outlives this test, so the parked push is removed to keep it from showing in later
  // ones.
  hr::status()->pending_update_push.reset();
}

}  // namespace
}  // namespace relay_requests_test
