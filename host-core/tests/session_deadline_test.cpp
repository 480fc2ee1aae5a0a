// The driver's own world: next_deadline and the ticks it asks for, at
// literal instants; and a driver on the in-memory roster and a seeded
// random source, which repeats itself exactly.
#include <gtest/gtest.h>

#include <chrono>

#include "corvane_core/base64.h"
#include "corvane_core/crypto.h"
#include "corvane_host_core/session_driver.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/fake_roster_store.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/recording_injector.h"
#include "corvane_testkit/seeded_random.h"
#include "corvane_testkit/viewer_peer.h"

namespace session_deadline_test {
namespace {

namespace sd = corvane_host_core::session_driver;
namespace mt = corvane_proto::msg_type;
using corvane_proto::Bytes;
using corvane_proto::Value;
using sd::Action;
using sd::Actions;
using sd::Instant;
using sd::Source;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Literal instants: T(12.5) is 12.5 s after an arbitrary origin.
Instant T(double s) {
  // Values such as 9.5 and 24.5 are exact in binary, so converting them to clock ticks loses
  // nothing and the tests can compare instants for equality.
  return Instant{} + std::chrono::hours(1000) +
         std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double>(s));
}
constexpr Instant::duration kStep{1};  // one clock step

const Bytes kHostKey(32, 0x22);
const Bytes kViewerKey(32, 0x11);

// Each call gives fresh handshake state with the same fixed key, so a new viewer still matches the
// key already in the roster.
corvane_testkit::ViewerPeer make_viewer() {
  return corvane_testkit::ViewerPeer("viewer-1", corvane_core::noise::key_pair_of(kViewerKey).value());
}

Bytes plain(std::uint8_t type, std::vector<Value> items) {
  return corvane_proto::build_raw_message(type, 0, 0, corvane_proto::write_body(items));
}

std::vector<std::string_view> names(const Actions& actions) {
  std::vector<std::string_view> out;
  for (const auto& a : actions) out.push_back(a.name());
  return out;
}

// Time reaches the driver only through the instants passed to handle_frame and tick, so hours of
// silence can be tested without waiting. The tests read next_deadline, tick just before it and
// then on it, and compare the actions.
class Deadline : public ::testing::Test {
 protected:
  Deadline() : driver(identity(), sd::DriverConfig{}, roster, random) {
    roster.pair(viewer.device_id(), viewer.public_key_base64());
  }

  // Static because the constructor calls it before the members exist. The public half is derived
  // from the same private key, so the two always match.
  static sd::HostIdentity identity() {
    const auto keys = corvane_core::noise::key_pair_of(kHostKey).value();
    return sd::HostIdentity{"host-1", "Test Host", "Linux", kHostKey,
                            Bytes(keys.public_key.begin(), keys.public_key.end())};
  }

  Actions feed(const Source& source, const Bytes& frame, Instant now) {
    return driver.handle_frame(source, frame, injector, now);
  }

  // AUTH_REQUEST and SESSION_REQUEST on LAN connection 1 at `now`; the session id.
  std::string open_lan(Instant now) {
    feed(Source::lan(1), viewer.auth_request(), now);
    const Actions a = feed(Source::lan(1), viewer.session_request("host-1"), now);
    EXPECT_FALSE(a.empty());
    // The first action of an accepted request is SESSION_READY, whose first body element is the
    // session id. An empty list makes at() throw instead of letting the test go on without a
    // session.
    const auto f = corvane_proto::parse_frame(a.at(0).get_if<Action::Send>()->frame, corvane_proto::BodyLength::Exact);
    return corvane_proto::v_string(corvane_proto::read_body(f->body)->at(0)).value_or("");
  }

  // The three handshake messages on `source` at `now`.
  void handshake(const Source& source, const std::string& sid, Instant now) {
    // Message 3 depends on what the viewer reads from message 2. A failed assertion leaves only
    // this helper, so the calling test goes on and its own checks fail too.
    const Actions a2 = feed(source, viewer.noise_message_1(sid), now);
    ASSERT_EQ(a2.size(), 1u);
    ASSERT_TRUE(viewer.read_noise_message_2(a2[0].get_if<Action::Send>()->frame));
    const Actions a3 = feed(source, viewer.noise_message_3(), now);
    ASSERT_FALSE(a3.empty());
    ASSERT_TRUE(a3[0].is<Action::SessionEstablished>());
  }

  corvane_testkit::FakeRosterStore roster;
  corvane_testkit::SeededRandom random{7};
  corvane_testkit::RecordingInjector injector;
  corvane_testkit::ViewerPeer viewer = make_viewer();
  // Declared last, so the roster and random source handed to its constructor are built before it
  // and outlive it.
  sd::SessionDriver driver;
};

TEST_F(Deadline, NothingToDoWithoutASession) {
  EXPECT_EQ(driver.next_deadline(), std::nullopt);
  EXPECT_TRUE(driver.tick(T(1e6)).empty());
}

TEST_F(Deadline, SilentSessionsReapAtTheirDeadlineAndNotBefore) {
  // Silence of exactly the limit is still allowed. With the last frame at T(10), a LAN session
  // survives a tick at T(25) and is reaped one clock step later; over the relay the limit is 60 s,
  // giving T(70) plus a step. A relayed session still in its handshake has no deadline.
  struct Case {
    const char* what;
    bool relay;
    bool established;
    std::optional<Instant> deadline;  // none: never reaped
    std::vector<std::string_view> at_deadline;
  } cases[] = {
      {"LAN, handshaking", false, false, T(10) + seconds(15) + kStep, {"Send", "SessionEnded"}},
      {"LAN, established", false, true, T(10) + seconds(15) + kStep, {"Send", "SessionEnded"}},
      {"relay, established", true, true, T(10) + seconds(60) + kStep, {"Send", "SessionEnded"}},
      {"relay, handshaking", true, false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    driver.end_active_session();
    // The previous row may have completed a handshake with the old viewer, so each row starts with
    // an unused one.
    viewer = make_viewer();
    std::string sid = "relay-session-1";
    const Source route = c.relay ? Source::relay() : Source::lan(1);
    if (c.relay) {
      feed(route, plain(mt::SESSION_READY, {Value::str(sid), Value::str("viewer-1")}), T(10));
    } else {
      sid = open_lan(T(10));
    }
    if (c.established) handshake(route, sid, T(10));
    ASSERT_TRUE(driver.has_session());

    EXPECT_EQ(driver.next_deadline(), c.deadline);
    // Where no deadline exists, a tick almost a million seconds later takes the place of the one
    // just before it and must likewise change nothing.
    const Instant before = c.deadline ? *c.deadline - kStep : T(1e6);
    EXPECT_TRUE(driver.tick(before).empty()) << "a tick before the deadline changes nothing";
    EXPECT_TRUE(driver.has_session());
    // An early tick must not count as activity, or regular ticking would keep a silent session
    // alive forever.
    EXPECT_EQ(driver.next_deadline(), c.deadline);
    if (!c.deadline) continue;
    const Actions reaped = driver.tick(*c.deadline);
    EXPECT_EQ(names(reaped), c.at_deadline);
    EXPECT_FALSE(driver.has_session());
    EXPECT_EQ(driver.next_deadline(), std::nullopt);
  }
}

TEST_F(Deadline, InboundTrafficMovesTheReapingDeadline) {
  const std::string sid = open_lan(T(0));
  EXPECT_EQ(driver.next_deadline(), T(15) + kStep);
  feed(Source::lan(1), viewer.noise_message_1(sid), T(9.5));
  // The limit runs from the latest frame, not from the start: 9.5 + 15 gives 24.5, and the old
  // deadline of T(15) no longer applies.
  EXPECT_EQ(driver.next_deadline(), T(24.5) + kStep);
  // Traffic on another connection is not the session's.
  feed(Source::lan(2), viewer.auth_request(), T(20));
  EXPECT_EQ(driver.next_deadline(), T(24.5) + kStep);
  EXPECT_TRUE(driver.tick(T(24.5)).empty());
  EXPECT_EQ(names(driver.tick(T(24.5) + kStep)), (std::vector<std::string_view>{"Send", "SessionEnded"}));
}

TEST_F(Deadline, DirectPathsRepeatOnTheDeadlinesTheDriverGives) {
  const std::string sid = open_lan(T(0));
  handshake(Source::lan(1), sid, T(0));
  corvane_testkit::ViewerClientInfo info;
  info.session_id = sid;
  info.wants_direct_paths = true;
  const Actions a = feed(Source::lan(1), corvane_testkit::ViewerPeer::client_info(info), T(2));
  // The first sending answers the request itself; the later ones come from tick.
  EXPECT_EQ(a.back(), Action(Action::SendHostDirectPaths{}));

  // The repetition waits for its first tick: due at once.
  ASSERT_TRUE(driver.next_deadline());
  EXPECT_LE(*driver.next_deadline(), T(2));
  EXPECT_TRUE(driver.tick(T(3)).empty());  // schedules the next repetition for T(18)
  // The tick at T(3) puts the repetition 15 s ahead, at T(18). The last frame came at T(2), so
  // reaping is due just after T(17), and the earlier of the two is reported.
  EXPECT_EQ(driver.next_deadline(), T(17) + kStep) << "the reaping deadline comes first";

  // Traffic keeps the session alive; the repetition is then the earlier one.
  feed(Source::lan(1), corvane_testkit::ViewerPeer::client_info(info), T(10));
  // The frame at T(10) moves reaping to just after T(25) but leaves the repetition where it was,
  // so repeated requests do not postpone it.
  EXPECT_EQ(driver.next_deadline(), T(18));
  EXPECT_TRUE(driver.tick(T(18) - kStep).empty());
  EXPECT_EQ(driver.tick(T(18)), (Actions{Action::SendHostDirectPaths{}}));
  // Sending the paths is the driver's own action and does not count as traffic from the viewer, so
  // reaping still runs from T(10).
  EXPECT_EQ(driver.next_deadline(), T(25) + kStep);
  EXPECT_EQ(names(driver.tick(T(25) + kStep)), (std::vector<std::string_view>{"Send", "SessionEnded"}));
}

// Everything the driver sends in a LAN session set-up, with its randomness
// from a source seeded with `seed`.
std::vector<Bytes> setup_sends(std::uint64_t seed) {
  // Roster, random source and driver are local, so two calls share no state and the seed is the
  // only thing that can make their frames differ.
  corvane_testkit::FakeRosterStore roster;
  corvane_testkit::SeededRandom random(seed);
  corvane_testkit::RecordingInjector injector;
  const auto keys = corvane_core::noise::key_pair_of(kHostKey).value();
  sd::SessionDriver driver(sd::HostIdentity{"host-1", "H", "Linux", kHostKey,
                                            Bytes(keys.public_key.begin(), keys.public_key.end())},
                           sd::DriverConfig{}, roster, random);
  // The viewer's ephemeral key is fixed too.
  auto init = corvane_core::crypto::NoiseInitiator::create(kViewerKey,
                                                           corvane_core::noise::fixed_ephemeral_key(Bytes(32, 0x33)));
  const auto viewer_keys = corvane_core::noise::key_pair_of(kViewerKey).value();
  roster.pair("viewer-1", corvane_core::base64::encode(viewer_keys.public_key));
  std::vector<Bytes> sent;
  // Keeps the frames in the order they are sent, which the positions used below and in the calling
  // test rely on.
  const auto collect = [&](const Actions& actions) {
    for (const auto& a : actions) {
      if (const auto* s = a.get_if<Action::Send>()) sent.push_back(s->frame);
    }
  };
  collect(driver.handle_frame(Source::lan(1), plain(mt::AUTH_REQUEST, {Value::str("viewer-1")}), injector, T(0)));
  collect(driver.handle_frame(Source::lan(1), plain(mt::SESSION_REQUEST, {Value::str("host-1")}), injector, T(0)));
  // Position 0 holds AUTH_RESPONSE, so SESSION_READY is at 1. Its id is needed for message 1,
  // since the driver ignores a handshake message with another id.
  const auto ready = corvane_proto::parse_frame(sent.at(1), corvane_proto::BodyLength::Exact);
  const std::string id = corvane_proto::v_string(corvane_proto::read_body(ready->body)->at(0)).value_or("");
  collect(driver.handle_frame(Source::lan(1),
                              plain(mt::NOISE_HANDSHAKE, {Value::str(id), Value::bin(init->write_message().value())}),
                              injector, T(0)));
  return sent;
}

TEST(SeededDriver, TheSameSeedGivesTheSameSessionIdAndKeys) {
  const auto first = setup_sends(7);
  ASSERT_EQ(first.size(), 4u);  // AUTH_RESPONSE, SESSION_READY, CAPABILITIES, message 2
  // The comparison is byte for byte over all four frames, so it fails if the driver draws
  // randomness from anywhere but the source it was given.
  EXPECT_EQ(first, setup_sends(7));
  const auto other = setup_sends(8);
  EXPECT_NE(first[1], other[1]) << "another seed, another session id";
  EXPECT_NE(first.back(), other.back()) << "another seed, another ephemeral key";
}

TEST_F(Deadline, NoRandomnessNoSession) {
  corvane_testkit::LogCapture logs;
  // Set after the driver is built, so the failure strikes when the session id is drawn. The
  // request then gets no answer, not even SESSION_READY, because there is no id to put in it.
  random.fail = true;
  feed(Source::lan(1), viewer.auth_request(), T(0));
  EXPECT_TRUE(feed(Source::lan(1), viewer.session_request("host-1"), T(0)).empty());
  EXPECT_FALSE(driver.has_session());
  EXPECT_TRUE(logs.contains("no randomness for a session id — session request dropped"));
}

}  // namespace
}  // namespace session_deadline_test
