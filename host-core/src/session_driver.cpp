/*
 * Turns inbound frames, clock ticks, closed transports and operator decisions into lists of
 * Actions for the caller to carry out; nothing is sent from here. A plaintext frame goes from
 * handle_frame to dispatch_plain, a sealed one to handle_encrypted and then translate_event. There
 * is room for one live and one pending session: a newcomer handshakes in pending_ while session_
 * goes on, and take_over swaps them once its key matches the roster. A LAN connection must pass
 * on_auth before on_session_request, while the relay opens sessions with its own ready message.
 * Confirms that need the operator share one hold slot, which decide_pending_pairing empties.
 */
#include "corvane_host_core/session_driver.h"

#include <array>
#include <fmt/format.h>

#include "corvane_core/base64.h"
#include "corvane_core/counting.h"
#include "corvane_core/logging.h"
#include "corvane_host_core/control.h"
#include "corvane_host_core/pairing.h"
#include "corvane_proto/clipboard.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"

namespace corvane_host_core::session_driver {

namespace logging = corvane_core::logging;
namespace mt = corvane_proto::msg_type;
using corvane_proto::fs::FsErrorCode;
using session::InboundEvent;

namespace {

constexpr std::string_view kTarget = "corvane_host_core::session_driver";

// A random (version 4) UUID, canonical lower-case text; none when the
// source has no randomness.
std::optional<std::string> new_session_id(corvane_core::random::RandomSource& random) {
  std::array<std::uint8_t, 16> b{};
  if (!random.fill(b)) return std::nullopt;
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become the
  // variant, binary 10. Random bytes of 0xff in both places turn into 0x4f and 0xbf.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens go in before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits.
    // The 32 digits and 4 hyphens fill exactly the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[b[i] >> 4]);
    text.push_back(kHex[b[i] & 0x0f]);
  }
  return text;
}

bool is_fs_type(std::uint8_t t) {
  // The range test takes in each number between its two ends, so it depends on how the constants
  // are numbered. The delete pair is tested by value as well.
  return (t >= mt::FS_ROOTS_REQ && t <= mt::FS_CREATE_RESP) || t == mt::MSG_FS_DELETE_REQ || t == mt::FS_DELETE_RESP;
}

bool is_blob_type(std::uint8_t t) { return t >= mt::BLOB_OFFER && t <= mt::BLOB_ABORT; }

unsigned code_number(FsErrorCode code) { return static_cast<unsigned>(code); }

}  // namespace

std::string Source::describe() const { return is_lan() ? fmt::format("lan:{}", conn_id_) : std::string("relay"); }

std::string_view Action::name() const noexcept {
  // The variant's index picks the name, so this list must keep the order in which the alternatives
  // of value are declared.
  static constexpr std::array<std::string_view, 35> kNames = {
      "Send",
      "SessionEstablished",
      "SessionEnded",
      "ReleaseHeldInput",
      "SendVirtualDisplayStatus",
      "RequestKeyframe",
      "SetAudioMuted",
      "SelectDisplay",
      "AddVirtualDisplay",
      "RemoveVirtualDisplay",
      "InputInjected",
      "ReceiverReport",
      "ClassifyTransport",
      "CodecNegotiated",
      "SetPeerFragmentation",
      "SetMediaTimestamps",
      "LocalCursorNegotiated",
      "SendHostDirectPaths",
      "ClipboardInbound",
      "BlobFrame",
      "FsFrame",
      "FsRefused",
      "Reregister",
      "Paired",
      "HoldPairingConfirm",
      "TailnetVerifyRequest",
      "RosterChanged",
      "E2ePing",
      "RequestSas",
      "RelayCongestion",
      "AudioConfigRetry",
      "WolForward",
      "SendWakeInfo",
      "UpdatePush",
      "EvidenceRequest",
  };
  // The compiler checks the count alone. Two names in the wrong order would still build and would
  // mislabel actions.
  static_assert(std::variant_size_v<decltype(value)> == kNames.size());
  return kNames[value.index()];
}

// The reason goes into the log line and not into the action. end_session and take_over both build
// their SessionEnded here, so each end of a live session gets this line.
Action session_ended(std::string_view session_id, bool superseded, bool view_only, std::string_view reason) {
  logging::info(kTarget, "[CV-SESSEND] session end decided",
                {{"session_id", session_id}, {"superseded", superseded}, {"reason", reason}});
  return Action::SessionEnded{std::string(session_id), superseded, view_only};
}

SessionDriver::SessionDriver(HostIdentity identity, DriverConfig config, roster_store::RosterStore& roster,
                             corvane_core::random::RandomSource& random)
    : identity_(std::move(identity)), config_(std::move(config)), roster_(roster), random_(random) {}

// ---------------------------------------------------------------- inputs

Actions SessionDriver::handle_frame(const Source& source, ByteView frame, traits::InputInjector& injector,
                                    Instant now) {
  // Parsing comes before the timestamps are touched, so a malformed frame does not count as a sign
  // of life and cannot put off the silence limit.
  const auto parsed = corvane_proto::parse_frame(frame, corvane_proto::BodyLength::Exact);
  if (!parsed) {
    peer_line(now, logging::Level::Warn, "dropping malformed inbound frame");
    return {};
  }
  // A well-formed frame from the session's own source proves that the peer is there, even if the
  // frame is ignored or fails to decrypt later. tick measures silence from this time.
  if (session_ && session_->source == source) session_->last_inbound = now;
  // The live and the pending session can share a source, as two relay sessions do; one frame then
  // refreshes both.
  if (pending_ && pending_->source == source) pending_->last_inbound = now;
  if (parsed->header.flags & corvane_proto::FLAG_ENCRYPTED) return handle_encrypted(source, frame, injector, now);
  return dispatch_plain(source, parsed->header.msg_type, parsed->body, now);
}

// Handles one frame with operator_approved_ set, which on_pairing_confirm passes on in negated
// form to handle_pairing_confirm. The flag covers this one call, so the next ordinary frame is
// treated as not approved.
Actions SessionDriver::handle_operator_approved_frame(const Source& source, ByteView frame,
                                                      traits::InputInjector& injector, Instant now) {
  operator_approved_ = true;
  Actions out = handle_frame(source, frame, injector, now);
  operator_approved_ = false;
  return out;
}

// The source matters as much as the type: LAN connections can authenticate and request sessions,
// while the relay alone can announce sessions, congestion, updates, evidence requests, unpairing
// and wake requests.
Actions SessionDriver::dispatch_plain(const Source& source, std::uint8_t msg_type, ByteView body, Instant now) {
  const bool from_session = session_ && session_->source == source;
  // Gives true for the relay without a word, and logs the refusal for a LAN source; a case that
  // gets false returns at once.
  const auto relay_only = [&](std::string_view refusal) {
    if (source.is_relay()) return true;
    peer_line(now, logging::Level::Warn, refusal);
    return false;
  };
  switch (msg_type) {
    case mt::AUTH_REQUEST:
      return source.is_lan() ? on_auth(source, body, now) : Actions{};
    case mt::SESSION_REQUEST:
      return source.is_lan() ? on_session_request(source, body, now) : Actions{};
    case mt::SESSION_READY:
      return source.is_relay() ? on_relay_session_ready(source, body, now) : Actions{};
    case mt::SESSION_END:
      // The body is not read; nothing is sent back.
      if (from_session) return end_session(EndNotice::None, false, "peer_sent_MSG_SESSION_END");
      // The live session is tried first. When both sessions share a source, one SESSION_END ends
      // the live one and leaves the pending one to its handshake.
      if (pending_ && pending_->source == source) return end_pending(EndNotice::None, "peer_sent_MSG_SESSION_END");
      return {};
    case mt::HEARTBEAT:
      // Nothing is left to do, since handle_frame has already refreshed last_inbound for this
      // source.
      return {};
    case mt::AGENT_STATUS: {
      const auto status = control::parse_agent_status(body);
      if (!status) return {};
      peer_line(now, logging::Level::Info, "relay agent status",
                {{"ok", status->ok}, {"err", status->error.value_or("")}});
      // Wake information goes out in answer to a good status from the relay. A failed status, or
      // one from a LAN connection, is logged and goes no further.
      if (source.is_relay() && status->ok) return {Action::SendWakeInfo{}};
      return {};
    }
    case mt::MSG_AUDIO_CONFIG_RETRY:
      if (!relay_only("ignoring MSG_AUDIO_CONFIG_RETRY from non-relay source")) return {};
      // The message has no fields, so an empty body is the valid form and extra bytes mark it as
      // malformed.
      if (body.empty()) return {Action::AudioConfigRetry{}};
      peer_line(now, logging::Level::Warn, "ignoring malformed MSG_AUDIO_CONFIG_RETRY payload", {{"len", body.size()}});
      return {};
    case mt::MSG_WOL_FORWARD:
      return on_wol_forward(source, body, now);
    case mt::PAIRING_CONFIRM:
      return on_pairing_confirm(source, body, now);
    case mt::UNPAIR_NOTIFY:
      return on_unpair_notify(source, body, now);
    case mt::UNPAIR_ACK:
      return on_unpair_ack(source, body, now);
    case mt::MSG_PAIRED_CLIENTS:
      peer_line(now, logging::Level::Info, "tolerated MSG_PAIRED_CLIENTS (roster push not consumed)");
      return {};
    case mt::NOISE_HANDSHAKE:
      return on_noise(source, body);
    case mt::MSG_CONGESTION:
      if (!relay_only("ignoring MSG_CONGESTION from non-relay source")) return {};
      if (body.size() == 4) {
        // The value is big-endian: bytes 00 00 01 f4 give 500. Each byte is widened to 32 unsigned
        // bits before its shift, because a promoted signed int could overflow when shifted by 24.
        const std::uint32_t v = (std::uint32_t{body[0]} << 24) | (std::uint32_t{body[1]} << 16) |
                                (std::uint32_t{body[2]} << 8) | std::uint32_t{body[3]};
        return {Action::RelayCongestion{v}};
      }
      // An empty body is valid too and reports congestion without a figure, the form
      // translate_event also uses for the sealed event. Lengths other than 0 and 4 are malformed.
      if (body.empty()) return {Action::RelayCongestion{std::nullopt}};
      peer_line(now, logging::Level::Warn, "ignoring malformed MSG_CONGESTION payload", {{"len", body.size()}});
      return {};
    case mt::CLIENT_INFO:
      // The from_session test is also what lets on_client_info use session_ without checking it.
      return from_session ? on_client_info(body) : Actions{};
    case mt::MSG_UPDATE_AVAILABLE: {
      if (!relay_only("ignoring MSG_UPDATE_AVAILABLE from non-relay source")) return {};
      auto update = corvane_proto::UpdateAvailable::decode(body);
      if (!update) {
        peer_line(now, logging::Level::Warn, "ignoring MSG_UPDATE_AVAILABLE that names no version",
                  {{"len", body.size()}});
        return {};
      }
      peer_line(now, logging::Level::Info, "[CV-UPDATE] relay announced an update",
                {{"version", update->version},
                 {"countdown_s", update->countdown_s},
                 {"min_version_for_push", update->min_version_for_push}});
      // The log line above has to come first, because this move hands the contents of update to
      // the action.
      return {Action::UpdatePush{std::move(*update)}};
    }
    case mt::MSG_EVIDENCE_REQUEST: {
      if (!relay_only("ignoring MSG_EVIDENCE_REQUEST from non-relay source")) return {};
      auto request = corvane_proto::EvidenceRequest::decode(body);
      if (!request) {
        peer_line(now, logging::Level::Warn, "ignoring MSG_EVIDENCE_REQUEST that cannot be posted",
                  {{"len", body.size()}});
        return {};
      }
      // The upload token is a credential: it stays out of the log.
      peer_line(now, logging::Level::Info, "[CV-EVIDENCE] relay asked for a host section",
                {{"report_id", request->report_id},
                 {"session_id", request->session_id},
                 {"t0_unix_ms", request->t0_unix_ms},
                 {"t1_unix_ms", request->t1_unix_ms}});
      return {Action::EvidenceRequest{std::move(*request)}};
    }
    default:
      logging::debug(kTarget, "ignoring unknown plaintext frame", {{"msg_type", msg_type}});
      return {};
  }
}

// ---------------------------------------------------------------- admission

Actions SessionDriver::on_auth(const Source& source, ByteView body, Instant now) {
  // Checks the pairing and notes which client the connection speaks for, so that
  // on_session_request can find it by connection number. A body that does not parse gets no reply,
  // while a client that is not paired gets an explicit refusal.
  auto client_id = control::parse_auth_request(body);
  if (!client_id) return {};
  if (roster_.is_paired_active(*client_id)) {
    // The key is the connection, not the client: a later successful auth on the same connection
    // replaces the name, and one client may be listed under several connections.
    lan_auth_[source.conn_id()] = std::move(*client_id);
    return {Action::Send{source, control::build_auth_response(true, std::nullopt)}};
  }
  peer_line(now, logging::Level::Warn, "LAN auth refused — not an active paired client", {{"device_id", *client_id}});
  return {Action::Send{source, control::build_auth_response(false, "Not paired")}};
}

// Opens a session for a LAN client. The client's name comes from lan_auth_ and not from the
// request, so a connection can ask only in the name it has authenticated.
Actions SessionDriver::on_session_request(const Source& source, ByteView body, Instant now) {
  const auto it = lan_auth_.find(source.conn_id());
  if (it == lan_auth_.end()) {
    peer_line(now, logging::Level::Warn, "session request from unauthenticated LAN conn — ignored");
    return {};
  }
  const std::string client_id = it->second;
  // The roster may have changed since on_auth noted this client, so the earlier answer is not
  // relied on.
  if (!roster_.is_paired_active(client_id)) {
    peer_line(now, logging::Level::Warn, "session request from revoked client — refusing", {{"client", client_id}});
    return {};
  }
  const auto request = control::parse_session_request(body);
  if (!request) return {};
  auto session_id = new_session_id(random_);
  // A failure here comes before any reply or change of state, so a live or pending session is left
  // as it was.
  if (!session_id) {
    logging::error(kTarget, "no randomness for a session id — session request dropped", {{"client", client_id}});
    return {};
  }
  // The reply with the new id goes first, because on_noise accepts handshake messages only under
  // that id. It must also be built before session_id is moved away in the next statement.
  Actions out{Action::Send{source, control::build_session_ready(*session_id, request->target)}};
  Actions started = start_session(source, std::move(*session_id), client_id, request->view_only, now);
  out.insert(out.end(), std::make_move_iterator(started.begin()), std::make_move_iterator(started.end()));
  return out;
}

// peer_lines_ carries on from one session to the next, since it also logs peers that have no
// session at all.
void SessionDriver::peer_line(Instant now, logging::Level level, std::string_view message,
                              std::initializer_list<logging::Field> fields) {
  peer_lines_.log(now, level, kTarget, message, fields);
}

// session_lines_ is cleared each time a session becomes established, so what it remembers belongs
// to the current session alone.
void SessionDriver::session_line(Instant now, logging::Level level, std::string_view message,
                                 std::initializer_list<logging::Field> fields) {
  session_lines_.log(now, level, kTarget, message, fields);
}

// The relay picks the session id and names the client, but the local roster still decides whether
// that client may have a session.
Actions SessionDriver::on_relay_session_ready(const Source& source, ByteView body, Instant now) {
  auto ready = control::parse_agent_session_ready(body);
  if (!ready) return {};
  if (!roster_.is_paired_active(ready->client_id)) {
    peer_line(now, logging::Level::Warn, "relay session for non-active client — refusing",
              {{"client", ready->client_id}});
    // Unlike the LAN refusals, this one is answered: the session end carries the relay's own id,
    // with the retryable flag false.
    return {Action::Send{source, control::build_session_end(ready->session_id, false)}};
  }
  // A relay session starts with view_only false; a CLIENT_INFO or a control-state event can change
  // that later.
  return start_session(source, std::move(ready->session_id), std::move(ready->client_id), false, now);
}

// Builds a session in its handshake phase and puts it in session_ if that is empty, otherwise in
// pending_. The actions come in a fixed order: the end notice for a displaced pending session,
// then the capabilities, then the display info.
Actions SessionDriver::start_session(const Source& route, std::string session_id, std::string client_id,
                                     bool view_only, Instant now) {
  Actions out;
  auto responder = corvane_core::crypto::NoiseSession::new_responder(identity_.noise_private_key,
                                                                     corvane_core::noise::ephemeral_keys_from(random_));
  // The responder is made before any slot is changed, so a failure leaves both existing sessions
  // as they were.
  if (!responder) {
    logging::error(kTarget, "responder init failed", {{"error", responder.error()}});
    return out;
  }
  // The id and the client name are moved in here, so the code below has to read them from fresh.
  ActiveSession fresh{
      .source = route,
      .session_id = std::move(session_id),
      .client_id = std::move(client_id),
      .phase = Handshaking{std::move(responder->first), std::move(responder->second)},
      .direct_paths = std::nullopt,
      .last_inbound = now,
      .next_direct_paths = std::nullopt,
      .view_only = view_only,
      .advertised_caps = build_capabilities(),
  };
  // An older pending session has proven nothing: the newer request wins.
  if (pending_) {
    // The displaced session is marked retryable only if it came over the LAN and the newcomer is
    // the same client. Client A on connection 7 displaced by A on connection 8 gets true;
    // displaced by client B it gets false.
    const bool retryable = pending_->source.is_lan() && pending_->client_id == fresh.client_id;
    out.emplace_back(Action::Send{pending_->source, control::build_session_end(pending_->session_id, retryable)});
    logging::debug(kTarget, "pending session replaced by a newer request",
                   {{"session_id", pending_->session_id}, {"by", fresh.session_id}});
    // The live session may have ended while this one was pending, and the newcomer then goes into
    // session_. Without the reset, the displaced session would stay in pending_ and could still
    // take over.
    pending_.reset();
  }
  // The live session goes on until this one has proven its key.
  if (session_) {
    peer_line(now, logging::Level::Info, "session request while a session is live — handshaking beside it",
              {{"session_id", fresh.session_id}, {"live_session_id", session_->session_id}});
  }
  // The bytes sent here are the bytes kept in advertised_caps, which lets send_on_establishment
  // tell whether they have gone out of date.
  out.emplace_back(Action::Send{route, fresh.advertised_caps});
  if (display_info_) out.emplace_back(Action::Send{route, *display_info_});
  // A session in session_ holds its place even while its own handshake is unfinished, so a second
  // request always goes into pending_.
  if (session_) {
    pending_.emplace(std::move(fresh));
    return out;
  }
  // The gate log starts afresh when session_ gets a new occupant. A newcomer in pending_ must
  // leave it alone, because the live session is still using it.
  gate_log_.reset();
  session_.emplace(std::move(fresh));
  return out;
}

// A message must match both the session id and the source the session was opened on, so the right
// id on another connection does nothing. A message that fits neither session is dropped without a
// reply.
Actions SessionDriver::on_noise(const Source& source, ByteView body) {
  const auto message = control::parse_noise_handshake(body);
  if (!message) return {};
  const auto owns = [&](const std::optional<ActiveSession>& s) {
    return s && s->session_id == message->session_id && s->source == source;
  };
  if (owns(session_)) return noise_step(*session_, false, message->message);
  if (owns(pending_)) return noise_step(*pending_, true, message->message);
  return {};
}

// Takes one handshake message forward. It either answers and stays in the handshake phase, or
// finishes the exchange and checks the peer against the roster before the session can become
// established. A failure along the way ends the session in the slot that pending names.
Actions SessionDriver::noise_step(ActiveSession& s, bool pending, ByteView message) {
  auto* hs = std::get_if<Handshaking>(&s.phase);
  if (!hs) return {};  // late or repeated handshake messages
  // Ending moves the session out and empties its slot, so s and hs refer to nothing valid
  // afterwards. Callers must return the result straight away.
  const auto end = [&](EndNotice notice, std::string_view reason) {
    return pending ? end_pending(notice, reason) : end_session(notice, false, reason);
  };

  std::vector<std::uint8_t> buffer(corvane_core::crypto::HANDSHAKE_BUFFER_LEN);
  if (auto read = hs->state.read_message(message, buffer); !read) {
    logging::warn(kTarget, "noise read failed — ending session");
    // A message that cannot be read is answered with an end notice, retryable on the LAN. The
    // write and completion failures further down end the session without one.
    return end(EndNotice::RetryableOnLan, "noise_read_failed");
  }
  // An unfinished exchange in which it is the host's turn needs a reply. The phase stays as it is,
  // and the key checks below wait for the message that finishes the exchange.
  if (!hs->state.is_handshake_finished() && hs->state.is_my_turn()) {
    std::fill(buffer.begin(), buffer.end(), 0);
    auto written = hs->state.write_message({}, buffer);
    if (!written) {
      logging::error(kTarget, "noise write failed", {{"error", written.error()}});
      return end(EndNotice::None, "noise_write_failed");
    }
    // The buffer has the full handshake capacity; without this cut the frame would carry the
    // unused zeros after the message.
    buffer.resize(*written);
    return {Action::Send{s.source, control::build_noise_handshake(s.session_id, buffer)}};
  }

  // Session and state are moved out of s.phase, so the old phase is unusable from here on. Each
  // path below must therefore end the session or put an Established phase in its place.
  corvane_core::crypto::NoiseSession noise = std::move(hs->session);
  if (auto done = noise.complete_handshake(std::move(hs->state)); !done) {
    logging::error(kTarget, "handshake completion failed", {{"error", done.error()}});
    return end(EndNotice::None, "handshake_completion_failed");
  }

  // The pinned key: the first roster record of this client, whatever its
  // status. A key is never learnt from the handshake itself.
  const auto refuse = [&] { return end(EndNotice::RetryableOnLan, "post_handshake_authorize_refused"); };
  std::optional<Bytes> pinned;
  for (const auto& record : roster_.paired_clients()) {
    if (record.user_id != s.client_id) continue;
    if (auto key = corvane_core::base64::decode(record.public_key); key && key->size() == 32) pinned = std::move(*key);
    // The search stops at the client's first record even if its key is unusable. A key that does
    // not decode, or is not 32 bytes long, leaves pinned empty and leads to a refusal; a later
    // duplicate record is not tried.
    break;
  }
  if (!pinned) {
    logging::error(kTarget, "no pinned key for client — refusing (no TOFU)", {{"client", s.client_id}});
    return refuse();
  }
  // The handshake shows that the peer holds the private half of some key. This comparison is what
  // ties that key to the paired client.
  if (auto verified = corvane_core::crypto::verify_remote_key(noise, *pinned); !verified) {
    logging::error(kTarget, "PEER STATIC MISMATCH — possible MITM, refusing", {{"error", verified.error()}});
    return refuse();
  }
  session::HostSession host_session(std::move(noise));
  // The key lookup above paid no heed to the record's status, so the roster is consulted once more
  // before the session may go live.
  if (auto authorized = host_session.authorize(s.client_id, roster_); !authorized) {
    logging::error(kTarget, "authorization failed", {{"error", authorized.error().message()}});
    return refuse();
  }
  // take_over moves pending_ away, and s refers into it, so s must not be used after this point.
  if (pending) return take_over(std::move(host_session));
  s.phase = Established{std::move(host_session)};
  session_lines_.clear();
  Actions out{Action::SessionEstablished{s.session_id, s.client_id}};
  send_on_establishment(s, out);
  return out;
}

// Capabilities are repeated only if they have changed since start_session sent them. For example,
// a newcomer was offered "hevc" while pending, then the live client's CLIENT_INFO switched
// advertised_codec_ to "h264": the bytes differ and go out again. Display info has no such record
// and is simply sent again.
void SessionDriver::send_on_establishment(const ActiveSession& s, Actions& out) const {
  if (Bytes caps = build_capabilities(); caps != s.advertised_caps) {
    out.emplace_back(Action::Send{s.source, std::move(caps)});
  }
  if (display_info_) out.emplace_back(Action::Send{s.source, *display_info_});
}

// Runs once the pending session has passed every key check in noise_step. The old session's end
// notice and SessionEnded come before the new SessionEstablished, so the caller sees one session
// close before the next opens. session_ may be empty here if the live session ended during the
// handshake.
Actions SessionDriver::take_over(session::HostSession host_session) {
  Actions out;
  if (session_) {
    ActiveSession old = std::move(*session_);
    session_.reset();
    // This is the same rule as in start_session: only the same client, displaced on a LAN
    // connection, is told that it may retry.
    const bool retryable = old.source.is_lan() && old.client_id == pending_->client_id;
    out.emplace_back(Action::Send{old.source, control::build_session_end(old.session_id, retryable)});
    out.push_back(session_ended(old.session_id, true, old.view_only, "superseded_by_new_session"));
  }
  session_ = std::move(pending_);
  // Moving from an optional leaves it holding a moved-from value, not empty. Without this reset,
  // pending_ would still look occupied.
  pending_.reset();
  gate_log_.reset();
  session_lines_.clear();
  // noise_step has already emptied the handshake phase that came along from pending_, so it is
  // replaced before anything reads it.
  session_->phase = Established{std::move(host_session)};
  out.emplace_back(Action::SessionEstablished{session_->session_id, session_->client_id});
  send_on_establishment(*session_, out);
  return out;
}

// Uses session_ without a check, because dispatch_plain calls it only for the live session's
// source. A repeated message overwrites the earlier flags, so a client can switch a feature off as
// well as on.
Actions SessionDriver::on_client_info(ByteView body) {
  const auto info = control::parse_client_info(body);
  if (!info) return {};
  ActiveSession& s = *session_;
  s.view_only = info->view_only;
  s.peer_clipboard = info->accepts_clipboard;
  s.peer_local_cursor = info->local_cursor;
  s.peer_direct_paths = info->wants_direct_paths;
  s.peer_virtual_display_status = info->wants_virtual_display_status;
  s.peer_blob_level = info->caps_byte;

  Actions out{
      Action::SetPeerFragmentation{info->accepts_fragments},
      Action::SetMediaTimestamps{info->media_timestamps},
      Action::ClassifyTransport{info->platform, info->link},
      Action::LocalCursorNegotiated{info->local_cursor},
  };
  if (info->wants_virtual_display_status) out.emplace_back(Action::SendVirtualDisplayStatus{});
  const std::uint8_t codec = traits::negotiate_codec(host_codecs_, info->codecs);
  // With no codec in common, advertised_codec_ keeps its value and no action is added. Otherwise
  // the choice is stored, and capability frames built from then on name it.
  if (codec != traits::CODEC_NONE) {
    advertised_codec_ = codec == traits::CODEC_H264 ? "h264" : "hevc";
    out.emplace_back(Action::CodecNegotiated{codec});
  }
  // The first send happens once per session, however often CLIENT_INFO is repeated. After it,
  // tick_live takes over the periodic ones.
  if (info->wants_direct_paths && !s.direct_paths_started) {
    s.direct_paths_started = true;
    out.emplace_back(Action::SendHostDirectPaths{});
  }
  return out;
}

// The new list counts from the next CLIENT_INFO; a codec already negotiated is not looked at
// again.
void SessionDriver::set_host_codecs(std::vector<std::uint8_t> codecs) { host_codecs_ = std::move(codecs); }

// ---------------------------------------------------------------- sealed traffic

Actions SessionDriver::handle_encrypted(const Source& source, ByteView frame, traits::InputInjector& injector,
                                        Instant now) {
  // Three conditions come before decryption: a live session, its own source and a finished
  // handshake. A pending session is not considered, since it gets its keys only when it takes
  // over.
  if (!session_) {
    peer_line(now, logging::Level::Warn, "encrypted frame with no active session — dropped");
    return {};
  }
  // A client that has just been superseded may still have frames on the way; they end here, and
  // the new session is not disturbed.
  if (!(session_->source == source)) {
    logging::debug(kTarget, "encrypted frame from a source that is not the live session's — dropped",
                   {{"source", source.describe()}, {"active", session_->source.describe()}});
    return {};
  }
  auto* established = std::get_if<Established>(&session_->phase);
  if (!established) {
    peer_line(now, logging::Level::Warn, "encrypted frame before handshake completion — dropped");
    return {};
  }

  // Read once, before the frame is handled. A control-state event in this very frame changes
  // view_only only in translate_event, so the new state applies from the next frame on.
  const bool gate_closed = session_->view_only;
  // A view-only frame is still decrypted and decoded, but it gets this gate in place of the real
  // injector, so no input reaches the host. The gate shares gate_counts_, which is how drops are
  // noticed below.
  session::NullInjector gate(gate_counts_);
  traits::InputInjector& chosen = gate_closed ? static_cast<traits::InputInjector&>(gate) : injector;
  const std::uint64_t before = gate_counts_.total();

  auto event = established->host_session.handle_inbound_event(frame, chosen, now);

  // These three requests act outside the injector, so they are counted here by hand.
  // translate_event is what drops them while the gate is closed.
  if (gate_closed && event &&
      (event->get_if<InboundEvent::RequestSas>() || event->get_if<InboundEvent::AddVirtualDisplay>() ||
       event->get_if<InboundEvent::RemoveVirtualDisplay>())) {
    corvane_core::counting::saturating_add_one(gate_counts_.other);
  }
  // Only a frame that added to the counts gives a line, and the figures logged are running totals,
  // not those of this frame. The test comes before the error check, so drops are reported even
  // when handling fails.
  if (gate_counts_.total() != before) {
    gate_log_.log(now, logging::Level::Warn, kTarget, "[CV-HOST-INPUT] view-only gate dropped viewer input",
                  {{"session", session_->session_id},
                   {"key", gate_counts_.keys},
                   {"pointer", gate_counts_.pointer},
                   {"scroll", gate_counts_.scroll},
                   {"other", gate_counts_.other}});
  }
  // A bad frame costs only itself: it is logged and dropped, and the session goes on.
  if (!event) {
    peer_line(now, logging::Level::Warn, "inbound decrypt/dispatch failed", {{"error", event.error().message()}});
    return {};
  }
  return translate_event(std::move(*event), gate_closed, now);
}

// Turns a decoded event into one action or none. The static_assert in the last branch makes a
// newly added event type a build error until it gets a branch of its own.
Actions SessionDriver::translate_event(InboundEvent event, bool gate_closed, Instant now) {
  using E = InboundEvent;
  return std::visit(
      [&](auto&& e) -> Actions {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::Injected>) {
          // With the gate closed the input went to the gate's counters, so there is no injection
          // to report.
          return gate_closed ? Actions{} : Actions{Action::InputInjected{}};
        } else if constexpr (std::is_same_v<T, E::RequestKeyframe>) {
          return {Action::RequestKeyframe{}};
        } else if constexpr (std::is_same_v<T, E::Congestion>) {
          return {Action::RelayCongestion{std::nullopt}};
        } else if constexpr (std::is_same_v<T, E::AudioMute>) {
          return {Action::SetAudioMuted{e.muted}};
        } else if constexpr (std::is_same_v<T, E::ReceiverReport>) {
          return {Action::ReceiverReport{std::move(e.report)}};
        } else if constexpr (std::is_same_v<T, E::Clipboard>) {
          return {Action::ClipboardInbound{std::move(e.text), e.sensitive}};
        } else if constexpr (std::is_same_v<T, E::ControlState>) {
          const bool was = session_->view_only;
          session_->view_only = e.view_only;
          // One kind per state: a change always gets its line.
          session_lines_.log_as(e.view_only ? "control-state view-only" : "control-state in control", now,
                                logging::Level::Info, kTarget, "control-state applied — host injection gate updated",
                                {{"view_only", e.view_only}});
          // Once the gate closes, the key-up for a key still held would be dropped and the key
          // would stay down, so held input is released here. This is needed only on the change
          // from control to view-only; repeating the same state returns nothing.
          if (!was && e.view_only) return {Action::ReleaseHeldInput{}};
          return {};
        } else if constexpr (std::is_same_v<T, E::E2ePing>) {
          return {Action::E2ePing{std::move(e.body)}};
        } else if constexpr (std::is_same_v<T, E::Blob>) {
          // Only offers of kind File meet the file gate. Offers of another kind and the remaining
          // blob frames pass straight on as BlobFrame.
          if (const auto* offer = std::get_if<corvane_proto::blob::BlobOffer>(&e.frame);
              offer && offer->kind == corvane_proto::blob::BlobKind::File) {
            if (const auto code = file_gate(gate_closed)) {
              session_line(now, logging::Level::Info, "[CV-HOST-FS] inbound file offer refused before the provider",
                           {{"code", code_number(*code)}});
              return refuse_before_provider(offer->xfer_id, *code);
            }
          }
          return {Action::BlobFrame{std::move(e.frame)}};
        } else if constexpr (std::is_same_v<T, E::Fs>) {
          // A frame that is not a request is dropped without a refusal, before the gate is asked.
          if (!e.frame.is_request()) return {};
          if (const auto code = file_gate(gate_closed)) {
            session_line(now, logging::Level::Info, "[CV-HOST-FS] browse request refused before the provider",
                         {{"code", code_number(*code)}, {"opcode", e.frame.msg_type()}});
            return refuse_before_provider(e.frame.req_id(), *code);
          }
          return {Action::FsFrame{std::move(e.frame)}};
        } else if constexpr (std::is_same_v<T, E::RequestSas>) {
          return gate_closed ? Actions{} : Actions{Action::RequestSas{}};
        } else if constexpr (std::is_same_v<T, E::SelectDisplay>) {
          // Display selection does not look at the gate, so a view-only viewer can still choose
          // what to watch.
          return {Action::SelectDisplay{e.index}};
        } else if constexpr (std::is_same_v<T, E::AddVirtualDisplay>) {
          return gate_closed ? Actions{} : Actions{Action::AddVirtualDisplay{e.width, e.height, e.refresh_hz}};
        } else if constexpr (std::is_same_v<T, E::RemoveVirtualDisplay>) {
          return gate_closed ? Actions{} : Actions{Action::RemoveVirtualDisplay{e.id}};
        } else {
          static_assert(std::is_same_v<T, E::Malformed>);
          return {};
        }
      },
      std::move(event.value));
}

// An empty result means that files are allowed. The first reason that applies wins: in a view-only
// session with file transfer switched off, the peer is told ViewOnlySession, not
// DisabledBySetting.
std::optional<FsErrorCode> SessionDriver::file_gate(bool gate_closed) const {
  if (gate_closed) return FsErrorCode::ViewOnlySession;
  if (!config_.file_transfer_allowed) return FsErrorCode::DisabledBySetting;
  if (!config_.interactive_user_present) return FsErrorCode::NoInteractiveUser;
  if (!config_.provider_can_browse) return FsErrorCode::Unsupported;
  return std::nullopt;
}

// Reads session_ unchecked, which holds because translate_event runs only while a session is live.
// A file offer passes its transfer id as req_id, so the peer can match the refusal. If encoding
// fails, no answer is produced.
Actions SessionDriver::refuse_before_provider(std::uint32_t req_id, FsErrorCode code) {
  corvane_proto::fs::FsError refusal;
  refusal.session_id = session_->session_id;
  refusal.req_id = req_id;
  refusal.code = code;
  auto body = corvane_proto::fs::encode_error(refusal);
  if (!body) return {};
  return {Action::FsRefused{std::move(*body), code}};
}

// ---------------------------------------------------------------- endings

Actions SessionDriver::end_notice(const ActiveSession& ended, EndNotice notice) {
  if (notice == EndNotice::None) return {};
  // RetryableOnLan gives true for a LAN session and false for a relay one, while Plain gives false
  // for both. None has already returned above, without any message.
  const bool retryable = notice == EndNotice::RetryableOnLan && ended.source.is_lan();
  return {Action::Send{ended.source, control::build_session_end(ended.session_id, retryable)}};
}

// The slot is emptied before the actions are built, so a second call returns nothing and
// SessionEnded is not repeated. A pending session is not touched or promoted here; it still has to
// finish its handshake.
Actions SessionDriver::end_session(EndNotice notice, bool superseded, std::string_view reason) {
  if (!session_) return {};
  ActiveSession ended = std::move(*session_);
  session_.reset();
  Actions out = end_notice(ended, notice);
  out.push_back(session_ended(ended.session_id, superseded, ended.view_only, reason));
  return out;
}

// Returns at most an end notice and no SessionEnded, because a pending session has not been
// announced as established.
Actions SessionDriver::end_pending(EndNotice notice, std::string_view reason) {
  if (!pending_) return {};
  ActiveSession ended = std::move(*pending_);
  pending_.reset();
  Actions out = end_notice(ended, notice);
  logging::info(kTarget, "[CV-SESSEND] pending session ended — the live session goes on",
                {{"session_id", ended.session_id}, {"reason", reason}});
  return out;
}

namespace {

// A LAN session has to be heard from in either phase. On the relay the limit applies only after
// establishment, so a slow relay handshake is not ended for silence.
bool silent_too_long(const Source& source, bool established, Instant last_inbound, Instant now) {
  // A last_inbound later than now counts as no silence: heard at 100 and checked at 98 gives zero,
  // not minus 2.
  const auto silence = now > last_inbound ? now - last_inbound : Instant::duration::zero();
  return source.is_lan() ? silence > LAN_SILENCE_LIMIT : (established && silence > RELAY_SILENCE_LIMIT);
}

}  // namespace

Actions SessionDriver::tick(Instant now) {
  Actions out;
  // Passing false for established means that a pending relay session is not reaped here, whereas a
  // pending LAN one is.
  if (pending_ && silent_too_long(pending_->source, false, pending_->last_inbound, now)) {
    out = end_pending(EndNotice::RetryableOnLan, "inbound_timeout_reap");
  }
  if (!session_) return out;
  Actions live = tick_live(now);
  out.insert(out.end(), std::make_move_iterator(live.begin()), std::make_move_iterator(live.end()));
  return out;
}

Actions SessionDriver::tick_live(Instant now) {
  ActiveSession& s = *session_;
  // end_session empties session_, which s refers to, so the result is returned at once.
  if (silent_too_long(s.source, s.established(), s.last_inbound, now)) {
    return end_session(EndNotice::RetryableOnLan, false, "inbound_timeout_reap");
  }
  if (!s.established() || !s.peer_direct_paths || !s.direct_paths_started) return {};
  // on_client_info has already asked for the first send, so the first tick only sets the time of
  // the next one.
  if (!s.next_direct_paths) {
    s.next_direct_paths = now + DIRECT_PATHS_PERIOD;
    return {};
  }
  if (now >= *s.next_direct_paths) {
    // The next time counts from now and not from the missed deadline, so a late tick gives one
    // send and no burst. With a period of 30 and a deadline of 100, a tick at 170 sends once and
    // sets 200.
    s.next_direct_paths = now + DIRECT_PATHS_PERIOD;
    return {Action::SendHostDirectPaths{}};
  }
  return {};
}

// Tells the caller when tick will next have work to do; an empty result means there is nothing to
// wait for. The conditions mirror those in silent_too_long and tick_live, so a change there has to
// be made here too, or the caller wakes too late or for nothing.
std::optional<Instant> SessionDriver::next_deadline() const noexcept {
  std::optional<Instant> deadline;
  const auto earliest = [&](Instant t) {
    if (!deadline || t < *deadline) deadline = t;
  };
  // tick reaps once the silence exceeds the limit: one clock step past it.
  if (pending_ && pending_->source.is_lan()) earliest(pending_->last_inbound + LAN_SILENCE_LIMIT + Instant::duration(1));
  if (!session_) return deadline;
  const ActiveSession& s = *session_;
  // A relay session that is still handshaking adds no silence deadline, in line with
  // silent_too_long.
  if (s.source.is_lan()) {
    earliest(s.last_inbound + LAN_SILENCE_LIMIT + Instant::duration(1));
  } else if (s.established()) {
    earliest(s.last_inbound + RELAY_SILENCE_LIMIT + Instant::duration(1));
  }
  if (s.established() && s.peer_direct_paths && s.direct_paths_started) {
    // Without a schedule the first tick sets one, whenever it comes.
    earliest(s.next_direct_paths ? *s.next_direct_paths : s.last_inbound);
  }
  return deadline;
}

namespace {

void append(Actions& out, Actions more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

// The authentication goes with its connection. Both slots are checked, since one connection can
// carry the live and the pending session, and no notice is built because the route to the peer is
// gone.
Actions SessionDriver::lan_closed(std::uint64_t conn_id) {
  lan_auth_.erase(conn_id);
  Actions out;
  if (pending_ && pending_->source == Source::lan(conn_id)) out = end_pending(EndNotice::None, "lan_conn_closed");
  if (session_ && session_->source == Source::lan(conn_id)) {
    append(out, end_session(EndNotice::None, false, "lan_conn_closed"));
  }
  return out;
}

// Only relay sessions end. LAN sessions and the LAN authentications do not depend on the relay and
// carry on.
Actions SessionDriver::relay_closed() {
  Actions out;
  if (pending_ && pending_->source.is_relay()) out = end_pending(EndNotice::None, "relay_transport_closed");
  if (session_ && session_->source.is_relay()) {
    append(out, end_session(EndNotice::None, false, "relay_transport_closed"));
  }
  return out;
}

// Clearing lan_auth_ makes each LAN client authenticate again before it can ask for a new session.
// The pending session is ended along with the live one, as it could otherwise finish its handshake
// and go live.
Actions SessionDriver::end_active_session() {
  lan_auth_.clear();
  Actions out = end_pending(EndNotice::Plain, "operator_pause_end_active_session");
  append(out, end_session(EndNotice::Plain, false, "operator_pause_end_active_session"));
  return out;
}

// Leaves lan_auth_ alone, unlike end_active_session, so an authenticated LAN client can request a
// new session straight away. The caller's reason appears only in the error line.
Actions SessionDriver::fail_active_session(std::string_view reason) {
  Actions out = end_pending(EndNotice::Plain, "fail_active_session");
  if (!session_) return out;
  logging::error(kTarget, "ending the session — the host can no longer serve it",
                 {{"session_id", session_->session_id}, {"reason", reason}});
  append(out, end_session(EndNotice::Plain, false, "fail_active_session"));
  return out;
}

// Each slot is compared on its own: a pending session of another client goes on even when the live
// one ends here, and the other way round.
Actions SessionDriver::end_session_for_client(std::string_view client_id) {
  Actions out;
  if (pending_ && pending_->client_id == client_id) out = end_pending(EndNotice::Plain, "unpair_teardown");
  if (session_ && session_->client_id == client_id) {
    append(out, end_session(EndNotice::Plain, false, "unpair_teardown"));
  }
  return out;
}

// ---------------------------------------------------------------- pairing

void SessionDriver::install_pairing(pairing::PairingState state) {
  pairing_ = std::move(state);
  // Each newly armed round starts with the full allowance of wrong guesses.
  wrong_codes_ = 0;
}

void SessionDriver::disarm_pairing() {
  pairing_.reset();
  wrong_codes_ = 0;
}

// A confirm exactly HOLD_LIFETIME old still counts as held, the same boundary
// decide_pending_pairing uses. No timer clears an older one; it simply stops blocking and the next
// confirm overwrites it.
bool SessionDriver::hold_slot_busy(Instant now) const noexcept {
  return held_confirm_ && now - held_at_ <= pairing::HOLD_LIFETIME;
}

// A six-digit code open to every LAN connection could be searched: the last
// wrong guess a round takes disarms it until the operator arms a new one.
void SessionDriver::note_wrong_code() {
  // With no round armed there is nothing to use up, so the guess is not counted.
  if (!pairing_) return;
  // The count goes up before the comparison, so with a limit of 5 the fifth wrong code would
  // disarm the round.
  if (++wrong_codes_ < pairing::MAX_WRONG_CODES) return;
  logging::warn(kTarget, "pairing round disarmed after repeated wrong codes — the operator must arm a new one",
                {{"wrong_codes", wrong_codes_}});
  // Comes after the log line because it sets wrong_codes_ back to zero.
  disarm_pairing();
}

Actions SessionDriver::on_pairing_confirm(const Source& source, ByteView payload, Instant now) {
  std::optional<std::string_view> code;
  // An expired round supplies no code, just as if none were armed. The view points into pairing_,
  // so it must not be used once disarm_pairing has run.
  if (pairing_ && !pairing_->expired(now)) code = pairing_->code;
  // Rejected before handle_pairing_confirm runs, so such a confirm neither changes the roster nor
  // uses up a guess.
  if (source.is_lan() && pairing::is_relay_form(payload, identity_.device_id)) {
    peer_line(now, logging::Level::Warn, "pairing confirm rejected", {{"why", "relay-form confirm arrived over a LAN connection"}});
    return {};
  }
  const pairing::ConfirmOutcome outcome =
      pairing::handle_pairing_confirm(payload, identity_, code, !operator_approved_, roster_);
  using O = pairing::ConfirmOutcome;
  if (const auto* direct = outcome.get_if<O::PairedDirect>()) {
    // A successful pairing uses up the round, so the same code cannot pair a second client.
    disarm_pairing();
    return {Action::Send{source, direct->reply}, Action::Paired{direct->client_device_id, false, false, direct->mode}};
  }
  if (const auto* relay = outcome.get_if<O::PairedRelay>()) {
    disarm_pairing();
    Actions out{Action::Paired{relay->client_device_id, true, relay->repair, relay->mode}};
    if (relay->token_saved) out.emplace_back(Action::Reregister{});
    return out;
  }
  if (const auto* held = outcome.get_if<O::Held>()) {
    // First come, first served: a confirm already waiting keeps the slot, so what the operator is
    // looking at is not swapped before the decision.
    if (hold_slot_busy(now)) {
      peer_line(now, logging::Level::Warn, "a pairing confirm is already held for the operator — this one is DISCARDED (first-come)",
                {{"client_device_id", held->confirm.client_device_id}});
      return {};
    }
    const pairing::PendingRelayConfirm& c = held->confirm;
    Actions out{Action::HoldPairingConfirm{c.client_device_id, c.client_name, c.client_key, std::nullopt, c.mode}};
    held_confirm_ = c;
    held_at_ = now;
    // Drops any route left behind by an expired tailnet hold, so that held_route_ always belongs
    // to the confirm now in the slot.
    held_route_.reset();
    return out;
  }
  // The other three outcomes have returned by now, so this must be a refusal. A new outcome type
  // needs its own branch above, or this would dereference null.
  const auto& refusal = *outcome.get_if<O::Refused>();
  // The refusal itself says whether a wrong code was the cause; other refusals leave the allowance
  // as it is.
  if (refusal.wrong_code) note_wrong_code();
  // This path is chosen by the exact wording of the reason, so that text has to stay the same here
  // and where it is produced.
  if (refusal.reason == "pairing code mismatch or expired" && source.is_lan() && config_.tailnet_door) {
    if (auto confirm = pairing::peek_direct_confirm(payload, identity_.device_id)) {
      logging::info(kTarget, "a codeless direct confirm is being offered to the Tailscale verifier",
                    {{"client_device_id", confirm->client_device_id}});
      // Nothing is stored or held yet. The request carries the source, so begin_tailnet_hold or
      // complete_tailnet_auto_pair can later answer on the same connection.
      return {Action::TailnetVerifyRequest{source, std::move(*confirm)}};
    }
  }
  peer_line(now, logging::Level::Warn, "pairing confirm rejected", {{"why", refusal.reason}});
  return {};
}

// An empty optional means there was nothing to decide, because no confirm was held or it had
// expired. An empty list means the decision was made but calls for no action: the operator
// declined, or the pairing could not be stored.
std::optional<Actions> SessionDriver::decide_pending_pairing(
    bool approve, Instant now, const std::function<std::optional<tailscale_whois::VerifyAnswer>()>& answer) {
  if (!held_confirm_) return std::nullopt;
  const pairing::PendingRelayConfirm held = std::move(*held_confirm_);
  // The slot is freed before the decision is looked at, so a held confirm is used once at most,
  // however the rest turns out.
  held_confirm_.reset();
  const std::optional<Source> route = std::exchange(held_route_, std::nullopt);
  if (now - held_at_ > pairing::HOLD_LIFETIME) {
    logging::info(kTarget, "a held pairing confirm expired before the operator decided — discarded",
                  {{"client_device_id", held.client_device_id}});
    return std::nullopt;
  }
  if (!approve) {
    logging::info(kTarget, "operator DECLINED a held pairing confirm — nothing persisted",
                  {{"client_device_id", held.client_device_id}});
    return Actions{};
  }
  const bool tailnet = held.mode == pairing::PairingMode::Tailnet;
  // The verifier is asked again only for an approved tailnet confirm; without a callback, the
  // approval gets an empty answer. A relay confirm does not use answer at all.
  const pairing::ConfirmOutcome outcome =
      tailnet ? pairing::approve_held_tailnet_pairing(held, answer ? answer() : std::nullopt, roster_)
              : pairing::approve_held_relay_pairing(held, roster_);
  const auto* stored = outcome.get_if<pairing::ConfirmOutcome::PairedRelay>();
  if (!stored) {
    const auto* refusal = outcome.get_if<pairing::ConfirmOutcome::Refused>();
    logging::warn(kTarget, "approved pairing confirm failed to persist",
                  {{"why", refusal ? refusal->reason : std::string()}});
    return Actions{};
  }
  Actions out{Action::Paired{stored->client_device_id, !tailnet, stored->repair, stored->mode}};
  if (stored->token_saved) out.emplace_back(Action::Reregister{});
  // Only a tailnet client waits on a route remembered here, so a relay approval produces no reply.
  if (tailnet && route) {
    out.emplace_back(Action::Send{*route, control::build_pairing_init_reply(identity_.device_id, identity_.host_name,
                                                                            identity_.platform,
                                                                            identity_.noise_public_key)});
  }
  return out;
}

Actions SessionDriver::begin_tailnet_hold(const Action::TailnetVerifyRequest& request,
                                          const tailscale_whois::Eligibility& verdict,
                                          const tailscale_whois::SelfIdentity& self_identity, Instant now) {
  const TailnetConfirm& confirm = request.confirm;
  // The slot is checked now because another confirm may have taken it while the verifier was being
  // asked.
  if (hold_slot_busy(now)) {
    logging::warn(kTarget,
                  "a pairing confirm is already held for the operator — this tailnet one is DISCARDED (first-come)",
                  {{"client_device_id", confirm.client_device_id}});
    return {};
  }
  const pairing::ConfirmOutcome outcome = pairing::begin_tailnet_pairing(
      confirm.client_device_id, confirm.client_name, confirm.client_key, verdict, self_identity);
  const auto* held = outcome.get_if<pairing::ConfirmOutcome::Held>();
  if (!held) {
    logging::warn(kTarget, "tailnet pairing refused — the code ceremony still applies",
                  {{"why", outcome.get_if<pairing::ConfirmOutcome::Refused>()->reason}});
    return {};
  }
  const pairing::PendingRelayConfirm& c = held->confirm;
  Actions out{Action::HoldPairingConfirm{c.client_device_id, c.client_name, c.client_key, c.tailnet, c.mode}};
  held_confirm_ = c;
  held_at_ = now;
  // The route is kept so that a later approval can be answered on the connection that brought the
  // confirm.
  held_route_ = request.route;
  return out;
}

// Pairs without asking the operator, provided two checks pass. If the first, on the verdict,
// fails, the confirm falls back to an ordinary hold; if the second, at the moment of storing,
// fails, the pairing is refused outright.
Actions SessionDriver::complete_tailnet_auto_pair(const Action::TailnetVerifyRequest& request,
                                                  const tailscale_whois::Eligibility& verdict,
                                                  const tailscale_whois::SelfIdentity& self_identity,
                                                  const std::optional<tailscale_whois::PinnedIdentity>& pinned,
                                                  const tailscale_whois::VerifyAnswer& recheck, Instant now) {
  const TailnetConfirm& confirm = request.confirm;
  // A verdict without a peer is given the OtherLogin reason and so goes to begin_tailnet_hold,
  // which passes the same verdict on for its own decision. An empty reason means that pairing may
  // go ahead.
  const tailscale_whois::TailnetPeer* peer = verdict.peer();
  const auto reason = peer ? tailscale_whois::host_auto_pair_verdict(*peer, self_identity, pinned, confirm.claim)
                           : std::optional(tailscale_whois::TailnetRefusal::OtherLogin);
  if (reason) {
    logging::info(kTarget, "tailnet confirm is not same-login verified on both ends — prompting instead",
                  {{"client_device_id", confirm.client_device_id}, {"why", tailscale_whois::reason_text(*reason)}});
    return begin_tailnet_hold(request, verdict, self_identity, now);
  }
  // Builds the confirm in a local value and leaves held_confirm_ alone, so auto-pairing works even
  // while another confirm waits for the operator.
  const pairing::ConfirmOutcome hold = pairing::begin_tailnet_pairing(
      confirm.client_device_id, confirm.client_name, confirm.client_key, verdict, self_identity);
  const auto* held = hold.get_if<pairing::ConfirmOutcome::Held>();
  if (!held) {
    logging::warn(kTarget, "tailnet auto-pair refused before persist",
                  {{"why", hold.get_if<pairing::ConfirmOutcome::Refused>()->reason}});
    return {};
  }
  // recheck is a separate verifier answer from the verdict used above, and it is judged together
  // with the store, so a login that changed in between is caught.
  const pairing::ConfirmOutcome outcome =
      pairing::approve_tailnet_auto_pair(held->confirm, self_identity, pinned, confirm.claim, recheck, roster_);
  const auto* stored = outcome.get_if<pairing::ConfirmOutcome::PairedRelay>();
  if (!stored) {
    const auto* refusal = outcome.get_if<pairing::ConfirmOutcome::Refused>();
    logging::warn(kTarget, "tailnet auto-pair refused at the persist-time re-check — nothing persisted",
                  {{"why", refusal ? refusal->reason : std::string()}});
    return {};
  }
  logging::info(kTarget,
                "[CV-HOST] tailnet pairing AUTO-APPROVED — both ends verified with Tailscale to the same login "
                "(owner ruling a)",
                {{"client_device_id", stored->client_device_id}});
  Actions out{Action::Paired{stored->client_device_id, false, false, stored->mode}};
  if (stored->token_saved) out.emplace_back(Action::Reregister{});
  out.emplace_back(Action::Send{request.route,
                                control::build_pairing_init_reply(identity_.device_id, identity_.host_name,
                                                                  identity_.platform, identity_.noise_public_key)});
  return out;
}

// ---------------------------------------------------------------- unpairing and wake forwarding

void SessionDriver::forget_lan_client(std::string_view client_device_id) {
  // The map is keyed by connection, so every entry has to be looked at: one client may have
  // authenticated on several.
  std::erase_if(lan_auth_, [&](const auto& entry) { return entry.second == client_device_id; });
}

// The first half of a two-step unpairing: the record becomes unpair_pending, and on_unpair_ack
// later moves it to unpaired. If the mark cannot be saved, the error is logged, but the relay is
// still told and the client's sessions still end.
Actions SessionDriver::unpair_client(std::string_view client_device_id) {
  const auto marked = roster_.set_paired_client_status(client_device_id, "unpair_pending");
  if (!marked) {
    logging::error(kTarget, "unpair: local tombstone persist failed",
                   {{"error", marked.error().to_string()}, {"device_id", client_device_id}});
  }
  logging::info(kTarget, "unpair initiated",
                {{"device_id", client_device_id}, {"local_tombstoned", marked.has_value() && *marked}});
  forget_lan_client(client_device_id);
  Actions out{Action::Send{Source::relay(), control::build_unpair(client_device_id)}, Action::RosterChanged{}};
  Actions ended = end_session_for_client(client_device_id);
  out.insert(out.end(), std::make_move_iterator(ended.begin()), std::make_move_iterator(ended.end()));
  return out;
}

SessionDriver::UnpairAll SessionDriver::unpair_all_clients() {
  // The ids are collected first, because changing a status while walking the roster would alter
  // the list being walked. Records that are not active are left out and keep their status.
  std::vector<std::string> active;
  for (const auto& record : roster_.paired_clients()) {
    if (record.status == "active") active.push_back(record.user_id);
  }
  for (const auto& id : active) {
    if (auto marked = roster_.set_paired_client_status(id, "unpair_pending"); !marked) {
      logging::error(kTarget, "unpair-all: local tombstone persist failed",
                     {{"error", marked.error().to_string()}, {"device_id", id}});
    }
  }
  lan_auth_.clear();
  logging::info(kTarget, "unpair-all initiated", {{"count", active.size()}});
  // One message with an empty array stands for all clients, in place of one message per client.
  Actions out{Action::Send{Source::relay(), control::wire(mt::UNPAIR, corvane_proto::Value::array({}))},
              Action::RosterChanged{}};
  Actions ended = end_active_session();
  out.insert(out.end(), std::make_move_iterator(ended.begin()), std::make_move_iterator(ended.end()));
  // The count is that of the clients found active, including any whose new status could not be
  // saved.
  return UnpairAll{std::move(out), active.size()};
}

Actions SessionDriver::on_unpair_notify(const Source& source, ByteView payload, Instant now) {
  if (!source.is_relay()) {
    peer_line(now, logging::Level::Warn, "ignoring UNPAIR_NOTIFY from non-relay source — LAN peers cannot revoke");
    return {};
  }
  const auto notice = control::parse_unpair_notify_full(payload);
  if (!notice) return {};
  const std::string& initiator = notice->peer_id;
  // The record goes straight to unpaired, without the pending step, because the other side began
  // this. The acknowledgement and the teardown below follow even if the client was not found or
  // saving failed.
  if (auto marked = roster_.set_paired_client_status(initiator, "unpaired"); !marked) {
    logging::error(kTarget, "unpair notify: tombstone persist failed", {{"error", marked.error().to_string()}});
  } else {
    logging::info(kTarget, "unpair notify — local tombstone set", {{"initiator", initiator}, {"found", *marked}});
  }
  forget_lan_client(initiator);
  Actions out{Action::Send{Source::relay(), control::build_unpair_ack(initiator)}, Action::RosterChanged{}};
  Actions ended = end_session_for_client(initiator);
  out.insert(out.end(), std::make_move_iterator(ended.begin()), std::make_move_iterator(ended.end()));
  return out;
}

// Completes what unpair_client began. As with the notice, only the relay may report it, so a LAN
// peer cannot change the roster this way.
Actions SessionDriver::on_unpair_ack(const Source& source, ByteView payload, Instant now) {
  if (!source.is_relay()) {
    peer_line(now, logging::Level::Warn, "ignoring UNPAIR_ACK from non-relay source");
    return {};
  }
  const auto peer = control::parse_unpair_ack(payload);
  if (!peer) return {};
  const auto marked = roster_.set_paired_client_status(*peer, "unpaired");
  if (!marked) {
    logging::error(kTarget, "unpair ack: persist failed", {{"error", marked.error().to_string()}});
    return {};
  }
  // False means that no record was marked, so there is no change to announce.
  if (!*marked) return {};
  logging::info(kTarget, "unpair converged (unpair_pending → unpaired)", {{"peer", *peer}});
  return {Action::RosterChanged{}};
}

Actions SessionDriver::on_wol_forward(const Source& source, ByteView payload, Instant now) {
  if (!source.is_relay()) {
    peer_line(now, logging::Level::Warn, "ignoring MSG_WOL_FORWARD from non-relay source");
    return {};
  }
  auto forward = control::parse_wol_forward(payload);
  if (!forward) {
    peer_line(now, logging::Level::Warn, "ignoring malformed MSG_WOL_FORWARD payload");
    return {};
  }
  return {Action::WolForward{std::move(forward->target), std::move(forward->mac)}};
}

// ---------------------------------------------------------------- outbound

Bytes SessionDriver::build_capabilities() const {
  // Built from the current codec and configuration on each call. send_on_establishment compares
  // the result byte for byte, so a value that varies by itself, such as a time, would make it send
  // the frame again at each establishment.
  return control::build_capabilities_with_virtual_removal(true, advertised_codec_, true, config_.file_caps,
                                                          config_.virtual_display_capability, config_.host_version);
}

// The pointer leads into session_ and becomes invalid when that session ends or is replaced, so
// callers should fetch it anew each time. The same goes for media_session, which is built on it.
session::HostSession* SessionDriver::established_session() noexcept {
  if (!session_) return nullptr;
  auto* e = std::get_if<Established>(&session_->phase);
  return e ? &e->host_session : nullptr;
}

corvane_core::crypto::NoiseSession* SessionDriver::media_session() noexcept {
  auto* hs = established_session();
  return hs ? &hs->noise() : nullptr;
}

// All sealed frames built here come through this method, which ties the live session's keys to its
// source. The result is empty if no session is established or encryption fails, so the senders
// below need no such check of their own.
std::optional<RoutedFrame> SessionDriver::seal_for_session(std::uint8_t msg_type, ByteView plaintext) {
  auto* hs = established_session();
  if (!hs) return std::nullopt;
  auto sealed = hs->noise().encrypt_v2(plaintext);
  if (!sealed) return std::nullopt;
  return RoutedFrame{session_->source,
                     corvane_proto::build_raw_message(msg_type, corvane_proto::FLAGS_SEALED, 0, *sealed)};
}

void SessionDriver::set_display_info(Bytes frame) { display_info_ = std::move(frame); }

std::optional<RoutedFrame> SessionDriver::update_display_info(Bytes frame) {
  display_info_ = std::move(frame);
  // The new frame is stored either way. A session still handshaking gets it from
  // send_on_establishment, and a later one from start_session.
  if (!established_session()) return std::nullopt;
  return RoutedFrame{session_->source, *display_info_};
}

// Before establishment there is nothing to refresh, because send_on_establishment compares the
// capabilities at that point and sends any change.
std::optional<RoutedFrame> SessionDriver::capabilities_refresh() const {
  if (!session_ || !session_->established()) return std::nullopt;
  return RoutedFrame{session_->source, build_capabilities()};
}

std::optional<RoutedFrame> SessionDriver::virtual_display_status(std::optional<std::string_view> note,
                                                                std::span<const std::uint32_t> added_slots) {
  if (!session_ || !session_->peer_virtual_display_status || !session_->established()) return std::nullopt;
  std::vector<corvane_proto::Value> slots;
  slots.reserve(added_slots.size());
  for (const std::uint32_t slot : added_slots) slots.push_back(corvane_proto::Value::uint(slot));
  // The order of the three values is the message layout: capability, added slots, note. A missing
  // note is written as nil, so there are always three.
  const Bytes body = corvane_proto::write_body({
      corvane_proto::Value::boolean(config_.virtual_display_capability),
      corvane_proto::Value::array(std::move(slots)),
      note ? corvane_proto::Value::str(*note) : corvane_proto::Value::nil(),
  });
  return seal_for_session(mt::VIRTUAL_DISPLAY_STATUS, body);
}

std::optional<std::string> SessionDriver::streaming_session_id() const {
  if (!session_ || !session_->established()) return std::nullopt;
  return session_->session_id;
}

// The opcode check keeps other message types from being sealed through this door; build_blob_send
// does the same for its own range.
std::optional<RoutedFrame> SessionDriver::build_fs_send(std::uint8_t msg_type, ByteView body) {
  if (!is_fs_type(msg_type)) {
    logging::warn(kTarget, "build_fs_send refused a non-fs opcode", {{"msg_type", msg_type}});
    return std::nullopt;
  }
  return seal_for_session(msg_type, body);
}

std::optional<RoutedFrame> SessionDriver::build_blob_send(std::uint8_t msg_type, ByteView body) {
  if (!is_blob_type(msg_type)) {
    logging::warn(kTarget, "build_blob_send refused a non-blob opcode", {{"msg_type", msg_type}});
    return std::nullopt;
  }
  return seal_for_session(msg_type, body);
}

std::optional<RoutedFrame> SessionDriver::build_e2e_pong_send(ByteView body) {
  return seal_for_session(mt::E2E_PONG, body);
}

// This frame is plain, not sealed, which is why the method can be const. It needs a peer that
// announced local_cursor in its CLIENT_INFO.
std::optional<RoutedFrame> SessionDriver::build_cursor_sync_send(double x, double y) const {
  if (!session_ || !session_->peer_local_cursor || !session_->established()) return std::nullopt;
  return RoutedFrame{session_->source,
                     control::wire(mt::CURSOR_SYNC, corvane_proto::Value::array({corvane_proto::Value::f64(x),
                                                                                 corvane_proto::Value::f64(y)}))};
}

// Nothing is sent unless the client said in CLIENT_INFO that it accepts clipboard data. The
// session id is encoded in the body, along with the text and its sensitive mark.
std::optional<RoutedFrame> SessionDriver::build_clipboard_send_marked(std::string_view text, bool sensitive) {
  if (!session_ || !session_->peer_clipboard || !session_->established()) return std::nullopt;
  const auto body = corvane_proto::clipboard::encode_marked(session_->session_id, text, sensitive);
  if (!body) return std::nullopt;
  return seal_for_session(mt::CLIPBOARD, *body);
}

std::optional<RoutedFrame> SessionDriver::build_host_direct_paths_send(const corvane_proto::HostDirectPaths& paths) {
  if (!session_ || !session_->peer_direct_paths || !session_->established()) return std::nullopt;
  auto routed = seal_for_session(mt::HOST_DIRECT_PATHS, paths.encode());
  // Recorded only after sealing has worked, so session_direct_paths does not report paths for
  // which no frame was built.
  if (routed) session_->direct_paths = paths;
  return routed;
}

// ---------------------------------------------------------------- observers

std::optional<std::string> SessionDriver::pending_session_id() const {
  if (!pending_) return std::nullopt;
  return pending_->session_id;
}

std::optional<SessionDriver::Phase> SessionDriver::session_phase() const noexcept {
  if (!session_) return std::nullopt;
  return session_->established() ? Phase::Established : Phase::Handshaking;
}

std::optional<Source> SessionDriver::session_source() const noexcept {
  if (!session_) return std::nullopt;
  return session_->source;
}

std::optional<std::string> SessionDriver::session_client_id() const {
  if (!session_) return std::nullopt;
  return session_->client_id;
}

// A null pointer means that there is no session; an empty optional behind a valid pointer means
// that the session has had no paths sealed yet.
const std::optional<corvane_proto::HostDirectPaths>* SessionDriver::session_direct_paths() const noexcept {
  return session_ ? &session_->direct_paths : nullptr;
}

// A Noise handshake hash is the same on both ends of one exchange, so it can identify the channel.
// It is given out only once the session is established.
std::optional<Bytes> SessionDriver::session_handshake_hash() const {
  if (!session_) return std::nullopt;
  const auto* established = std::get_if<Established>(&session_->phase);
  if (!established) return std::nullopt;
  return established->host_session.noise().handshake_hash();
}

// The answer does not depend on a session: an entry outlives the session it opened, until the
// connection closes, the client is unpaired or the operator ends everything.
std::optional<std::string> SessionDriver::lan_client(std::uint64_t conn_id) const {
  const auto it = lan_auth_.find(conn_id);
  if (it == lan_auth_.end()) return std::nullopt;
  return it->second;
}

}  // namespace corvane_host_core::session_driver
