/*
 * Decides how a relay between hosts and their paired viewers answers connections, frames and
 * passing time, without touching a socket itself. Calls such as on_open, on_binary, on_closed and
 * tick change the shared State and return Effects (sends, closes, drops, pings) for the caller to
 * carry out. A binary frame goes through a short-lived Frames object that picks a handler by the
 * connection's role and the frame type; session traffic passes to the other end. Changes that must
 * outlive a restart gather in State::pending until commit writes them. load belongs before any
 * connection is served, since it fills in pairings and tokens and starts the restart grace.
 */
#include "corvane_relay/engine.h"

#include <algorithm>
#include <charconv>

#include "corvane_core/hash.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/host_info.h"
#include "corvane_proto/message_type.h"
#include "corvane_proto/msgpack.h"
#include "engine_state.h"

namespace corvane_relay {
namespace mt = corvane_proto::msg_type;
namespace logging = corvane_core::logging;
using corvane_proto::v_string;
using corvane_proto::Value;

// ---------------------------------------------------------------- helpers

std::vector<std::uint8_t> address_group(const corvane_core::ip::Address& address) {
  const auto bytes = address.bytes();
  // An IPv6 address counts by its first 8 bytes, the /64 prefix, and an IPv4 address by all 4. Two
  // IPv6 addresses that differ only in their last 8 bytes therefore share one allowance of
  // connections and wrong codes. admit and on_tcp_closed must group alike, or the connection
  // counts drift.
  const std::size_t n = address.is_v6() ? 8 : 4;
  return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)};
}

// Writes two lowercase digits for a byte, high half first, so 175 gives "af". Token digests are
// compared as text, so this form must not change.
std::string hex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Takes upper and lower case digits. Odd length or a character that is not a hex digit gives
// nullopt, while empty text gives an empty result rather than a failure.
std::optional<Bytes> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::uint8_t b = 0;
    auto [p, ec] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
    // from_chars can stop early without an error: for "4g" it reads 4 and leaves p at the g.
    // Checking ec alone would accept that pair.
    if (ec != std::errc() || p != text.data() + i + 2) return std::nullopt;
    out.push_back(b);
  }
  return out;
}

// Tokens are stored and looked up under the SHA-256 of their text, written as 64 hex digits, so
// the store receives the digest and not the token. Another hash or spelling would make the tokens
// already stored unknown.
std::string digest_hex(std::string_view token) {
  const auto d = corvane_core::hash::sha256(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
  return hex(d);
}

Bytes plain(std::uint8_t type, std::initializer_list<Value> elements) {
  return corvane_proto::build_raw_message(type, 0, 0, corvane_proto::write_body(elements));
}

namespace {

// Encodes one decoded value again, which leaves out any bytes that followed it in the frame.
// on_device_list copies the result raw into a larger array, where a stray byte would shift the
// elements after it.
Bytes encode_value(const Value& v) {
  corvane_proto::msgpack::Writer w;
  w.value(v);
  return std::move(w).take();
}

// An index past the end and an element that v_string does not accept give the same nullopt, so a
// handler tests one optional instead of both the body's length and the element's type.
std::optional<std::string> text_at(const std::vector<Value>& items, std::size_t i) {
  if (i >= items.size()) return std::nullopt;
  return v_string(items[i]);
}

// A host that announced sleep can still hold its connection, so both facts are tested. Such a host
// gets no new session and can be the target of a wake request.
bool online(const HostRec& host) { return host.conn != 0 && !host.asleep; }

}  // namespace

// The pointer leads into conns and dies with its entry, so a caller that erases the connection has
// to copy what it still needs first, as on_closed does.
ConnState* Engine::State::state_of(ConnId id) {
  auto it = conns.find(id);
  return it == conns.end() ? nullptr : &it->second;
}

// Searches by device id and role, since one device may have several connections open. Unknown and
// Pairer connections get nothing, so role and device must be set before notices are delivered, as
// on_register and on_auth do.
void Engine::State::send_to_device(Effects& out, const std::string& device, const Bytes& frame) {
  for (const auto& [id, st] : conns) {
    if (st.device == device && (st.role == Role::Host || st.role == Role::Viewer)) send(out, id, frame);
  }
}

bool Engine::State::paired(const std::string& host, const std::string& viewer) const {
  auto it = viewers_of.find(host);
  return it != viewers_of.end() && it->second.contains(viewer);
}

// Keeps viewers_of and hosts_of as mirror images. A pair that already exists succeeds even when a
// device is at its limit. The write is only queued, so the caller has to commit.
bool Engine::State::add_pair(const std::string& host, const std::string& viewer) {
  if (paired(host, viewer)) return true;
  auto& vs = viewers_of[host];
  auto& hs = hosts_of[viewer];
  if (vs.size() >= limits.max_pairings_per_device || hs.size() >= limits.max_pairings_per_device) {
    // The lookups above may just have created these sets. An empty one must not stay behind:
    // on_auth and forget_host_if_unkept take the mere presence of a key as proof of a pairing.
    if (vs.empty()) viewers_of.erase(host);
    if (hs.empty()) hosts_of.erase(viewer);
    return false;
  }
  vs.insert(viewer);
  hs.insert(host);
  pending.push_back(store::PutPair{{host, viewer}});
  // A host known only by its live connection becomes worth storing once it has a pairing. A pair
  // whose host has no record is accepted too; on_device_list then shows that host under its id.
  if (auto h = hosts.find(host); h != hosts.end()) keep_host(h->second);
  return true;
}

void Engine::State::remove_pair(const std::string& host, const std::string& viewer) {
  auto v = viewers_of.find(host);
  // The erase happens inside this condition. When the pair was not there the method stops here, so
  // no DeletePair is queued for it.
  if (v == viewers_of.end() || v->second.erase(viewer) == 0) return;
  if (v->second.empty()) viewers_of.erase(v);
  if (auto h = hosts_of.find(viewer); h != hosts_of.end()) {
    h->second.erase(host);
    if (h->second.empty()) hosts_of.erase(h);
  }
  pending.push_back(store::DeletePair{{host, viewer}});
}

// Marks a host as stored and counts it against max_kept_hosts; a second call does nothing. A host
// over the limit still works while connected, but its row is not written.
void Engine::State::keep_host(HostRec& rec) {
  if (rec.kept) return;
  if (kept_hosts >= limits.max_kept_hosts) {
    lines.log(Instant{}, logging::Level::Warn, LOG_TARGET, "not keeping another offline host: the relay keeps as many as it may",
              {{"limit", limits.max_kept_hosts}});
    return;
  }
  rec.kept = true;
  ++kept_hosts;
  // Queues the row as it stands now, which is why on_register fills in the row before it adds
  // pairings or calls this.
  pending.push_back(store::PutHost{rec.row});
}

// The record goes only when nothing needs it: it is not stored, has no connection and no pairing.
// Call it after host_gone, which sets conn to 0; before that it does nothing. References to the
// record are invalid afterwards.
void Engine::State::forget_host_if_unkept(const std::string& id) {
  auto it = hosts.find(id);
  if (it == hosts.end() || it->second.kept || it->second.conn != 0) return;
  if (viewers_of.contains(id)) return;
  hosts.erase(it);
}

// Two hosts may show the same code at once, so rounds can hold several entries for it and the one
// with this host's id has to be found. The round is reset last, because its code is the key for
// that search.
void Engine::State::drop_round(HostRec& rec) {
  if (!rec.round) return;
  for (auto [a, b] = rounds.equal_range(rec.round->code); a != b; ++a) {
    if (a->second == rec.row.id) {
      rounds.erase(a);
      break;
    }
  }
  rec.round.reset();
}

// Takes the host offline but leaves its record in place. The viewer of a running session is told,
// the host is not, since its connection is closing or giving up the registration. A heartbeat
// changes the last-seen time only in memory, so this is where a kept host's time gets queued for
// the store.
void Engine::State::host_gone(Effects& out, HostRec& rec, const std::string& why, Now now) {
  rec.conn = 0;
  rec.verified = false;
  drop_round(rec);
  if (!rec.session.empty()) end_session(out, rec.session, "relay", why, false, true, now);
  rec.row.last_seen_unix = now.unix_ms / 1000;
  if (rec.kept) pending.push_back(store::PutHost{rec.row});
}

// The argument counts random bytes, not characters: 32 gives a text of 64 hex digits.
std::string Engine::State::mint_hex(std::size_t n) {
  Bytes b(n);
  if (!random.fill(b)) logging::error(LOG_TARGET, "the random generator gave no bytes");
  return hex(b);
}

std::string Engine::State::new_uuid() {
  Bytes b(16);
  if (!random.fill(b)) logging::error(LOG_TARGET, "the random generator gave no bytes");
  // Sets the marks of a random UUID: version 4 in the high half of byte 6, and the bits 10 at the
  // top of byte 8. A byte of 0xff becomes 0x4f in the first place and 0xbf in the second.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string h = hex(b);
  // Groups of 8, 4, 4, 4 and 12 digits with four dashes between them, 36 characters in all.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// Hands the queued changes to the store as one list. The list is emptied whether or not the write
// succeeds, so a failed batch is not repeated and memory keeps the change. Callers that must not
// go on without the write have to look at the result, as on_pairing_confirm and load do.
bool Engine::State::commit(Now now) {
  if (pending.empty()) return true;
  auto done = store.apply(pending, pending_durable);
  pending.clear();
  pending_durable = false;
  if (!done) {
    lines.log(now.mono, logging::Level::Error, LOG_TARGET, "could not write the relay's state", {{"error", done.error()}});
    return false;
  }
  return true;
}

// A kept notice stays in the map until the device acknowledges it, so a device that is offline now
// still gets it when it next registers or authenticates. Connections already open get the frame at
// once.
void Engine::State::queue_unpair_notice(Effects& out, const std::string& to, const std::string& about,
                                        const std::string& reason, Now now) {
  std::size_t waiting = 0;
  // notices is ordered by receiver and then by subject, and the empty string sorts first, so this
  // search lands on the receiver's first notice and the loop runs until the receiver changes.
  for (auto it = notices.lower_bound({to, std::string()}); it != notices.end() && it->first.first == to; ++it) {
    ++waiting;
  }
  // Replacing a notice adds no entry, so it is allowed at the limit. With a limit of 2 and notices
  // about A and B waiting, another about B is kept and one about C is not. The frame below goes
  // out either way.
  if (waiting >= limits.max_notices_per_device && !notices.contains({to, about})) {
    lines.log(now.mono, logging::Level::Warn, LOG_TARGET, "too many unpair notices waiting for one device; not keeping another",
              {{"limit", limits.max_notices_per_device}});
  } else {
    notices[{to, about}] = reason;
    pending.push_back(store::PutNotice{{to, about, reason}});
    // The flag covers the whole batch waiting in pending, and commit resets it after the write.
    pending_durable = true;
  }
  const Bytes frame = plain(mt::UNPAIR_NOTIFY, {Value::str(about), Value::str(reason)});
  bool delivered = false;
  for (const auto& [id, st] : conns) {
    if (st.device == to && (st.role == Role::Host || st.role == Role::Viewer)) {
      send(out, id, frame);
      delivered = true;
    }
  }
  emit(out, {{"event", "unpair_notify"}, {"to", to}, {"about", about}, {"delivered", delivered}});
}

// Sending does not remove a notice; on_unpair_ack does. A device that does not acknowledge sees
// the same notices again at its next registration or authentication.
void Engine::State::deliver_notices(Effects& out, const std::string& device) {
  for (auto it = notices.lower_bound({device, std::string()}); it != notices.end() && it->first.first == device; ++it) {
    send_to_device(out, device, plain(mt::UNPAIR_NOTIFY, {Value::str(it->first.second), Value::str(it->second)}));
    emit(out, {{"event", "unpair_notify"}, {"to", device}, {"about", it->first.second}, {"delivered", true}});
  }
}

void Engine::State::record_session(const Session& s, Now now) {
  // An end time of 0 marks a session that is still running. After a restart load recognises the
  // sessions that were cut off by it.
  store::SessionRow row{s.id, s.host, s.viewer, s.started_unix_ms, 0};
  recent[s.id] = row;
  recent_order.push_back(s.id);
  pending.push_back(store::PutSession{row});
  prune_recent(now);
}

// Works from the oldest start and stops at the first row that may stay. recent_order must
// therefore be in order of start: new sessions are appended, and load sorts the stored ones.
void Engine::State::prune_recent(Now now) {
  const auto age_ms = static_cast<std::uint64_t>(limits.recent_session_age.count());
  while (!recent_order.empty()) {
    auto it = recent.find(recent_order.front());
    if (it == recent.end()) {
      recent_order.pop_front();
      continue;
    }
    const bool too_many = recent.size() > limits.max_recent_sessions;
    // Age removes only sessions that have ended, while too many rows remove the oldest one even if
    // it still runs. With an age of 1000 ms, a session started at 5000 stays at 6000 and goes at
    // 6001.
    const bool too_old = it->second.started_unix_ms + age_ms < now.unix_ms && !sessions.contains(it->first);
    if (!too_many && !too_old) break;
    pending.push_back(store::DeleteSession{it->first});
    recent.erase(it);
    recent_order.pop_front();
  }
}

// Takes a session out of the state and clears the fields of both ends that still name it. The two
// flags choose who gets SESSION_END; the side that caused the end is normally left out. An unknown
// id does nothing, so ending a session twice does no harm.
void Engine::State::end_session(Effects& out, const std::string& session_id, const std::string& from,
                                const std::string& reason, bool tell_host, bool tell_viewer, Now now) {
  const std::string sid = session_id;  // callers pass fields that are cleared below
  auto s = sessions.find(sid);
  if (s == sessions.end()) return;
  // Copied because the entry is erased next, while its host and connection ids are needed to the
  // end of the method.
  const Session sess = s->second;
  sessions.erase(s);
  bool current = false;
  // on_session_request may already have given the host a newer session. Then the host's field must
  // stay as it is, and the host is not told about the older session either.
  if (auto h = hosts.find(sess.host); h != hosts.end() && h->second.session == sid) {
    h->second.session.clear();
    current = true;
  }
  if (auto v = conns.find(sess.viewer_conn); v != conns.end() && v->second.session == sid) v->second.session.clear();
  if (tell_host && current) send(out, sess.host_conn, plain(mt::SESSION_END, {Value::str(sid)}));
  if (tell_viewer) {
    // A session that existed ends with its id and true. The refusals elsewhere use the same frame
    // type with an empty id and false.
    send(out, sess.viewer_conn, plain(mt::SESSION_END, {Value::str(sid), Value::boolean(true), Value::str(reason)}));
  }
  if (auto r = recent.find(sid); r != recent.end()) {
    // A clock reading of 0 is stored as 1, because 0 would mark the session as running. If
    // prune_recent has already dropped the row, no end is written.
    r->second.ended_unix_ms = std::max<std::uint64_t>(now.unix_ms, 1);
    pending.push_back(store::PutSession{r->second});
  }
  emit(out, {{"event", "session_end"}, {"session", sid}, {"from", from}, {"reason", reason}});
}

// Tells the caller whether to send its normal answer. Without an entry for the type it returns
// true. With an entry it returns false, after sending the replacement body if there is one; an
// entry without a body means silence.
bool Engine::State::own_reply(Effects& out, ConnId conn, std::uint8_t type) {
  auto it = reply_override.find(type);
  if (it == reply_override.end()) return true;
  if (it->second) send(out, conn, corvane_proto::build_raw_message(type, 0, 0, *it->second));
  emit(out, {{"event", "reply_replaced"}, {"conn", conn}, {"type", type}, {"sent", it->second.has_value()}});
  return false;
}

void Engine::State::note_bad_frame(Effects& out, ConnState& st, Json event, Now now) {
  emit(out, std::move(event));
  // The limit itself is still allowed: with a limit of 3 the fourth bad frame asks for the drop.
  // Only an effect is queued, so st stays valid for the caller and the record stays until
  // on_closed.
  if (++st.bad_frames > limits.max_bad_frames) {
    lines.log(now.mono, logging::Level::Warn, LOG_TARGET, "closing a connection that sent too many frames the relay cannot use",
              {{"conn", st.id}, {"limit", limits.max_bad_frames}});
    out.push_back(Effect{Effect::Drop{st.id}});
  }
}

// ---------------------------------------------------------------- engine

namespace {

// The handlers of one connection's frames: a class so that the three kinds
// of sender share the state and the effects of one call.
class Frames {
 public:
  // `owned`, when given, holds the bytes of the frame handled: forwarding
  // takes them instead of copying them.
  Frames(Engine::State& s, Effects& out, Now now, Bytes* owned = nullptr) : s_(s), out_(out), now_(now), owned_(owned) {}

  void on_binary(ConnState& st, ByteView frame);
  // The restart's grace is over: the dials still waiting are refused.
  void refuse_waiting_dials();

 private:
  void on_host_frame(ConnState& st, std::uint8_t type, std::uint8_t flags, ByteView frame, ByteView body);
  void on_viewer_frame(ConnState& st, std::uint8_t type, std::uint8_t flags, ByteView frame, ByteView body);
  void on_register(ConnState& st, ByteView body);
  void release_registration(ConnState& st, const std::string& why);
  void on_auth(ConnState& st, ByteView body);
  void on_device_list(ConnState& st);
  void on_session_request(ConnState& st, ByteView body);
  void on_wol_request(ConnState& st, ByteView body);
  void on_pairing_confirm(ConnState& st, ByteView body);
  void on_pairing_init(ConnState& st, HostRec& rec, ByteView body);
  void on_host_unpair(ConnState& st, ByteView body);
  void on_unpair_ack(ConnState& st, ByteView body);
  void forward(ConnState& st, const Session& s, ConnId to, std::uint8_t type, std::uint8_t flags, ByteView frame,
               const char* from);
  // A frame for a session that is not (or no longer) there: the ones in
  // flight when a session ends are no fault, so they are not counted.
  void unrouted(ConnState& st, std::uint8_t type, std::uint8_t flags, ByteView frame) {
    s_.emit(out_, {{"event", "unrouted"}, {"conn", st.id}, {"type", type}, {"flags", flags}, {"len", frame.size()}});
  }
  void ignored(ConnState& st, std::uint8_t type, const char* why) {
    s_.note_bad_frame(out_, st, {{"event", "ignored"}, {"conn", st.id}, {"type", type}, {"why", why}}, now_);
  }
  bool guessing_refused(ConnState& st);
  void note_failed_code(ConnState& st);

  // These references lead to the engine's state and to the caller's list of effects, so a Frames
  // object must not outlive the call that made it. The Engine methods create it as a temporary.
  Engine::State& s_;
  Effects& out_;
  Now now_;
  Bytes* owned_;
};

// The body is a view into the frame, not a copy. A frame too short for its header counts as a bad
// frame and goes no further.
void Frames::on_binary(ConnState& st, ByteView frame) {
  const auto header = corvane_proto::parse_frame_header(frame);
  if (!header) {
    s_.note_bad_frame(out_, st,
                      {{"event", "ignored"}, {"conn", st.id}, {"why", "shorter than a frame header"}, {"len", frame.size()}},
                      now_);
    return;
  }
  const ByteView body = frame.subspan(corvane_proto::FRAME_HEADER_LEN);
  const std::uint8_t type = header->msg_type;

  // This comes before the role is looked at and does not set identified, so a connection that does
  // nothing but probe is still dropped at the identify timeout.
  if (type == mt::RELAY_PING) {
    // The round-trip probe is answered on any connection with its own body.
    s_.send(out_, st.id, corvane_proto::build_raw_message(mt::RELAY_PONG, 0, 0, body));
    s_.emit(out_, {{"event", "relay_ping"}, {"conn", st.id}, {"len", body.size()}});
    return;
  }
  switch (st.role) {
    case Role::Host:
      on_host_frame(st, type, header->flags, frame, body);
      return;
    case Role::Viewer:
      on_viewer_frame(st, type, header->flags, frame, body);
      return;
    case Role::Unknown:
    case Role::Pairer:
      // Until a connection is a host or a viewer, only registering, authenticating and confirming
      // a pairing are taken; another type counts as a bad frame. A Pairer stays here after its
      // pairing succeeds, so it still has to authenticate before it can ask for a session.
      if (type == mt::AGENT_REGISTER) {
        on_register(st, body);
      } else if (type == mt::AUTH_REQUEST) {
        on_auth(st, body);
      } else if (type == mt::PAIRING_CONFIRM) {
        on_pairing_confirm(st, body);
      } else {
        ignored(st, type, "not registered or authenticated");
      }
      return;
  }
}

// Turns a host's connection back into an unregistered one that stays open. The record is taken
// offline only if it still belongs to this connection, so a newer registration of the same device
// is left alone.
void Frames::release_registration(ConnState& st, const std::string& why) {
  if (st.role != Role::Host) return;
  auto h = s_.hosts.find(st.device);
  if (h != s_.hosts.end() && h->second.conn == st.id) s_.host_gone(out_, h->second, why, now_);
  // Copied before the field is cleared, since the id is still needed to forget the record. That
  // step comes last because it works only on a host without a connection.
  const std::string device = st.device;
  st.role = Role::Unknown;
  st.device.clear();
  st.token_verified = false;
  s_.forget_host_if_unkept(device);
}

void Frames::on_register(ConnState& st, ByteView body) {
  const ConnId id = st.id;
  // Set before the body is checked, so even a refused registration stops the identify timeout.
  // From then on the registration limit and the idle timeout bound the connection.
  st.identified = true;
  // Malformed and refused attempts count as well. With a limit of 5, the sixth attempt drops the
  // connection.
  if (++st.registrations > s_.limits.max_registrations_per_connection) {
    s_.lines.log(now_.mono, logging::Level::Warn, LOG_TARGET, "closing a connection that registered too often",
                 {{"conn", id}, {"limit", s_.limits.max_registrations_per_connection}});
    out_.push_back(Effect{Effect::Drop{id}});
    return;
  }
  auto items = corvane_proto::read_body(body);
  std::optional<std::string> dev, name, platform, version;
  if (items) {
    dev = text_at(*items, 0);
    name = text_at(*items, 1);
    platform = text_at(*items, 2);
    version = text_at(*items, 3);
  }
  if (!dev || !name || !platform || !version || dev->empty()) {
    s_.send(out_, id, plain(mt::AGENT_STATUS, {Value::boolean(false), Value::str("malformed AGENT_REGISTER")}));
    s_.note_bad_frame(out_, st,
                      {{"event", "register"}, {"conn", id}, {"accepted", false}, {"reason", "malformed AGENT_REGISTER"}},
                      now_);
    return;
  }
  std::optional<std::string> token;
  std::vector<std::string> paired_ids;
  bool ids_ok = true;
  // Six or more elements form the registration with a token and a list of paired ids. Both must
  // then be well formed, or the whole registration is refused instead of being taken as one
  // without a token. With fewer elements the host registers unverified.
  if (items->size() >= 6) {
    token = text_at(*items, 4);
    const auto* list = (*items)[5].as_array();
    if (!token || list == nullptr) ids_ok = false;
    if (list != nullptr) {
      for (const auto& v : *list) {
        auto id_text = v_string(v);
        if (!id_text) {
          ids_ok = false;
          break;
        }
        paired_ids.push_back(*id_text);
      }
    }
  }

  std::optional<std::string> refusal;
  bool verified = false;
  HostRec* existing = nullptr;
  // Looked up with find, because operator[] would leave an empty record behind for a registration
  // that is refused.
  if (auto h = s_.hosts.find(*dev); h != s_.hosts.end()) existing = &h->second;
  if (!ids_ok) {
    refusal = "malformed AGENT_REGISTER";
  } else if (token) {
    // A token counts only for the device it was issued to: the token of host A sent with the id of
    // host B is found by its digest but fails as a subject mismatch.
    if (s_.refuse_token_reason) {
      refusal = *s_.refuse_token_reason;
    } else if (auto t = s_.tokens.find(digest_hex(*token)); t == s_.tokens.end()) {
      refusal = "Auth failed: unknown agent token";
    } else if (t->second != *dev) {
      refusal = "Token subject mismatch";
    } else {
      verified = true;
    }
  } else if (existing != nullptr && existing->verified && existing->conn != 0 && existing->conn != id) {
    // Whoever knows a device id must not push the device's own connection
    // aside without its token.
    refusal = "Device is registered with its agent token";
  }

  Json ev;
  if (s_.observe()) {
    ev = {{"event", "register"}, {"conn", id},      {"device", *dev},   {"name", *name},
          {"platform", *platform}, {"version", *version}, {"elements", items->size()}};
    ev["token"] = token ? Json(*token) : Json(nullptr);
    ev["paired"] = token ? Json(paired_ids) : Json(nullptr);
  }

  if (refusal) {
    // A refused registration leaves the connection unregistered.
    release_registration(st, "host deregistered");
    s_.send(out_, id, plain(mt::AGENT_STATUS, {Value::boolean(false), Value::str(*refusal)}));
    if (s_.observe()) {
      ev["accepted"] = false;
      ev["reason"] = *refusal;
      s_.emit(out_, std::move(ev));
    }
    // Releasing the old registration may have queued the end of a session or a last-seen time, so
    // a refusal has to commit too.
    s_.commit(now_);
    return;
  }

  // A connection is one host: registering another device id releases the
  // one before it.
  if (st.role == Role::Host && st.device != *dev) release_registration(st, "host replaced");

  // Taken only after the release above, which can erase records. A device seen for the first time
  // gets its record here, and the row is filled in below.
  HostRec& rec = s_.hosts[*dev];
  if (rec.conn != 0 && rec.conn != id) {
    // The newest registration of a device replaces the older connection.
    if (!rec.session.empty()) s_.end_session(out_, rec.session, "relay", "host replaced", false, true, now_);
    // The older connection loses its identity now, before its Close is carried out. When on_closed
    // runs for it later, its role is no longer Host, so it cannot take the new registration down.
    if (auto old = s_.conns.find(rec.conn); old != s_.conns.end()) {
      old->second.role = Role::Unknown;
      old->second.device.clear();
      old->second.token_verified = false;
      out_.push_back(Effect{Effect::Close{old->first}});
    }
    s_.drop_round(rec);
  }
  // Kept for comparison, so that an unchanged row of a kept host is not written again.
  const store::HostRow before = rec.row;
  rec.row.id = *dev;
  rec.row.name = *name;
  rec.row.platform = *platform;
  rec.row.version = *version;
  rec.row.last_seen_unix = now_.unix_ms / 1000;
  rec.conn = id;
  rec.asleep = false;
  rec.verified = verified;
  // The list has entries only when a token came with it, and a registration with a wrong token has
  // returned by now, so these pairings come from a verified host. One that exceeds the limit is
  // left out without failing the registration.
  for (const auto& v : paired_ids) s_.add_pair(*dev, v);
  if (verified) s_.keep_host(rec);
  if (rec.kept && rec.row != before) s_.pending.push_back(store::PutHost{rec.row});
  st.role = Role::Host;
  st.device = *dev;
  st.token_verified = verified;
  s_.send(out_, id, plain(mt::AGENT_STATUS, {Value::boolean(true)}));
  if (s_.observe()) {
    ev["accepted"] = true;
    s_.emit(out_, std::move(ev));
  }
  s_.deliver_notices(out_, *dev);
  s_.commit(now_);
  // Dials that waited for this host.
  s_.expected_back.erase(*dev);
  // The list is detached first, because on_session_request edits waiting_dials. The requests are
  // checked again in full, so a pairing removed in the meantime leads to a refusal. If two viewers
  // waited, both are answered in turn and the host's current session is the later one.
  if (auto w = s_.waiting_dials.extract(*dev)) {
    for (auto& [viewer, request] : w.mapped()) {
      ConnState* v = s_.state_of(viewer);
      if (v != nullptr && v->role == Role::Viewer) on_session_request(*v, request);
    }
  }
}

void Frames::refuse_waiting_dials() {
  for (auto& [target, dials] : s_.waiting_dials) {
    for (auto& [viewer, request] : dials) {
      // A closing connection does not take its waiting dial with it, so an id here may no longer
      // have a connection.
      if (s_.state_of(viewer) == nullptr) continue;
      s_.send(out_, viewer, plain(mt::SESSION_END, {Value::str(""), Value::boolean(false), Value::str("host offline")}));
      s_.emit(out_, {{"event", "session_refused"}, {"conn", viewer}, {"target", target}, {"reason", "host offline"}});
    }
  }
  s_.waiting_dials.clear();
}

void Frames::on_host_frame(ConnState& st, std::uint8_t type, std::uint8_t flags, ByteView frame, ByteView body) {
  const ConnId id = st.id;
  // A registered host has a record, since forget_host_if_unkept spares records with a connection.
  // The reference must not be used after on_register, which may erase the record when the device
  // id changes.
  HostRec& rec = s_.hosts[st.device];
  switch (type) {
    case mt::HEARTBEAT:
      rec.row.last_seen_unix = now_.unix_ms / 1000;
      s_.emit(out_, {{"event", "heartbeat"}, {"conn", id}, {"device", st.device}});
      return;
    case mt::AGENT_REGISTER:
      on_register(st, body);
      return;
    case mt::MSG_WAKE_INFO: {
      auto items = corvane_proto::read_body(body);
      std::optional<std::string> mac, bcast, site;
      std::optional<bool> capable;
      if (items) {
        mac = text_at(*items, 0);
        bcast = text_at(*items, 1);
        site = text_at(*items, 2);
        if (items->size() > 3) capable = (*items)[3].as_bool();
      }
      if (!mac || !bcast || !site || !capable) return ignored(st, type, "malformed MSG_WAKE_INFO");
      const store::HostRow before = rec.row;
      rec.row.wake_known = true;
      rec.row.mac = *mac;
      rec.row.broadcast = *bcast;
      rec.row.site = *site;
      rec.row.wake_capable = *capable;
      // Cleared first, so a frame without a readiness list removes the earlier one instead of
      // leaving it to be shown as current.
      rec.row.readiness.clear();
      if (items->size() > 5 && (*items)[5].as_array() != nullptr) rec.row.readiness = encode_value((*items)[5]);
      if (rec.kept && rec.row != before) s_.pending.push_back(store::PutHost{rec.row});
      s_.emit(out_, {{"event", "wake_info"}, {"conn", id}, {"device", st.device}, {"mac", *mac}, {"broadcast", *bcast},
                     {"site", *site}, {"capable", *capable}});
      s_.commit(now_);
      return;
    }
    case mt::MSG_AGENT_SLEEP:
      // The connection and a running session are left alone. Only new requests see the host as not
      // online, until on_register clears the flag.
      rec.asleep = true;
      s_.emit(out_, {{"event", "agent_sleep"}, {"conn", id}, {"device", st.device}});
      return;
    case mt::HOST_INVENTORY: {
      auto read = corvane_proto::msgpack::read_value(body);
      if (!read || read->value.as_array() == nullptr) return ignored(st, type, "malformed HOST_INVENTORY");
      const store::HostRow before = rec.row;
      // Kept in encoded form, because on_device_list appends it unread to the host's entry. The
      // typed decoding below serves the event alone, so an inventory it cannot decode is stored
      // all the same.
      rec.row.inventory = encode_value(read->value);
      if (rec.kept && rec.row != before) s_.pending.push_back(store::PutHost{rec.row});
      if (s_.observe()) {
        auto inventory = corvane_proto::HostInventory::decode(body);
        s_.emit(out_, {{"event", "host_inventory"},
                       {"conn", id},
                       {"device", st.device},
                       {"update_state", inventory ? inventory->update_state : std::string()},
                       {"update_seen_version", inventory ? inventory->update_seen_version : std::string()}});
      }
      s_.commit(now_);
      return;
    }
    case mt::MSG_PAIRING_INIT:
      on_pairing_init(st, rec, body);
      return;
    case mt::UNPAIR:
      on_host_unpair(st, body);
      return;
    case mt::UNPAIR_ACK:
      on_unpair_ack(st, body);
      return;
    case mt::PAIRED_CLIENT_UPLOAD: {
      auto items = corvane_proto::read_body(body);
      std::optional<std::string> host, client, name;
      if (items) {
        host = text_at(*items, 0);
        client = text_at(*items, 1);
        name = text_at(*items, 3);
      }
      // The host has to name itself in the first element, so it cannot add pairings in the name of
      // another device.
      if (!host || *host != st.device || !client || client->empty()) {
        return ignored(st, type, "malformed PAIRED_CLIENT_UPLOAD");
      }
      s_.add_pair(st.device, *client);
      s_.emit(out_, {{"event", "paired_client_upload"}, {"conn", id}, {"device", st.device}, {"client", *client},
                     {"name", name.value_or("")}});
      s_.commit(now_);
      return;
    }
    case mt::SESSION_END: {
      // Routed by the session id it names; an unknown id is not guessed at.
      auto items = corvane_proto::read_body(body);
      std::optional<std::string> sid = items ? text_at(*items, 0) : std::nullopt;
      // A frame without an id means the host's current session. If there is none, the lookup finds
      // nothing and the frame is treated as unrouted.
      if (!sid) sid = rec.session;
      auto sess = s_.sessions.find(*sid);
      // The owner is compared as well, so a host cannot end another host's session by naming its
      // id.
      if (sess == s_.sessions.end() || sess->second.host != st.device) return unrouted(st, type, flags, frame);
      // Copied because end_session erases the entry. The viewer receives the host's own
      // SESSION_END frame through forward, so end_session is told to notify neither side.
      const Session copy = sess->second;
      forward(st, copy, copy.viewer_conn, type, flags, frame, "host");
      s_.end_session(out_, *sid, "host", "host sent SESSION_END", false, false, now_);
      s_.commit(now_);
      return;
    }
    default:
      break;
  }
  // Everything else belongs to the host's current relayed session.
  auto sess = rec.session.empty() ? s_.sessions.end() : s_.sessions.find(rec.session);
  if (sess == s_.sessions.end()) return unrouted(st, type, flags, frame);
  forward(st, sess->second, sess->second.viewer_conn, type, flags, frame, "host");
}

void Frames::forward(ConnState& st, const Session& s, ConnId to, std::uint8_t type, std::uint8_t flags,
                     ByteView frame, const char* from) {
  // The frame goes out as its own bytes, taken once; nothing reads the
  // view of them after a frame is forwarded.
  Bytes bytes = owned_ != nullptr ? std::move(*owned_) : Bytes(frame.begin(), frame.end());
  owned_ = nullptr;
  s_.send(out_, to, std::move(bytes), st.id);
  // Every relayed frame passes here: its event is built only when watched.
  if (!s_.observe()) return;
  // Only the length held by the view is read here. The bytes behind it now belong to the queued
  // send.
  s_.emit(out_, {{"event", "forward"}, {"session", s.id}, {"from", from}, {"type", type}, {"flags", flags},
                 {"len", frame.size()}});
}

void Frames::on_pairing_init(ConnState& st, HostRec& rec, ByteView body) {
  auto items = corvane_proto::read_body(body);
  if (!items || items->size() < 5) {
    // The four-element form answers a direct confirm, which the relay never forwards.
    return ignored(st, mt::MSG_PAIRING_INIT, "not a relay pairing round");
  }
  auto dev = text_at(*items, 0);
  auto name = text_at(*items, 1);
  auto platform = text_at(*items, 2);
  auto key = (*items)[3].as_bin();
  auto code = text_at(*items, 4);
  // The code is handled as text, so leading zeros count: "004217" is accepted and "4217" is not.
  const bool digits = code && code->size() == 6 && std::all_of(code->begin(), code->end(), [](char c) {
                        return c >= '0' && c <= '9';
                      });
  if (!dev || *dev != st.device || !name || !platform || !key || key->size() != 32 || !digits) {
    return ignored(st, mt::MSG_PAIRING_INIT, "malformed MSG_PAIRING_INIT");
  }
  // A host has one round at a time. The earlier code stops working here, and without this step its
  // entry in rounds would still lead to the host.
  s_.drop_round(rec);
  // The total of failed codes is noted at the start of the round, and on_pairing_confirm later
  // looks at the difference. With a total of 40 now and a limit of 10 for a round, the round is
  // spent when the total reaches 51.
  rec.round = Round{*code, now_.mono, s_.failed_codes, Bytes(key->begin(), key->end())};
  s_.rounds.emplace(*code, st.device);
  rec.row.name = *name;
  rec.row.platform = *platform;
  s_.emit(out_, {{"event", "pairing_init"}, {"conn", st.id}, {"device", st.device}, {"code", *code}});
}

void Frames::on_viewer_frame(ConnState& st, std::uint8_t type, std::uint8_t flags, ByteView frame, ByteView body) {
  switch (type) {
    case mt::AUTH_REQUEST:
      on_auth(st, body);
      return;
    case mt::MSG_DEVICE_LIST:
      on_device_list(st);
      return;
    case mt::SESSION_REQUEST:
      on_session_request(st, body);
      return;
    case mt::WOL_REQUEST:
      on_wol_request(st, body);
      return;
    case mt::PAIRING_CONFIRM:
      on_pairing_confirm(st, body);
      return;
    case mt::UNPAIR_ACK:
      on_unpair_ack(st, body);
      return;
    default:
      break;
  }
  auto sess = st.session.empty() ? s_.sessions.end() : s_.sessions.find(st.session);
  auto h = sess == s_.sessions.end() ? s_.hosts.end() : s_.hosts.find(sess->second.host);
  if (h == s_.hosts.end() || h->second.session != sess->first) {
    // No session, or one the host has since replaced by a newer one.
    unrouted(st, type, flags, frame);
    // A session replaced by a newer one still has its entry, with the viewer pointing to it. The
    // viewer's SESSION_END is not forwarded, but it must still remove that entry.
    if (type == mt::SESSION_END && sess != s_.sessions.end()) {
      s_.end_session(out_, sess->first, "viewer", "viewer sent SESSION_END", false, false, now_);
      s_.commit(now_);
    }
    return;
  }
  const Session copy = sess->second;
  forward(st, copy, copy.host_conn, type, flags, frame, "viewer");
  if (type == mt::SESSION_END) {
    s_.end_session(out_, copy.id, "viewer", "viewer sent SESSION_END", false, false, now_);
    s_.commit(now_);
  }
}

void Frames::on_auth(ConnState& st, ByteView body) {
  const ConnId id = st.id;
  st.identified = true;
  auto items = corvane_proto::read_body(body);
  std::optional<std::string> viewer = items ? text_at(*items, 0) : std::nullopt;
  std::optional<std::string> label = items ? text_at(*items, 1) : std::nullopt;
  if (!viewer || viewer->empty()) {
    s_.send(out_, id, plain(mt::AUTH_RESPONSE, {Value::boolean(false), Value::str("malformed AUTH_REQUEST")}));
    s_.note_bad_frame(out_, st, {{"event", "auth"}, {"conn", id}, {"ok", false}, {"reason", "malformed AUTH_REQUEST"}},
                      now_);
    return;
  }
  // A viewer is admitted while some host counts it as paired, or while a
  // notice that a host removed it still waits for its acknowledgement.
  bool known = s_.hosts_of.contains(*viewer);
  if (!known) {
    // The search may land on the next device's notice when this viewer has none, so the receiver
    // of the entry found has to be compared.
    auto n = s_.notices.lower_bound({*viewer, std::string()});
    known = n != s_.notices.end() && n->first.first == *viewer;
  }
  Json ev;
  if (s_.observe()) ev = {{"event", "auth"}, {"conn", id}, {"viewer", *viewer}, {"label", label.value_or("")}, {"ok", known}};
  // A refusal leaves the connection's role, device and session as they were, unlike a refused
  // registration, which releases the host.
  if (!known) {
    if (s_.own_reply(out_, id, mt::AUTH_RESPONSE)) {
      s_.send(out_, id, plain(mt::AUTH_RESPONSE, {Value::boolean(false), Value::str("Device not paired")}));
    }
    if (s_.observe()) {
      ev["reason"] = "Device not paired";
      s_.emit(out_, std::move(ev));
    }
    return;
  }
  if (st.role == Role::Host) release_registration(st, "host became a viewer");
  // A connection that authenticates again under the same id keeps its session; under another id
  // the session of the first one ends, and its host is told.
  if (st.role == Role::Viewer && st.device != *viewer && !st.session.empty()) {
    s_.end_session(out_, st.session, "relay", "viewer re-authenticated", true, false, now_);
  }
  st.role = Role::Viewer;
  st.device = *viewer;
  s_.emit(out_, std::move(ev));
  // Queued ahead of the answer below, so a viewer can receive UNPAIR_NOTIFY before its
  // AUTH_RESPONSE.
  s_.deliver_notices(out_, *viewer);
  if (s_.own_reply(out_, id, mt::AUTH_RESPONSE)) {
    s_.send(out_, id, plain(mt::AUTH_RESPONSE, {Value::boolean(true), Value::nil()}));
  }
  s_.commit(now_);
}

void Frames::on_device_list(ConnState& st) {
  if (!s_.own_reply(out_, st.id, mt::MSG_DEVICE_LIST)) return;
  std::vector<const HostRec*> listed;
  std::vector<HostRec> placeholders;
  if (auto hs = s_.hosts_of.find(st.device); hs != s_.hosts_of.end()) {
    for (const auto& host : hs->second) {
      auto h = s_.hosts.find(host);
      if (h != s_.hosts.end()) {
        listed.push_back(&h->second);
      } else {
        // A paired host without a record is still listed, offline and with its id as its name, so
        // the viewer can see that the pairing exists.
        HostRec r;
        r.row.id = host;
        r.row.name = host;
        placeholders.push_back(std::move(r));
      }
    }
  }
  // The pointers are taken only when placeholders is complete, because a push_back that grows the
  // vector would move its elements and leave earlier pointers dangling.
  for (const auto& r : placeholders) listed.push_back(&r);

  corvane_proto::msgpack::Writer w;
  w.array_header(1);
  w.array_header(static_cast<std::uint32_t>(listed.size()));
  for (const HostRec* h : listed) {
    const auto& row = h->row;
    const bool has_inventory = !row.inventory.empty();
    // The count must match the values written below, eleven and a twelfth for the inventory. A
    // field added to the entry has to be counted here too, or the reader loses its place in the
    // list.
    w.array_header(has_inventory ? 12 : 11);
    w.str(row.id).str(row.name).str(row.platform).boolean(online(*h));
    w.uint(row.last_seen_unix).uint(0).uint(0);
    w.boolean(row.wake_known && row.wake_capable);
    // A connected host that sleeps is reported as not online above and as asleep here, which sets
    // it apart from a host without a connection.
    w.str(h->conn == 0 ? "offline" : h->asleep ? "asleep" : "awake");
    if (row.readiness.empty()) {
      w.array_header(0);
    } else {
      w.append_raw(row.readiness);
    }
    w.str(row.version);
    if (has_inventory) w.append_raw(row.inventory);
  }
  s_.send(out_, st.id, corvane_proto::build_raw_message(mt::MSG_DEVICE_LIST, 0, 0, w.bytes()));
  s_.emit(out_, {{"event", "device_list"}, {"conn", st.id}, {"viewer", st.device}, {"count", listed.size()}});
}

void Frames::on_session_request(ConnState& st, ByteView body) {
  const ConnId id = st.id;
  auto items = corvane_proto::read_body(body);
  std::optional<std::string> target = items ? text_at(*items, 0) : std::nullopt;
  auto refuse = [&](const std::string& why) {
    s_.send(out_, id, plain(mt::SESSION_END, {Value::str(""), Value::boolean(false), Value::str(why)}));
    s_.emit(out_, {{"event", "session_refused"}, {"conn", id}, {"viewer", st.device}, {"target", target.value_or("")},
                   {"reason", why}});
  };
  if (!target) return refuse("malformed SESSION_REQUEST");
  // Tested before the host's state, so a viewer that is not paired gets the same answer whether
  // the host is online, offline or unknown.
  if (!s_.paired(*target, st.device)) return refuse("not paired with this host");
  auto h = s_.hosts.find(*target);
  if (h == s_.hosts.end() || !online(h->second)) {
    // Only hosts read from the store that have not registered since the restart are waited for.
    // One that came back and left again is refused at once, even within the grace.
    if (s_.expected_back.contains(*target) && now_.mono - s_.loaded_at < s_.limits.restart_dial_grace) {
      // Just after a restart: the host is expected back (one waiting dial
      // a connection).
      for (auto& waiting : s_.waiting_dials) std::erase_if(waiting.second, [id](const auto& w) { return w.first == id; });
      // The body is copied because the view ends with this call. on_register later runs the same
      // request again from these bytes.
      s_.waiting_dials[*target].emplace_back(id, Bytes(body.begin(), body.end()));
      s_.emit(out_, {{"event", "dial_waiting"}, {"conn", id}, {"viewer", st.device}, {"target", *target}});
      return;
    }
    return refuse("host offline");
  }

  // The viewer asked for the change itself, so only the host of its earlier session is told. This
  // comes before the new ids are set, so the two sessions do not mix.
  if (!st.session.empty()) {
    s_.end_session(out_, st.session, "relay", "viewer requested another session", true, false, now_);
  }
  // A host serves one session at a time; its engine ends the older one.
  Session sess;
  sess.id = s_.new_uuid();
  sess.host = *target;
  sess.viewer = st.device;
  sess.host_conn = h->second.conn;
  sess.viewer_conn = id;
  sess.started_unix_ms = now_.unix_ms;
  // An earlier session of this host keeps its entry but is no longer current. Frames from its
  // viewer are unrouted from here on, and end_session recognises the case by comparing this field.
  h->second.session = sess.id;
  st.session = sess.id;
  // The entry must exist before record_session runs, since prune_recent looks into sessions to
  // tell whether a row belongs to a running session.
  s_.sessions[sess.id] = sess;
  s_.record_session(sess, now_);
  s_.send(out_, sess.host_conn, plain(mt::SESSION_READY, {Value::str(sess.id), Value::str(sess.viewer)}));
  s_.send(out_, id, plain(mt::SESSION_READY, {Value::str(sess.id), Value::str(*target)}));
  s_.emit(out_, {{"event", "session"}, {"session", sess.id}, {"host", sess.host}, {"viewer", sess.viewer},
                 {"host_conn", sess.host_conn}, {"viewer_conn", id}});
  s_.commit(now_);
}

void Frames::on_wol_request(ConnState& st, ByteView body) {
  auto items = corvane_proto::read_body(body);
  std::optional<std::string> target = items ? text_at(*items, 0) : std::nullopt;
  if (!target) return ignored(st, mt::WOL_REQUEST, "malformed WOL_REQUEST");
  // Status codes: 0 proxied, 1 already online, 2 not wakeable, 3 no proxy.
  std::uint64_t status = 2;
  std::uint64_t proxies = 0;
  std::string detail;
  auto h = s_.hosts.find(*target);
  if (!s_.paired(*target, st.device)) {
    detail = "not paired with this host";
  } else if (h != s_.hosts.end() && online(h->second)) {
    status = 1;
  } else if (h == s_.hosts.end() || !h->second.row.wake_known || !h->second.row.wake_capable) {
    detail = "no wake facts on record";
  } else {
    const auto& sleeper = h->second.row;
    for (const auto& [pid, p] : s_.hosts) {
      // A helper must be online, have sent its own wake facts and be at the sleeper's site. An
      // empty site is skipped, because two hosts that both left it empty would otherwise count as
      // neighbours.
      if (pid == *target || !online(p) || !p.row.wake_known || p.row.site.empty() || p.row.site != sleeper.site) {
        continue;
      }
      s_.send(out_, p.conn, plain(mt::MSG_WOL_FORWARD, {Value::str(*target), Value::str(sleeper.mac)}));
      s_.emit(out_, {{"event", "wol_forward"}, {"to", pid}, {"target", *target}, {"mac", sleeper.mac}});
      ++proxies;
    }
    // Two matching hosts give status 0 with 2 proxies, none gives status 3 with 0. Status 0 says
    // that the request was passed on, not that the host woke up.
    status = proxies > 0 ? 0 : 3;
  }
  if (s_.own_reply(out_, st.id, mt::WOL_STATUS)) {
    s_.send(out_, st.id,
            plain(mt::WOL_STATUS, {Value::str(*target), Value::uint(status), Value::uint(proxies), Value::str(detail)}));
  }
  s_.emit(out_, {{"event", "wol_request"}, {"conn", st.id}, {"viewer", st.device}, {"target", *target},
                 {"status", status}, {"proxies", proxies}});
}

// An expired window is removed here as well as in tick, so an address is let in again on time even
// if no tick has run since.
bool Frames::guessing_refused(ConnState& st) {
  auto it = s_.guesses.find(address_group(st.address));
  if (it == s_.guesses.end()) return false;
  if (now_.mono - it->second.window_start >= s_.limits.failed_code_window) {
    s_.guesses.erase(it);
    return false;
  }
  // With a limit of 5, the fifth wrong code brings failures to 5 and the sixth attempt is refused
  // until the window has passed.
  return it->second.failures >= s_.limits.max_failed_codes_per_address;
}

// Feeds two limits: the total, which wears out pairing rounds whoever guesses, and the count for
// one address group, which shuts out a single guesser.
void Frames::note_failed_code(ConnState& st) {
  ++s_.failed_codes;
  auto group = address_group(st.address);
  auto [it, fresh] = s_.guesses.try_emplace(group);
  // A window runs from its first failure and later failures do not extend it. An expired record
  // starts again from zero, with a new entry in guess_order for the new start.
  if (fresh || now_.mono - it->second.window_start >= s_.limits.failed_code_window) {
    it->second = GuessRecord{0, now_.mono};
    s_.guess_order.emplace_back(group, now_.mono);
  }
  ++it->second.failures;
  // Compared for equality, so that the warning is written once in a window.
  if (it->second.failures == s_.limits.max_failed_codes_per_address) {
    s_.lines.log(now_.mono, logging::Level::Warn, LOG_TARGET,
                 "refusing pairing codes from an address that sent too many wrong ones",
                 {{"address", st.address.to_string()}, {"limit", s_.limits.max_failed_codes_per_address}});
  }
  // The memory of addresses stays bounded: the oldest windows go first.
  while (s_.guesses.size() > s_.limits.max_tracked_addresses && !s_.guess_order.empty()) {
    auto [oldest, at] = s_.guess_order.front();
    s_.guess_order.pop_front();
    auto g = s_.guesses.find(oldest);
    // A group can have several entries in guess_order, one for a window. If the record began at 90
    // and the oldest entry says 10, the entry is dropped and the record waits for its own entry to
    // come up.
    if (g != s_.guesses.end() && g->second.window_start == at) s_.guesses.erase(g);
  }
}

void Frames::on_pairing_confirm(ConnState& st, ByteView body) {
  const ConnId id = st.id;
  st.identified = true;
  auto items = corvane_proto::read_body(body);
  std::optional<std::string> viewer, code, name;
  std::optional<ByteView> key;
  if (items) {
    viewer = text_at(*items, 0);
    if (items->size() > 1) key = (*items)[1].as_bin();
    code = text_at(*items, 2);
    name = text_at(*items, 5);
  }
  Json ev;
  if (s_.observe()) {
    ev = {{"event", "pairing_confirm"}, {"conn", id}, {"viewer", viewer.value_or("")}, {"code", code.value_or("")}};
  }
  auto reject = [&](const std::string& why) {
    s_.send(out_, id, plain(mt::SESSION_END, {Value::str(""), Value::boolean(false), Value::str(why)}));
    if (s_.observe()) {
      ev["host"] = nullptr;
      ev["reason"] = why;
      s_.emit(out_, std::move(ev));
    }
  };
  if (st.role == Role::Unknown) st.role = Role::Pairer;
  // Test control: the answer replaced, whatever the code.
  if (!s_.own_reply(out_, id, mt::MSG_PAIRING_INIT)) return;
  // Comes before the code is looked up, so within the window even a right code is refused. Such an
  // attempt is not counted again and does not wear out anyone's round.
  if (guessing_refused(st)) return reject("too many wrong pairing codes from this address; try again later");
  if (!viewer || viewer->empty() || !key || key->size() != 32 || !code) {
    // A malformed confirm counts as a wrong code, so sending broken bodies is no way around the
    // limits.
    note_failed_code(st);
    return reject("malformed PAIRING_CONFIRM");
  }

  HostRec* host = nullptr;
  // Walks the hosts that share the code and removes rounds that are gone, too old or spent on the
  // way. The loop moves on either through the iterator that erase returns or through the increment
  // at its end.
  for (auto [a, b] = s_.rounds.equal_range(*code); a != b;) {
    auto h = s_.hosts.find(a->second);
    const bool live = h != s_.hosts.end() && h->second.conn != 0 && h->second.round &&
                      now_.mono - h->second.round->armed <= s_.limits.pairing_round_lifetime;
    // live is tested first, because only then is there a round to read failures_at_arm from.
    const bool spent = live && s_.failed_codes - h->second.round->failures_at_arm > s_.limits.max_failed_codes_per_round;
    if (!live || spent) {
      if (spent) {
        s_.lines.log(now_.mono, logging::Level::Warn, LOG_TARGET,
                     "a pairing round was spent by wrong codes; the host has to show a new one",
                     {{"host", a->second}, {"limit", s_.limits.max_failed_codes_per_round}});
      }
      if (h != s_.hosts.end()) h->second.round.reset();
      a = s_.rounds.erase(a);
      continue;
    }
    // A device cannot pair with itself: its own round is passed over, and another host with the
    // same code can still match.
    if (a->second != *viewer) {
      host = &h->second;
      break;
    }
    ++a;
  }
  if (host == nullptr) {
    note_failed_code(st);
    return reject("pairing code not recognised");
  }

  // A code pairs once.
  const Bytes host_key = host->round->public_key;
  // The public key was copied first because this clears the round. The code is now used up even if
  // a later step fails, and the host has to start a new round.
  s_.drop_round(*host);
  const std::string token = s_.mint_hex(32);
  // The state and the store get the digest; the token itself goes to the host in the frame below
  // and serves in its later registrations.
  const std::string digest = digest_hex(token);
  s_.tokens[digest] = host->row.id;
  s_.pending.push_back(store::PutToken{{digest, host->row.id}});
  if (!s_.add_pair(host->row.id, *viewer)) {
    // The pairing did not happen, so the token is withdrawn from memory and its queued write is
    // dropped as well.
    s_.tokens.erase(digest);
    s_.pending.clear();
    return reject("the host has too many pairings");
  }
  s_.keep_host(*host);
  s_.pending_durable = true;
  // Nobody hears of the pairing before it is on disk.
  if (!s_.commit(now_)) {
    s_.tokens.erase(digest);
    // remove_pair queues a deletion of its own, which the clear after it removes again, so the
    // failed pairing leaves nothing in pending.
    s_.remove_pair(host->row.id, *viewer);
    s_.pending.clear();
    return reject("the relay could not store the pairing");
  }
  // The two sides receive each other's keys: the host gets the viewer's key together with its new
  // token, and the viewer gets the host's key from the round. The viewer's frame carries no token.
  s_.send(out_, host->conn,
          plain(mt::PAIRING_CONFIRM, {Value::str(host->row.id), Value::bin(*key), Value::str(*viewer), Value::str(token),
                                      Value::str(name.value_or("")), Value::nil(), Value::str("code")}));
  s_.send(out_, id,
          plain(mt::MSG_PAIRING_INIT, {Value::str(host->row.id), Value::str(host->row.name),
                                       Value::str(host->row.platform), Value::bin(host_key)}));
  logging::info(LOG_TARGET, "paired by code", {{"host", host->row.id}, {"viewer", *viewer}});
  if (s_.observe()) {
    ev["host"] = host->row.id;
    ev["token"] = token;
    s_.emit(out_, std::move(ev));
  }
}

void Frames::on_host_unpair(ConnState& st, ByteView body) {
  auto items = corvane_proto::read_body(body);
  if (!items) return ignored(st, mt::UNPAIR, "malformed UNPAIR");
  std::vector<std::string> removed;
  // An empty list means every viewer of this host. The ids are copied out, because remove_pair
  // changes the set and erases it with its last entry.
  if (items->empty()) {
    if (auto vs = s_.viewers_of.find(st.device); vs != s_.viewers_of.end()) {
      removed.assign(vs->second.begin(), vs->second.end());
    }
  } else if (auto client = text_at(*items, 0)) {
    removed.push_back(*client);
  } else {
    return ignored(st, mt::UNPAIR, "malformed UNPAIR");
  }
  for (const auto& v : removed) {
    s_.remove_pair(st.device, v);
    s_.queue_unpair_notice(out_, v, st.device, "host removed the pairing", now_);
    s_.send(out_, st.id, plain(mt::UNPAIR_ACK, {Value::str(v)}));
    s_.emit(out_, {{"event", "unpair"}, {"conn", st.id}, {"device", st.device}, {"client", v}, {"all", items->empty()}});
  }
  s_.commit(now_);
}

void Frames::on_unpair_ack(ConnState& st, ByteView body) {
  auto items = corvane_proto::read_body(body);
  std::optional<std::string> about = items ? text_at(*items, 0) : std::nullopt;
  if (!about) return ignored(st, mt::UNPAIR_ACK, "malformed UNPAIR_ACK");
  // The key starts with the sender's own device id, so a device can only clear notices addressed
  // to itself. For a viewer without pairings, clearing the last one also ends its admission
  // through on_auth.
  const bool pending = s_.notices.erase({st.device, *about}) > 0;
  if (pending) s_.pending.push_back(store::DeleteNotice{st.device, *about});
  s_.emit(out_, {{"event", "unpair_ack"}, {"conn", st.id}, {"from", st.device}, {"device", *about}, {"pending", pending}});
  s_.commit(now_);
}

}  // namespace

Engine::Engine(store::Store& store, corvane_core::random::RandomSource& random, EngineOptions options)
    : s_(std::make_unique<State>(store, random, std::move(options))) {}

Engine::~Engine() = default;

bool Engine::refusing_connections() const { return s_->refuse_connections; }

// Rebuilds the state from the store and fails if the store cannot be read or the corrections made
// here cannot be written.
std::expected<void, std::string> Engine::load(Now now) {
  auto snap = s_->store.load();
  if (!snap) return std::unexpected(snap.error());
  for (auto& h : snap->hosts) {
    HostRec rec;
    rec.row = std::move(h);
    rec.kept = true;
    ++s_->kept_hosts;
    // Copied out because rec is moved into the map below, and the id is needed as its key.
    const std::string id = rec.row.id;
    s_->expected_back.insert(id);
    s_->hosts[id] = std::move(rec);
  }
  for (const auto& p : snap->pairs) {
    // Filled directly and not through add_pair: these pairs are already stored, and one above a
    // limit lowered since then still loads.
    s_->viewers_of[p.host].insert(p.viewer);
    s_->hosts_of[p.viewer].insert(p.host);
  }
  for (const auto& t : snap->tokens) s_->tokens[t.digest] = t.host;
  for (const auto& n : snap->notices) s_->notices[{n.to, n.about}] = n.reason;
  // prune_recent removes from the front, so the oldest session must come first.
  std::sort(snap->sessions.begin(), snap->sessions.end(),
            [](const auto& a, const auto& b) { return a.started_unix_ms < b.started_unix_ms; });
  for (auto& row : snap->sessions) {
    // A session that was live when the relay stopped ended with it.
    if (row.ended_unix_ms == 0) {
      row.ended_unix_ms = std::max<std::uint64_t>(now.unix_ms, 1);
      s_->pending.push_back(store::PutSession{row});
    }
    s_->recent_order.push_back(row.id);
    s_->recent[row.id] = row;
  }
  for (const auto& u : snap->upload_tokens) s_->upload_tokens[u.digest] = u;
  // The grace for waiting dials is measured from here.
  s_->loaded_at = now.mono;
  s_->prune_recent(now);
  if (!s_->commit(now)) return std::unexpected(std::string("could not write the relay's state"));
  return {};
}

// Counts a connection against the total and its address group. A call that returns true must be
// matched by one on_tcp_closed for the same peer, and a refused connection must not be reported
// there.
bool Engine::admit(const corvane_core::ip::Address& peer, Now now) {
  auto& n = s_->tcp_per_address[address_group(peer)];
  if (s_->tcp_total >= s_->limits.max_connections || n >= s_->limits.max_connections_per_address) {
    // The lookup above creates a zero count for a new group. It is removed again, so refused
    // addresses do not fill the map.
    if (n == 0) s_->tcp_per_address.erase(address_group(peer));
    s_->lines.log_as(s_->tcp_total >= s_->limits.max_connections ? "total" : "address", now.mono, logging::Level::Warn,
                     LOG_TARGET, "refusing a connection over the limit",
                     {{"address", peer.to_string()},
                      {"open", s_->tcp_total},
                      {"limit", s_->tcp_total >= s_->limits.max_connections ? s_->limits.max_connections
                                                                            : s_->limits.max_connections_per_address}});
    return false;
  }
  ++n;
  ++s_->tcp_total;
  return true;
}

void Engine::on_tcp_closed(const corvane_core::ip::Address& peer) {
  auto it = s_->tcp_per_address.find(address_group(peer));
  // The entry goes when its count reaches 0, so the map holds only groups with open connections.
  if (it != s_->tcp_per_address.end() && --it->second == 0) s_->tcp_per_address.erase(it);
  if (s_->tcp_total > 0) --s_->tcp_total;
}

Effects Engine::on_open(ConnId id, const corvane_core::ip::Address& peer, std::string_view scheme, Now now) {
  Effects out;
  ConnState st;
  st.id = id;
  st.address = peer;
  st.scheme = std::string(scheme);
  // The timers start at the opening, so a new connection has its full timeouts ahead and its first
  // ping comes one interval later.
  st.opened = now.mono;
  st.last_inbound = now.mono;
  st.last_ping = now.mono;
  s_->conns[id] = std::move(st);
  if (s_->mute_new) out.push_back(Effect{Effect::SetMuted{id, true}});
  s_->emit(out, {{"event", "connected"}, {"conn", id}, {"scheme", scheme}});
  return out;
}

Effects Engine::on_binary(ConnId id, Bytes frame, Now now) {
  Effects out;
  ConnState* st = s_->state_of(id);
  if (st == nullptr) return out;
  st->last_inbound = now.mono;
  // The frame goes in twice, as the buffer that forward may take over and as the view to read
  // from. A handler has to read what it needs from the body before it forwards.
  Frames(*s_, out, now, &frame).on_binary(*st, frame);
  return out;
}

Effects Engine::on_text(ConnId id, Now now) {
  Effects out;
  ConnState* st = s_->state_of(id);
  if (st == nullptr) return out;
  st->last_inbound = now.mono;
  // Text frames count as bad frames, though they still prove that the connection is alive and so
  // put off the idle timeout.
  s_->note_bad_frame(out, *st, {{"event", "text"}, {"conn", id}}, now);
  return out;
}

// Records a sign of life that carries no frame to handle. Nothing else changes, and an id without
// a connection is ignored.
void Engine::on_alive(ConnId id, Now now) {
  if (ConnState* st = s_->state_of(id)) st->last_inbound = now.mono;
}

Effects Engine::on_closed(ConnId id, std::string_view reason, Now now) {
  Effects out;
  ConnState* st = s_->state_of(id);
  if (st == nullptr) return out;
  Json ev;
  if (s_->observe()) {
    // Built before the connection's record is changed and erased, while the device name can still
    // be read.
    ev = {{"event", "closed"}, {"conn", id}, {"reason", reason}};
    if (!st->device.empty()) ev["device"] = st->device;
  }
  if (st->role == Role::Host) {
    auto h = s_->hosts.find(st->device);
    if (h != s_->hosts.end() && h->second.conn == id) {
      s_->host_gone(out, h->second, "host disconnected", now);
      // Copied because erasing the connection destroys st. Forgetting the host comes after
      // host_gone, which has to clear its connection first.
      const std::string device = st->device;
      s_->conns.erase(id);
      s_->forget_host_if_unkept(device);
      s_->emit(out, std::move(ev));
      s_->commit(now);
      return out;
    }
  } else if (st->role == Role::Viewer && !st->session.empty()) {
    s_->end_session(out, st->session, "relay", "viewer disconnected", true, false, now);
  }
  s_->conns.erase(id);
  s_->emit(out, std::move(ev));
  s_->commit(now);
  return out;
}

// Handles what depends on time alone. Connections that are due get a Drop effect, but their
// records stay until on_closed, so the loop does not change the map it walks and a later tick may
// ask for the same drop again.
Effects Engine::tick(Now now) {
  Effects out;
  const auto& lim = s_->limits;
  for (auto& [id, st] : s_->conns) {
    if (!st.identified && now.mono - st.opened >= lim.identify_timeout) {
      s_->emit(out, {{"event", "timed_out"}, {"conn", id}, {"why", "identify"}});
      out.push_back(Effect{Effect::Drop{id}});
      continue;
    }
    if (now.mono - st.last_inbound >= lim.idle_timeout) {
      s_->emit(out, {{"event", "timed_out"}, {"conn", id}, {"why", "idle"}});
      out.push_back(Effect{Effect::Drop{id}});
      continue;
    }
    // An interval of 0 turns pings off. Sending one does not count as a sign of life; only
    // incoming traffic moves last_inbound.
    if (lim.ping_interval.count() > 0 && now.mono - st.last_ping >= lim.ping_interval) {
      st.last_ping = now.mono;
      out.push_back(Effect{Effect::Ping{id}});
    }
  }
  if (now.mono - s_->loaded_at >= lim.restart_dial_grace) {
    // The waiting dials are refused before the expected hosts are forgotten. From here on a
    // request for an absent host is refused at once.
    if (!s_->waiting_dials.empty()) Frames(*s_, out, now).refuse_waiting_dials();
    s_->expected_back.clear();
  }
  // Forget what has expired.
  for (auto it = s_->upload_tokens.begin(); it != s_->upload_tokens.end();) {
    // A token stays through the millisecond of its expiry and goes in the next one.
    if (it->second.expires_unix_ms < now.unix_ms) {
      s_->pending.push_back(store::DeleteUploadToken{it->first});
      it = s_->upload_tokens.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = s_->guesses.begin(); it != s_->guesses.end();) {
    it = now.mono - it->second.window_start >= lim.failed_code_window ? s_->guesses.erase(it) : std::next(it);
  }
  while (!s_->guess_order.empty() && !s_->guesses.contains(s_->guess_order.front().first)) s_->guess_order.pop_front();
  s_->prune_recent(now);
  s_->commit(now);
  return out;
}

// Gives the earliest moment at which tick has something to do for a connection or a waiting dial,
// or nothing if there is neither. tick compares with >=, so a call exactly at this time acts.
// Expired tokens and guess windows set no deadline and are cleared whenever tick runs.
std::optional<Instant> Engine::next_deadline() const {
  std::optional<Instant> next;
  auto consider = [&](Instant t) {
    if (!next || t < *next) next = t;
  };
  const auto& lim = s_->limits;
  for (const auto& [id, st] : s_->conns) {
    if (!st.identified) consider(st.opened + lim.identify_timeout);
    consider(st.last_inbound + lim.idle_timeout);
    if (lim.ping_interval.count() > 0) consider(st.last_ping + lim.ping_interval);
  }
  if (!s_->waiting_dials.empty()) consider(s_->loaded_at + lim.restart_dial_grace);
  return next;
}

Engine::Counts Engine::counts() const {
  Counts c;
  c.connections = s_->conns.size();
  for (const auto& [id, h] : s_->hosts) {
    // Counts hosts that hold a connection, including those asleep, so the figure can be higher
    // than the number of hosts that viewers see as online.
    c.hosts_online += h.conn != 0 ? 1 : 0;
    c.hosts_kept += h.kept ? 1 : 0;
  }
  for (const auto& [host, viewers] : s_->viewers_of) c.pairings += viewers.size();
  c.sessions = s_->sessions.size();
  return c;
}

}  // namespace corvane_relay
