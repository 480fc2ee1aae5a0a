// Control dials against the test relay on 127.0.0.1: the presence refresh
// and its gates, the relay half of a wake, the relay's refusals, a relay
// that stays silent or drops the connection, unpairing notices before and
// after authentication, frames shorter than a header.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "corvane_core/identity.h"
#include "corvane_core/clock.h"
#include "corvane_core/rosters.h"
#include "corvane_desktop/relay_control.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_proto/codec.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/hex.h"
#include "corvane_testkit/io_thread.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_relay.h"
#include "corvane_viewer_core/control.h"
#include "corvane_viewer_core/io/dial_guard.h"

namespace relay_dial_e2e_test {
namespace {

namespace net = boost::asio;
namespace rc = corvane_desktop::relay_control;
namespace vc = corvane_desktop::viewer_commands;
namespace storage = corvane_core::storage;
namespace mt = corvane_proto::msg_type;
using corvane_proto::Value;

// The tests run the viewer's dial coroutines on an io thread and check them from several sides:
// the returned value, the events the relay records, the log lines and the stored roster. Text
// commands steer the relay: they pair devices, replace or hold back the reply to one message type,
// or inject raw frames. A test that must act in the middle of a dial starts it as a future, waits
// for the relay's event and addresses that connection as "#" plus its id. Dial state is kept in a
// process-wide store, so the fixture resets it around each test.
constexpr std::string_view kKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";

// Builds a whole frame, header included, as the hex text that the relay's inject command takes.
// body_hex below gives the body alone, for the reply command, which names the message type
// separately.
std::string frame_hex(std::uint8_t type, std::initializer_list<Value> elements) {
  return corvane_testkit::to_hex(corvane_proto::build_raw_message(type, 0, 0, corvane_proto::write_body(elements)));
}
std::string body_hex(std::initializer_list<Value> elements) {
  return corvane_testkit::to_hex(corvane_proto::write_body(elements));
}

class RelayDial : public ::testing::Test {
 protected:
  // The relay's address goes into the state directory because refresh_presence and wake_host take
  // no URL argument. The store is reset first, since a refusal counted by an earlier test could
  // gate this test's dial.
  void SetUp() override {
    rc::store().reset();
    vc::VIEWER_STARTED = false;
    state_.write_raw("relay-url", relay_.ws_url());
    auto id = storage::get_or_create_client_device_id();
    ASSERT_TRUE(id);
    viewer_ = *id;
  }
  void TearDown() override { rc::store().reset(); }

  // Adds an active host under the shared key. A MAC has to be patched in by loading and saving the
  // whole roster, because the add call takes none. An ASSERT that fails here leaves only this
  // helper, not the calling test.
  void add_host(const std::string& id, std::optional<std::string> mac = std::nullopt) {
    ASSERT_TRUE(storage::add_paired_host_with_origin(id, kKey, "Host " + id, storage::PairingOrigin::Code));
    if (mac) {
      auto roster = storage::load_paired_hosts();
      for (auto& r : roster) {
        if (r.user_id == id) r.mac = mac;
      }
      ASSERT_TRUE(storage::save_paired_hosts(roster));
    }
  }

  // Blocks the test thread until the coroutine has ended on the io thread, and rethrows what it
  // threw. Calling it from the io thread itself would deadlock.
  template <class T>
  T run(net::awaitable<T> body) {
    return net::co_spawn(io_.executor(), std::move(body), net::use_future).get();
  }
  // Returns at once, so the test thread stays free to steer the relay while the dial is waiting.
  template <class T>
  std::future<T> begin(net::awaitable<T> body) {
    return net::co_spawn(io_.executor(), std::move(body), net::use_future);
  }

  // Calls the dial directly rather than through refresh_presence or wake_host, so a test sees the
  // dial's own error text and sets its deadline.
  std::expected<rc::DialResult, std::string> dial(std::optional<std::string> wake, std::chrono::milliseconds deadline) {
    return run(rc::run_control_dial(relay_.ws_url(), viewer_, corvane_viewer_core::control::client_label(), wake,
                                    false, rc::DialOptions{deadline}));
  }

  // Members are destroyed in reverse order: the io thread goes before the relay and the state
  // directory that its coroutines use. Keep this order when adding members.
  corvane_testkit::TempStateDir state_;
  corvane_testkit::TestRelay relay_;
  corvane_testkit::IoThread io_;
  std::string viewer_;
};

TEST_F(RelayDial, PresenceRefreshStoresTheListAndGatesWithoutHosts) {
  // No active paired host: gated, nothing dialled.
  auto gated = run(vc::refresh_presence());
  EXPECT_EQ(gated.to_json().dump(-1, ' ', true),
            R"({"refreshed":false,"gated":true,"reason":"no paired hosts \u2014 nothing to report presence for",)"
            R"("at_unix":null,"gate":"no_hosts"})");
  add_host("host-p1");
  relay_.command("pair host-p1 " + viewer_);
  corvane_testkit::LogCapture logs;
  const auto before = corvane_core::clock::unix_now_secs();
  auto refreshed = run(vc::refresh_presence());
  EXPECT_TRUE(refreshed.refreshed);
  EXPECT_FALSE(refreshed.gated);
  EXPECT_FALSE(refreshed.reason);
  ASSERT_TRUE(refreshed.at_unix);
  EXPECT_GE(*refreshed.at_unix, before);
  // The expected text is parsed and dumped again so both sides get the same formatting. Its time
  // is taken from the result, as the exact second can't be known beforehand.
  EXPECT_EQ(refreshed.to_json().dump(), vc::Json::parse(R"({"refreshed":true,"gated":false,"reason":null,"at_unix":)" +
                                                    std::to_string(*refreshed.at_unix) + R"(,"gate":null})")
                                            .dump());
  const auto line = logs.find("[CV-VIEW] relay presence refreshed");
  ASSERT_TRUE(line) << logs.dump();
  // host-p1 is paired at the relay but never registers there, so the list holds one device and
  // none online.
  EXPECT_EQ(*line->field("devices"), "1");
  EXPECT_EQ(*line->field("online"), "0");
  auto entry = rc::presence_for("host-p1");
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->online);
  EXPECT_EQ(entry->power_state, "offline");
  // The dial authenticated with the client label and closed its connection.
  auto auth = relay_.wait_event("auth", {{"viewer", viewer_}});
  ASSERT_TRUE(auth);
  EXPECT_EQ((*auth)["label"], "Corvane-Desktop/0.0.103");
  EXPECT_TRUE(relay_.wait_event("closed", {{"conn", (*auth)["conn"]}}));
}

TEST_F(RelayDial, DeviceNotPairedBacksOffUntilTheRosterChanges) {
  add_host("host-r1");  // the relay knows no pairing of this viewer
  auto first = run(vc::refresh_presence());
  EXPECT_EQ(first, (vc::PresenceRefresh{false, false, "relay refused auth: Device not paired", std::nullopt, std::nullopt}));
  auto second = run(vc::refresh_presence());
  EXPECT_FALSE(second.refreshed);
  EXPECT_TRUE(second.gated);
  EXPECT_EQ(second.gate, "refused");
  ASSERT_TRUE(second.reason);
  EXPECT_TRUE(second.reason->starts_with("the relay does not recognise this device as a paired controller \u2014 retrying in "))
      << *second.reason;
  // Still one auth event after two refreshes: the gate stopped the second before it reached the
  // relay.
  EXPECT_EQ(relay_.events("auth").size(), 1u);
  // Another active host: another fingerprint, so the next refresh dials at once.
  add_host("host-r2");
  auto third = run(vc::refresh_presence());
  EXPECT_EQ(third.reason, "relay refused auth: Device not paired");
  EXPECT_FALSE(third.gated);
  EXPECT_EQ(relay_.events("auth").size(), 2u);
  // Two refusals were received, yet the count is 1: it belongs to one roster fingerprint and
  // starts again when the roster changes.
  EXPECT_EQ(rc::store().admission().refusals, 1u);
}

TEST_F(RelayDial, RefusalWithoutTextSaysNoReasonGiven) {
  // The reply body holds only the false flag and no text element, which leads to the fallback
  // wording.
  relay_.command("reply 2 " + body_hex({Value::boolean(false)}));
  EXPECT_EQ(dial(std::nullopt, std::chrono::seconds(10)),
            std::unexpected(std::string("relay refused auth: no reason given")));
}

TEST_F(RelayDial, ASilentRelayTimesOut) {
  relay_.command("mute-new on");
  EXPECT_EQ(dial(std::nullopt, std::chrono::milliseconds(400)), std::unexpected(std::string("relay control dial timed out")));
  auto opened = relay_.wait_event("connected");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(relay_.wait_event("closed", {{"conn", (*opened)["conn"]}}));  // the connection did not outlive the dial
}

TEST_F(RelayDial, ADroppedConnectionFailsMidDial) {
  relay_.command("pair host-x " + viewer_);
  // Holding back the auth reply keeps the dial open after its request, which gives the test a
  // moment to drop the connection.
  relay_.command("reply 2 none");
  auto pending = begin(rc::run_control_dial(relay_.ws_url(), viewer_, "label", std::nullopt, false));
  auto auth = relay_.wait_event("auth", {{"viewer", viewer_}});
  ASSERT_TRUE(auth);
  relay_.command("drop #" + (*auth)["conn"].dump());
  const auto got = pending.get();
  ASSERT_FALSE(got);
  // Only the prefix is compared, because the rest is the cause of the close and may vary.
  EXPECT_TRUE(got.error().starts_with("relay closed mid-dial: ")) << got.error();
}

TEST_F(RelayDial, FramesShorterThanAHeaderAreDroppedAnEightByteOneIsAMessage) {
  relay_.command("pair host-x " + viewer_);
  relay_.command("reply 2 none");
  auto pending = begin(rc::run_control_dial(relay_.ws_url(), viewer_, "label", std::nullopt, false));
  auto auth = relay_.wait_event("auth", {{"viewer", viewer_}});
  ASSERT_TRUE(auth);
  const std::string conn = "#" + (*auth)["conn"].dump();
  relay_.command("inject " + conn + " 02000000000000");  // 7 bytes
  relay_.command("sync");
  // A timeout here means the dial is still waiting, so the 7-byte frame did not end it. wait_for
  // leaves the future usable for the get below.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  relay_.command("inject " + conn + " 0200000000000000");  // 8 bytes: AUTH_RESPONSE with an empty body
  EXPECT_EQ(pending.get(), std::unexpected(std::string("malformed AUTH_RESPONSE")));
}

TEST_F(RelayDial, WakeCarriesTheRelaysStatusBesideTheLocalFailure) {
  add_host("host-w1");
  relay_.command("pair host-w1 " + viewer_);
  // The relay's own answer for a host without wake facts.
  auto plain = run(vc::wake_host("host-w1"));
  // The call succeeds although nothing was woken: a status that parses counts as an answer, even
  // beside a local failure. The host was added without a MAC, so the local half fails throughout
  // this test.
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->to_json().dump(),
            vc::Json::parse(R"({"local_sent":false,"local_error":"no MAC on record \u2014 re-pair to capture it",)"
                        R"("relay":{"status":"not_wakeable","proxy_count":0,"detail":"no wake facts on record"},)"
                        R"("relay_skipped":null})")
                .dump());
  // A rate-limited answer without a detail; the wake dial stored the list.
  relay_.command("reply 12 " + body_hex({Value::str("host-w1"), Value::uint(4), Value::uint(2)}));
  corvane_testkit::LogCapture logs;
  auto limited = run(vc::wake_host("host-w1"));
  ASSERT_TRUE(limited);
  // The reply's 4 becomes rate_limited and its 2 the proxy count; the absent fourth element gives
  // an empty detail.
  EXPECT_EQ(limited->relay, (vc::WolStatusView{"rate_limited", 2, ""}));
  EXPECT_FALSE(limited->relay_skipped);
  const auto line = logs.find("[CV-VIEW] relay WOL_STATUS");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line->field("status"), "rate_limited");
  EXPECT_TRUE(rc::presence_for("host-w1"));
  EXPECT_TRUE(rc::host_recently_up("host-w1"));
  // An answer that does not parse: neither way got anywhere.
  relay_.command("reply 12 c0");
  // With no usable status the relay half fails too, so the result turns into an error that joins
  // both reasons, local first.
  EXPECT_EQ(run(vc::wake_host("host-w1")),
            std::unexpected(std::string(
                "wake failed: no MAC on record \u2014 re-pair to capture it / relay sent no WOL_STATUS reply")));
  // An unreachable relay (nothing listens on the port any more).
  state_.write_raw("relay-url", "ws://127.0.0.1:1/ws");
  const auto unreachable = run(vc::wake_host("host-w1"));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with(
      "wake failed: no MAC on record \u2014 re-pair to capture it / relay wake failed: relay closed mid-dial: "))
      << unreachable.error();
}

TEST_F(RelayDial, UnpairNoticeBeforeAuthIsAcknowledgedAndTombstonedAfterTheDial) {
  add_host("host-u1");
  add_host("host-keep");
  // Only host-keep is paired at the relay, which lets the dial authenticate although host-u1 is
  // gone.
  relay_.command("pair host-keep " + viewer_);
  relay_.command("unpair-notify " + viewer_ + " host-u1");
  auto expected = storage::load_paired_hosts();
  // Index 0 is host-u1, the first host added. Comparing the whole file with this copy shows that
  // the record stays, only its status changes and host-keep is untouched.
  expected[0].status = "unpaired";
  corvane_testkit::LogCapture logs;
  auto refreshed = run(vc::refresh_presence());
  EXPECT_TRUE(refreshed.refreshed) << refreshed.reason.value_or("");
  auto ack = relay_.wait_event("unpair_ack", {{"from", viewer_}, {"device", "host-u1"}});
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["pending"], true);
  EXPECT_EQ(state_.read_raw("paired-hosts"), *storage::paired_roster_to_json(expected));
  const auto line = logs.find("[CV-DIAL] host unpaired us \u2014 local pin tombstoned (presence dial)");
  ASSERT_TRUE(line) << logs.dump();
  EXPECT_EQ(*line->field("host"), "host-u1");
  EXPECT_EQ(*line->field("found"), "true");
}

TEST_F(RelayDial, UnpairNoticesAfterAuthTwiceGiveTwoAcksAndTwoWrites) {
  add_host("host-wake");
  add_host("host-u2");
  relay_.command("pair host-wake " + viewer_);
  // Without a WOL_STATUS reply the wake dial stays open after authentication, so the notices
  // arrive while it waits.
  relay_.command("reply 12 none");
  corvane_testkit::LogCapture logs;
  auto pending = begin(vc::wake_host("host-wake"));
  auto asked = relay_.wait_event("wol_request", {{"viewer", viewer_}});
  ASSERT_TRUE(asked);
  const std::string conn = "#" + (*asked)["conn"].dump();
  const std::string notice = frame_hex(mt::UNPAIR_NOTIFY, {Value::str("host-u2"), Value::str("bye")});
  relay_.command("inject " + conn + " " + notice);
  relay_.command("inject " + conn + " " + notice);
  // Both acknowledged while the dial still waits for its WOL_STATUS.
  ASSERT_TRUE(relay_.wait_event("unpair_ack", {{"device", "host-u2"}}));
  ASSERT_TRUE(relay_.wait_event("unpair_ack", {{"device", "host-u2"}}));
  relay_.command("inject " + conn + " " +
                 frame_hex(mt::WOL_STATUS, {Value::str("host-wake"), Value::uint(0), Value::uint(1), Value::str("ok")}));
  auto woke = pending.get();
  ASSERT_TRUE(woke) << woke.error();
  EXPECT_EQ(woke->relay, (vc::WolStatusView{"proxied", 1, "ok"}));
  // The second notice finds the host already unpaired and is still handled in full, while the
  // roster keeps its two records.
  EXPECT_EQ(logs.count("[CV-DIAL] host unpaired us \u2014 local pin tombstoned (presence dial)"), 2u);
  const auto roster = storage::load_paired_hosts();
  ASSERT_EQ(roster.size(), 2u);
  EXPECT_EQ(roster[0].status, "active");
  EXPECT_EQ(roster[1].status, "unpaired");
}

TEST_F(RelayDial, RefreshWhileADialHoldsTheSlotFailsAtOnceAndKeepsTheCount) {
  add_host("host-s1");
  // The claim is held until the test ends, so the refresh can't get the slot and has to report
  // that instead of queueing.
  auto held = corvane_viewer_core::dial_guard::CONTROL_DIAL_SLOT.try_claim();
  ASSERT_TRUE(held);
  // Refusals counted for another roster: the gate lets this one through.
  rc::note_presence_dial_outcome("other", "Device not paired");
  auto got = run(vc::refresh_presence());
  EXPECT_EQ(got, (vc::PresenceRefresh{false, false, "a control dial is already in flight", std::nullopt, std::nullopt}));
  const auto admission = rc::store().admission();
  // A busy slot is no answer from the relay, so it must not touch the backoff: the key stays
  // "other" and the count 1.
  EXPECT_EQ(admission.key, "other");
  EXPECT_EQ(admission.refusals, 1u);
  // The bound is 59 so that the clock may move on by a second between the noted refusal and this
  // check.
  EXPECT_GE(admission.retry_at_unix, corvane_core::clock::unix_now_secs() + 59);
  EXPECT_TRUE(relay_.events("connected").empty());
}

}  // namespace
}  // namespace relay_dial_e2e_test
