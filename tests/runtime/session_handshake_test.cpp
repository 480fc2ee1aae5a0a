// The viewer's connection against the host runtime, in one process: the
// session is set up over the runtime's LAN server and through the test
// relay, and refused for a host key that is not the pinned one and for a
// viewer the host has not paired.
#include "runtime_fixture.h"

#include "corvane_proto/message_type.h"
#include "corvane_viewer_core/receive.h"

namespace session_handshake_test {
namespace {
using namespace runtime_fixture;
namespace mt = corvane_proto::msg_type;
namespace rc = corvane_viewer_core::receive;
using Kind = corvane_testkit::ViewerOutcome::Kind;
using Handshake = Runtime;

TEST_F(Handshake, LanSessionEstablishesOnBothSidesAndCarriesSealedPingPong) {
  corvane_testkit::LogCapture logs(corvane_core::logging::Level::Info);
  start();
  const auto me = paired_viewer();
  Viewer viewer(*this, options(me));
  const auto outcome = viewer.establish();
  ASSERT_EQ(outcome.kind, Kind::Established) << logs.dump();
  EXPECT_EQ(outcome.sent_types, (std::vector<std::uint8_t>{mt::AUTH_REQUEST, mt::SESSION_REQUEST,
                                                           mt::NOISE_HANDSHAKE, mt::NOISE_HANDSHAKE,
                                                           mt::CLIENT_INFO}));
  const auto live = streaming_within();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->client_device_id, me.device_id);
  EXPECT_EQ(live->transport, "lan");
  const auto established = logs.find("session established — starting media");
  ASSERT_TRUE(established) << logs.dump();
  EXPECT_EQ(*established->field("session_id"), outcome.session_id);

  // The host answered the CLIENT_INFO with a sealed virtual-display status
  // the viewer's receive path opens.
  bool saw_status = false;
  while (!saw_status) {
    const auto m = viewer.next_message(2s);
    if (!m) break;
    saw_status = std::holds_alternative<rc::VirtualDisplayStatus>(*m);
  }
  EXPECT_TRUE(saw_status);

  // An end-to-end ping, answered with a pong carrying the same payload.
  const auto pong = viewer.ping(1234);
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0x04, 0xd2}));
  viewer.end();
  EXPECT_TRUE(idle_within());
}

TEST_F(Handshake, PinMismatchLeavesTheHostWithoutAnEstablishedSession) {
  corvane_testkit::LogCapture logs(corvane_core::logging::Level::Info);
  start();
  auto o = options(paired_viewer());
  const auto stranger = corvane_core::crypto::generate_keypair().value();
  o.pinned_host_key.assign(stranger.public_key.begin(), stranger.public_key.end());
  Viewer viewer(*this, std::move(o));
  const auto outcome = viewer.establish();
  ASSERT_EQ(outcome.kind, Kind::Failed);
  EXPECT_EQ(outcome.fail->reason, "host key pin mismatch \u2014 possible MITM");
  EXPECT_FALSE(outcome.fail->retryable);
  // Message 1 went out, message 3 and CLIENT_INFO did not.
  EXPECT_EQ(outcome.sent_types,
            (std::vector<std::uint8_t>{mt::AUTH_REQUEST, mt::SESSION_REQUEST, mt::NOISE_HANDSHAKE}));
  EXPECT_FALSE(streaming_within(300ms));
  EXPECT_FALSE(logs.contains("session established — starting media"));
}

TEST_F(Handshake, UnpairedViewerIsRefusedWithTheHostsText) {
  start();
  Viewer viewer(*this, options(unpaired_viewer()));
  const auto outcome = viewer.establish();
  ASSERT_EQ(outcome.kind, Kind::Failed);
  EXPECT_EQ(outcome.fail->reason, "Not paired");
  EXPECT_EQ(outcome.sent_types, (std::vector<std::uint8_t>{mt::AUTH_REQUEST}));
  EXPECT_FALSE(streaming_within(300ms));
}

TEST_F(Handshake, RelayedSessionThroughTheTestRelay) {
  start();
  const auto me = paired_viewer();
  Viewer viewer(*this, options(me, true));
  const auto outcome = viewer.establish();
  ASSERT_EQ(outcome.kind, Kind::Established);
  const auto live = streaming_within();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->client_device_id, me.device_id);
  EXPECT_EQ(live->transport, "relay");
  EXPECT_TRUE(relay_.wait_event("session", {{"host", host_id_}, {"viewer", me.device_id}}));
  EXPECT_TRUE(viewer.ping(1234));
  viewer.end();
  EXPECT_TRUE(idle_within());
}

}  // namespace
}  // namespace session_handshake_test
