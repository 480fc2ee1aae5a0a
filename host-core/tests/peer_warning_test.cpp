// Warnings a peer can set off with every message it sends: a flood of them
// writes one line per 10 s per warning, and that line counts the rest.
#include <functional>

#include "driver_fixture.h"

namespace peer_warning_test {
namespace {

using namespace driver_test;
using corvane_testkit::LogCapture;
using namespace std::chrono_literals;

class PeerWarnings : public DriverTest {};

TEST_F(PeerWarnings, AThousandForgedOrRefusedFramesGiveOneLineWithTheCount) {
  const corvane_testkit::ViewerPeer stranger("stranger");  // never paired
  struct Case {
    const char* what;
    std::string warning;
    std::function<Actions()> send;  // one offending frame
  } cases[] = {
      {"sealed frame without a session", "encrypted frame with no active session — dropped",
       [&] { return feed(Source::lan(7), raw(mt::KEY_INPUT, Bytes(40, 0xa5), corvane_proto::FLAGS_SEALED)); }},
      {"malformed frame", "dropping malformed inbound frame", [&] { return feed(Source::lan(7), Bytes{1, 2, 3}); }},
      {"refused LAN auth", "LAN auth refused — not an active paired client",
       [&] { return feed(Source::lan(7), stranger.auth_request()); }},
      {"rejected pairing confirm", "pairing confirm rejected",
       [&] { return feed(Source::lan(7), plain(mt::PAIRING_CONFIRM, {Value::str("forged")})); }},
      {"relay-only message from the LAN", "ignoring UNPAIR_NOTIFY from non-relay source — LAN peers cannot revoke",
       [&] { return feed(Source::lan(7), plain(mt::UNPAIR_NOTIFY, {Value::str("viewer-1")})); }},
      {"session request before authentication", "session request from unauthenticated LAN conn — ignored",
       [&] { return feed(Source::lan(8), stranger.session_request("host-1")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs;
    for (int i = 0; i < 1000; ++i) {
      c.send();
      clock.advance(5ms);  // 5 s for the thousand
    }
    auto lines = logs.with_message(c.warning);
    ASSERT_EQ(lines.size(), 1u) << logs.dump();
    EXPECT_EQ(lines[0].level, corvane_core::logging::Level::Warn);
    EXPECT_EQ(*lines[0].field("suppressed_since_last"), "0");

    // Ten seconds after the line, the next one says how many were left out.
    clock.advance(5s);
    c.send();
    lines = logs.with_message(c.warning);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(*lines[1].field("suppressed_since_last"), "999");
    clock.advance(10s);  // the next case starts with every limiter quiet
  }
}

// Sealed frames that fail inside a live session are limited the same way;
// the session goes on.
TEST_F(PeerWarnings, ForgedSealedFramesInASessionGiveOneLineAndTheSessionGoesOn) {
  const std::string sid = establish_lan(1, viewer);
  LogCapture logs;
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(feed(Source::lan(1), raw(mt::KEY_INPUT, Bytes(40, 0x5a), corvane_proto::FLAGS_SEALED)).empty());
  }
  const auto lines = logs.with_message("inbound decrypt/dispatch failed");
  ASSERT_EQ(lines.size(), 1u) << logs.dump();
  EXPECT_EQ(*lines[0].field("suppressed_since_last"), "0");
  EXPECT_EQ(driver.streaming_session_id(), sid);
}

// A paired viewer in a live session that replays a sealed frame, floods
// refused file requests writes the first line of each
// kind and then one per 10 s: a minute of it stays a handful of lines.
TEST_F(PeerWarnings, AMinuteOfReplaysAndRefusedRequestsInASessionStaysAFewLines) {
  const std::string sid = establish_lan(1, viewer);
  const Bytes replayed = viewer.seal(mt::REQUEST_KEYFRAME, {});
  EXPECT_EQ(feed(Source::lan(1), replayed).size(), 1u);
  const std::vector<std::string> kinds = {
      "v2 decrypt: replay rejected (nonce went backwards)",
      "[CV-HOST-FS] browse request refused before the provider",
  };
  LogCapture logs;
  std::size_t bytes = 0;
  for (int i = 0; i < 6000; ++i) {  // 100 a second for 60 s
    (void)feed(Source::lan(1), replayed);
    (void)feed(Source::lan(1), viewer.seal(mt::FS_ROOTS_REQ, corvane_proto::fs::encode_roots_req({sid, 1})));
    clock.advance(10ms);
  }
  for (const auto& r : logs.records()) bytes += r.line().size();
  for (const auto& kind : kinds) {
    const auto lines = logs.with_message(kind);
    EXPECT_GE(lines.size(), 1u) << kind;
    EXPECT_LE(lines.size(), 7u) << kind;
  }
  EXPECT_LT(logs.records().size(), 60u) << logs.dump();
  EXPECT_LT(bytes, 64u * 1024);
  EXPECT_EQ(driver.streaming_session_id(), sid);
}

}  // namespace
}  // namespace peer_warning_test
