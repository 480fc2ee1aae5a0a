// The relay connection's protocol at literal instants: registration and
// heartbeats, the read deadline, the backoff between connections and the
// handling of a refused token, without a socket.
#include "corvane_host_core/relay_connection.h"

#include <gtest/gtest.h>

#include "corvane_host_core/control.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/log_capture.h"

namespace relay_connection_test {
namespace {
using namespace corvane_host_core::transport::relay;
using corvane_proto::Bytes;
using corvane_proto::Value;
using corvane_testkit::LogCapture;
using std::chrono::seconds;
namespace mt = corvane_proto::msg_type;

// T(12.5) is 12.5 s after an arbitrary origin.
Instant T(double s) {
  // The cast goes to the clock's own ticks. The tests pass whole seconds, which convert exactly,
  // so deadlines can be compared for equality.
  return Instant{} + std::chrono::hours(1000) +
         std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}
// One tick of the clock: T(30) - kStep is the last instant before a deadline at T(30).
constexpr Duration kStep{1};

// A binary message that is not an agent status, for tests where only the arrival of binary data
// matters.
const Bytes kFrame = corvane_proto::build_raw_message(mt::SESSION_READY, 0, 0, Bytes{0x90});

Bytes refusal(const char* reason) {
  return corvane_proto::build_raw_message(mt::AGENT_STATUS, 0, 0,
                                          corvane_proto::write_body({Value::boolean(false), Value::str(reason)}));
}

// A hit costs the host its stored token, so the match is narrow: an AGENT_STATUS whose first value
// is false and whose second is a known reason. Case and trailing spaces count for "Token subject
// mismatch". Reasons that tell of a relay unable to check, such as "revocation check unavailable",
// must not match although they begin with "Auth failed".
TEST(RelayRegistration, RecognisesOnlyTerminalTokenRejections) {
  auto status = [](std::initializer_list<Value> v) {
    return corvane_proto::build_raw_message(mt::AGENT_STATUS, 0, 0, corvane_proto::write_body(v));
  };
  auto refused = [&](const char* reason) { return status({Value::boolean(false), Value::str(reason)}); };
  struct Case {
    Bytes frame;
    // The complete reason text on a match, as it is later logged; nullopt means the token is kept.
    std::optional<std::string> want;
  };
  // After the reasons come rows that fail on form: an ok status, a missing or non-text reason, the
  // refusal body under another message type, a frame shorter than its header and a body that is
  // not a status.
  const Case cases[] = {
      {refused("Auth failed: token revoked"), "Auth failed: token revoked"},
      {refused("Auth failed"), "Auth failed"},
      {refused("Auth failed: revocation check unavailable"), std::nullopt},
      {refused("Token subject mismatch"), "Token subject mismatch"},
      {refused("Token subject mismatch "), std::nullopt},
      {refused("token subject mismatch"), std::nullopt},
      {refused("Token has wrong role"), "Token has wrong role"},
      {refused("Auth failed because Auth service not initialized"), std::nullopt},
      {refused("Device not paired"), std::nullopt},
      {status({Value::boolean(true), Value::str("Auth failed")}), std::nullopt},
      {status({Value::boolean(false)}), std::nullopt},
      {status({Value::boolean(false), Value::uint(3)}), std::nullopt},
      {corvane_proto::build_raw_message(mt::AUTH_RESPONSE, 0, 0,
                                        corvane_proto::write_body({Value::boolean(false), Value::str("Auth failed")})),
       std::nullopt},
      {Bytes{mt::AGENT_STATUS, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {corvane_proto::build_raw_message(mt::AGENT_STATUS, 0, 0, Bytes{0xc1}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.frame));
    EXPECT_EQ(terminal_token_rejection(c.frame), c.want);
  }
}

// Doubling is capped, so 16 is followed by 30 and not by 32, and 30 stays 30.
TEST(RelayBackoff, DoublesUpToThirty) {
  std::vector<std::uint32_t> waits;
  std::uint32_t b = 1;
  for (int i = 0; i < 8; ++i) {
    // Stored before stepping, so the list starts with the initial 1.
    waits.push_back(b);
    b = next_backoff(b);
  }
  EXPECT_EQ(waits, (std::vector<std::uint32_t>{1, 2, 4, 8, 16, 30, 30, 30}));
}

TEST(RelayConnection, ARefusingRelayGetsTheGrowingBackoffEachAfterTheWarning) {
  LogCapture logs;
  // The second argument marks a recovery relay, which the token test below sets to true. The
  // default timing is what the numbers in these tests rest on: 10 s to connect, a heartbeat every
  // 30 s and a read deadline of 90 s.
  RelayConnection link(RelayTiming{}, false);
  std::vector<double> waits;
  Instant now = T(0);
  for (int i = 0; i < 7; ++i) {
    // Returns the instant at which the wait ends; the caller does the waiting.
    const Instant until = link.connect_failed("wss://relay.example/ws", now);
    waits.push_back(std::chrono::duration<double>(until - now).count());
    // Completing the wait is what moves the backoff to its next step, so failures and completed
    // waits have to alternate.
    link.wait_completed();
    // Shows that a wait is counted from the failure itself and not from the end of the previous
    // wait; otherwise the differences would not come out as whole steps.
    now = until + std::chrono::milliseconds(250);  // the next attempt takes a while to fail
  }
  EXPECT_EQ(waits, (std::vector<double>{1, 2, 4, 8, 16, 30, 30}));
  const auto lines = logs.with_message("relay connect failed; retrying");
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(*lines[0].field("backoff"), "1");
  EXPECT_EQ(*lines[5].field("backoff"), "30");
  EXPECT_EQ(*lines[0].field("url"), "wss://relay.example/ws");
  EXPECT_FALSE(link.serving());
}

// The relay does not answer once the back-off has run up to its longest
// wait with every connect failing; a registration clears it, a dropped
// connection alone does not make it.
TEST(RelayConnection, IsUnreachableOnceTheBackoffHasRunUpItsLadder) {
  RelayConnection link(RelayTiming{}, false);
  Instant now = T(0);
  std::vector<bool> seen;
  for (int i = 0; i < 7; ++i) {
    now = link.connect_failed("wss://relay.example/ws", now);
    // Asked before the wait is over: the sixth failure, the first to earn a 30 s wait, already
    // makes the relay unreachable.
    seen.push_back(link.unreachable());
    link.wait_completed();
  }
  EXPECT_EQ(seen, (std::vector<bool>{false, false, false, false, false, true, true}));
  link.registered(now);
  // Registering clears the count of failures but leaves the backoff where it was, since only a
  // binary message resets that.
  EXPECT_FALSE(link.unreachable());
  EXPECT_EQ(link.connect_failures(), 0u);
  // Six drops with completed waits keep the backoff at its longest without adding a single connect
  // failure.
  for (int i = 0; i < 6; ++i) {
    now = link.disconnected(now);
    link.wait_completed();
  }
  EXPECT_FALSE(link.unreachable()) << "drops after registering are not a relay that does not answer";
  (void)link.connect_failed("wss://relay.example/ws", now);
  // Unreachable takes both the longest wait and a failed connect, so here one failure is enough.
  EXPECT_TRUE(link.unreachable()) << "the back-off is already at its longest";
}

TEST(RelayConnection, AStalledUpgradeIsAConnectFailureWithItsOwnWarning) {
  LogCapture logs;
  RelayConnection link(RelayTiming{}, false);
  EXPECT_EQ(link.timing().connect_timeout, seconds(10));
  // Failures and time-outs share one backoff.
  EXPECT_EQ(link.connect_timed_out("wss://relay.example/ws", T(10)), T(11));
  link.wait_completed();
  EXPECT_EQ(link.connect_failed("wss://relay.example/ws", T(12)), T(14));
  link.wait_completed();
  EXPECT_EQ(link.connect_timed_out("wss://relay.example/ws", T(24)), T(28));
  const auto timed_out = logs.with_message("relay connect timed out (connect, TLS and upgrade)");
  ASSERT_EQ(timed_out.size(), 2u);
  EXPECT_EQ(timed_out[0].level, corvane_core::logging::Level::Warn);
  EXPECT_EQ(*timed_out[0].field("url"), "wss://relay.example/ws");
  EXPECT_EQ(*timed_out[0].field("timeout_ms"), "10000");
  const auto failed = logs.with_message("relay connect failed; retrying");
  // Three lines although connect_failed ran once: a time-out writes this line in addition to its
  // own warning.
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(*failed[2].field("backoff"), "4");
}

// Registering, text and pings show only that something answers. Without a binary message, a relay
// that accepts and then drops the host keeps meeting longer waits.
TEST(RelayConnection, OnlyABinaryMessagePutsTheBackoffBack) {
  RelayConnection link(RelayTiming{}, false);
  // A connection that received nothing: the wait after it keeps growing.
  link.registered(T(0));
  link.on_inbound(false, Bytes{'h', 'i'}, T(1));  // text
  link.on_control_frame(T(2));                    // ping
  Instant until = link.disconnected(T(3));
  EXPECT_EQ(until, T(4));
  link.wait_completed();
  link.registered(T(5));
  until = link.disconnected(T(6));
  // The wait is now 2 s, so neither the second registration nor the earlier text and ping put it
  // back.
  EXPECT_EQ(until, T(8));
  link.wait_completed();
  // A connection with one binary message: back to one step.
  link.registered(T(9));
  EXPECT_TRUE(link.on_inbound(true, kFrame, T(10)).deliver);
  // The reset happens on arrival, not at the drop. The connection ending at T(11) therefore waits
  // 1 s, where the ladder would have reached 4 s.
  EXPECT_EQ(link.backoff(), 1u);
  EXPECT_EQ(link.disconnected(T(11)), T(12));
  // A failed registration waits without a word.
  LogCapture logs;
  // No wait was completed since the last drop, so the step is still 1 s.
  EXPECT_EQ(link.registration_failed(T(20)), T(21));
  EXPECT_TRUE(logs.with_message("relay connect failed; retrying").empty());
}

TEST(RelayConnection, HeartbeatsEveryPeriodFromRegistrationNotAtOnce) {
  RelayConnection link(RelayTiming{}, false);
  // next_deadline gives the earliest instant at which tick has something to do; without a served
  // connection there is none.
  EXPECT_EQ(link.next_deadline(), std::nullopt) << "no deadlines before serving";
  EXPECT_FALSE(link.tick(T(1000)).heartbeat);
  link.registered(T(0));
  EXPECT_TRUE(link.serving());
  EXPECT_EQ(link.next_deadline(), T(30));
  EXPECT_FALSE(link.tick(T(0)).heartbeat) << "the first heartbeat is not written at once";
  EXPECT_FALSE(link.tick(T(30) - kStep).heartbeat);
  // Moves the read deadline to T(119); without such frames it would fall at T(90) and end the test
  // early.
  link.on_control_frame(T(29));  // the relay's pings keep the read deadline away
  const auto beat = link.tick(T(30));
  ASSERT_TRUE(beat.heartbeat);
  EXPECT_FALSE(beat.dead);
  EXPECT_EQ(*beat.heartbeat, corvane_host_core::control::wire(mt::HEARTBEAT, Value::array({})));
  EXPECT_EQ(link.next_deadline(), T(60));
  // A late tick: the next heartbeat keeps the period's grid.
  link.on_control_frame(T(61));
  EXPECT_TRUE(link.tick(T(61)).heartbeat);
  // The beat due at T(60) went out at T(61), and the next is still 60 + 30 = 90 and not 91.
  EXPECT_EQ(link.next_deadline(), T(90));
  // Far behind: the next one is a period from now.
  link.on_control_frame(T(150));
  EXPECT_TRUE(link.tick(T(150)).heartbeat);
  // The beat was due at T(90), and one period later is already past. Counting 30 s from T(150)
  // sends one beat and not a burst of missed ones.
  EXPECT_EQ(link.next_deadline(), T(180));
}

TEST(RelayConnection, ASilentRelayIsDroppedAtTheReadDeadline) {
  LogCapture logs;
  RelayConnection link(RelayTiming{}, false);
  link.registered(T(0));
  // The host's own heartbeats do not count as a sign of life, so the silence is still measured
  // from T(0).
  for (double t : {30.0, 60.0}) EXPECT_TRUE(link.tick(T(t)).heartbeat);
  EXPECT_EQ(link.next_deadline(), T(90));
  EXPECT_FALSE(link.tick(T(90) - kStep).dead);
  const auto dead = link.tick(T(90));
  EXPECT_TRUE(dead.dead);
  // At T(90) a heartbeat falls due as well, but the read deadline wins.
  EXPECT_FALSE(dead.heartbeat) << "nothing is written to a dead connection";
  const auto line = logs.find("relay socket inbound-silent past the read deadline; treating it as dead and reconnecting");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line->field("deadline_secs"), "90");
  EXPECT_FALSE(link.serving());
  // A dead connection asks for no more ticks, so a loop driven by next_deadline comes to an end.
  EXPECT_EQ(link.next_deadline(), std::nullopt);
}

// A relay that stops reading holds a write; the connection's clock keeps
// running meanwhile.
TEST(RelayConnection, AWriteWithoutProgressForTheReadDeadlineEndsTheConnection) {
  // The two causes of death have separate log lines; the blocks below check that one appears and
  // the other does not.
  const std::string stalled =
      "relay write made no progress within the read deadline; treating the connection as dead and reconnecting";
  const std::string silent =
      "relay socket inbound-silent past the read deadline; treating it as dead and reconnecting";
  {
    LogCapture logs;
    RelayConnection link(RelayTiming{}, false);
    link.registered(T(0));
    // Gives the write until T(100), the same 90 s that the read side has.
    link.write_started(T(10));
    // The heartbeat still falls due while the write waits.
    EXPECT_EQ(link.next_deadline(), T(30));
    // Inbound frames keep the read deadline away, so that only the stalled write can end this
    // connection.
    link.on_control_frame(T(29));
    EXPECT_TRUE(link.tick(T(30)).heartbeat);
    for (double t : {60.0, 90.0}) {
      link.on_control_frame(T(t - 1));
      EXPECT_TRUE(link.tick(T(t)).heartbeat);
    }
    link.on_control_frame(T(99));
    // The candidates are the heartbeat at T(120), the read deadline at 99 + 90 = 189 and the
    // write's limit at 10 + 90 = 100; the earliest is returned.
    EXPECT_EQ(link.next_deadline(), T(100)) << "the write's limit";
    EXPECT_FALSE(link.tick(T(100) - kStep).dead);
    EXPECT_TRUE(link.tick(T(100)).dead);
    const auto line = logs.find(stalled);
    ASSERT_TRUE(line) << logs.dump();
    EXPECT_EQ(*line->field("deadline_secs"), "90");
    EXPECT_FALSE(logs.contains(silent));
    EXPECT_FALSE(link.serving());
  }
  {
    // A write that ends in time clears its limit; a relay that is silent
    // during a write meets the read deadline as ever.
    LogCapture logs;
    RelayConnection link(RelayTiming{}, false);
    link.registered(T(0));
    link.write_started(T(1));
    link.write_ended();
    link.write_started(T(50));
    EXPECT_TRUE(link.tick(T(30)).heartbeat);
    EXPECT_TRUE(link.tick(T(60)).heartbeat);
    // Nothing was received since T(0), so the read deadline at T(90) comes before the second
    // write's limit at 50 + 90 = 140.
    EXPECT_TRUE(link.tick(T(90)).dead);
    EXPECT_TRUE(logs.contains(silent));
    EXPECT_FALSE(logs.contains(stalled));
    // The next connection starts without a pending write.
    link.disconnected(T(91));
    link.registered(T(92));
    // The first heartbeat of the new connection, 92 + 30.
    EXPECT_EQ(link.next_deadline(), T(122));
  }
}

TEST(RelayConnection, AnyMessageEvery89SecondsKeepsTheConnection) {
  RelayConnection link(RelayTiming{}, false);
  link.registered(T(0));
  // Runs every tick the link asks for up to `until`; false when one dropped it.
  const auto run_until = [&](Instant until) {
    // Ticks at exactly the instants the link asks for, as its caller would. Each tick either moves
    // the deadline on or drops the connection, so the loop ends.
    while (link.next_deadline() && *link.next_deadline() <= until) {
      if (link.tick(*link.next_deadline()).dead) return false;
    }
    return true;
  };
  Instant last = T(0);
  for (int i = 1; i <= 5; ++i) {
    last = T(89.0 * i);
    // The previous message was 89 s ago, which leaves one second before the read deadline.
    ASSERT_TRUE(run_until(last)) << i;
    // Alternates control frames and text messages, because either must count as a sign of life
    // even though neither resets the backoff.
    if (i % 2) {
      link.on_control_frame(last);
    } else {
      link.on_inbound(false, Bytes{'x'}, last);
    }
  }
  EXPECT_TRUE(run_until(last + seconds(90) - kStep));
  // Continues from the tick before, so this run adds just the deadline itself: the last message
  // came at T(445) and the connection ends at T(535).
  EXPECT_FALSE(run_until(last + seconds(90))) << "90 s after the last message";
}

// Follows the token's path: on_inbound reports the refusal, the caller tries to clear the stored
// token, and token_cleared takes the outcome and answers whether to register again.
TEST(RelayConnection, ARefusedTokenIsHandledOncePerConnectionAndNeverForARecoveryRelay) {
  LogCapture logs;
  RelayConnection link(RelayTiming{}, false);
  link.registered(T(0));
  const Bytes refused = refusal("Auth failed: token revoked");
  auto first = link.on_inbound(true, refused, T(1));
  EXPECT_TRUE(first.deliver) << "the status frame is delivered as well";
  EXPECT_EQ(first.token_rejection, "Auth failed: token revoked");
  // The second argument is the error from clearing the token; nullopt means it worked.
  EXPECT_TRUE(link.token_cleared(*first.token_rejection, std::nullopt)) << "register again, without the token";
  const auto warned = logs.find(
      "relay rejected the stored agent token; cleared it and re-registering tokenless — re-pair to mint a new one");
  ASSERT_TRUE(warned);
  EXPECT_EQ(*warned->field("reason"), "Auth failed: token revoked");

  auto second = link.on_inbound(true, refused, T(2));
  EXPECT_TRUE(second.deliver);
  // Without this limit, a relay that repeats its refusal would set off the clearing and the new
  // registration again and again on one connection.
  EXPECT_EQ(second.token_rejection, std::nullopt) << "at most once per connection";
  EXPECT_EQ(link.on_inbound(true, refusal("Device not paired"), T(3)).token_rejection, std::nullopt);

  // A new connection may handle it again; a token that cannot be cleared is
  // reported and nothing is written.
  link.disconnected(T(4));
  link.registered(T(5));
  const auto again = link.on_inbound(true, refusal("Token has wrong role"), T(6));
  ASSERT_EQ(again.token_rejection, "Token has wrong role");
  // The token is still stored, so registering again would only present it once more; the answer is
  // false and the failure is logged as an error.
  EXPECT_FALSE(link.token_cleared(*again.token_rejection, std::string("disk full")));
  const auto failed = logs.find(
      "relay rejected the stored agent token but it could NOT be cleared; this host will keep re-presenting it and "
      "stays unreachable until it is re-paired locally");
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed->field("error"), "disk full");
  EXPECT_EQ(failed->level, corvane_core::logging::Level::Error);

  // For a recovery relay the status is delivered like any other message, but the refusal is not
  // reported, so it cannot cost the host its stored token.
  RelayConnection recovery(RelayTiming{}, true);
  recovery.registered(T(0));
  const auto r = recovery.on_inbound(true, refused, T(1));
  EXPECT_TRUE(r.deliver);
  EXPECT_EQ(r.token_rejection, std::nullopt);
}

TEST(RelayConnection, TextMessagesAreNotDelivered) {
  RelayConnection link(RelayTiming{}, false);
  link.registered(T(0));
  // The same bytes in a binary message would be a terminal refusal. As text they are neither
  // delivered nor examined for one.
  const auto text = link.on_inbound(false, refusal("Auth failed"), T(1));
  EXPECT_FALSE(text.deliver);
  EXPECT_EQ(text.token_rejection, std::nullopt);
}

}  // namespace
}  // namespace relay_connection_test
