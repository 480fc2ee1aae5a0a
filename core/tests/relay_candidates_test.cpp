/*
 * Checks how the list of relay addresses is chosen from three sources: a setting, a provisioned
 * list and a fallback. The first test hands the sources straight to plan. The second stores two of
 * them as files in a temporary state directory and goes through load, so it covers reading and
 * parsing as well. Both are tables whose rows compare the complete result, order included.
 */
#include "corvane_core/relay_candidates.h"

#include <gtest/gtest.h>

#include "corvane_core/recovery.h"
#include "corvane_testkit/temp_dir.h"

namespace relay_candidates_test {
namespace {
namespace rc = corvane_core::relay_candidates;
using corvane_testkit::TempStateDir;
using Urls = std::vector<std::string>;

const std::string kRecoveryUrl = "wss://" + std::string(corvane_core::recovery::RECOVERY_RELAY_HOST) + "/ws";

TEST(RelayPlan, Precedence) {
  const Urls six{"wss://a/ws", "wss://b/ws", "wss://a/ws", "https://c/ws", "   ws://d/ws", "wss://e/ws"};
  struct Case {
    const char* name;
    std::optional<std::string> setting;
    std::optional<Urls> provisioned;
    std::string fallback;
    Urls want;
  } cases[] = {
      {"setting alone, trimmed", "wss://mine/ws ", Urls{"wss://p/ws"}, "wss://fb/ws", {"wss://mine/ws"}},
      {"setting that is not ws gives nothing", "https://mine/ws", Urls{"wss://p/ws"}, "wss://fb/ws", {}},
      {"blank setting falls through", " \t", Urls{"wss://p/ws"}, "wss://fb/ws", {"wss://p/ws"}},
      {"provisioned: first four valid distinct", std::nullopt, six, "wss://fb/ws",
       {"wss://a/ws", "wss://b/ws", "ws://d/ws", "wss://e/ws"}},
      {"empty provisioned list gives nothing", std::nullopt, Urls{}, "wss://fb/ws", {}},
      {"no setting, no list: the fallback", std::nullopt, std::nullopt, "wss://fb/ws", {"wss://fb/ws"}},
      {"fallback on the recovery host gives nothing", std::nullopt, std::nullopt, kRecoveryUrl, {}},
      {"recovery host is fine when provisioned", std::nullopt, Urls{kRecoveryUrl}, kRecoveryUrl, {kRecoveryUrl}},
      {"bare schemes stay", std::nullopt, Urls{"ws://", "wss://", "ws:/"}, "", {"ws://", "wss://"}},
      {"stops at four", std::nullopt, Urls{"ws://1", "ws://2", "ws://3", "ws://4", "ws://5"}, "",
       {"ws://1", "ws://2", "ws://3", "ws://4"}},
      {"case of the scheme matters", std::nullopt, Urls{"WSS://a/ws", "wss://b/ws"}, "", {"wss://b/ws"}},
  };
  for (const auto& c : cases) EXPECT_EQ(rc::plan(c.setting, c.provisioned, c.fallback), c.want) << c.name;
}

TEST(RelayPlan, LoadReadsSettingAndProvisionedList) {
  struct Case {
    const char* name;
    std::optional<std::string> relay_url;
    std::optional<std::string> candidates;
    Urls want;
  } cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, {"wss://fb/ws"}},
      {"setting", "  wss://set/ws\n", R"(["wss://p/ws"])", {"wss://set/ws"}},
      {"blank setting", "   ", R"(["wss://p/ws"," wss://q/ws "])", {"wss://p/ws", "wss://q/ws"}},
      {"empty array", std::nullopt, "[]", {}},
      {"unparseable", std::nullopt, "not json", {}},
      {"not all texts", std::nullopt, R"(["wss://p/ws",1])", {}},
      {"not UTF-8", std::nullopt, "[\"\xff\"]", {}},
  };
  for (const auto& c : cases) {
    // A new directory for each row keeps one row's files from being read by the next. An absent
    // optional leaves its file unwritten, which is not the same as a bad or empty list: the first
    // allows the fallback, the second yields no relays.
    TempStateDir dir;
    if (c.relay_url) dir.write_raw("relay-url", *c.relay_url);
    if (c.candidates) dir.write_raw("relay-candidates", *c.candidates);
    EXPECT_EQ(rc::load("wss://fb/ws"), c.want) << c.name;
  }
}

}  // namespace
}  // namespace relay_candidates_test
