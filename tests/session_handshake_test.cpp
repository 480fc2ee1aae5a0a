// The viewer's connection driver against the host's session driver, in one
// process: frames go back and forth by hand, over a LAN route and over a
// relay route where the test plays the relay.
#include <gtest/gtest.h>

#include "corvane_core/base64.h"
#include "corvane_core/crypto.h"
#include "corvane_core/rosters.h"
#include "corvane_core/random.h"
#include "corvane_host_core/control.h"
#include "corvane_host_core/io/state_roster_store.h"
#include "corvane_host_core/session_driver.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/host_runtime_stub.h"
#include "corvane_testkit/recording_injector.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/virtual_clock.h"
#include "corvane_viewer_core/control.h"
#include "corvane_viewer_core/driver.h"
#include "corvane_viewer_core/reassembler.h"
#include "corvane_viewer_core/receive.h"

namespace session_handshake_test {
namespace {
namespace sd = corvane_host_core::session_driver;
namespace vd = corvane_viewer_core::driver;
namespace crypto = corvane_core::crypto;
namespace mt = corvane_proto::msg_type;
using corvane_proto::Bytes;

crypto::KeyPair keys() { return crypto::generate_keypair().value(); }
Bytes bytes_of(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

class Handshake : public ::testing::Test {
 protected:
  Handshake()
      : host_keys(keys()),
        viewer_keys(keys()),
        host(sd::HostIdentity{"host-1", "Test Host", "Linux", bytes_of(host_keys.private_key),
                              bytes_of(host_keys.public_key)},
             sd::DriverConfig{}, roster, corvane_core::random::system_random()),
        runtime(host, injector) {
    host.set_display_info(corvane_host_core::control::build_display_info(1920, 1080, "Main", 960, 540));
  }

  void pair_viewer() {
    ASSERT_TRUE(corvane_core::storage::add_paired_client_with_origin(
        "viewer-1", corvane_core::base64::encode(viewer_keys.public_key), "Viewer", corvane_core::storage::PairingOrigin::Code));
  }

  vd::ConnectionDriver make_viewer(std::optional<Bytes> pin = std::nullopt) {
    vd::DriverConfig c;
    c.client_device_id = "viewer-1";
    c.target_host_id = "host-1";
    c.pinned_host_key = pin ? *pin : bytes_of(host_keys.public_key);
    c.local_static_key = bytes_of(viewer_keys.private_key);
    c.caps_byte = corvane_viewer_core::control::CAPS_CLIPBOARD_IMAGES;
    return vd::ConnectionDriver(c, corvane_core::noise::fixed_ephemeral_key(Bytes(32, 0x5a)));
  }

  // Hands every frame the viewer sends to the host over LAN connection 1 and
  // every frame the host sends back to the viewer, until neither has
  // anything more to say. Returns the viewer's non-send actions and counts
  // the frames each side wrote.
  std::vector<vd::Action> shuttle_lan(vd::ConnectionDriver& viewer, vd::Actions pending) {
    std::vector<vd::Action> outcome;
    while (!pending.empty()) {
      vd::Actions next;
      for (auto& a : pending) {
        const auto* send = a.get_if<vd::Action::SendFrame>();
        if (!send) {
          outcome.push_back(a);
          continue;
        }
        EXPECT_EQ(send->source, vd::Source::Lan);
        viewer_sent.push_back(send->frame);
        runtime.deliver(sd::Source::lan(1), send->frame, clock.now());
        for (const Bytes& reply : runtime.take_sent(sd::Source::lan(1))) {
          host_sent.push_back(reply);
          const auto f = vd::parse_wire(reply);
          if (f->header.flags & corvane_proto::FLAG_ENCRYPTED) continue;  // for the session, not the driver
          for (auto& b : viewer.on_message(vd::Source::Lan, f->header, f->body)) next.push_back(std::move(b));
        }
      }
      pending = std::move(next);
    }
    return outcome;
  }

  static std::vector<std::uint8_t> types_of(const std::vector<Bytes>& frames) {
    std::vector<std::uint8_t> out;
    for (const auto& f : frames) out.push_back(f.at(0));
    return out;
  }

  // A sealed frame from the viewer.
  static Bytes seal(crypto::NoiseSession& session, std::uint8_t type, corvane_proto::ByteView plaintext) {
    auto sealed = session.encrypt_v2(plaintext);
    EXPECT_TRUE(sealed);
    return corvane_proto::build_raw_message(type, corvane_proto::FLAGS_SEALED, 0, *sealed);
  }

  corvane_testkit::TempStateDir state;
  corvane_host_core::roster_store::StateRosterStore roster;
  corvane_testkit::VirtualClock clock;
  crypto::KeyPair host_keys;
  crypto::KeyPair viewer_keys;
  sd::SessionDriver host;
  corvane_testkit::RecordingInjector injector;
  corvane_testkit::HostRuntimeStub runtime;
  std::vector<Bytes> viewer_sent;
  std::vector<Bytes> host_sent;
};

TEST_F(Handshake, LanSessionEstablishesOnBothSidesAndCarriesSealedPingPong) {
  pair_viewer();
  auto viewer = make_viewer();
  const auto outcome = shuttle_lan(viewer, viewer.on_connect(vd::Source::Lan));
  ASSERT_EQ(outcome.size(), 1u);
  const auto* established = outcome[0].get_if<vd::Action::Established>();
  ASSERT_TRUE(established);
  EXPECT_EQ(types_of(viewer_sent), (std::vector<std::uint8_t>{mt::AUTH_REQUEST, mt::SESSION_REQUEST,
                                                              mt::NOISE_HANDSHAKE, mt::NOISE_HANDSHAKE,
                                                              mt::CLIENT_INFO}));
  ASSERT_EQ(runtime.established, std::vector<std::string>{established->session_id});
  EXPECT_EQ(host.session_phase(), sd::SessionDriver::Phase::Established);
  EXPECT_EQ(host.session_client_id(), "viewer-1");
  EXPECT_TRUE(host.session_view_only());
  EXPECT_EQ(host.session_peer_blob_level(), corvane_viewer_core::control::CAPS_CLIPBOARD_IMAGES);
  EXPECT_EQ(viewer.display_size(), (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
  EXPECT_EQ(viewer.displays()->at(0).name, "Main");

  auto session = viewer.take_session();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->handshake_hash());
  EXPECT_EQ(host.session_handshake_hash(), *session->handshake_hash());
  // The host answered the CLIENT_INFO with a sealed virtual-display status
  // (the viewer asked for it) and direct paths; the viewer's receive path
  // opens them in order.
  corvane_viewer_core::reassembler::FragmentReassembler reassembler{0x5eed};
  corvane_viewer_core::receive::ReceiveStats stats;
  bool saw_status = false;
  for (const Bytes& f : host_sent) {
    if (!(f.at(1) & corvane_proto::FLAG_ENCRYPTED)) continue;
    const auto w = vd::parse_wire(f);
    const auto out = corvane_viewer_core::receive::dispatch(w->header, w->body, *session, reassembler, stats);
    if (std::holds_alternative<corvane_viewer_core::receive::VirtualDisplayStatus>(out)) saw_status = true;
  }
  EXPECT_TRUE(saw_status);

  // An end-to-end ping, answered with a pong carrying the same payload.
  const Bytes payload = corvane_viewer_core::control::e2e_ping_payload(1234);
  runtime.deliver(sd::Source::lan(1), seal(*session, mt::E2E_PING, payload), clock.now());
  const auto replies = runtime.take_sent(sd::Source::lan(1));
  ASSERT_EQ(replies.size(), 1u);
  const auto w = vd::parse_wire(replies[0]);
  EXPECT_EQ(w->header.msg_type, mt::E2E_PONG);
  const auto pong = corvane_viewer_core::receive::dispatch(w->header, w->body, *session, reassembler, stats);
  const auto* p = std::get_if<corvane_viewer_core::receive::E2ePong>(&pong);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->payload, payload);
}

TEST_F(Handshake, PinMismatchLeavesTheHostWithoutAnEstablishedSession) {
  pair_viewer();
  auto viewer = make_viewer(bytes_of(keys().public_key));
  const auto outcome = shuttle_lan(viewer, viewer.on_connect(vd::Source::Lan));
  ASSERT_EQ(outcome.size(), 1u);
  EXPECT_EQ(*outcome[0].get_if<vd::Action::Fail>(),
            (vd::Action::Fail{false, "host key pin mismatch \u2014 possible MITM"}));
  // Message 1 went out, message 3 and CLIENT_INFO did not.
  EXPECT_EQ(types_of(viewer_sent),
            (std::vector<std::uint8_t>{mt::AUTH_REQUEST, mt::SESSION_REQUEST, mt::NOISE_HANDSHAKE}));
  EXPECT_TRUE(runtime.established.empty());
  EXPECT_EQ(host.session_phase(), sd::SessionDriver::Phase::Handshaking);
  EXPECT_FALSE(viewer.take_session());
}

TEST_F(Handshake, UnpairedViewerIsRefusedWithTheHostsText) {
  auto viewer = make_viewer();
  const auto outcome = shuttle_lan(viewer, viewer.on_connect(vd::Source::Lan));
  ASSERT_EQ(outcome.size(), 1u);
  EXPECT_EQ(*outcome[0].get_if<vd::Action::Fail>(), (vd::Action::Fail{false, "Not paired"}));
  EXPECT_EQ(types_of(viewer_sent), (std::vector<std::uint8_t>{mt::AUTH_REQUEST}));
  EXPECT_FALSE(host.has_session());
}

TEST_F(Handshake, RelayedSessionWithTheTestPlayingTheRelay) {
  pair_viewer();
  auto viewer = make_viewer();
  namespace hc = corvane_host_core::control;
  const std::string sid = "0f8fad5b-d9cb-469f-a165-70867728950e";

  // The relay's part: it answers the viewer's authentication and session
  // request itself, tells the host a session starts, and forwards the rest.
  std::vector<vd::Action> outcome;
  vd::Actions pending = viewer.on_connect(vd::Source::Relay);
  auto to_viewer = [&](const Bytes& frame, vd::Actions& next) {
    const auto f = vd::parse_wire(frame);
    if (f->header.flags & corvane_proto::FLAG_ENCRYPTED) return;
    for (auto& b : viewer.on_message(vd::Source::Relay, f->header, f->body)) next.push_back(std::move(b));
  };
  while (!pending.empty()) {
    vd::Actions next;
    for (auto& a : pending) {
      const auto* send = a.get_if<vd::Action::SendFrame>();
      if (!send) {
        outcome.push_back(a);
        continue;
      }
      ASSERT_EQ(send->source, vd::Source::Relay);
      const auto f = vd::parse_wire(send->frame);
      viewer_sent.push_back(send->frame);
      if (f->header.msg_type == mt::AUTH_REQUEST) {
        to_viewer(hc::build_auth_response(true, std::nullopt), next);
        continue;
      }
      if (f->header.msg_type == mt::SESSION_REQUEST) {
        const auto request = hc::parse_session_request(f->body);
        ASSERT_TRUE(request);
        runtime.deliver(sd::Source::relay(),
                        hc::wire(mt::SESSION_READY, corvane_proto::Value::array({corvane_proto::Value::str(sid),
                                                                                 corvane_proto::Value::str("viewer-1")})),
                        clock.now());
        to_viewer(hc::build_session_ready(sid, request->target), next);
      } else {
        runtime.deliver(sd::Source::relay(), send->frame, clock.now());
      }
      for (const Bytes& reply : runtime.take_sent(sd::Source::relay())) to_viewer(reply, next);
    }
    pending = std::move(next);
  }
  ASSERT_EQ(outcome.size(), 1u);
  ASSERT_TRUE(outcome[0].get_if<vd::Action::Established>());
  EXPECT_EQ(outcome[0].get_if<vd::Action::Established>()->session_id, sid);
  EXPECT_EQ(runtime.established, std::vector<std::string>{sid});
  EXPECT_EQ(host.session_source(), sd::Source::relay());
  // The host's view-only flag comes from CLIENT_INFO on the relay route.
  EXPECT_TRUE(host.session_view_only());
}

}  // namespace
}  // namespace session_handshake_test
