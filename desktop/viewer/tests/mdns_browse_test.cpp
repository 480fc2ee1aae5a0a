// The LAN browse's bookkeeping and its handling of browse events, fed by
// hand (the heavy tests run it against a real mDNS peer), and the test
// switch that keeps it off.
#include "corvane_desktop/mdns_browse.h"

#include <gtest/gtest.h>

#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/test_ca.h"

namespace mdns_browse_test {
namespace {

using namespace corvane_desktop::mdns_browse;
namespace pm = corvane_core::platform::mdns;
namespace ip = corvane_core::ip;

constexpr std::string_view kKept =
    "[CV-VIEW] mDNS name removed; device kept (another name still maps to it, or never resolved)";

pm::ServiceResolved resolved(std::string fullname, std::vector<std::string> addresses, std::uint16_t port,
                             std::vector<std::pair<std::string, std::optional<std::string>>> txt) {
  pm::ServiceResolved r;
  r.fullname = std::move(fullname);
  r.port = port;
  for (const auto& a : addresses) r.addresses.push_back(*ip::Address::parse(a));
  r.txt = std::move(txt);
  return r;
}

pm::ServiceRemoved removed(std::string fullname) { return pm::ServiceRemoved{std::string(SERVICE_TYPE), std::move(fullname)}; }

std::optional<std::string> url_in(Discovered& table, const std::string& id) {
  std::lock_guard lock(table.mu);
  auto it = table.urls.find(id);
  return it == table.urls.end() ? std::nullopt : std::optional<std::string>(it->second);
}

TEST(MdnsBrowse, ResolutionsMakeIpv4UrlsAndBadAnnouncementsAreDropped) {
  BrowseState state;
  Discovered table;
  corvane_testkit::LogCapture logs;
  handle_event(state, table, resolved("A._corvane._tcp.local", {"fe80::1", "10.0.0.5"}, 8443, {{"d", "dev-a"}}));
  EXPECT_EQ(url_in(table, "dev-a"), "ws://10.0.0.5:8443/ws");
  const auto line = logs.find("[CV-VIEW] mDNS host resolved");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line->field("fullname"), "A._corvane._tcp.local");
  EXPECT_EQ(*line->field("device"), "dev-a");
  EXPECT_EQ(*line->field("url"), "ws://10.0.0.5:8443/ws");
  // Resolved again at another address: the later URL.
  handle_event(state, table, resolved("A._corvane._tcp.local", {"10.0.0.6"}, 8443, {{"D", "dev-a"}}));
  EXPECT_EQ(url_in(table, "dev-a"), "ws://10.0.0.6:8443/ws");
  // IPv6 only, no d, d without a value, an empty d: nothing, no log line.
  logs.clear();
  handle_event(state, table, resolved("B._corvane._tcp.local", {"fd00::2"}, 1, {{"d", "dev-b"}}));
  handle_event(state, table, resolved("C._corvane._tcp.local", {"10.0.0.7"}, 1, {{"x", "1"}}));
  handle_event(state, table, resolved("D._corvane._tcp.local", {"10.0.0.8"}, 1, {{"d", std::nullopt}}));
  handle_event(state, table, resolved("E._corvane._tcp.local", {"10.0.0.9"}, 1, {{"d", ""}}));
  EXPECT_TRUE(logs.records().empty()) << logs.dump();
  EXPECT_EQ(state.names(), 1u);
  EXPECT_EQ(table.urls.size(), 1u);
  // Found events are not acted on.
  handle_event(state, table, pm::ServiceFound{"F._corvane._tcp.local"});
  EXPECT_EQ(state.names(), 1u);
}

TEST(MdnsBrowse, ADeviceKeepsAUrlUntilItsLastNameGoesAndGetsTheOtherNamesUrl) {
  BrowseState state;
  Discovered table;
  corvane_testkit::LogCapture logs;
  handle_event(state, table, resolved("one._corvane._tcp.local", {"10.0.0.1"}, 100, {{"d", "dev"}}));
  handle_event(state, table, resolved("two._corvane._tcp.local", {"10.0.0.2"}, 200, {{"d", "dev"}}));
  EXPECT_EQ(url_in(table, "dev"), "ws://10.0.0.2:200/ws");
  // The name whose URL the table holds goes: the device keeps the other one's.
  handle_event(state, table, removed("two._corvane._tcp.local"));
  EXPECT_EQ(logs.count(kKept), 1u);
  EXPECT_EQ(url_in(table, "dev"), "ws://10.0.0.1:100/ws");
  handle_event(state, table, removed("one._corvane._tcp.local"));
  EXPECT_FALSE(url_in(table, "dev"));
  EXPECT_EQ(logs.count(kKept), 1u);  // the last name's removal logs nothing
  // A name that never resolved: the kept line, no change.
  handle_event(state, table, removed("never._corvane._tcp.local"));
  EXPECT_EQ(logs.count(kKept), 2u);
  EXPECT_TRUE(table.urls.empty());
}

TEST(MdnsBrowse, TablesStopAtTheirLimit) {
  BrowseState state;
  for (std::size_t i = 0; i < MAX_ENTRIES; ++i) {
    ASSERT_TRUE(state.resolved("n" + std::to_string(i), "d" + std::to_string(i), "ws://10.0.0.1:1/ws"));
  }
  EXPECT_FALSE(state.resolved("another name", "d0", "ws://10.0.0.1:2/ws"));  // no room for a name
  EXPECT_TRUE(state.resolved("n0", "d0", "ws://10.0.0.1:3/ws"));            // a known name still updates
  EXPECT_EQ(state.url_of("d0"), "ws://10.0.0.1:3/ws");
  ASSERT_TRUE(state.removed("n1"));  // d1's only name: the device goes with it
  EXPECT_TRUE(state.resolved("n-new", "d-new", "ws://10.0.0.1:4/ws"));
  EXPECT_FALSE(state.resolved("n-other", "d2", "ws://10.0.0.1:5/ws"));  // full again
  EXPECT_EQ(state.names(), MAX_ENTRIES);
  EXPECT_EQ(state.devices(), MAX_ENTRIES);
}

TEST(MdnsBrowse, TheTestSwitchKeepsItOffAndWarnsEveryCall) {
  corvane_testkit::ScopedEnv off(std::string(DISABLE_ENV), "");
  corvane_testkit::LogCapture logs;
  start();
  start();
  EXPECT_EQ(logs.count("[CV-VIEW] mDNS viewer browse DISABLED via CORVANE_TEST_DISABLE_MDNS_BROWSE (test seam)"), 2u);
  EXPECT_FALSE(logs.contains("[CV-VIEW] mDNS viewer browse started"));
  // A lookup before any browse answers nothing (and makes the table).
  EXPECT_FALSE(discovered_lan_url_for("anything"));
  EXPECT_TRUE(discovered());
}

}  // namespace
}  // namespace mdns_browse_test
