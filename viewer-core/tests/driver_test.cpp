/*
 * Runs the viewer's connection state machine against a scripted host without a network: frames go
 * in one at a time and the returned actions are checked. A connect asks for auth, the host's
 * answers lead through the session request and two host info frames to a Noise XX handshake, and
 * the finished session can be taken once. Rig ties host, viewer keys and driver together, and a
 * fixed ephemeral key makes the viewer's first message predictable. The last tests cover the wire
 * header parser and the rule that decides whether a newly built session replaces the live one.
 */
#include "corvane_viewer_core/driver.h"

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "corvane_core/crypto.h"
#include "corvane_proto/message_type.h"
#include "corvane_proto/msgpack.h"
#include "corvane_testkit/scripted_host.h"
#include "corvane_viewer_core/session_commit.h"

namespace driver_test {
namespace {
using namespace corvane_viewer_core::driver;
using corvane_proto::Value;
using corvane_proto::msgpack::Writer;
namespace crypto = corvane_core::crypto;
namespace noise = corvane_core::noise;
namespace mt = corvane_proto::msg_type;

// The viewer's ephemeral private key in every handshake of these tests.
const Bytes kEphemeral(32, 0x5a);

// Wraps a body in a plain frame with flags and counter 0, for bodies that a test makes up itself,
// such as malformed ones.
Bytes frame_of(std::uint8_t type, const Value& body) {
  Writer w;
  w.value(body);
  return corvane_proto::build_raw_message(type, 0, 0, w.bytes());
}

crypto::KeyPair keys() {
  auto k = crypto::generate_keypair();
  EXPECT_TRUE(k);
  return *k;
}

Bytes bytes_of(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

using corvane_testkit::ScriptedHost;

// Leaves the caps byte and the direct paths flag at their defaults; the full handshake test sees
// them as 0 and true in CLIENT_INFO.
DriverConfig config_for(Bytes pin, Bytes private_key) {
  DriverConfig c;
  c.client_device_id = "viewer-1";
  c.target_host_id = "host-1";
  c.pinned_host_key = std::move(pin);
  c.local_static_key = std::move(private_key);
  return c;
}

ConnectionDriver driver_of(DriverConfig config) {
  return ConnectionDriver(std::move(config), noise::fixed_ephemeral_key(kEphemeral));
}

// The order of the members matters: driver is built from the keys of host and viewer, and members
// are initialised in declaration order, so it has to come after both.
struct Rig {
  ScriptedHost host;
  crypto::KeyPair viewer = keys();
  ConnectionDriver driver;

  // Without a pin the host's own public key is pinned and the handshake can succeed; a test passes
  // another key to make the comparison fail.
  explicit Rig(std::optional<Bytes> pin = std::nullopt)
      : driver(driver_of(config_for(pin ? *pin : bytes_of(host.keys_of().public_key), bytes_of(viewer.private_key)))) {}

  Actions feed(Source source, const Bytes& frame) {
    const auto f = parse_wire(frame);
    EXPECT_TRUE(f);
    return driver.on_message(source, f->header, f->body);
  }

  // Runs up to the point where Noise message 1 has gone out; returns it.
  Bytes to_handshake(Source source = Source::Lan) {
    // The replies on the way are dropped. Capabilities arrive last here and complete the host
    // info, so message 1 is the answer to that frame.
    driver.on_connect(source);
    feed(source, host.auth_ok());
    feed(source, host.session_ready());
    feed(source, host.display_info());
    const auto out = feed(source, host.capabilities());
    EXPECT_EQ(out.size(), 1u);
    if (out.empty()) return {};
    return out[0].get_if<Action::SendFrame>()->frame;
  }
};

// The type is the first byte of a frame; 0 stands for an action that sends nothing.
std::uint8_t type_of(const Action& a) {
  const auto* send = a.get_if<Action::SendFrame>();
  return send ? send->frame.at(0) : 0;
}

// Parses from keep, a copy the caller owns, rather than from the action's frame. Passing the same
// keep again overwrites the bytes that earlier items were read from, so finish with those first. A
// body that can't be read gives an empty list.
std::vector<Value> body_items(const Bytes& frame, std::vector<std::uint8_t>& keep) {
  keep = frame;
  const auto f = parse_wire(keep);
  auto items = corvane_proto::read_body(f->body);
  return items ? std::move(*items) : std::vector<Value>{};
}

TEST(ConnectionDriver, FullHandshakeEstablishesASealedSession) {
  Rig rig;
  const auto auth = rig.driver.on_connect(Source::Relay);
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(type_of(auth[0]), mt::AUTH_REQUEST);
  EXPECT_EQ(auth[0].get_if<Action::SendFrame>()->source, Source::Relay);
  EXPECT_EQ(rig.driver.phase(), Phase::AwaitAuth);

  const auto request = rig.feed(Source::Relay, rig.host.auth_ok());
  ASSERT_EQ(request.size(), 1u);
  EXPECT_EQ(type_of(request[0]), mt::SESSION_REQUEST);
  Bytes keep;
  const auto req_items = body_items(request[0].get_if<Action::SendFrame>()->frame, keep);
  ASSERT_EQ(req_items.size(), 2u);
  EXPECT_EQ(*req_items[0].as_raw_str(), "host-1");
  EXPECT_EQ(req_items[1].as_bool(), true);

  EXPECT_TRUE(rig.feed(Source::Relay, rig.host.session_ready()).empty());
  EXPECT_EQ(rig.driver.phase(), Phase::AwaitHostInfo);
  // Capabilities first: held until the display information arrives.
  EXPECT_TRUE(rig.feed(Source::Relay, rig.host.capabilities()).empty());
  // The second of the two host info frames starts the handshake, whichever it is; to_handshake
  // sends them the other way round.
  const auto msg1 = rig.feed(Source::Relay, rig.host.display_info());
  ASSERT_EQ(msg1.size(), 1u);
  EXPECT_EQ(type_of(msg1[0]), mt::NOISE_HANDSHAKE);
  EXPECT_EQ(rig.driver.phase(), Phase::Handshaking);
  EXPECT_EQ(rig.driver.display_size(), (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
  EXPECT_EQ(rig.driver.host_file_caps(), 0x0f);
  EXPECT_TRUE(rig.driver.host_flag_5());
  EXPECT_TRUE(rig.driver.host_flag_6());
  EXPECT_TRUE(rig.driver.host_flag_10());
  EXPECT_TRUE(rig.driver.host_virtual_display());
  EXPECT_EQ(rig.driver.virtual_display_removal_state(), (std::pair<bool, std::vector<std::uint32_t>>{false, {}}));

  // Message 2 completes the viewer's side in one step: message 3, CLIENT_INFO and Established come
  // back together, in that order.
  const auto done = rig.feed(Source::Relay, rig.host.answer_message_1(msg1[0].get_if<Action::SendFrame>()->frame));
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(type_of(done[0]), mt::NOISE_HANDSHAKE);
  EXPECT_EQ(type_of(done[1]), mt::CLIENT_INFO);
  EXPECT_EQ(done[1].get_if<Action::SendFrame>()->frame.at(1), 0) << "CLIENT_INFO travels plain";
  ASSERT_TRUE(done[2].get_if<Action::Established>());
  EXPECT_EQ(done[2].get_if<Action::Established>()->session_id, "sid-1");
  const auto info = body_items(done[1].get_if<Action::SendFrame>()->frame, keep);
  ASSERT_EQ(info.size(), 14u);
  EXPECT_EQ(*info[0].as_raw_str(), "sid-1");
  EXPECT_EQ(info[11].as_u64(), 0u);
  EXPECT_EQ(info[12].as_bool(), true);
  EXPECT_EQ(info[13].as_bool(), true);

  // The host can finish its side only after message 3, so this has to come before host.session()
  // is used.
  rig.host.read_message_3(done[0].get_if<Action::SendFrame>()->frame);
  auto session = rig.driver.take_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(rig.driver.phase(), Phase::Taken);
  // The session is handed over once; a second call finds none.
  EXPECT_FALSE(rig.driver.take_session());
  EXPECT_EQ(session->handshake_hash(), rig.host.session().handshake_hash());
  const std::uint8_t ping[] = {1, 2, 3};
  // Sealing on one side and opening on the other shows that the viewer's sending key is the host's
  // receiving key, which equal hashes alone would not.
  const auto sealed = session->encrypt_v2(ping);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(rig.host.session().decrypt_v2(*sealed), (Bytes{1, 2, 3}));
}

TEST(ConnectionDriver, EphemeralKeysComeFromTheGivenSource) {
  // Message 1 of XX is the ephemeral public key alone: the source's.
  Rig rig;
  const auto msg1 = rig.to_handshake();
  Bytes keep;
  const auto items = body_items(msg1, keep);
  ASSERT_EQ(items.size(), 2u);
  const auto ephemeral = noise::key_pair_of(kEphemeral);
  ASSERT_TRUE(ephemeral);
  EXPECT_EQ(bytes_of(*items[1].as_bin()), bytes_of(ephemeral->public_key));

  // The same keys and host give the same frames, byte for byte, every run.
  auto run = [](const crypto::KeyPair& host_keys, const crypto::KeyPair& viewer_keys) {
    // Each run gets a new driver and host, so no state carries over. The scripted host's own key
    // plays no part, since the run stops at message 1 and the pin is first compared when message 2
    // arrives.
    ConnectionDriver d =
        driver_of(config_for(bytes_of(host_keys.public_key), bytes_of(viewer_keys.private_key)));
    ScriptedHost host;
    std::vector<Actions> out{d.on_connect(Source::Lan)};
    for (const Bytes& f : {host.auth_ok(), host.session_ready(), host.display_info(), host.capabilities()}) {
      const auto w = parse_wire(f);
      out.push_back(d.on_message(Source::Lan, w->header, w->body));
    }
    return out;
  };
  const auto host_keys = keys();
  const auto viewer_keys = keys();
  // Compares five action lists, from the connect to message 1; with a random ephemeral key the
  // last one would differ.
  EXPECT_EQ(run(host_keys, viewer_keys), run(host_keys, viewer_keys));

  // A source that fails fails message 1, retryably.
  ScriptedHost host;
  ConnectionDriver failing(config_for(bytes_of(host.keys_of().public_key), bytes_of(viewer_keys.private_key)),
                           [] { return noise::Result<noise::KeyPair>(std::unexpected(std::string("no entropy"))); });
  failing.on_connect(Source::Lan);
  Actions last;
  for (const Bytes& f : {host.auth_ok(), host.session_ready(), host.display_info(), host.capabilities()}) {
    const auto w = parse_wire(f);
    last = failing.on_message(Source::Lan, w->header, w->body);
  }
  ASSERT_EQ(last.size(), 1u);
  const auto* fail = last[0].get_if<Action::Fail>();
  ASSERT_TRUE(fail);
  EXPECT_TRUE(fail->retryable);
  EXPECT_EQ(fail->reason, "noise write_message (msg1) failed: no entropy");
}

TEST(ConnectionDriver, PinMismatchSendsNothingAndFailsForGood) {
  // A valid key pair that is not the host's: the handshake runs normally until message 2 brings
  // the host's real static key, which is what the pin is compared with.
  const auto other = keys();
  Rig rig(bytes_of(other.public_key));
  const Bytes msg1 = rig.to_handshake();
  const auto out = rig.feed(Source::Lan, rig.host.answer_message_1(msg1));
  // The Fail is the only action: message 3, which in XX would carry the viewer's own static key,
  // is not sent.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(*out[0].get_if<Action::Fail>(), (Action::Fail{false, "host key pin mismatch \u2014 possible MITM"}));
  EXPECT_EQ(rig.driver.phase(), Phase::Failed);
  EXPECT_FALSE(rig.driver.take_session());
}

TEST(ConnectionDriver, FailuresCarryTheirReasonAndRetryability) {
  // In this table the failures while waiting for auth are final and those in later steps are
  // retryable.
  struct Case {
    const char* what;
    int step;  // 0 after on_connect, 1 after auth, 2 in the handshake
    Bytes frame;
    Action::Fail want;
  } cases[] = {
      {"auth refused without text", 0, frame_of(mt::AUTH_RESPONSE, Value::array({Value::boolean(false)})),
       {false, "auth refused"}},
      {"auth refused with text", 0,
       frame_of(mt::AUTH_RESPONSE, Value::array({Value::boolean(false), Value::str("Device not paired")})),
       {false, "Device not paired"}},
      {"auth malformed", 0, frame_of(mt::AUTH_RESPONSE, Value::array({Value::str("yes")})),
       {false, "malformed AUTH_RESPONSE"}},
      {"session ready malformed", 1, frame_of(mt::SESSION_READY, Value::array({Value::str("s")})),
       {true, "malformed SESSION_READY"}},
      {"noise element 1 a map", 2,
       frame_of(mt::NOISE_HANDSHAKE, Value::array({Value::str("sid-1"), Value::map({})})),
       {true, "malformed NOISE_HANDSHAKE (msg2)"}},
      {"noise one element", 2, frame_of(mt::NOISE_HANDSHAKE, Value::array({Value::str("sid-1")})),
       {true, "malformed NOISE_HANDSHAKE (msg2)"}},
      {"noise session id not text", 2,
       frame_of(mt::NOISE_HANDSHAKE, Value::array({Value::uint(1), Value::bin({})})),
       {true, "malformed NOISE_HANDSHAKE (msg2)"}},
  };
  for (const auto& c : cases) {
    Rig rig;
    if (c.step == 2) {
      rig.to_handshake();
    } else {
      rig.driver.on_connect(Source::Lan);
      if (c.step == 1) rig.feed(Source::Lan, rig.host.auth_ok());
    }
    const auto out = rig.feed(Source::Lan, c.frame);
    ASSERT_EQ(out.size(), 1u) << c.what;
    ASSERT_TRUE(out[0].get_if<Action::Fail>()) << c.what;
    EXPECT_EQ(*out[0].get_if<Action::Fail>(), c.want) << c.what;
    EXPECT_EQ(rig.driver.phase(), Phase::Failed) << c.what;
    // Failed is terminal until a new connect.
    EXPECT_TRUE(rig.feed(Source::Lan, rig.host.auth_ok()).empty()) << c.what;
  }

  // A corrupt message 2 is a Noise read failure.
  Rig rig;
  rig.to_handshake();
  // The body has the right shape, text and binary, so it passes the check for a malformed message
  // and fails only when Noise reads it.
  const std::uint8_t junk[96] = {};
  const auto out =
      rig.feed(Source::Lan, frame_of(mt::NOISE_HANDSHAKE, Value::array({Value::str("sid-1"), Value::bin(junk)})));
  ASSERT_EQ(out.size(), 1u);
  const auto* fail = out[0].get_if<Action::Fail>();
  ASSERT_TRUE(fail);
  EXPECT_TRUE(fail->retryable);
  EXPECT_TRUE(fail->reason.starts_with("noise read_message (msg2) failed: ")) << fail->reason;

  // A private key that is not 32 bytes fails the initiator.
  ConnectionDriver bad = driver_of(config_for({}, {1, 2}));
  ScriptedHost host;
  bad.on_connect(Source::Lan);
  // The two-byte key goes unnoticed until the handshake is set up, so the first three frames must
  // bring no Fail.
  for (const Bytes& f : {host.auth_ok(), host.session_ready(), host.display_info()}) {
    const auto w = parse_wire(f);
    for (const auto& a : bad.on_message(Source::Lan, w->header, w->body)) EXPECT_FALSE(a.get_if<Action::Fail>());
  }
  const auto caps = host.capabilities();
  const auto w = parse_wire(caps);
  const auto init = bad.on_message(Source::Lan, w->header, w->body);
  ASSERT_EQ(init.size(), 1u);
  ASSERT_TRUE(init[0].get_if<Action::Fail>());
  EXPECT_TRUE(init[0].get_if<Action::Fail>()->retryable);
  EXPECT_TRUE(init[0].get_if<Action::Fail>()->reason.starts_with("noise initiator init failed: "));
}

TEST(ConnectionDriver, OutOfPhaseAndForeignSourceFramesAreIgnored) {
  Rig rig;
  EXPECT_TRUE(rig.feed(Source::Lan, rig.host.auth_ok()).empty()) << "Idle ignores everything";
  rig.driver.on_connect(Source::Lan);
  EXPECT_TRUE(rig.feed(Source::Relay, rig.host.auth_ok()).empty());
  EXPECT_EQ(rig.driver.phase(), Phase::AwaitAuth);
  // This one is accepted and moves the driver to AwaitSession, which makes the next AUTH_RESPONSE
  // out of phase.
  rig.feed(Source::Lan, rig.host.auth_ok());
  // An AUTH_RESPONSE while waiting for SESSION_READY changes nothing.
  EXPECT_TRUE(rig.feed(Source::Lan, rig.host.auth_ok()).empty());
  EXPECT_EQ(rig.driver.phase(), Phase::AwaitSession);
  // SESSION_READY from the relay while bound to the LAN.
  EXPECT_TRUE(rig.feed(Source::Relay, rig.host.session_ready()).empty());
  EXPECT_EQ(rig.driver.phase(), Phase::AwaitSession);
  // Media and unknown types.
  for (std::uint8_t type : {mt::VIDEO_FRAME, mt::AUDIO_FRAME, mt::AUDIO_MUTE, std::uint8_t{0xee}}) {
    EXPECT_TRUE(rig.feed(Source::Lan, corvane_proto::build_raw_message(type, 0x0c, 0, Bytes{1, 2})).empty());
  }
  EXPECT_EQ(rig.driver.phase_source(), Source::Lan);
  // on_connect restarts from any phase, on the new source.
  const auto again = rig.driver.on_connect(Source::Relay);
  // Here the restart happens in AwaitSession: the auth request goes out again, and the relay takes
  // the place of the LAN as the bound source.
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(rig.driver.phase(), Phase::AwaitAuth);
  EXPECT_EQ(rig.driver.phase_source(), Source::Relay);
}

TEST(ConnectionDriver, HostInfoIsHeldReplacedAndBadBodiesDoNotCount) {
  Rig rig;
  rig.driver.on_connect(Source::Lan);
  rig.feed(Source::Lan, rig.host.auth_ok());
  rig.feed(Source::Lan, rig.host.session_ready());
  // Two DISPLAY_INFO before any capabilities: the second replaces the first.
  EXPECT_TRUE(rig.feed(Source::Lan, rig.host.display_info()).empty());
  // The body reads width, height, display count, a name and flag per display, and the current
  // index: 3 + 2 * 2 + 1 = 8 elements.
  EXPECT_TRUE(rig.feed(Source::Lan, frame_of(mt::DISPLAY_INFO,
                                             Value::array({Value::uint(800), Value::uint(600), Value::uint(2),
                                                           Value::str("A"), Value::boolean(false), Value::str("B"),
                                                           Value::boolean(true), Value::uint(1)})))
                  .empty());
  EXPECT_EQ(rig.driver.display_size(), (std::pair<std::uint32_t, std::uint32_t>{800, 600}));
  EXPECT_EQ(rig.driver.current_display(), 1u);
  // A capabilities body that does not parse counts as not received.
  EXPECT_TRUE(rig.feed(Source::Lan, frame_of(mt::MSG_CAPABILITIES, Value::map({}))).empty());
  EXPECT_EQ(rig.driver.phase(), Phase::AwaitHostInfo);
  // An unparsable DISPLAY_INFO keeps the held one.
  EXPECT_TRUE(rig.feed(Source::Lan, frame_of(mt::DISPLAY_INFO, Value::array({Value::sint(-1)}))).empty());
  const auto out = rig.feed(Source::Lan, rig.host.capabilities());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(type_of(out[0]), mt::NOISE_HANDSHAKE);
  // The bad DISPLAY_INFO did not clear the held one, or capabilities could not have started the
  // handshake, and did not change its two displays.
  EXPECT_EQ(rig.driver.displays()->size(), 2u);
}

// Only the tail varies, and 0x0b prints as 11. Eleven fixed elements and the three of the tail
// make the 14 seen in the full handshake.
TEST(ConnectionDriver, ClientInfoForms) {
  struct Case {
    bool direct;
    std::uint8_t caps;
    std::string tail;
  } cases[] = {
      {true, 0x0b, "11, true, true"},
      {false, 0x03, "3, false, true"},
      {false, 0, "0, false, true"},
  };
  for (const auto& c : cases) {
    DriverConfig config;
    config.use_direct_paths_form = c.direct;
    config.caps_byte = c.caps;
    const ConnectionDriver d = driver_of(config);
    const Bytes frame = d.client_info_bytes("s");
    const auto f = parse_wire(frame);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->header.msg_type, mt::CLIENT_INFO);
    EXPECT_EQ(f->header.flags, 0);
    const auto v = corvane_proto::msgpack::read_value(f->body);
    ASSERT_TRUE(v);
    // Comparing the printed value fixes the order and type of all elements at once, so adding or
    // moving one breaks this test.
    EXPECT_EQ(corvane_proto::msgpack::debug_string(v->value),
              "[\"s\", true, [\"h265\", \"h264\"], true, true, true, true, \"Linux\", true, \"unknown\", true, " +
                  c.tail + "]");
  }
}

TEST(ConnectionDriver, ParseWire) {
  // The header takes 8 bytes, so 7 are too few and exactly 8 give a frame with an empty body.
  const Bytes seven(7, 0);
  EXPECT_FALSE(parse_wire(seven));
  // Type 5, flags 1, then the big-endian counter 00 02 = 2 and body length 00 00 00 09 = 9.
  const Bytes eight{5, 1, 0, 2, 0, 0, 0, 9};
  const auto f = parse_wire(eight);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header.msg_type, 5);
  EXPECT_EQ(f->header.flags, 1);
  EXPECT_EQ(f->header.counter, 2);
  EXPECT_EQ(f->header.body_len, 9u);
  EXPECT_TRUE(f->body.empty());
  // The header claims one body byte and two follow; both are kept.
  const Bytes longer{5, 0, 0, 0, 0, 0, 0, 1, 0xaa, 0xbb};
  EXPECT_EQ(parse_wire(longer)->body.size(), 2u) << "the length field is not compared";
}

// A session is installed only if its generation equals the current one and a connection is still
// wanted. An empty result means it was installed; otherwise the session comes back to the caller,
// who then owns it and has to tear it down.
TEST(SessionCommit, GenerationAndWantedDecide) {
  using corvane_viewer_core::session_commit::commit_session_if_current;
  using corvane_viewer_core::session_commit::SessionHolder;
  SessionHolder<std::unique_ptr<int>> holder;
  std::atomic<std::uint64_t> current{3};
  std::atomic<bool> wanted{true};

  EXPECT_FALSE(commit_session_if_current(holder, current, 3, wanted, std::make_unique<int>(1)));
  ASSERT_TRUE(holder.live);
  EXPECT_EQ(**holder.live, 1);

  // A stale build leaves the live one and comes back for teardown.
  auto stale = commit_session_if_current(holder, current, 2, wanted, std::make_unique<int>(2));
  ASSERT_TRUE(stale);
  // Generation 2 against the current 3: the refused pointer comes back intact.
  EXPECT_EQ(**stale, 2);
  EXPECT_EQ(**holder.live, 1);

  // Disconnected meanwhile.
  wanted = false;
  auto unwanted = commit_session_if_current(holder, current, 3, wanted, std::make_unique<int>(3));
  ASSERT_TRUE(unwanted);
  EXPECT_EQ(**holder.live, 1);
  wanted = true;

  // A current build replaces the live one.
  EXPECT_FALSE(commit_session_if_current(holder, current, 3, wanted, std::make_unique<int>(4)));
  EXPECT_EQ(**holder.live, 4);
}

}  // namespace
}  // namespace driver_test
