// The host session driver fed arbitrary sequences of frames, ticks,
// closures and builder calls at arbitrary (also backward) instants. A
// scripted viewer with the paired key lets the input reach every phase: it
// can authenticate, request a session, run the Noise handshake and seal
// inner messages of any type and body, so the sealed dispatch runs on real
// ciphertext. Pairing rounds, confirms in both forms, operator decisions,
// tailnet answers and unpairing run against the same roster, which every
// input starts from afresh. Nothing may crash, abort or trip a sanitizer.
//
// Every run is the same for the same input: the roster is in memory, the
// driver's randomness is seeded and every key (the ephemerals too) is fixed;
// no state directory, no environment. Each input runs twice and must give
// the same actions both times, and a tick before the driver's next_deadline
// must give none.
//
// Input: a sequence of operations; each is an opcode byte and its arguments
// (missing bytes read as zero).
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "corvane_core/base64.h"
#include "corvane_core/crypto.h"
#include "corvane_host_core/control.h"
#include "corvane_host_core/pairing.h"
#include "corvane_host_core/session_driver.h"
#include "corvane_host_core/tailscale_whois.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/fake_roster_store.h"
#include "corvane_testkit/seeded_random.h"
#include "quiet_logs.h"

namespace {

namespace sd = corvane_host_core::session_driver;
namespace mt = corvane_proto::msg_type;
using corvane_proto::Bytes;
using corvane_proto::Value;

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  bool empty() const { return n == 0; }
  std::uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>((u8() << 8) | u8()); }
  std::uint32_t u32() { return (std::uint32_t{u16()} << 16) | u16(); }
  Bytes bytes(std::size_t len) {
    len = std::min(len, n);
    Bytes out(p, p + len);
    p += len;
    n -= len;
    return out;
  }
  std::string text(std::size_t len) {
    const Bytes b = bytes(len);
    return std::string(b.begin(), b.end());
  }
};

// Injects nothing; refuses when told to.
struct FuzzInjector final : corvane_host_core::traits::InputInjector {
  using R = std::expected<void, corvane_host_core::Error>;
  bool refuse = false;
  R inject_key(const corvane_proto::KeyEvent&) override { return answer(); }
  R inject_mouse(const corvane_proto::MouseEvent&) override { return answer(); }
  R release_held_input() override { return {}; }
  R wake_display() override { return {}; }
  R answer() const {
    if (!refuse) return {};
    return std::unexpected(
        corvane_host_core::session::inject_reject_err(corvane_host_core::session::InjectReject::OutsideDisplay));
  }
};

struct Keys {
  corvane_core::crypto::KeyPair host;
  corvane_core::crypto::KeyPair viewer;
};

// Made once: the two fixed key pairs.
const Keys& keys() {
  static const Keys k{corvane_core::noise::key_pair_of(Bytes(32, 0x22)).value(),
                      corvane_core::noise::key_pair_of(Bytes(32, 0x11)).value()};
  return k;
}

// The viewer's ephemeral key: fixed, as the driver's comes from its seeded source.
const Bytes kViewerEphemeral(32, 0x33);

namespace tw = corvane_host_core::tailscale_whois;

// A Tailscale answer chosen by one byte: eligible peers that differ in node,
// user, login, tags and routes, each refusal, and each daemon failure.
tw::VerifyAnswer answer_of(std::uint8_t b) {
  tw::TailnetPeer peer;
  peer.stable_id = (b & 1) ? "nA" : "nB";
  peer.name = (b & 2) ? "laptop.ts.net." : "...";
  peer.login_name = (b & 4) ? "a@x" : "b@x";
  peer.user_id = (b & 8) ? 1 : 2;
  if (b & 16) peer.tags = {"tag:x"};
  if (b & 32) peer.allowed_ips = {"10.0.0.0/8"};
  switch (b >> 6) {
    case 0: return tw::Eligibility{tw::Eligibility::Eligible{std::move(peer)}};
    case 1: return tw::Eligibility{tw::Eligibility::Tagged{{"tag:x"}}};
    case 2: return tw::Eligibility{tw::Eligibility::ForeignAccount{1, 2}};
    default: return std::unexpected(tw::WhoisError{static_cast<tw::WhoisError::Kind>(b % 6), {}, 404});
  }
}

Bytes plain(std::uint8_t type, std::vector<Value> items) {
  return corvane_proto::build_raw_message(type, 0, 0, corvane_proto::write_body(items));
}

sd::Source source_of(std::uint8_t b) { return (b & 0x80) ? sd::Source::relay() : sd::Source::lan(b & 0x03); }

// The viewer's half of the handshake and transport.
struct Viewer {
  std::optional<corvane_core::crypto::NoiseInitiator> initiator;
  std::optional<corvane_core::crypto::NoiseSession> transport;
  std::string sid;
};

// The session id named by the latest SESSION_READY or relay start.
void note_session_id(const sd::Actions& actions, Viewer& viewer) {
  for (const auto& a : actions) {
    const auto* s = a.get_if<sd::Action::Send>();
    if (!s || s->frame.size() < 8 || s->frame[0] != mt::SESSION_READY) continue;
    const auto items = corvane_proto::read_body(corvane_proto::ByteView(s->frame).subspan(8));
    if (items && !items->empty()) viewer.sid = corvane_proto::v_string((*items)[0]).value_or("");
  }
}

// The host's message 2, when the actions carry one.
void take_message_2(const sd::Actions& actions, Viewer& viewer) {
  for (const auto& a : actions) {
    const auto* s = a.get_if<sd::Action::Send>();
    if (!s || s->frame.size() < 8 || s->frame[0] != mt::NOISE_HANDSHAKE || !viewer.initiator) continue;
    const auto items = corvane_proto::read_body(corvane_proto::ByteView(s->frame).subspan(8));
    if (!items || items->size() < 2) continue;
    if (const auto m2 = (*items)[1].as_bin()) (void)viewer.initiator->read_message(*m2);
  }
}

}  // namespace

namespace {

// One run of an input; every action the driver returned, in order.
sd::Actions run(const std::uint8_t* data, std::size_t size) {
  const Keys& k = keys();
  // The roster every input starts from: the viewer, an active paired client.
  corvane_testkit::FakeRosterStore roster;
  roster.pair("viewer-1", corvane_core::base64::encode(k.viewer.public_key));
  corvane_testkit::SeededRandom random(1);
  sd::SessionDriver driver(sd::HostIdentity{"host-1", "Fuzz Host", "Linux",
                                            Bytes(k.host.private_key.begin(), k.host.private_key.end()),
                                            Bytes(k.host.public_key.begin(), k.host.public_key.end())},
                           sd::DriverConfig{}, roster, random);
  sd::Actions transcript;
  FuzzInjector injector;
  Viewer viewer;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
  Reader in{data, size};
  int steps = 0;

  while (!in.empty() && ++steps < 256) {
    const std::uint8_t op = in.u8();
    // Every operation moves time by a signed amount (up to about ±33 s).
    now += std::chrono::milliseconds(static_cast<std::int16_t>(in.u16()));
    const sd::Source src = source_of(in.u8());
    sd::Actions out;
    switch (op % 20) {
      case 0: {  // raw bytes as a frame
        const Bytes frame = in.bytes(in.u8());
        out = driver.handle_frame(src, frame, injector, now);
        break;
      }
      case 1: {  // a well-formed plain frame of any type and body
        const std::uint8_t type = in.u8();
        const Bytes body = in.bytes(in.u8());
        out = driver.handle_frame(src, corvane_proto::build_raw_message(type, in.u8() & 0x3b, 0, body), injector,
                                  now);
        break;
      }
      case 2:
        out = driver.handle_frame(src, plain(mt::AUTH_REQUEST, {Value::str(in.u8() & 1 ? "viewer-1" : "other")}),
                                  injector, now);
        break;
      case 3:
        out = driver.handle_frame(src, plain(mt::SESSION_REQUEST, {Value::str("host-1"), Value::boolean(in.u8() & 1)}),
                                  injector, now);
        break;
      case 4: {  // the relay announces a session
        viewer.sid = in.text(in.u8() % 40);
        out = driver.handle_frame(src, plain(mt::SESSION_READY, {Value::str(viewer.sid), Value::str("viewer-1")}),
                                  injector, now);
        break;
      }
      case 5: {  // handshake message 1
        auto init = corvane_core::crypto::NoiseInitiator::create(k.viewer.private_key,
                                                                 corvane_core::noise::fixed_ephemeral_key(kViewerEphemeral));
        if (!init) break;
        viewer.initiator.emplace(std::move(*init));
        viewer.transport.reset();
        auto m1 = viewer.initiator->write_message();
        if (!m1) break;
        out = driver.handle_frame(src, plain(mt::NOISE_HANDSHAKE, {Value::str(viewer.sid), Value::bin(*m1)}), injector,
                                  now);
        take_message_2(out, viewer);
        break;
      }
      case 6: {  // handshake message 3
        if (!viewer.initiator) break;
        auto m3 = viewer.initiator->write_message();
        if (!m3) break;
        auto session = viewer.initiator->into_transport();
        viewer.initiator.reset();
        if (session) viewer.transport.emplace(std::move(*session));
        out = driver.handle_frame(src, plain(mt::NOISE_HANDSHAKE, {Value::str(viewer.sid), Value::bin(*m3)}), injector,
                                  now);
        break;
      }
      case 7: {  // a sealed inner message of any type and body
        const std::uint8_t type = in.u8();
        const Bytes plaintext = in.bytes(in.u16() % 2048);
        if (!viewer.transport) break;
        auto sealed = viewer.transport->encrypt_v2(plaintext);
        if (!sealed) break;
        injector.refuse = (type & 0x80) != 0;
        out = driver.handle_frame(src, corvane_proto::build_raw_message(type, corvane_proto::FLAGS_SEALED, 0, *sealed),
                                  injector, now);
        break;
      }
      case 8: {  // a tick; one before the driver's deadline must do nothing
        const auto deadline = driver.next_deadline();
        out = driver.tick(now);
        if ((!deadline || now < *deadline) && !out.empty()) std::abort();
        break;
      }
      case 9:
        out = driver.lan_closed(in.u8() & 0x03);
        break;
      case 10:
        out = driver.relay_closed();
        break;
      case 11:
        switch (in.u8() % 3) {
          case 0: out = driver.end_active_session(); break;
          case 1: out = driver.fail_active_session("fuzz"); break;
          default: out = driver.end_session_for_client(in.u8() & 1 ? "viewer-1" : "x"); break;
        }
        break;
      case 12: {  // the runtime's settings
        const std::uint8_t bits = in.u8();
        sd::DriverConfig config = driver.config();
        config.file_transfer_allowed = bits & 1;
        config.interactive_user_present = bits & 2;
        config.provider_can_browse = bits & 4;
        config.virtual_display_capability = bits & 8;
        config.file_caps = in.u8();
        driver.set_config(std::move(config));
        driver.set_host_codecs(in.bytes(in.u8() % 4));
        break;
      }
      case 13: {  // outbound builders with any arguments
        const std::uint8_t type = in.u8();
        const Bytes body = in.bytes(in.u8());
        (void)driver.build_fs_send(type, body);
        (void)driver.build_blob_send(type, body);
        (void)driver.build_e2e_pong_send(body);
        (void)driver.build_cursor_sync_send(static_cast<double>(type), -1.5);
        (void)driver.build_clipboard_send_marked(std::string(body.begin(), body.end()), type & 1);
        (void)driver.build_host_direct_paths_send({});
        const std::vector<std::uint32_t> slots{type, 7};
        (void)driver.virtual_display_status(std::nullopt, slots);
        (void)driver.capabilities_refresh();
        (void)driver.update_display_info(body);
        break;
      }
      case 14: {  // CLIENT_INFO for the latest session id
        const bool view_only = in.u8() & 1;
        const std::uint8_t caps = in.u8();
        out = driver.handle_frame(
            src,
            plain(mt::CLIENT_INFO,
                  {Value::str(viewer.sid), Value::boolean(view_only), Value::array({Value::str("hevc")}),
                   Value::boolean(false), Value::boolean(true), Value::boolean(true), Value::boolean(true),
                   Value::str("linux"), Value::boolean(true), Value::str("wifi"), Value::nil(), Value::uint(caps),
                   Value::boolean(true), Value::boolean(true)}),
            injector, now);
        break;
      }
      case 15: {  // operator re-entry of a raw frame
        const Bytes frame = in.bytes(in.u8());
        out = driver.handle_operator_approved_frame(src, frame, injector, now);
        break;
      }
      case 16: {  // the operator arms, re-arms or disarms a round
        const std::uint8_t b = in.u8();
        if (b & 1) {
          driver.disarm_pairing();
        } else {
          driver.install_pairing(corvane_host_core::pairing::PairingState{(b & 2) ? "123456" : "654321", now});
        }
        sd::DriverConfig config = driver.config();
        config.tailnet_door = b & 4;
        driver.set_config(std::move(config));
        break;
      }
      case 17: {  // a PAIRING_CONFIRM in either form, with or without the right code
        const std::uint8_t b = in.u8();
        const Bytes key = (b & 1) ? Bytes(k.viewer.public_key.begin(), k.viewer.public_key.end()) : in.bytes(32);
        const std::string client = (b & 2) ? "viewer-1" : "client-" + std::to_string(b >> 5);
        const std::string code = (b & 8) ? std::string("123456") : in.text(in.u8() % 8);
        std::vector<Value> items;
        if (b & 4) {  // relay form
          items = {Value::str("host-1"), Value::bin(key), Value::str(client),
                   (b & 8) ? Value::str("token") : Value::nil(), Value::str("Phone"), Value::nil(),
                   Value::str((b & 16) ? "qr" : "code")};
        } else {
          items = {Value::str(client), Value::bin(key), Value::str(code), Value::nil(), Value::str(client),
                   Value::str("Laptop"), Value::str((b & 16) ? "qr" : "x"),
                   Value::map({Value::str("s"), Value::str("nA"), Value::str("l"), Value::str("a@x")})};
        }
        const Bytes frame = plain(mt::PAIRING_CONFIRM, std::move(items));
        out = (b & 0x80) ? driver.handle_operator_approved_frame(src, frame, injector, now)
                         : driver.handle_frame(src, frame, injector, now);
        break;
      }
      case 18: {  // the operator decides, the verifier answering as told
        const std::uint8_t b = in.u8();
        const std::uint8_t a = in.u8();
        const auto decided = driver.decide_pending_pairing(b & 1, now, [&]() -> std::optional<tw::VerifyAnswer> {
          if (b & 2) return std::nullopt;
          return answer_of(a);
        });
        if (decided) out = *decided;
        break;
      }
      default: {  // the runtime's tailnet answers, or the operator unpairs
        const std::uint8_t b = in.u8();
        const tw::VerifyAnswer verdict = answer_of(in.u8());
        const tw::VerifyAnswer recheck = answer_of(in.u8());
        const sd::Action::TailnetVerifyRequest request{
            sd::Source::lan(b & 3),
            sd::TailnetConfirm{(b & 4) ? "viewer-1" : "laptop-1", "Laptop",
                               (b & 8) ? Bytes(k.viewer.public_key.begin(), k.viewer.public_key.end()) : Bytes(31, 1),
                               (b & 16) ? std::optional(tw::TailnetClaim{"nA", "a@x"}) : std::nullopt}};
        const tw::SelfIdentity self{"nS", "a@x", 1, "h", "t", "s"};
        const std::optional<tw::PinnedIdentity> pinned =
            (b & 32) ? std::optional(tw::PinnedIdentity{"nS", "a@x"}) : std::nullopt;
        switch ((b >> 6) & 3) {
          case 0:
            if (verdict) out = driver.begin_tailnet_hold(request, *verdict, self, now);
            break;
          case 1:
            if (verdict) out = driver.complete_tailnet_auto_pair(request, *verdict, self, pinned, recheck, now);
            break;
          case 2: out = driver.unpair_client(request.confirm.client_device_id); break;
          default: out = driver.unpair_all_clients().actions; break;
        }
        break;
      }
    }
    note_session_id(out, viewer);
    transcript.insert(transcript.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
  }
  return transcript;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_logs::quiet();
  // The same input must give the same actions.
  if (run(data, size) != run(data, size)) std::abort();
  return 0;
}
