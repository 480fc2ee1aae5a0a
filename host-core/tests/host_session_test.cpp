// HostSession's opening of sealed frames, the injection refusal values and
// the injector that stands in on view-only sessions.
#include "corvane_host_core/session.h"

#include <gtest/gtest.h>

#include "corvane_core/base64.h"
#include "corvane_core/rosters.h"
#include "corvane_host_core/blob_frame.h"
#include "corvane_host_core/fs_frame.h"
#include "corvane_proto/blob.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/fs.h"
#include "corvane_proto/message_type.h"
#include "corvane_proto/msgpack.h"
#include "corvane_testkit/fake_roster_store.h"
#include "corvane_testkit/recording_injector.h"

namespace host_session_test {
namespace {

using namespace corvane_host_core::session;
using corvane_core::crypto::NoiseInitiator;
using corvane_core::crypto::NoiseSession;
using corvane_proto::Bytes;
using corvane_proto::Value;
namespace mt = corvane_proto::msg_type;

// Both transport ends of a finished XX handshake: the host's in a
// HostSession, the viewer's to seal with.
struct Pair {
  NoiseSession viewer;
  // Starts as an empty session; make_pair supplies the one that has finished its handshake.
  HostSession host{NoiseSession{}};
};

// Runs the three messages in their fixed order: viewer, host, viewer. responder holds the session
// in first and the handshake state in second. The state may be moved into the session only after
// it has read message 3, and the session into HostSession only after that.
Pair make_pair() {
  auto host_keys = corvane_core::crypto::generate_keypair();
  auto viewer_keys = corvane_core::crypto::generate_keypair();
  auto init = NoiseInitiator::create(viewer_keys->private_key);
  auto responder = NoiseSession::new_responder(host_keys->private_key);
  // 65535 bytes is the largest message the Noise protocol allows, so one buffer serves every step.
  Bytes buf(65535);
  auto m1 = init->write_message();
  EXPECT_TRUE(responder->second.read_message(*m1, buf));
  auto n2 = responder->second.write_message({}, buf);
  // Only the first *n2 bytes of the buffer are message 2; the rest must not be passed on.
  EXPECT_TRUE(init->read_message(std::span(buf.data(), *n2)));
  auto m3 = init->write_message();
  EXPECT_TRUE(responder->second.read_message(*m3, buf));
  EXPECT_TRUE(responder->first.complete_handshake(std::move(responder->second)));
  Pair p{std::move(*init->into_transport()), HostSession(std::move(responder->first))};
  return p;
}

// The default 0x0c sets both bits an inbound sealed frame needs. Type and flags go into the header
// only and are not passed to encrypt_v2, so a test can vary them freely.
Bytes sealed(NoiseSession& s, std::uint8_t type, corvane_proto::ByteView pt, std::uint8_t flags = 0x0c) {
  return corvane_proto::build_raw_message(type, flags, 0, *s.encrypt_v2(pt));
}

Bytes mp(const Value& v) {
  corvane_proto::msgpack::Writer w;
  w.value(v);
  return std::move(w).take();
}

// The rows follow the order of the checks: frame shape, then both encryption bits, then the nonce.
// The last row has a valid header with length 0, so it passes the first two checks and fails only
// for want of the 8-byte nonce.
TEST(HostSession, FrameChecksBeforeOpening) {
  Pair p = make_pair();
  corvane_testkit::RecordingInjector inj;
  struct Case {
    const char* what;
    Bytes frame;
    const char* error;
  } cases[] = {
      {"short", Bytes{0x57, 0x0c, 0, 0, 0, 0, 0}, "malformed inbound frame"},
      {"length one more than the body", Bytes{0x57, 0x0c, 0, 0, 0, 0, 0, 2, 0xaa}, "malformed inbound frame"},
      {"flags 0x04 only", corvane_proto::build_raw_message(0x57, 0x04, 0, Bytes(30, 0)),
       "inbound frame not encrypted-v2"},
      {"flags 0x08 only", corvane_proto::build_raw_message(0x57, 0x08, 0, Bytes(30, 0)),
       "inbound frame not encrypted-v2"},
      {"8 bytes, sealed flags, no nonce", Bytes{0x57, 0x0c, 0, 0, 0, 0, 0, 0},
       "v2 payload shorter than 8-byte nonce prefix"},
  };
  for (const auto& c : cases) {
    auto r = p.host.handle_inbound_event(c.frame, inj);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }
  // Extra flag bits (keyframe, timestamp) do not matter.
  auto ok = p.host.handle_inbound_event(sealed(p.viewer, mt::REQUEST_KEYFRAME, {}, 0x2e), inj);
  // The same session has just refused five frames, so this also shows that a refusal leaves it
  // usable. 0x2e is 0x0c with 0x02 and 0x20 added.
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->get_if<InboundEvent::RequestKeyframe>());
}

// A frame that opens but whose body makes no sense is a successful call returning Malformed with
// the message type, such as 35 for AUDIO_MUTE. Errors are left for frames that do not open and for
// key and pointer input.
TEST(HostSession, InnerMessagesAndMalformedBodies) {
  Pair p = make_pair();
  corvane_testkit::RecordingInjector inj;
  const auto ev = [&](std::uint8_t type, const Bytes& pt) {
    return p.host.handle_inbound_event(sealed(p.viewer, type, pt), inj);
  };

  using E = InboundEvent;
  // Body rules differ by type. Mute takes a bare boolean or an array starting with one, control
  // state only the bare boolean. Congestion must be empty, while keyframe and SAS requests ignore
  // their body. A virtual display without a third element gets 60, and a receiver report that does
  // not decode is still a ReceiverReport, with no value.
  struct Case {
    const char* what;
    std::uint8_t type;
    Bytes plaintext;
    InboundEvent want;
  } cases[] = {
      {"mute [true, false]", mt::AUDIO_MUTE, mp(Value::array({Value::boolean(true), Value::boolean(false)})),
       E{E::AudioMute{true}}},
      {"mute false", mt::AUDIO_MUTE, mp(Value::boolean(false)), E{E::AudioMute{false}}},
      {"mute []", mt::AUDIO_MUTE, mp(Value::array({})), E{E::Malformed{35}}},
      {"mute [1]", mt::AUDIO_MUTE, mp(Value::array({Value::uint(1)})), E{E::Malformed{35}}},
      {"control state", mt::CONTROL_STATE, mp(Value::boolean(true)), E{E::ControlState{true}}},
      {"control state [true]", mt::CONTROL_STATE, mp(Value::array({Value::boolean(true)})), E{E::Malformed{51}}},
      {"congestion with a body", mt::MSG_CONGESTION, Bytes{0}, E{E::Malformed{82}}},
      {"keyframe with any body", mt::REQUEST_KEYFRAME, Bytes{0xc1}, E{E::RequestKeyframe{}}},
      {"sas with any body", mt::REQUEST_SAS, Bytes{1, 2}, E{E::RequestSas{}}},
      {"receiver report that does not decode", mt::RECEIVER_REPORT, mp(Value::array({})),
       E{E::ReceiverReport{std::nullopt}}},
      {"ping, unchanged", mt::E2E_PING, Bytes{1, 2, 3}, E{E::E2ePing{Bytes{1, 2, 3}}}},
      {"select display", mt::SELECT_DISPLAY, mp(Value::array({Value::uint(3)})), E{E::SelectDisplay{3}}},
      {"select display negative", mt::SELECT_DISPLAY, mp(Value::array({Value::sint(-3)})), E{E::Malformed{83}}},
      {"add virtual display", mt::ADD_VIRTUAL_DISPLAY, mp(Value::array({Value::uint(1), Value::uint(2)})),
       E{E::AddVirtualDisplay{1, 2, 60}}},
      {"add virtual display, one element", mt::ADD_VIRTUAL_DISPLAY, mp(Value::array({Value::uint(1)})),
       E{E::Malformed{89}}},
      {"remove virtual display [5, 6]", mt::REMOVE_VIRTUAL_DISPLAY,
       mp(Value::array({Value::uint(5), Value::uint(6)})), E{E::Malformed{102}}},
      {"blob abort", mt::BLOB_ABORT,
       corvane_proto::blob::encode_abort({"s", 7, corvane_proto::blob::AbortBy::Receiver, "no room"}),
       E{E::Blob{corvane_proto::blob::BlobAbort{"s", 7, corvane_proto::blob::AbortBy::Receiver, "no room"}}}},
      {"fs roots request", mt::FS_ROOTS_REQ, corvane_proto::fs::encode_roots_req({"s", 3}),
       E{E::Fs{corvane_host_core::fs_frame::FsFrame{corvane_proto::fs::FsRootsReq{"s", 3}}}}},
      {"fs request with a bad path", mt::FS_LIST_REQ,
       mp(Value::array({Value::str("s"), Value::uint(1), Value::str("home"), Value::str("../etc"), Value::str("")})),
       E{E::Malformed{74}}},
      {"a plain-only type", mt::AUTH_REQUEST, mp(Value::array({Value::str("x")})), E{E::Malformed{1}}},
      {"video", mt::VIDEO_FRAME, Bytes{1}, E{E::Malformed{0x21}}},
  };
  for (const auto& c : cases) {
    // All rows run through one session, each sealed just before it is opened, so the viewer's and
    // the host's ends advance together.
    auto r = ev(c.type, c.plaintext);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.what;
  }
  // Key and pointer bodies that do not decode fail the call.
  auto bad_key = ev(mt::KEY_INPUT, mp(Value::array({Value::uint(36), Value::uint(1), Value::uint(0)})));
  // The second element is the integer 1, where a key event holds a boolean.
  ASSERT_FALSE(bad_key);
  EXPECT_FALSE(bad_key.error().message().empty());
  EXPECT_FALSE(ev(mt::MOUSE_INPUT, mp(Value::uint(1))));
  // The body was rejected before anything reached the injector.
  EXPECT_TRUE(inj.keys.empty());
}

TEST(HostSession, InjectionRefusalsCarryTheirReason) {
  Pair p = make_pair();
  corvane_testkit::RecordingInjector inj;
  // The coordinates sent are the ordinary values 1 and 2. The refusal is set on the recording
  // injector, so the test is about how a reason is carried, not about how coordinates are checked.
  inj.refuse = InjectReject::NonFiniteCoords;
  auto r = p.host.handle_inbound_event(
      sealed(p.viewer, mt::MOUSE_INPUT,
             corvane_proto::MouseEvent{1, 2, corvane_proto::MouseEventType::RightDown, 0, 0, 0}.encode()),
      inj);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "non_finite_coords");
  // The reason travels as the error's message text and is turned back into the enum value from
  // there.
  EXPECT_EQ(classify_inject_error(r.error()), InjectReject::NonFiniteCoords);
  inj.refuse.reset();
  // The same event is sealed afresh and now goes through, so an earlier refusal does not disturb
  // the session.
  r = p.host.handle_inbound_event(
      sealed(p.viewer, mt::MOUSE_INPUT,
             corvane_proto::MouseEvent{1, 2, corvane_proto::MouseEventType::RightDown, 0, 0, 0}.encode()),
      inj);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->get_if<InboundEvent::Injected>());
  EXPECT_EQ(inj.pointer.at(0).event_type, corvane_proto::MouseEventType::RightDown);
}

// Fixes the number, the word and the debug name of each reason, and checks that the word survives
// the trip through a general Error and back. Renaming a word or reordering the enum fails here.
TEST(InjectReject, WordsNamesAndClassification) {
  const struct {
    InjectReject r;
    int value;
    const char* word;
    const char* name;
  } rows[] = {
      {InjectReject::AxNotTrusted, 0, "ax_not_trusted", "AxNotTrusted"},
      {InjectReject::EventCreateFailed, 1, "event_create_failed", "EventCreateFailed"},
      {InjectReject::SourceCreateFailed, 2, "source_create_failed", "SourceCreateFailed"},
      {InjectReject::OutsideDisplay, 3, "outside_display", "OutsideDisplay"},
      {InjectReject::NonFiniteCoords, 4, "non_finite_coords", "NonFiniteCoords"},
      {InjectReject::SendInputBlocked, 5, "send_input_blocked", "SendInputBlocked"},
      {InjectReject::Unknown, 6, "unknown", "Unknown"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(static_cast<int>(row.r), row.value);
    EXPECT_EQ(reason_word(row.r), row.word);
    EXPECT_EQ(InjectError{row.r}.to_string(), row.word);
    EXPECT_EQ(InjectError{row.r}.debug_string(), std::string("InjectError(") + row.name + ")");
    const corvane_host_core::Error e = inject_reject_err(row.r);
    EXPECT_EQ(e.message(), row.word);
    EXPECT_EQ(classify_inject_error(e), row.r);
  }
  // Text that is no reason word maps to Unknown, so a caller cannot tell it from a real Unknown
  // refusal by the classification alone.
  EXPECT_EQ(classify_inject_error(corvane_host_core::Error("display asleep")), InjectReject::Unknown);
}

TEST(NullInjector, CountsWhatItSwallows) {
  GateCounts counts;
  // The injector counts into the caller's object, so the test can read the counts directly and
  // later preset one of them.
  NullInjector gate(counts);
  EXPECT_TRUE(gate.inject_key({36, true, 0}));
  EXPECT_TRUE(gate.inject_mouse({0, 0, corvane_proto::MouseEventType::Scroll, 0, 0, 1}));
  EXPECT_TRUE(gate.inject_mouse({0, 0, corvane_proto::MouseEventType::LeftDown, 0, 0, 0}));
  EXPECT_TRUE(gate.inject_mouse({0, 0, corvane_proto::MouseEventType::Move, 0, 0, 0}));
  // Four swallowed events: the key counts 1, and the three pointer events are spread over two
  // counters as 2 and 1.
  EXPECT_EQ(counts, (GateCounts{1, 2, 1, 0}));
  // Releasing succeeds although nothing was ever pressed, and the evidence stays at its default.
  // Waking the display is the exception: it reports an error instead of pretending to work.
  EXPECT_TRUE(gate.release_held_input());
  EXPECT_EQ(gate.input_release_evidence(), corvane_host_core::traits::InputReleaseEvidence{});
  auto wake = gate.wake_display();
  ASSERT_FALSE(wake);
  EXPECT_EQ(wake.error().message(), "display wake is not implemented by this injector");
  // Counters saturate.
  counts.keys = UINT64_MAX;
  EXPECT_TRUE(gate.inject_key({1, false, 0}));
  EXPECT_EQ(counts.keys, UINT64_MAX);
  // The total saturates too. Adding the three pointer events to UINT64_MAX would otherwise wrap to
  // 2.
  EXPECT_EQ(counts.total(), UINT64_MAX);
}

TEST(HostSession, AuthorizeAsksTheRoster) {
  corvane_testkit::FakeRosterStore roster;
  // All three viewers share one key, so the differing answers below can come only from their
  // roster records. records is in pairing order: index 1 is viewer-2 and index 2 is viewer-3.
  const auto key = corvane_core::base64::encode(corvane_core::crypto::generate_keypair()->public_key);
  roster.pair("viewer-1", key, "V");
  roster.pair("viewer-2", key, "W");
  roster.pair("viewer-3", key, "X");
  roster.records[1].blocked = true;
  roster.records[2].status = "unpair_pending";

  HostSession s{NoiseSession{}};
  EXPECT_TRUE(s.authorize("viewer-1", roster));
  EXPECT_EQ(s.authorized_client(), "viewer-1");
  auto blocked = s.authorize("viewer-2", roster);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "device viewer-2 is not an active paired client — refusing session");
  // A refused attempt does not clear or replace the client authorized before it.
  EXPECT_EQ(s.authorized_client(), "viewer-1");
  // A pending unpair already counts as not active, and an id the roster does not hold is refused
  // in the same way.
  EXPECT_FALSE(s.authorize("viewer-3", roster));
  EXPECT_FALSE(s.authorize("nobody", roster));
}

TEST(BlobFrames, DecodeByTypeAndReportTheirType) {
  namespace fs = corvane_proto::fs;
  // nullopt here means the type is not a blob message, even though the body is well formed for its
  // own type.
  EXPECT_EQ(corvane_host_core::blob_frame::decode(mt::FS_ROOTS_REQ, fs::encode_roots_req({"s", 1})), std::nullopt);
  const auto done = corvane_host_core::blob_frame::decode(mt::BLOB_DONE,
                                                          corvane_proto::blob::encode_done({"s", 1, true, ""}));
  ASSERT_TRUE(done);
  // The type is recovered from the decoded value, so decode and msg_type have to agree on the
  // mapping.
  EXPECT_EQ(corvane_host_core::blob_frame::msg_type(*done), mt::BLOB_DONE);
}

}  // namespace
}  // namespace host_session_test
