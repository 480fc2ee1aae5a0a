// The relay control dial's machine, the session gate, the relay URL of a
// dial and the presence store with its admission back-off on a clock of the
// test's own.
#include "corvane_desktop/relay_control.h"

#include <atomic>

#include <gtest/gtest.h>

#include "corvane_core/rosters.h"
#include "corvane_core/settings.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_proto/codec.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_viewer_core/control.h"
#include "corvane_viewer_core/device_list.h"

namespace relay_control_test {
namespace {

using namespace corvane_desktop::relay_control;
namespace vc = corvane_desktop::viewer_commands;
namespace mt = corvane_proto::msg_type;
namespace storage = corvane_core::storage;
using corvane_proto::Value;

Bytes body_of(std::initializer_list<Value> elements) { return corvane_proto::write_body(elements); }

// A device-list reply body holding one entry per (id, online).
Bytes device_list_body(const std::vector<std::pair<std::string, bool>>& devices) {
  // Entries are read by position, so the order of these eleven values matters. Only the id and the
  // online flag vary; the rest is filler that parses.
  std::vector<Value> entries;
  for (const auto& [id, online] : devices) {
    entries.push_back(Value::array({Value::str(id), Value::str("Name"), Value::str("Linux"), Value::boolean(online),
                                    Value::uint(0), Value::uint(0), Value::uint(0), Value::boolean(true),
                                    Value::str("awake"), Value::array({}), Value::str("0.0.103")}));
  }
  // The body has one element, the list itself. With no devices it holds an empty list, which is a
  // valid reply and not a malformed one.
  return body_of({Value::array(std::move(entries))});
}

// Gives a pointer into the step, valid only while that step lives. Using it on a temporary works
// within a single expression, as the unpair test does. Null stands both for no step and for a step
// of another kind.
const Bytes* sent(const std::optional<DialStep>& step) {
  if (!step) return nullptr;
  const auto* s = step->get_if<DialStep::Send>();
  return s ? &s->frame : nullptr;
}

// Nothing comes back for a missing step or for one that isn't a failure, so comparing with a
// reason checks the kind and the text together.
std::optional<std::string> failed(const std::optional<DialStep>& step) {
  if (!step) return std::nullopt;
  const auto* f = step->get_if<DialStep::Fail>();
  return f ? std::optional<std::string>(f->reason) : std::nullopt;
}

bool done(const std::optional<DialStep>& step) { return step && step->is<DialStep::Done>(); }

DialInput msg(std::uint8_t type, const Bytes& body) { return DialInput::Message{type, body}; }

// ---------------------------------------------------------------- DialMachine

TEST(DialMachine, PresenceDialAuthenticatesAsksForTheListAndFinishesOnIt) {
  // Without a wake target, the last argument, the device list ends the dial; with one, the machine
  // goes on to a wake request.
  DialMachine m("viewer-1", "Corvane-Desktop/0.0.103", std::nullopt);
  EXPECT_EQ(m.state(), DialState::AwaitConnect);
  // Nothing is read before the connection is up.
  EXPECT_FALSE(m.on_input(msg(mt::AUTH_RESPONSE, body_of({Value::boolean(true)}))));
  auto step = m.on_input(DialInput::Connected{});
  // An ASSERT, because the next line dereferences the pointer.
  ASSERT_TRUE(sent(step));
  EXPECT_EQ(*sent(step), corvane_viewer_core::control::build_auth_request("viewer-1", "Corvane-Desktop/0.0.103"));
  EXPECT_EQ(m.state(), DialState::AwaitAuth);
  EXPECT_FALSE(m.on_input(DialInput::Connected{}));  // a second Connected is ignored
  // A device list before authentication is ignored.
  EXPECT_FALSE(m.on_input(msg(mt::MSG_DEVICE_LIST, device_list_body({{"h1", true}}))));
  step = m.on_input(msg(mt::AUTH_RESPONSE, body_of({Value::boolean(true), Value::nil()})));
  ASSERT_TRUE(sent(step));
  EXPECT_EQ(*sent(step), corvane_viewer_core::device_list::build_device_list_request());
  EXPECT_EQ(m.state(), DialState::AwaitDeviceList);
  // Once authentication has been accepted, a later refusal does not fail the dial; the machine
  // keeps waiting for the list.
  EXPECT_FALSE(m.on_input(msg(mt::AUTH_RESPONSE, body_of({Value::boolean(false)}))));  // a second one
  step = m.on_input(msg(mt::MSG_DEVICE_LIST, device_list_body({{"h1", true}, {"h2", false}})));
  EXPECT_TRUE(done(step));
  EXPECT_EQ(m.state(), DialState::Finished);
  ASSERT_EQ(m.devices().size(), 2u);
  // Devices that are offline are kept too, in the order of the reply.
  EXPECT_EQ(m.devices()[1].device_id, "h2");
  // A WOL_STATUS after the end is never read; a close then gives nothing.
  EXPECT_FALSE(m.on_input(msg(mt::WOL_STATUS, body_of({Value::str("h1"), Value::uint(0), Value::uint(1)}))));
  EXPECT_FALSE(m.wol_status());
  EXPECT_FALSE(m.on_input(DialInput::Closed{"closed by us"}));
}

TEST(DialMachine, WakeDialSendsTheWolRequestAndStoresWhateverStatusComes) {
  for (const bool parsable : {true, false}) {
    DialMachine m("v", "label", std::string("host-9"));
    m.on_input(DialInput::Connected{});
    m.on_input(msg(mt::AUTH_RESPONSE, body_of({Value::boolean(true)})));
    // An empty list is enough to move on: the wake request goes out although host-9 is not listed.
    auto step = m.on_input(msg(mt::MSG_DEVICE_LIST, device_list_body({})));
    ASSERT_TRUE(sent(step));
    EXPECT_EQ(*sent(step), corvane_viewer_core::device_list::build_wol_request("host-9"));
    EXPECT_FALSE(m.wake_target());  // emptied when the request is built
    EXPECT_EQ(m.state(), DialState::AwaitWolStatus);
    // The good status has only three elements. Its third, 2, comes back as proxies, and the text
    // that isn't there reads as an empty detail.
    const Bytes status = parsable ? body_of({Value::str("host-9"), Value::uint(4), Value::uint(2)}) : body_of({Value::nil()});
    // The dial succeeds in both rounds. A status that does not parse just leaves wol_status empty,
    // whereas a bad authentication reply or device list fails the dial.
    EXPECT_TRUE(done(m.on_input(msg(mt::WOL_STATUS, status))));
    EXPECT_EQ(m.wol_status().has_value(), parsable);
    if (parsable) {
      EXPECT_EQ(m.wol_status()->proxies, 2u);
      EXPECT_EQ(m.wol_status()->detail, "");
    }
  }
}

TEST(DialMachine, FailuresFinishTheDialWithTheirTexts) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::uint8_t, Bytes>> messages;  // after Connected
    std::string reason;
  };
  const Bytes ok = body_of({Value::boolean(true)});
  const std::vector<Case> cases = {
      {"auth does not parse", {{mt::AUTH_RESPONSE, Bytes{}}}, "malformed AUTH_RESPONSE"},
      {"refused with text", {{mt::AUTH_RESPONSE, body_of({Value::boolean(false), Value::str("Device not paired")})}},
       "relay refused auth: Device not paired"},
      {"refused without text", {{mt::AUTH_RESPONSE, body_of({Value::boolean(false)})}}, "relay refused auth: no reason given"},
      {"list does not parse", {{mt::AUTH_RESPONSE, ok}, {mt::MSG_DEVICE_LIST, body_of({Value::uint(3)})}},
       "malformed MSG_DEVICE_LIST reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialMachine m("v", "label", std::nullopt);
    m.on_input(DialInput::Connected{});
    std::optional<DialStep> last;
    // Keeps the step of the last message only. In the device list row the first message gives a
    // Send, which is overwritten by the failure under test.
    for (const auto& [type, body] : c.messages) last = m.on_input(msg(type, body));
    EXPECT_EQ(failed(last), c.reason);
    EXPECT_EQ(m.state(), DialState::Finished);
    // Even a well-formed list is ignored after a failure, so a finished dial can't come back to
    // life.
    EXPECT_FALSE(m.on_input(msg(mt::MSG_DEVICE_LIST, device_list_body({}))));
  }
  // A close in any state before the end.
  for (int progress = 0; progress < 4; ++progress) {
    // Each round goes one message further, so the close arrives while waiting for the connection,
    // the authentication, the list and the wake status in turn. The wake target is needed for the
    // last: without it the list would already have finished the dial.
    DialMachine m("v", "label", std::string("h"));
    if (progress > 0) m.on_input(DialInput::Connected{});
    if (progress > 1) m.on_input(msg(mt::AUTH_RESPONSE, ok));
    if (progress > 2) m.on_input(msg(mt::MSG_DEVICE_LIST, device_list_body({})));
    EXPECT_EQ(failed(m.on_input(DialInput::Closed{"stream ended without a close frame"})),
              "relay closed mid-dial: stream ended without a close frame");
    EXPECT_EQ(m.state(), DialState::Finished);
  }
}

TEST(DialMachine, UnpairNoticesAreAcknowledgedInEveryStateAndBadOnesIgnored) {
  DialMachine m("v", "label", std::nullopt);
  const Bytes notice = body_of({Value::str("host-a"), Value::str("host removed the pairing")});
  // The acknowledgement carries the host's id alone, not the reason from the notice.
  const Bytes ack = *corvane_proto::build_message(mt::UNPAIR_ACK, Value::array({Value::str("host-a")}));
  // Before the connection, before authentication, twice, and after the end.
  auto step = m.on_input(msg(mt::UNPAIR_NOTIFY, notice));
  ASSERT_TRUE(sent(step));
  EXPECT_EQ(*sent(step), ack);
  m.on_input(DialInput::Connected{});
  EXPECT_EQ(*sent(m.on_input(msg(mt::UNPAIR_NOTIFY, notice))), ack);
  EXPECT_FALSE(m.on_input(msg(mt::UNPAIR_NOTIFY, body_of({Value::uint(1)}))));  // does not parse
  m.on_input(msg(mt::AUTH_RESPONSE, body_of({Value::boolean(true)})));
  EXPECT_TRUE(done(m.on_input(msg(mt::MSG_DEVICE_LIST, device_list_body({})))));
  // The machine has finished by now, yet the notice is still answered. Unpair notices are thus
  // handled apart from the dial's states.
  EXPECT_EQ(*sent(m.on_input(msg(mt::UNPAIR_NOTIFY, notice))), ack);
  // One entry for each notice that parsed, repeats included; the malformed one adds nothing. Code
  // that uses this list has to cope with duplicates.
  EXPECT_EQ(m.unpaired(), (std::vector<std::string>{"host-a", "host-a", "host-a"}));
  // Other types are ignored in every state.
  EXPECT_FALSE(m.on_input(msg(0x42, Bytes{})));
}

// ---------------------------------------------------------------- the gate

TEST(RelayDialGate, StartedSessionsBlockUntilTheirPathIsKnownAndWhileRelayed) {
  struct Case {
    bool started;
    std::optional<std::string> transport;
    std::optional<std::string> reason;
  };
  // A transport counts only once a session has started: "relay" alone blocks nothing. With a
  // started session an unknown path blocks as well, since it may yet turn out to be the relay.
  const std::vector<Case> cases = {
      {false, std::nullopt, std::nullopt},
      {false, "relay", std::nullopt},
      {true, std::nullopt, "a session attempt is in flight"},
      {true, "relay", "a relay session is active"},
      {true, "lan", std::nullopt},
      {true, "tailscale", std::nullopt},
  };
  for (const auto& c : cases) {
    vc::VIEWER_STARTED = c.started;
    {
      // The block releases the status lock before the gate is asked, so the gate is free to take
      // the same lock.
      std::lock_guard lock(vc::VIEWER_STATUS.mu);
      vc::VIEWER_STATUS.status.transport = c.transport;
    }
    EXPECT_EQ(relay_dial_block_reason(), c.reason) << c.started << " " << c.transport.value_or("none");
  }
  // Both globals go back to "no session", so tests that run later in this process are not blocked.
  vc::VIEWER_STARTED = false;
  std::lock_guard lock(vc::VIEWER_STATUS.mu);
  vc::VIEWER_STATUS.status.transport.reset();
}

// ---------------------------------------------------------------- relay URL

storage::PairedClient host_record(std::string id, std::string status, std::optional<std::string> relay_url) {
  storage::PairedClient r;
  r.user_id = std::move(id);
  r.public_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  r.status = std::move(status);
  r.relay_url = std::move(relay_url);
  return r;
}

TEST(ControlDialRelayUrl, OverrideThenTheHostsOwnThenTheDefault) {
  corvane_testkit::TempStateDir state;
  // Asked of the host runtime instead of written out, so the test follows its default. The
  // temporary state folder comes first, which keeps any relay stored on this machine out of the
  // result.
  const std::string fallback = corvane_host_runtime::host_runtime::resolve_relay_url(std::nullopt);
  EXPECT_EQ(vc::control_dial_relay_url(std::nullopt), fallback);  // nothing stored at all
  // The order matters. Without a host, h-unpaired is passed over for its status and h-none for
  // having no URL, so the first h-a record is used, with its spaces trimmed. The second h-a record
  // must never be chosen.
  ASSERT_TRUE(storage::save_paired_hosts({
      host_record("h-unpaired", "unpaired", "wss://old.example/ws"),
      host_record("h-none", "active", std::nullopt),
      host_record("h-a", "active", "  wss://a.example/ws  "),
      host_record("h-a", "active", "wss://second-record.example/ws"),
      host_record("h-blank", "active", "   "),
  }));
  // Without a host: the first active record that has one.
  EXPECT_EQ(vc::control_dial_relay_url(std::nullopt), "wss://a.example/ws");
  // With a host: its first record only.
  EXPECT_EQ(vc::control_dial_relay_url("h-a"), "wss://a.example/ws");
  // A host asked for by name gives its URL even when unpaired; the status counts only when no host
  // is named.
  EXPECT_EQ(vc::control_dial_relay_url("h-unpaired"), "wss://old.example/ws");
  EXPECT_EQ(vc::control_dial_relay_url("h-none"), fallback);
  EXPECT_EQ(vc::control_dial_relay_url("h-blank"), fallback);  // blank on both sides
  EXPECT_EQ(vc::control_dial_relay_url("unknown"), fallback);
  // An override stored as white space only leaves the host's own.
  state.write_raw("relay-url", " \n\t");
  EXPECT_EQ(vc::control_dial_relay_url("h-a"), "wss://a.example/ws");
  // A real override wins over every host.
  state.write_raw("relay-url", " ws://127.0.0.1:9/ws ");
  EXPECT_EQ(vc::control_dial_relay_url("h-a"), "ws://127.0.0.1:9/ws");
  EXPECT_EQ(vc::control_dial_relay_url(std::nullopt), "ws://127.0.0.1:9/ws");
}

// ---------------------------------------------------------------- presence

struct StoreClock {
  std::atomic<std::uint64_t> now{1'700'000'000};
  // The store calls back into this clock, so the StoreClock must outlive it. Tests declare the
  // clock first and then move the time by hand.
  PresenceStore make() {
    return PresenceStore([this] { return now.load(); });
  }
};

DevInfo device(std::string id, bool online, std::string platform = "Linux", std::optional<std::string> power = "awake") {
  DevInfo d;
  d.device_id = std::move(id);
  d.online = online;
  d.platform = std::move(platform);
  d.power_state = std::move(power);
  return d;
}

TEST(PresenceStore, OnlineSinceNeedsAnOfflineSnapshotBefore) {
  StoreClock clock;
  auto store = clock.make();
  EXPECT_FALSE(store.presence_at_unix());
  store.store_presence_snapshot({device("a", true), device("b", false)});
  EXPECT_FALSE(store.online_since("a"));  // the first snapshot records nothing
  clock.now += 10;
  store.store_presence_snapshot({device("a", true), device("b", true), device("c", true)});
  EXPECT_FALSE(store.online_since("a"));  // online in both
  // The time is that of the snapshot which first showed the host online after one that showed it
  // offline, not a time sent by the relay.
  EXPECT_EQ(store.online_since("b"), clock.now.load());
  EXPECT_FALSE(store.online_since("c"));  // not in the snapshot before
  const std::uint64_t b_up = clock.now;
  clock.now += 30;
  store.store_presence_snapshot({device("b", true), device("c", true)});
  EXPECT_EQ(store.online_since("b"), b_up);  // kept while online
  // The limit is inclusive: 180 seconds after coming up still counts as recent, 181 does not.
  clock.now = b_up + 180;
  EXPECT_TRUE(store.host_recently_up("b"));
  clock.now = b_up + 181;
  EXPECT_FALSE(store.host_recently_up("b"));
  store.store_presence_snapshot({device("b", false)});
  EXPECT_FALSE(store.online_since("b"));
  // A snapshot before with no entries records nothing either.
  store.store_presence_snapshot({});
  // Only the snapshot directly before is compared. The host was offline two snapshots ago, but the
  // empty one in between breaks the link, so no time is recorded.
  store.store_presence_snapshot({device("b", true)});
  EXPECT_FALSE(store.online_since("b"));
}

TEST(PresenceStore, FreshnessPlatformAndEmptyTexts) {
  StoreClock clock;
  auto store = clock.make();
  store.store_presence_snapshot({device("a", true, "", ""), device("b", false, "Darwin"), device("b", true, "Linux")});
  const std::uint64_t at = clock.now;
  EXPECT_EQ(store.presence_at_unix(), at);
  auto a = store.presence_for("a");
  ASSERT_TRUE(a);
  // Empty texts in a device entry are read as absent, so callers need to handle one case of
  // "unknown" and not two.
  EXPECT_FALSE(a->platform);
  EXPECT_FALSE(a->power_state);
  EXPECT_TRUE(store.presence_for("b")->online);  // a later entry of one id wins
  // A snapshot is fresh up to and including 120 seconds. One second later presence_for gives
  // nothing, while platform_for still answers from the same snapshot.
  clock.now = at + 120;
  EXPECT_TRUE(store.presence_for("b"));
  clock.now = at + 121;
  EXPECT_FALSE(store.presence_for("b"));
  EXPECT_EQ(store.platform_for("b"), "Linux");  // whatever the age
  EXPECT_FALSE(store.platform_for("a"));
  clock.now = at - 5;  // a snapshot from the future counts as fresh
  EXPECT_TRUE(store.presence_for("b"));
}

TEST(PresenceStore, WakeRequestCountsAsRecentlyUpFor180Seconds) {
  StoreClock clock;
  auto store = clock.make();
  EXPECT_FALSE(store.host_recently_up("h"));
  store.note_wake_requested("h");
  const std::uint64_t at = clock.now;
  clock.now = at + 180;
  EXPECT_TRUE(store.host_recently_up("h"));
  clock.now = at + 181;
  EXPECT_FALSE(store.host_recently_up("h"));
  // This differs from snapshots, where a time ahead of the clock counts as fresh.
  clock.now = at - 1;  // a request later than now does not count
  EXPECT_FALSE(store.host_recently_up("h"));
}

TEST(PresenceStore, AdmissionBackOffDoublesToAnHourAndIsKeyedByTheFingerprint) {
  const std::vector<std::uint64_t> delays = {60, 120, 240, 480, 960, 1920, 3600, 3600};
  // The delay is 60 seconds doubled for each refusal after the first. The sixth gives 1920; the
  // seventh would give 3840 and is held at 3600.
  for (std::size_t i = 0; i < delays.size(); ++i) EXPECT_EQ(admission_delay_secs(static_cast<std::uint32_t>(i + 1)), delays[i]);
  // The largest 32-bit count must still give the cap: a doubling done without a limit would
  // overflow long before.
  EXPECT_EQ(admission_delay_secs(4294967295u), 3600u);

  StoreClock clock;
  auto store = clock.make();
  const std::string refused = "relay refused auth: Device not paired";
  // Three refusals in a row reach the third delay, 240 seconds, counted from the clock at the last
  // one.
  for (int n = 1; n <= 3; ++n) store.note_presence_dial_outcome("a,b", refused);
  EXPECT_EQ(store.admission(), (AdmissionBackoff{"a,b", clock.now + 240, 3}));
  EXPECT_EQ(store.presence_dial_skip_reason("a,b"),
            "the relay does not recognise this device as a paired controller \u2014 retrying in 240s");
  clock.now += 200;
  EXPECT_EQ(store.presence_dial_skip_reason("a,b"),
            "the relay does not recognise this device as a paired controller \u2014 retrying in 40s");
  // Another failure moves the retry time on with the unchanged count.
  store.note_presence_dial_outcome("a,b", "relay control dial timed out");
  EXPECT_EQ(store.admission(), (AdmissionBackoff{"a,b", clock.now + 240, 3}));
  // Another roster: no gate, and a refusal for it starts again at 60 s.
  EXPECT_FALSE(store.presence_dial_skip_reason("a"));
  // The refusal is recognised by "Device not paired" within the text, so a close that carries it
  // counts as well as a refused authentication.
  store.note_presence_dial_outcome("a", "relay closed mid-dial: peer close (code 1008: Device not paired)");
  EXPECT_EQ(store.admission(), (AdmissionBackoff{"a", clock.now + 60, 1}));
  clock.now += 60;
  EXPECT_FALSE(store.presence_dial_skip_reason("a"));  // the retry time has come
  EXPECT_EQ(store.presence_dial_skip_reason(""), "no paired hosts \u2014 nothing to report presence for");
  // No error means that the dial succeeded, which clears the fingerprint, the retry time and the
  // count together.
  store.note_presence_dial_outcome("a", std::nullopt);
  EXPECT_EQ(store.admission(), AdmissionBackoff{});
  // Without refusals another failure changes nothing; the match is case-sensitive.
  store.note_presence_dial_outcome("a", "relay refused auth: device not paired");
  EXPECT_EQ(store.admission(), AdmissionBackoff{});
  // Near the end of time the retry is held at the largest value.
  clock.now = std::numeric_limits<std::uint64_t>::max() - 10;
  // The clock is 10 short of the maximum, so adding the 60 seconds would wrap round to 49, a time
  // long past, and the back-off would end at once.
  store.note_presence_dial_outcome("a", refused);
  EXPECT_EQ(store.admission().retry_at_unix, std::numeric_limits<std::uint64_t>::max());
}

TEST(PresenceStore, FingerprintSortsActiveIdsBytewise) {
  EXPECT_EQ(active_host_fingerprint({}), "");
  // The ids come in the other order and one is not active. Sorting makes the result independent of
  // how the records are stored, so the same set of hosts keeps the same back-off.
  EXPECT_EQ(active_host_fingerprint({host_record("zeta", "active", std::nullopt), host_record("Alpha", "active", std::nullopt),
                                     host_record("mid", "unpaired", std::nullopt)}),
            "Alpha,zeta");
}

}  // namespace
}  // namespace relay_control_test
