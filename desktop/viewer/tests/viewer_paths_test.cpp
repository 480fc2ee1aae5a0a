// The connect road's path knowledge: the direct slots and candidates, the
// path context with the relay allowance, the refusal facts from a real or
// absent local Tailscale API, every plan case with its texts, status fields
// and log lines, the path receipt, the learnt tailnet paths and the direct
// probe against real listeners.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_core/io/runtime.h"
#include "corvane_core/rosters.h"
#include "corvane_core/settings.h"
#include "corvane_core/trusted_direct.h"
#include "corvane_desktop/relay_control.h"
#include "corvane_desktop/viewer_connect.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/fake_local_api.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/python.h"
#include "corvane_testkit/run_awaitable.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/viewer_slot.h"
#include "corvane_testkit/ws_test_server.h"
#include "corvane_viewer_core/io/evidence.h"

namespace viewer_paths_test {
namespace {

using namespace corvane_desktop::viewer_commands;
namespace storage = corvane_core::storage;
namespace vev = corvane_viewer_core::evidence;
using corvane_testkit::LogCapture;
using corvane_testkit::run_awaitable;

constexpr std::string_view HOST = "host-1";
constexpr std::string_view LAN = "ws://192.168.1.5:9000/ws";
constexpr std::string_view LAN2 = "ws://192.168.1.9:9000/ws";
// Both tailnet constants lie in the ranges Tailscale gives to its nodes, one IPv4 and one IPv6, so
// the URL alone is enough to tell them from the private LAN addresses above.
constexpr std::string_view TAIL4 = "ws://100.101.102.103:9000/ws";
constexpr std::string_view TAIL6 = "ws://[fd7a:115c:a1e0::5]:9000/ws";
// 32 bytes of zeros, Base64.
constexpr std::string_view KEY = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// Sets an environment variable for a test's lifetime.
class ScopedEnv {
 public:
  // The old value is copied into a string first, because the pointer from getenv may dangle once
  // setenv changes the variable. No value means that the variable is removed for the guard's
  // lifetime.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that did not exist before is removed again, which is not the same as setting it to
  // empty text.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The relay allowance, the staged path attempts and the viewer slot belong to the process, so the
// fixture clears them lest they reach the next test. The roster and the settings live in a state
// directory of the test's own.
class ViewerPathsTest : public ::testing::Test {
 protected:
  void SetUp() override { disarm_relay_once(); }
  void TearDown() override {
    disarm_relay_once();
    vev::stage_path_attempts({});
    corvane_testkit::reset_viewer_slot();
  }

  static void pair(std::string name = "Studio") {
    EXPECT_TRUE(storage::add_paired_host_with_origin(HOST, KEY, name, storage::PairingOrigin::Code));
  }
  // Loads, edits and saves the roster as a whole. Without a record for HOST the edit does not run
  // and the roster is saved as it was, so a forgotten pair() shows up only in the later checks.
  static void edit_record(const std::function<void(storage::PairedClient&)>& edit) {
    auto roster = storage::load_paired_hosts();
    for (auto& r : roster) {
      if (r.user_id == HOST) edit(r);
    }
    ASSERT_TRUE(storage::save_paired_hosts(roster));
  }
  static void remember(std::string_view url) {
    std::array<std::uint8_t, 32> key{};
    // The result has two layers, and both must hold: a call that did not fail may still carry
    // false.
    const auto remembered = corvane_core::trusted_direct::remember_authenticated(HOST, key, url);
    ASSERT_TRUE(remembered && *remembered);
  }

  corvane_testkit::TempStateDir state_;
  // Holds the pin at unset for the test, whatever CORVANE_TEST_FORCE_TRANSPORT was when the
  // process read its settings. Tests that need a pin put another guard on top of this one.
  corvane_testkit::PinnedTransport no_pin_{std::nullopt};
};

// The kind of each candidate comes from its URL, so the tailnet URLs passed here are classified as
// such in spite of the function's name. The order given is the order expected.
std::vector<DirectCandidate> lan_only(std::initializer_list<std::string_view> urls) {
  std::vector<DirectCandidate> out;
  for (auto u : urls) out.push_back(DirectCandidate::classify(u));
  return out;
}

// ---------------------------------------------------------------- the five slots

TEST_F(ViewerPathsTest, TheFiveDirectSlots) {
  pair();
  ASSERT_TRUE(storage::save_tailscale_direct_enabled(true));
  edit_record([](auto& r) {
    r.lan_url = std::string(LAN2);
    r.tailscale_url = std::string(TAIL4);
  });
  // A URL in the mDNS slot and, with spaces, in the endpoint is probed once;
  // then the stored LAN and tailnet URLs in slot order.
  EXPECT_EQ(direct_first_inputs(HOST, "  " + std::string(LAN) + " ", LAN),
            lan_only({LAN, LAN2, TAIL4}));

  // Tailscale-direct off: no stored tailnet URL, and a tailnet endpoint is dropped.
  ASSERT_TRUE(storage::save_tailscale_direct_enabled(false));
  EXPECT_EQ(direct_first_inputs(HOST, TAIL4, std::nullopt), lan_only({LAN2}));
  // The relay-fallback "never" with tailscale-direct on keeps them.
  ASSERT_TRUE(storage::save_tailscale_direct_enabled(true));
  ASSERT_TRUE(storage::save_relay_fallback_never(true));
  EXPECT_EQ(direct_first_inputs(HOST, std::nullopt, std::nullopt), lan_only({LAN2, TAIL4}));
}

TEST_F(ViewerPathsTest, StoredSlotsCacheOverRoster) {
  pair();
  edit_record([](auto& r) {
    r.lan_url = std::string(LAN2);
    r.tailscale_url_v6 = "  " + std::string(TAIL6);  // as stored
  });
  // The slot holds the stored text with its leading spaces: this lookup does not trim.
  EXPECT_EQ(stored_direct_slots_for(HOST), (StoredDirectSlots{std::string(LAN2), std::nullopt, "  " + std::string(TAIL6)}));

  // A cached bracketed tailnet URL fills only the v6 slot; the cached LAN URL
  // wins over the record's.
  remember(TAIL6);
  remember(LAN);
  // Each remembered URL takes its own slot: LAN after TAIL6 leaves the v6 slot filled, and TAIL4
  // afterwards fills the v4 slot without touching the other two.
  EXPECT_EQ(stored_direct_slots_for(HOST), (StoredDirectSlots{std::string(LAN), std::nullopt, std::string(TAIL6)}));
  remember(TAIL4);
  EXPECT_EQ(stored_direct_slots_for(HOST), (StoredDirectSlots{std::string(LAN), std::string(TAIL4), std::string(TAIL6)}));

  // A blocked record gives nothing of its own; the cache needs an active
  // unblocked key too.
  edit_record([](auto& r) { r.blocked = true; });
  // Blocking empties the three slots although a URL was remembered for each: the record's flag
  // stops the cache as well as the record's own URLs.
  EXPECT_EQ(stored_direct_slots_for(HOST), StoredDirectSlots{});
}

// Which slot a remembered tailnet URL fills goes by its bracketed host,
// over ws:// and wss:// alike.
TEST_F(ViewerPathsTest, ARememberedTailnetUrlFillsTheSlotOfItsAddressFamilyOverEitherScheme) {
  pair();
  struct Case {
    std::string url;
    StoredDirectSlots slots;
  };
  const Case cases[] = {
      {"ws://[fd7a:115c:a1e0::5]:9000/ws", {std::nullopt, std::nullopt, "ws://[fd7a:115c:a1e0::5]:9000/ws"}},
      {"wss://[fd7a:115c:a1e0::5]:9000/ws", {std::nullopt, std::nullopt, "wss://[fd7a:115c:a1e0::5]:9000/ws"}},
      {"ws://100.101.102.103:9000/ws", {std::nullopt, "ws://100.101.102.103:9000/ws", std::nullopt}},
      {"wss://100.101.102.103:9000/ws", {std::nullopt, "wss://100.101.102.103:9000/ws", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The cache is emptied for each case; otherwise the URL of an earlier case would still fill
    // the other family's slot. The record holds no URLs here, so what comes back is the cache's
    // alone.
    ASSERT_TRUE(corvane_core::trusted_direct::remove(HOST));
    remember(c.url);
    EXPECT_EQ(stored_direct_slots_for(HOST), c.slots);
  }
}

// The pin is the process's, read with the viewer's settings: setting the
// variable later changes nothing; a handed-in pin holds while its guard
// lives, and the one before it comes back when it goes.
TEST_F(ViewerPathsTest, TheTransportPinIsReadOnceAndAHandedInOneHoldsForItsGuard) {
  const TransportPin process_pin = viewer_settings().transport_pin;
  {
    // The variable is given a value other than the pin already read, "lan" if that is Relay and
    // "relay" if not, so a second read of the environment would show as a change.
    ScopedEnv later("CORVANE_TEST_FORCE_TRANSPORT", process_pin == TransportPin::Relay ? "lan" : "relay");
    EXPECT_EQ(viewer_settings().transport_pin, process_pin);
  }
  EXPECT_EQ(transport_pin(), TransportPin::Unset) << "the fixture's own guard";
  {
    corvane_testkit::PinnedTransport relay("relay");
    EXPECT_EQ(transport_pin(), TransportPin::Relay);
    {
      // An unknown word is Invalid, not Unset. The difference matters in the plan, where Invalid
      // refuses the connect and Unset follows the path policy.
      corvane_testkit::PinnedTransport bad("quic");
      EXPECT_EQ(transport_pin(), TransportPin::Invalid);
    }
    EXPECT_EQ(transport_pin(), TransportPin::Relay);
  }
  EXPECT_EQ(transport_pin(), TransportPin::Unset);
}

TEST_F(ViewerPathsTest, PinsStageNoAttempts) {
  pair();
  edit_record([](auto& r) {
    r.lan_url = std::string(LAN2);
    r.tailscale_url = std::string(TAIL4);
  });
  // A staged success from before. The first pinned round must clear it, or the take below would
  // return it as if it belonged to this connect.
  vev::stage_path_attempts({vev::PathAttempt::succeeded(vev::PathAttempt::Kind::Lan)});
  for (const char* pin : {"lan", "relay", "quic"}) {
    corvane_testkit::PinnedTransport pinned(pin);
    // These pins hand the given URL back as it is and do not look in the record: with no URL the
    // answer is none, although LAN2 and TAIL4 are stored. Even "quic" passes here; the plan is
    // what refuses it.
    EXPECT_EQ(run_awaitable(resolve_direct_first_endpoint(std::string(HOST), std::string(LAN))), std::string(LAN))
        << pin;
    EXPECT_EQ(run_awaitable(resolve_direct_first_endpoint(std::string(HOST), std::nullopt)), std::nullopt) << pin;
    EXPECT_TRUE(vev::take_staged_path_attempts().empty()) << pin;
  }
  corvane_testkit::PinnedTransport pinned("tailscale");
  // Under the Tailscale pin a LAN endpoint gives way to the record's tailnet URL, while an
  // endpoint that is a tailnet URL itself is kept ahead of the stored one.
  EXPECT_EQ(run_awaitable(resolve_direct_first_endpoint(std::string(HOST), std::string(LAN))), std::string(TAIL4));
  const std::string other_tail = "ws://100.64.0.9:9000/ws";
  EXPECT_EQ(run_awaitable(resolve_direct_first_endpoint(std::string(HOST), other_tail)), other_tail);
}

TEST_F(ViewerPathsTest, UnpinnedResolutionStagesTheSkippedPaths) {
  pair();
  ASSERT_TRUE(storage::save_tailscale_direct_enabled(false));
  LogCapture logs;
  EXPECT_EQ(run_awaitable(resolve_direct_first_endpoint(std::string(HOST), std::nullopt)), std::nullopt);
  const auto skipped = logs.find("[CV-VIEW] direct probe skipped (no direct candidate) \u2192 relay");
  ASSERT_TRUE(skipped) << logs.dump();
  EXPECT_EQ(skipped->target, "corvane_viewer");
  std::vector<std::string> facts;
  for (const auto& a : vev::take_staged_path_attempts()) facts.push_back(a.to_fact());
  EXPECT_EQ(facts, (std::vector<std::string>{"lan:skipped:no_direct_candidate",
                                             "tailscale:skipped:path_policy_no_tailscale"}));
}

// ---------------------------------------------------------------- the path context

TEST_F(ViewerPathsTest, ContextDisplayNameAndTailnetUrl) {
  EXPECT_EQ(path_context_for(HOST, std::nullopt).display_name, HOST);  // no record
  pair("  ");
  // The name is looked for as nickname, then name, then host id, and one made of blanks counts as
  // missing. Here both are blank, so the id is shown.
  edit_record([](auto& r) { r.nickname = " "; });
  EXPECT_EQ(path_context_for(HOST, std::nullopt).display_name, HOST);
  edit_record([](auto& r) { r.name = " Studio "; });
  // Blanks matter only when deciding whether a name is empty; the name itself is shown untrimmed.
  EXPECT_EQ(path_context_for(HOST, std::nullopt).display_name, " Studio ");
  edit_record([](auto& r) { r.nickname = "Den"; });
  EXPECT_EQ(path_context_for(HOST, std::nullopt).display_name, "Den");
  edit_record([](auto& r) { r.blocked = true; });  // not looked at here
  EXPECT_EQ(path_context_for(HOST, std::nullopt).display_name, "Den");
  edit_record([](auto& r) { r.blocked = false; r.tailscale_url_v6 = std::string(TAIL6); });

  ASSERT_TRUE(storage::save_tailscale_direct_enabled(true));
  // A LAN endpoint is no tailnet address, so the URL comes from the record, here its v6 slot. The
  // tailnet endpoint in the next call goes ahead of the record and is trimmed.
  auto context = path_context_for(HOST, " " + std::string(LAN));
  EXPECT_EQ(context.tailnet_url, std::string(TAIL6));
  EXPECT_TRUE(context.tailnet_url_known);
  EXPECT_EQ(context.policy, PathPolicy::automatic);
  context = path_context_for(HOST, " " + std::string(TAIL4) + " ");
  EXPECT_EQ(context.tailnet_url, std::string(TAIL4));
  ASSERT_TRUE(storage::save_tailscale_direct_enabled(false));
  // With Tailscale-direct off, neither the endpoint nor the record gives a tailnet URL, and the
  // known flag is false with it.
  context = path_context_for(HOST, std::string(TAIL4));
  EXPECT_EQ(context.tailnet_url, std::nullopt);
  EXPECT_FALSE(context.tailnet_url_known);
  EXPECT_EQ(context.policy, PathPolicy::no_tailscale);
  // The refusal facts keep their initial values.
  EXPECT_EQ(context.local_tailscale, LocalTailscale::Unknown);
  EXPECT_FALSE(context.recently_up);
  EXPECT_EQ(context.peer_online, std::nullopt);
  EXPECT_EQ(context.relay_online, std::nullopt);
}

TEST_F(ViewerPathsTest, RelayAllowance) {
  pair();
  ASSERT_TRUE(storage::save_tailscale_direct_enabled(true));
  // Automatic: used up, the policy stays.
  arm_relay_once(HOST);
  // Building the context spends the allowance even where it has no effect, so it cannot wait for a
  // later connect under a stricter policy.
  auto context = path_context_for(HOST, std::nullopt);
  EXPECT_FALSE(context.relay_once);
  EXPECT_EQ(context.policy, PathPolicy::automatic);
  EXPECT_EQ(RELAY_ONCE.value, std::nullopt);
  // Another host's allowance is left alone.
  ASSERT_TRUE(storage::save_relay_fallback_never(true));
  // The allowance is tied to a host id: one for host-2 neither helps HOST nor is used up by it.
  arm_relay_once("host-2");
  context = path_context_for(HOST, std::nullopt);
  EXPECT_FALSE(context.relay_once);
  EXPECT_EQ(context.policy, PathPolicy::never_relay);
  EXPECT_EQ(RELAY_ONCE.value, std::string("host-2"));
  // never_relay: this connect plans as automatic.
  arm_relay_once(HOST);
  // Now the allowance does its work: the context says automatic and relay_once, and relay_once is
  // what lets the receipt still name never_relay. The slot is empty afterwards, so a further
  // context for this host is under never_relay again.
  context = path_context_for(HOST, std::nullopt);
  EXPECT_TRUE(context.relay_once);
  EXPECT_EQ(context.policy, PathPolicy::automatic);
  EXPECT_EQ(RELAY_ONCE.value, std::nullopt);
  EXPECT_EQ(storage::load_relay_fallback(), std::string("never"));
}

// ---------------------------------------------------------------- refusal facts

TEST_F(ViewerPathsTest, TailnetReadingConversion) {
  namespace tw = corvane_core::tailscale_whois;
  // Only a daemon that is not there reads as NotRunning. A malformed answer proves nothing about
  // it and stays Unknown, which keeps a refusal from claiming that Tailscale is down.
  EXPECT_EQ(tailnet_reading_from(std::unexpected(tw::WhoisError{tw::WhoisError::Kind::NotDetected, {}, 0})).local,
            LocalTailscale::NotRunning);
  EXPECT_EQ(tailnet_reading_from(std::unexpected(tw::malformed("no Self"))).local, LocalTailscale::Unknown);
  tw::TailnetDevice a, b, c;
  a.ipv4 = corvane_core::ip::Address::parse("100.101.102.103");
  a.online = false;
  c.ipv4 = corvane_core::ip::Address::parse("100.64.0.2");
  // Of the three devices b has no address and is left out, so two peers remain, in their old
  // order. A device with no online value keeps none instead of turning into offline.
  const auto reading = tailnet_reading_from(std::pair{tw::SelfIdentity{}, std::vector{a, b, c}});
  EXPECT_EQ(reading.local, LocalTailscale::Running);
  ASSERT_EQ(reading.peers.size(), 2u);
  EXPECT_EQ(reading.peers[0].first, *a.ipv4);
  EXPECT_EQ(reading.peers[0].second, std::optional<bool>(false));
  EXPECT_EQ(reading.peers[1].second, std::nullopt);
}

void gather_facts(PathContext& context) {
  run_awaitable([](PathContext& c) -> boost::asio::awaitable<int> {
    std::string host(HOST);  // a named local: g++ 12 destroys a co_await's temporaries twice
    co_await refusal_facts_for(std::move(host), c);
    co_return 0;
  }(context));
}

corvane_testkit::FakeLocalApi::Options api_options(const std::filesystem::path& home) {
  corvane_testkit::FakeLocalApi::Options options;
  options.home = home;
  return options;
}

struct FactsCase {
  const char* name = "";
  std::optional<corvane_testkit::FakeLocalApi::Mode> daemon;  // none: no daemon at all
  LocalTailscale local;
};

TEST_F(ViewerPathsTest, RefusalFactsFromTheLocalDaemon) {
  using Mode = corvane_testkit::FakeLocalApi::Mode;
  const FactsCase cases[] = {
      {"daemon not found", std::nullopt, LocalTailscale::NotRunning},
      {"other error", Mode::NotFound, LocalTailscale::Unknown},
      {"silent for 3 s", Mode::Slow, LocalTailscale::Unknown},
  };
  pair();
  for (const auto& c : cases) {
    corvane_testkit::TempDir home;
    ScopedEnv env("HOME", home.path().string());
    // Declared after home and env, so the fake is destroyed first, while its directory and the
    // variable are still in place.
    std::unique_ptr<corvane_testkit::FakeLocalApi> api;
    if (c.daemon) {
      api = std::make_unique<corvane_testkit::FakeLocalApi>(api_options(home.path()));
      api->set_mode(*c.daemon);
    }
    PathContext context = path_context_for(HOST, std::nullopt);
    // Set by hand, so that there is an address to look for; peer_online then stays empty because
    // no peer list came back, not for want of an address.
    context.tailnet_url = std::string(TAIL4);
    LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    gather_facts(context);
    // The silent daemon may cost its 3 s and little more; the fourth second is margin for a slow
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << c.name;
    EXPECT_EQ(context.local_tailscale, c.local) << c.name;
    EXPECT_EQ(context.peer_online, std::nullopt) << c.name;
    EXPECT_EQ(context.relay_online, std::nullopt) << c.name;
    EXPECT_FALSE(context.recently_up) << c.name;
    const std::string line = std::string("[CV-VIEW] path refusal facts local=") +
                             std::string(corvane_viewer_core::endpoint_plan::local_tailscale_name(c.local)) +
                             " peer_online=None relay_online=None recently_up=false";
    const auto record = logs.find(line);
    ASSERT_TRUE(record) << c.name << "\n" << logs.dump();
    EXPECT_EQ(record->target, "corvane_viewer");
  }
}

// A connect refused after its path facts were read, but replaced meanwhile
// (a disconnect, then a new connect): the refusal is the new attempt's to
// show; the replaced one writes nothing and answers that it was cancelled.
TEST_F(ViewerPathsTest, ARefusalOfAReplacedConnectLeavesTheNewOnesStatusAlone) {
  namespace runtime = corvane_core::runtime;
  pair();
  LogCapture logs;
  // With the relay forbidden and no direct address, the connect can only be refused, and the
  // refusal has to wait for the slow facts. That wait is the window in which the attempt is
  // replaced.
  ASSERT_TRUE(storage::save_relay_fallback_never(true));
  // Keeps mDNS out, so that no answer from the network can give the connect an address.
  ScopedEnv no_browse("CORVANE_TEST_DISABLE_MDNS_BROWSE", "1");
  corvane_testkit::TempDir home;
  ScopedEnv env("HOME", home.path().string());
  corvane_testkit::FakeLocalApi api(api_options(home.path()));
  api.set_mode(corvane_testkit::FakeLocalApi::Mode::Slow);  // each read waits out its 3 s
  const auto connect = [] {
    return runtime::spawn(runtime::shared().executor(), "viewer_paths_test", "connect",
                          start_viewer_session(nullptr, std::string(HOST), std::nullopt));
  };
  auto first = connect();
  // The first request shows that the first attempt is inside its fact read. Disconnecting any
  // earlier could end a connect that had not come so far, and the case would go untested.
  ASSERT_TRUE(corvane_testkit::eventually([&] { return api.requests().size() >= 1; }));
  disconnect_viewer(nullptr);
  auto second = connect();
  // Two requests mean that the new attempt has reached its own fact read, so the status checked
  // next is the new attempt's.
  ASSERT_TRUE(corvane_testkit::eventually([&] { return api.requests().size() >= 2; }));
  EXPECT_EQ(get_viewer_status().connection_state, ViewerConnectionState::Connecting);

  // The two fact reads end 3 s after they began, so the new attempt's
  // refusal may follow the replaced one's at once: which attempt wrote the
  // status is told by the refusals shown, one in all.
  const auto replaced = first.join_for(std::chrono::seconds(10));
  ASSERT_TRUE(replaced && replaced->returned());
  ASSERT_TRUE(replaced->value->has_value()) << replaced->value->error();
  // The replaced attempt ends as a success with the word "cancelled", not as an error, so its
  // caller has no failure to show.
  EXPECT_EQ(**replaced->value, "cancelled");
  const auto refused = second.join_for(std::chrono::seconds(10));
  ASSERT_TRUE(refused && refused->returned());
  ASSERT_FALSE(refused->value->has_value());
  const auto status = get_viewer_status();
  EXPECT_EQ(status.connection_state, ViewerConnectionState::Failed);
  ASSERT_TRUE(status.last_error);
  EXPECT_EQ(status.last_error->message, refused->value->error());
  // The refusal also gives back the started flag; left true, it would stand for a session attempt
  // still in flight.
  EXPECT_FALSE(VIEWER_STARTED.load());
  EXPECT_EQ(logs.with_message("viewer error surfaced to UI").size(), 1u) << logs.dump();
}

TEST_F(ViewerPathsTest, RefusalFactsFromPresenceAndPeers) {
  pair();
  corvane_testkit::TempDir home;
  ScopedEnv env("HOME", home.path().string());
  corvane_testkit::FakeLocalApi api(api_options(home.path()));
  corvane_testkit::FakeNode self;
  self.stable_id = "n1";
  self.host_name = "this";
  self.ips = {"100.64.0.1"};
  corvane_testkit::FakeNode studio;
  studio.stable_id = "n2";
  studio.host_name = "studio";
  studio.ips = {"100.101.102.103"};
  studio.os = "linux";
  studio.online = false;
  api.set_status(corvane_testkit::fake_status_body(self, {studio}));
  corvane_desktop::relay_control::DevInfo device;
  device.device_id = std::string(HOST);
  device.online = true;
  corvane_desktop::relay_control::store().reset();
  // The relay's view says online while the tailnet's says offline. With opposite values, a mix-up
  // of the two sources would show in the checks.
  corvane_desktop::relay_control::store_presence_snapshot({device});
  corvane_desktop::relay_control::note_wake_requested(HOST);
  PathContext context = path_context_for(HOST, std::nullopt);
  // The peer is matched by address: the host in TAIL4 is the IP of the studio node, which the
  // fake's status reports as offline.
  context.tailnet_url = std::string(TAIL4);
  LogCapture logs;
  gather_facts(context);
  corvane_desktop::relay_control::store().reset();
  EXPECT_EQ(context.local_tailscale, LocalTailscale::Running);
  EXPECT_EQ(context.peer_online, std::optional<bool>(false));
  EXPECT_EQ(context.relay_online, std::optional<bool>(true));
  EXPECT_TRUE(context.recently_up);  // a wake was asked for just now
  EXPECT_TRUE(logs.contains(
      "[CV-VIEW] path refusal facts local=Running peer_online=Some(false) relay_online=Some(true) recently_up=true"))
      << logs.dump();
}

// ---------------------------------------------------------------- the plan

struct PlanCase {
  const char* name = "";
  // No pin here means unset, and the defaults describe an automatic policy with no facts known, so
  // each case names only what differs.
  std::optional<std::string> pin{};
  std::optional<std::string> url{};
  PathPolicy policy = PathPolicy::automatic;
  bool tailscale_direct = true;
  bool tailnet_known = false;
  bool relay_once = false;
  LocalTailscale local = LocalTailscale::Unknown;
  std::optional<bool> relay_online{};
  std::optional<bool> peer_online{};
  bool recently_up = false;
  // Expected:
  std::vector<EndpointCandidate> plan{};  // empty: refused
  bool has_lan = false;
  std::string message{};  // refusal sentence
  std::optional<std::string> hint{};
  // Stays empty for a pinned refusal too, which carries a hint instead of a token. The path policy
  // below is likewise empty under a pin.
  std::optional<std::string> token{};  // refusal_reason
  std::optional<std::string> path_policy{};
  std::string plan_line{};
  std::string receipt{};
};

EndpointCandidate lan_c(std::string_view u) { return {std::string(u), CandidateKind::lan}; }
EndpointCandidate tail_c(std::string_view u) { return {std::string(u), CandidateKind::tailscale}; }
const EndpointCandidate RELAY = EndpointCandidate::relay();

// Each case puts a pin, a URL and a ready-made context through the planner and checks the places
// where its decision shows: the result, the status fields, the plan line and the receipt. The
// facts go into the context directly, so no daemon is needed.
TEST_F(ViewerPathsTest, EveryPlanCase) {
  const std::string L(LAN), T(TAIL4);
  const std::string pin_hint(PIN_REFUSAL_HINT);
  const std::string never = "never_relay";
  const std::string inert = "[CV-VIEW] viewer candidate plan INERT CORVANE_TEST_FORCE_TRANSPORT=Unset plan_len=";
  // The refusal order can be read from the never_relay cases. A local daemon that is not running
  // comes first, even with Tailscale-direct off or no address known. Then come the setting and the
  // missing address. With Tailscale running and the address known, relay offline gives
  // host_offline even if the host was recently up; relay online with the peer offline gives
  // host_starting if recently up, else host_tailnet_offline; an unknown peer gives
  // no_direct_answer.
  const std::vector<PlanCase> cases = {
      {.name = "pin relay with a LAN URL", .pin = "relay", .url = L, .plan = {RELAY},
       .plan_line = "[CV-VIEW] viewer candidate plan PINNED CORVANE_TEST_FORCE_TRANSPORT=Relay plan_len=1",
       .receipt = "[CV-VIEW] path policy=pinned plan=relay outcome=relay"},
      {.name = "pin lan without URL", .pin = "lan",
       .message = "CORVANE_TEST_FORCE_TRANSPORT=Lan but no usable candidate for this host", .hint = pin_hint,
       .plan_line = "[CV-VIEW] viewer candidate plan PINNED CORVANE_TEST_FORCE_TRANSPORT=Lan plan_len=0",
       .receipt = "[CV-VIEW] path policy=pinned plan= outcome=refused:pin"},
      {.name = "pin tailscale with a LAN URL", .pin = "tailscale", .url = L,
       .message = "CORVANE_TEST_FORCE_TRANSPORT=Tailscale but no usable candidate for this host", .hint = pin_hint,
       .plan_line = "[CV-VIEW] viewer candidate plan PINNED CORVANE_TEST_FORCE_TRANSPORT=Tailscale plan_len=0",
       .receipt = "[CV-VIEW] path policy=pinned plan= outcome=refused:pin"},
      {.name = "pin quic", .pin = "quic", .url = L,
       .message = "CORVANE_TEST_FORCE_TRANSPORT is set to an unrecognized value (expected `lan`, `relay` or "
                  "`tailscale`)",
       .hint = pin_hint,
       .plan_line = "[CV-VIEW] viewer candidate plan PINNED CORVANE_TEST_FORCE_TRANSPORT=Invalid plan_len=0",
       .receipt = "[CV-VIEW] path policy=pinned plan= outcome=refused:pin"},
      {.name = "pin ' LAN ' with relay_once", .pin = " LAN ", .url = " " + L, .relay_once = true, .plan = {lan_c(L)},
       .has_lan = true,
       .plan_line = "[CV-VIEW] viewer candidate plan PINNED CORVANE_TEST_FORCE_TRANSPORT=Lan plan_len=1",
       .receipt = "[CV-VIEW] path policy=pinned plan=lan outcome=lan"},
      {.name = "automatic, no URL", .plan = {RELAY}, .path_policy = "automatic", .plan_line = inert + "1",
       .receipt = "[CV-VIEW] path policy=automatic plan=relay outcome=relay"},
      {.name = "automatic, LAN URL", .url = L, .plan = {lan_c(L), RELAY}, .has_lan = true,
       .path_policy = "automatic", .plan_line = inert + "2",
       .receipt = "[CV-VIEW] path policy=automatic plan=lan,relay outcome=lan"},
      {.name = "no_tailscale drops a tailnet URL", .url = T, .policy = PathPolicy::no_tailscale,
       .tailscale_direct = false, .plan = {RELAY}, .path_policy = "no_tailscale", .plan_line = inert + "1",
       .receipt = "[CV-VIEW] path policy=no_tailscale plan=relay outcome=relay"},
      {.name = "never_relay, tailnet URL", .url = T, .policy = PathPolicy::never_relay, .tailnet_known = true,
       .plan = {tail_c(T)}, .path_policy = never, .plan_line = inert + "1",
       .receipt = "[CV-VIEW] path policy=never_relay plan=tailscale outcome=tailscale"},
      {.name = "never_relay, tailscale-direct off", .policy = PathPolicy::never_relay, .tailscale_direct = false,
       .message = "Verify with Tailscale first.", .token = "tailscale_off", .path_policy = never,
       .plan_line = inert + "0", .receipt = "[CV-VIEW] path policy=never_relay plan= outcome=refused:tailscale_off"},
      {.name = "never_relay, no tailnet URL", .policy = PathPolicy::never_relay, .local = LocalTailscale::Running,
       .relay_online = true, .peer_online = false,
       .message = "Corvane doesn't know this computer's Tailscale address yet. Connect once over Tailscale from "
                  "the Tailscale list, or allow the relay.",
       .token = "no_tailnet_address", .path_policy = never, .plan_line = inert + "0",
       .receipt = "[CV-VIEW] path policy=never_relay plan= outcome=refused:no_tailnet_address"},
      {.name = "host starting", .policy = PathPolicy::never_relay, .tailnet_known = true,
       .local = LocalTailscale::Running, .relay_online = true, .peer_online = false, .recently_up = true,
       .message = "Den is still starting up. Try again in a moment.", .token = "host_starting",
       .path_policy = never, .plan_line = inert + "0",
       .receipt = "[CV-VIEW] path policy=never_relay plan= outcome=refused:host_starting"},
      {.name = "host tailnet offline", .policy = PathPolicy::never_relay, .tailnet_known = true,
       .local = LocalTailscale::Running, .relay_online = true, .peer_online = false,
       .message = "Den is on, but its Tailscale is disconnected. On Windows this happens when nobody is signed in "
                  "and Run unattended is off.",
       .token = "host_tailnet_offline", .path_policy = never, .plan_line = inert + "0",
       .receipt = "[CV-VIEW] path policy=never_relay plan= outcome=refused:host_tailnet_offline"},
      {.name = "host offline", .policy = PathPolicy::never_relay, .tailnet_known = true,
       .local = LocalTailscale::Running, .relay_online = false, .peer_online = false, .recently_up = true,
       .message = "Den looks switched off or asleep.", .token = "host_offline", .path_policy = never,
       .plan_line = inert + "0", .receipt = "[CV-VIEW] path policy=never_relay plan= outcome=refused:host_offline"},
      {.name = "facts unknown", .policy = PathPolicy::never_relay, .tailnet_known = true,
       .local = LocalTailscale::Running, .relay_online = true,
       .message = "Corvane did not answer on that device. It must be running, hosting, and verified with "
                  "Tailscale.",
       .token = "no_direct_answer", .path_policy = never, .plan_line = inert + "0",
       .receipt = "[CV-VIEW] path policy=never_relay plan= outcome=refused:no_direct_answer"},
      {.name = "local daemon not found, code 1", .policy = PathPolicy::never_relay, .tailscale_direct = false,
       .local = LocalTailscale::NotRunning, .message = "Tailscale isn't connected on this computer.",
       .token = "local_tailscale_down", .path_policy = never, .plan_line = inert + "0",
       .receipt = "[CV-VIEW] path policy=never_relay plan= outcome=refused:local_tailscale_down"},
      {.name = "local daemon not found, code 2", .policy = PathPolicy::never_relay,
       .local = LocalTailscale::NotRunning, .message = "Tailscale isn't connected on this computer.",
       .token = "local_tailscale_down", .path_policy = never, .plan_line = inert + "0",
       .receipt = "[CV-VIEW] path policy=never_relay plan= outcome=refused:local_tailscale_down"},
      {.name = "relay allowance on never_relay", .url = L, .relay_once = true, .plan = {lan_c(L), RELAY},
       .has_lan = true, .path_policy = never, .plan_line = inert + "2",
       .receipt = "[CV-VIEW] path policy=never_relay override=relay_once plan=lan,relay outcome=lan"},
  };
  for (const auto& c : cases) {
    corvane_testkit::PinnedTransport pinned(c.pin);
    {
      // The scope lets go of the status handle before the planner runs, as the planner writes the
      // same status. The stale values must be gone afterwards: a success clears refusal_reason,
      // and a pin clears path_policy.
      auto status = viewer_status();
      status->refusal_reason = "stale";
      status->path_policy = "stale";
    }
    PathContext context;
    context.display_name = "Den";
    context.policy = c.policy;
    context.tailscale_direct = c.tailscale_direct;
    context.tailnet_url_known = c.tailnet_known;
    if (c.tailnet_known) context.tailnet_url = std::string(TAIL4);
    context.relay_once = c.relay_once;
    context.local_tailscale = c.local;
    context.relay_online = c.relay_online;
    context.peer_online = c.peer_online;
    context.recently_up = c.recently_up;
    LogCapture logs;
    const auto result = plan_candidates_with_pin(c.url, context);
    if (c.plan.empty()) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message, c.message) << c.name;
      EXPECT_EQ(result.error().hint, c.hint) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message;
      EXPECT_EQ(result->plan, c.plan) << c.name;
      EXPECT_EQ(result->has_lan, c.has_lan) << c.name;
    }
    {
      auto status = viewer_status();
      EXPECT_EQ(status->refusal_reason, c.token) << c.name;
      EXPECT_EQ(status->path_policy, c.path_policy) << c.name;
      EXPECT_EQ(status->tailnet_url_known, c.tailnet_known) << c.name;
    }
    const auto records = logs.records();
    // Exactly two lines, the plan before its receipt. A third would mean that planning had begun
    // to log something else.
    ASSERT_EQ(records.size(), 2u) << c.name << "\n" << logs.dump();
    EXPECT_EQ(records[0].message, c.plan_line) << c.name;
    EXPECT_EQ(records[1].message, c.receipt) << c.name;
    EXPECT_EQ(records[0].target, "corvane_viewer");
    EXPECT_EQ(records[1].target, "corvane_viewer");
  }
}

// Three kinds of answer: a URL to probe, nothing to probe, and an error. The relay pin has a plan
// without a URL and so gives nothing, while the Lan pin without a URL can have no plan and gives
// the refusal's text.
TEST_F(ViewerPathsTest, PinnedProbeEndpoint) {
  using Endpoint = std::expected<std::optional<std::string>, std::string>;
  EXPECT_EQ(pinned_probe_endpoint(TransportPin::Unset, " " + std::string(LAN)), Endpoint(std::string(LAN)));
  EXPECT_EQ(pinned_probe_endpoint(TransportPin::Unset, std::nullopt), Endpoint(std::nullopt));
  EXPECT_EQ(pinned_probe_endpoint(TransportPin::Relay, LAN), Endpoint(std::nullopt));
  EXPECT_EQ(pinned_probe_endpoint(TransportPin::Tailscale, TAIL4), Endpoint(std::string(TAIL4)));
  EXPECT_EQ(pinned_probe_endpoint(TransportPin::Lan, std::nullopt),
            Endpoint(std::unexpected(std::string("CORVANE_TEST_FORCE_TRANSPORT=Lan but no usable candidate for this host"))));
}

// ---------------------------------------------------------------- receipt and learning

TEST_F(ViewerPathsTest, PathReceipt) {
  const endpoint_plan::Plan lan_relay = {lan_c(LAN), RELAY};
  struct Case {
    bool pinned, relay_once;
    PathPolicy policy;
    PlanOutcome result;
    std::string line;
  };
  // The pin wins over the policy and hides the allowance as well. With relay_once set the line
  // names never_relay although the policy passed is automatic, since never_relay is what the
  // allowance set aside. The outcome is the kind of the first candidate, or "none" for an empty
  // plan. A refusal shows its token, code 5 being host_offline, and one without a code is the
  // pin's.
  const Case cases[] = {
      {true, true, PathPolicy::automatic, lan_relay, "[CV-VIEW] path policy=pinned plan=lan,relay outcome=lan"},
      {false, true, PathPolicy::automatic, lan_relay,
       "[CV-VIEW] path policy=never_relay override=relay_once plan=lan,relay outcome=lan"},
      {false, false, PathPolicy::no_tailscale, endpoint_plan::Plan{},
       "[CV-VIEW] path policy=no_tailscale plan= outcome=none"},
      {false, false, PathPolicy::never_relay, std::unexpected(std::optional<std::uint8_t>(5)),
       "[CV-VIEW] path policy=never_relay plan= outcome=refused:host_offline"},
      {true, false, PathPolicy::never_relay, std::unexpected(std::nullopt),
       "[CV-VIEW] path policy=pinned plan= outcome=refused:pin"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_receipt(c.pinned, c.relay_once, c.policy, c.result), c.line);
  for (std::uint8_t code = 0; code <= 6; ++code) {
    EXPECT_EQ(path_receipt(false, false, PathPolicy::never_relay, std::unexpected(std::optional<std::uint8_t>(code))),
              "[CV-VIEW] path policy=never_relay plan= outcome=refused:" + std::string(refusal_token(code)));
  }
}

// The checks run in a fixed order, and the test clears one obstacle at a time: no host id, then
// the setting, then a record that is missing or not active. While the setting is off, the missing
// record is not yet reported.
TEST_F(ViewerPathsTest, LearnOutcomes) {
  corvane_proto::HostDirectPaths announced{std::string(TAIL4), std::string(TAIL6)};
  EXPECT_EQ(learn_host_direct_paths("", announced), "no_host");
  ASSERT_TRUE(storage::save_tailscale_direct_enabled(false));
  EXPECT_EQ(learn_host_direct_paths(HOST, announced), "tailscale_not_allowed");
  ASSERT_TRUE(storage::save_tailscale_direct_enabled(true));
  EXPECT_EQ(learn_host_direct_paths(HOST, announced), "no_record");
  pair();
  edit_record([](auto& r) { r.status = "unpair_pending"; });
  EXPECT_EQ(learn_host_direct_paths(HOST, announced), "no_record");
  edit_record([](auto& r) { r.status = "active"; r.tailscale_url = std::string(TAIL4); });
  EXPECT_EQ(learn_host_direct_paths(HOST, announced), "updated");  // only the v6 slot changes
  auto record = storage::load_paired_hosts().front();
  EXPECT_EQ(record.tailscale_url, std::string(TAIL4));
  EXPECT_EQ(record.tailscale_url_v6, std::string(TAIL6));
  EXPECT_EQ(learn_host_direct_paths(HOST, announced), "unchanged");

  // The roster cannot be replaced: a directory stands where the write's
  // temporary file goes.
  announced.tailnet_v6_url = "ws://[fd7a:115c:a1e0::9]:9000/ws";
  // The v6 URL just changed makes a write necessary; without a difference the outcome would be
  // "unchanged" and the blocked file would not be reached.
  const auto blocker = state_.key_path(".paired-hosts.tmp");
  // The entry inside keeps the directory from being removed or replaced as an empty one could be.
  std::filesystem::create_directories(blocker / "x");
  LogCapture logs;
  const auto outcome = learn_host_direct_paths(HOST, announced);
  // Cleared before the checks, so a failed assertion does not leave the obstacle behind.
  std::filesystem::remove_all(blocker);
  EXPECT_EQ(outcome, "write_failed") << logs.dump();
  const auto warn = logs.find("[CV-VIEW] host direct paths: store write failed");
  ASSERT_TRUE(warn) << logs.dump();
  EXPECT_EQ(warn->target, "corvane_desktop::viewer_commands");
}

// ---------------------------------------------------------------- the probe over real listeners

// WebSocket listeners on 127.0.0.1 (python3-websockets) that answer the
// upgrade after a delay, or refuse it with 403 after one; the ports are
// printed on one line. They run until stdin closes.
constexpr const char* LISTENERS = R"PY(
import asyncio, http, sys
import websockets

async def handler(ws, path):
    await ws.wait_closed()

def make(delay, refuse):
    async def process_request(path, headers):
        await asyncio.sleep(delay)
        if refuse:
            return http.HTTPStatus.FORBIDDEN, [], b""
        return None
    return process_request

async def main():
    servers = []
    for arg in sys.argv[1:]:
        delay, mode = arg.split(":")
        servers.append(await websockets.serve(handler, "127.0.0.1", 0, process_request=make(float(delay), mode == "refuse")))
    print(" ".join(str(s.sockets[0].getsockname()[1]) for s in servers), flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)

asyncio.run(main())
)PY";

struct Listeners {
  // Each argument is a delay in seconds and a mode, as in "1.2:accept"; a mode other than "refuse"
  // accepts. The URLs come out in the order of the arguments, so urls[0] belongs to the first.
  explicit Listeners(std::vector<std::string> listen_args) {
    std::vector<std::string> argv{corvane_testkit::python(), "-c", LISTENERS};
    argv.insert(argv.end(), listen_args.begin(), listen_args.end());
    child = std::make_unique<corvane_testkit::BackgroundChild>(argv);
    // The script prints its ports once the servers are listening on ports the system chose, so
    // after this line is read the URLs can be dialled without a further wait. A missing line
    // leaves urls empty and fails the size check.
    auto line = child->read_line(std::chrono::seconds(30));
    EXPECT_TRUE(line);
    std::istringstream in(line.value_or(""));
    std::string port;
    while (in >> port) urls.push_back("ws://127.0.0.1:" + port + "/ws");
    EXPECT_EQ(urls.size(), listen_args.size());
  }
  // The script's main routine waits for its stdin to end, so closing it is what lets the listeners
  // stop.
  ~Listeners() { child->close_stdin(); }
  std::unique_ptr<corvane_testkit::BackgroundChild> child;
  std::vector<std::string> urls;
};

struct ProbeResult {
  std::optional<std::string> winner;
  std::chrono::milliseconds took{};
  corvane_core::logging::Record line;
};

// The order of urls is the slot order. The capture begins before the probe, and the record found
// supplies the counters the tests read. An empty record takes its place if there is none, so the
// tests fail on their checks instead of reading an empty optional.
ProbeResult probe(const std::vector<std::string>& urls) {
  std::vector<DirectCandidate> candidates;
  for (const auto& u : urls) candidates.push_back(DirectCandidate::classify(u));
  LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  auto winner = run_awaitable(direct_first_endpoint(candidates, endpoint_plan::PER_URL_PROBE_TIMEOUT));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  auto line = logs.find("[CV-VIEW] direct probe");
  EXPECT_TRUE(line) << logs.dump();
  return {std::move(winner), took, line.value_or(corvane_core::logging::Record{})};
}

std::string field(const corvane_core::logging::Record& r, std::string_view name) {
  for (const auto& f : r.fields) {
    if (f.name == name) return f.value;
  }
  return "<absent>";
}

// The second listener answers after 0.1 s, yet the first wins after 1.2 s: an earlier slot keeps
// its claim while its probe is still open. The bound of 1100 ms leaves 100 ms of slack for timing.
// failed is 0, so the loser does not count as a failure.
TEST_F(ViewerPathsTest, ProbeWaitsForTheEarlierSlot) {
  Listeners l({"1.2:accept", "0.1:accept"});
  const auto r = probe(l.urls);
  EXPECT_EQ(r.winner, l.urls[0]);
  EXPECT_GE(r.took, std::chrono::milliseconds(1100));
  EXPECT_EQ(field(r.line, "winner"), l.urls[0]);
  EXPECT_EQ(field(r.line, "winner_kind"), "lan");
  EXPECT_EQ(field(r.line, "candidates"), "2");
  EXPECT_EQ(field(r.line, "failed"), "0");
  EXPECT_EQ(field(r.line, "store"), "unchanged");
  EXPECT_EQ(r.line.target, "corvane_viewer");
}

// The second slot is ready at 0.1 s but has to wait until the first is refused at 0.2 s; the lower
// bound of 150 ms shows that wait. The upper bound shows that a refusal frees the next slot
// without sitting out the time limit that a silent slot would take.
TEST_F(ViewerPathsTest, ProbePassesOverARefusal) {
  Listeners l({"0.2:refuse", "0.1:accept"});
  const auto r = probe(l.urls);
  EXPECT_EQ(r.winner, l.urls[1]);
  EXPECT_GE(r.took, std::chrono::milliseconds(150));
  EXPECT_LT(r.took, std::chrono::milliseconds(1400));
  EXPECT_EQ(field(r.line, "failed"), "1");
  EXPECT_EQ(field(r.line, "timed_out"), "0");
}

// The silent server holds the first slot until the per-URL limit runs out, and then the second
// slot, ready since 0.1 s, wins. A timeout counts in both counters, so failed and timed_out are
// each 1; the refusal in the test above raised only failed.
TEST_F(ViewerPathsTest, ProbeTimesOutASilentSlot) {
  corvane_testkit::WsTestServer silent(corvane_testkit::WsTestServer::Mode::Silent);
  Listeners l({"0.1:accept"});
  const auto r = probe({silent.url(), l.urls[0]});
  EXPECT_EQ(r.winner, l.urls[0]);
  EXPECT_GE(r.took, std::chrono::milliseconds(1450));
  EXPECT_EQ(field(r.line, "failed"), "1");
  EXPECT_EQ(field(r.line, "timed_out"), "1");
  EXPECT_EQ(field(r.line, "store"), "unchanged");
  EXPECT_EQ(field(r.line, "winner"), l.urls[0]);

  // Every probe failing: no winner.
  corvane_testkit::WsTestServer refusing(corvane_testkit::WsTestServer::Mode::NotFound);
  const auto none = probe({refusing.url()});
  // With no winner both fields still appear in the record and say "none", so a reader of the log
  // need not treat a missing field as a case of its own.
  EXPECT_EQ(none.winner, std::nullopt);
  EXPECT_EQ(field(none.line, "winner"), "none");
  EXPECT_EQ(field(none.line, "winner_kind"), "none");
}

}  // namespace
}  // namespace viewer_paths_test
