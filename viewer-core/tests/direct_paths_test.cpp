#include "corvane_viewer_core/direct_paths.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_proto/host_info.h"

namespace {
namespace dp = corvane_viewer_core::direct_paths;
using dp::LearnDecision;

}  // namespace

namespace corvane_viewer_core::direct_paths {
void PrintTo(const LearnDecision& d, std::ostream* os) {
  static constexpr const char* kNames[] = {"Unchanged", "Clear", "Update"};
  *os << kNames[d.kind];
  if (d.kind == LearnDecision::Update) *os << "(" << d.url << ")";
}
void PrintTo(const LearnPlan& p, std::ostream* os) {
  *os << "{v4 ";
  PrintTo(p.v4, os);
  *os << ", v6 ";
  PrintTo(p.v6, os);
  *os << "}";
}
}  // namespace corvane_viewer_core::direct_paths

namespace {

TEST(DirectPaths, AcceptableUrlPerSlot) {
  struct Case {
    std::string url;
    bool v4_ok;
    bool v6_ok;
  } cases[] = {
      {"ws://100.101.102.103:7000/ws", true, false},
      {"ws://100.101.102.103/ws", false, false},        // no port
      {"ws://100.101.102.103:70000/ws", false, false},  // port above 65535
      {"ws://100.101.102.103:65535/ws", true, false},
      {"ws://100.101.102.103:0007000/ws", true, false},  // leading zeros allowed
      {"ws://100.101.102.103:99999999999999999999/ws", false, false},
      {"ws://100.101.102.103:/ws", false, false},
      {"ws://100.101.102.103:7a/ws", false, false},
      {"ws://100.101.102.103:+70/ws", false, false},
      {"ws://100.101.102.103:7000", true, false},
      {"ws://100.101.102.103:7000?x=1", true, false},
      {"wss://100.101.102.103:7000/ws", false, false},
      {"WS://100.101.102.103:7000/ws", false, false},
      {"http://100.101.102.103:7000/ws", false, false},
      {"ws://192.168.1.20:7000/ws", false, false},  // not a Tailscale address
      {"ws://host.tail1234.ts.net:7000/ws", false, false},
      {"ws://[fd7a:115c:a1e0::5]:7000/ws", false, true},
      {"ws://[fd7a:115c:a1e0::5]/ws", false, false},
      {"ws://[fd7a:115c:a1e0::5]7000/ws", false, false},
      {"ws://[fd7a:115c:a1e0::5:7000/ws", false, false},
      {"ws://[fe80::1]:7000/ws", false, false},
      {"ws://:7000/ws", false, false},
      {"ws:///ws", false, false},
      {"ws://", false, false},
      {" ws://100.101.102.103:7000/ws", false, false},  // no trimming here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dp::is_acceptable(c.url, false), c.v4_ok) << "v4 " << c.url;
    EXPECT_EQ(dp::is_acceptable(c.url, true), c.v6_ok) << "v6 " << c.url;
  }
}

TEST(DirectPaths, DecidePerSlot) {
  const std::string v4 = "ws://100.101.102.103:7000/ws";
  const std::string other = "ws://100.64.0.9:7000/ws";
  struct Case {
    const char* name;
    std::optional<std::string> announced;
    std::optional<std::string> stored;
    LearnDecision decision;
  } cases[] = {
      {"new URL", v4, std::nullopt, LearnDecision::update(v4)},
      {"changed URL", v4, other, LearnDecision::update(v4)},
      {"same URL", v4, v4, LearnDecision::unchanged()},
      {"same URL with a blank", v4 + " ", v4, LearnDecision::unchanged()},
      {"blanks trimmed before storing", "  " + v4 + "\n", std::nullopt, LearnDecision::update(v4)},
      {"unacceptable URL leaves the stored one", "wss://100.101.102.103:7000/ws", other, LearnDecision::unchanged()},
      {"LAN URL is not learnt", "ws://192.168.1.5:7000/ws", std::nullopt, LearnDecision::unchanged()},
      {"empty clears", "", other, LearnDecision::clear()},
      {"blank clears", "   ", other, LearnDecision::clear()},
      {"absent clears", std::nullopt, other, LearnDecision::clear()},
      {"empty with nothing stored", "", std::nullopt, LearnDecision::unchanged()},
      {"empty with an empty stored text", "", "", LearnDecision::unchanged()},
      {"stored empty text is replaced", v4, "", LearnDecision::update(v4)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dp::decide(c.announced, c.stored, false), c.decision) << c.name;
  }
  EXPECT_EQ(dp::decide("ws://[fd7a:115c:a1e0::5]:7000/ws", std::nullopt, true),
            LearnDecision::update("ws://[fd7a:115c:a1e0::5]:7000/ws"));
  EXPECT_EQ(dp::decide("ws://[fd7a:115c:a1e0::5]:7000/ws", std::nullopt, false), LearnDecision::unchanged());
  EXPECT_EQ(dp::decide(v4, std::nullopt, true), LearnDecision::unchanged());
}

// The announcement as it travels: a HOST_DIRECT_PATHS body, decoded by the
// protocol reader, then planned against what the paired record holds.
dp::LearnPlan learn_from_body(const corvane_proto::Bytes& body, std::optional<std::string_view> stored_v4,
                              std::optional<std::string_view> stored_v6) {
  auto announced = corvane_proto::HostDirectPaths::decode(body);
  EXPECT_TRUE(announced.has_value());
  return dp::plan_learn(announced.value_or(corvane_proto::HostDirectPaths{}), stored_v4, stored_v6);
}

corvane_proto::Bytes bytes(std::initializer_list<int> list) {
  corvane_proto::Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

corvane_proto::Bytes msgpack_str_array(const std::vector<std::string>& items) {
  // A fixarray of fixstr or str8 items, written by hand.
  corvane_proto::Bytes out{static_cast<std::uint8_t>(0x90 | items.size())};
  for (const auto& s : items) {
    if (s.size() < 32) {
      out.push_back(static_cast<std::uint8_t>(0xa0 | s.size()));
    } else {
      out.push_back(0xd9);
      out.push_back(static_cast<std::uint8_t>(s.size()));
    }
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

TEST(DirectPaths, HostAnnouncementsFeedPlanLearn) {
  const std::string v4 = "ws://100.101.102.103:7000/ws";
  const std::string v6 = "ws://[fd7a:115c:a1e0::5]:7000/ws";

  // What this host sends with tailscale-direct on: its IPv4 URL first, the
  // second element empty. Built by the host's own writer.
  const auto host_body = corvane_proto::HostDirectPaths{v4, std::nullopt}.encode();
  EXPECT_EQ(host_body, msgpack_str_array({v4, ""}));
  EXPECT_EQ(learn_from_body(host_body, std::nullopt, std::nullopt),
            (dp::LearnPlan{LearnDecision::update(v4), LearnDecision::unchanged()}));
  // Sent again 15 s later with the slot already learnt: nothing to write.
  EXPECT_EQ(learn_from_body(host_body, v4, std::nullopt),
            (dp::LearnPlan{LearnDecision::unchanged(), LearnDecision::unchanged()}));
  // The host moved to another tailnet address; a stale IPv6 slot is cleared.
  EXPECT_EQ(learn_from_body(host_body, "ws://100.64.0.1:7000/ws", v6),
            (dp::LearnPlan{LearnDecision::update(v4), LearnDecision::clear()}));

  // With tailscale-direct off the host sends the empty announcement.
  const auto empty_body = corvane_proto::HostDirectPaths{}.encode();
  EXPECT_EQ(empty_body, bytes({0x92, 0xa0, 0xa0}));
  EXPECT_EQ(learn_from_body(empty_body, v4, v6), (dp::LearnPlan{LearnDecision::clear(), LearnDecision::clear()}));
  EXPECT_EQ(learn_from_body(empty_body, std::nullopt, std::nullopt),
            (dp::LearnPlan{LearnDecision::unchanged(), LearnDecision::unchanged()}));

  // A host that fills both slots; each URL lands only in its own family.
  EXPECT_EQ(learn_from_body(msgpack_str_array({v4, v6}), std::nullopt, std::nullopt),
            (dp::LearnPlan{LearnDecision::update(v4), LearnDecision::update(v6)}));
  EXPECT_EQ(learn_from_body(msgpack_str_array({v6, v4}), std::nullopt, std::nullopt),
            (dp::LearnPlan{LearnDecision::unchanged(), LearnDecision::unchanged()}));
  // A short array: the missing IPv6 element reads as absent.
  EXPECT_EQ(learn_from_body(msgpack_str_array({v4}), std::nullopt, v6),
            (dp::LearnPlan{LearnDecision::update(v4), LearnDecision::clear()}));
  // A non-text element reads as absent too (nil in slot 0).
  EXPECT_EQ(learn_from_body(bytes({0x92, 0xc0, 0xa0}), v4, std::nullopt),
            (dp::LearnPlan{LearnDecision::clear(), LearnDecision::unchanged()}));
  // A LAN URL in the first element is never stored, nor an IPv4 URL in the second.
  EXPECT_EQ(learn_from_body(msgpack_str_array({"ws://192.168.1.20:7000/ws", v4}), v4, std::nullopt),
            (dp::LearnPlan{LearnDecision::unchanged(), LearnDecision::unchanged()}));
}

}  // namespace
