/*
 * Holds the relay's state and decides what each incoming frame, HTTP request and test command does
 * to it. A connection starts in on_open, and on_binary then sends its frames to a handler chosen
 * by the role it has gained by registering as a host or authenticating as a viewer. Hosts,
 * pairings, tokens, sessions and unpair notices live in memory and are shared by all handlers,
 * with no lock, so calls must come from one thread. Session frames are forwarded whole and
 * unchanged, and what happens is reported through emit.
 */
#include "relay.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <openssl/rand.h>

#include "corvane_core/clock.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/host_info.h"
#include "corvane_proto/message_type.h"
#include "corvane_proto/msgpack.h"

namespace corvane_test_relay {
namespace mt = corvane_proto::msg_type;
using corvane_proto::v_string;
using corvane_proto::Value;

namespace {

// Counted from the arrival of the host's code. A confirm at exactly 300 seconds still counts.
constexpr auto PAIRING_ROUND_LIFETIME = std::chrono::seconds(300);

Bytes plain(std::uint8_t type, std::initializer_list<Value> elements) {
  const Bytes body = corvane_proto::write_body(elements);
  return corvane_proto::build_raw_message(type, 0, 0, body);
}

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

// Takes both letter cases and refuses an odd length or a non-digit: "0x" fails because parsing
// stops after the 0. Empty text gives empty bytes, not a failure.
std::optional<Bytes> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::uint8_t b = 0;
    auto [p, ec] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
    if (ec != std::errc() || p != text.data() + i + 2) return std::nullopt;
    out.push_back(b);
  }
  return out;
}

// Ends the process when the generator fails, so no token or session id is ever built from the
// zeros the buffer starts with.
Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    std::fprintf(stderr, "RAND_bytes failed\n");
    std::abort();
  }
  return out;
}

// A random UUID of version 4. Byte 6 gets 4 as its high half, so 0xab becomes 0x4b, and byte 8
// gets 10 as its top two bits, so 0xff becomes 0xbf. The dashes then cut the 32 digits into
// 8-4-4-4-12.
std::string new_uuid() {
  Bytes b = random_bytes(16);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string h = hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// Keeps a decoded value as msgpack bytes, which on_device_list later copies into its reply without
// knowing what is inside.
Bytes encode_value(const Value& v) {
  corvane_proto::msgpack::Writer w;
  w.value(v);
  return std::move(w).take();
}

// A missing element and one that is not a string look the same to the caller, which lets handlers
// check a body of any length in one test.
std::optional<std::string> text_at(const std::vector<Value>& items, std::size_t i) {
  if (i >= items.size()) return std::nullopt;
  return v_string(items[i]);
}

std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    // Blanks at the end of the line leave j equal to i, so no empty word is added.
    if (j > i) out.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The words from index `from` on, joined by single blanks.
std::string rest(const std::vector<std::string>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

Json ok() { return Json{{"reply", "ok"}}; }
Json fail(std::string why) { return Json{{"reply", "error"}, {"error", std::move(why)}}; }

}  // namespace

Relay::Relay(Emit emit, std::filesystem::path record_dir)
    : emit_(std::move(emit)), record_dir_(std::move(record_dir)) {}

Relay::ConnState* Relay::state_of(const Conn& conn) {
  auto it = conns_.find(conn.id());
  return it == conns_.end() ? nullptr : &it->second;
}

Conn* Relay::conn_by_id(std::uint64_t id) {
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : it->second.conn;
}

// A connection that has gone, or the 0 of an offline host, is skipped silently, so callers need
// not check first.
void Relay::send_to(std::uint64_t conn, Bytes frame) {
  if (Conn* c = conn_by_id(conn)) c->send(std::move(frame));
}

// A device can have several connections and each gets its own copy. Connections that have not
// registered or authenticated are passed over.
void Relay::send_to_device(const std::string& device, Bytes frame) {
  for (auto& [id, st] : conns_) {
    if (st.device == device && (st.role == Role::Host || st.role == Role::Viewer)) st.conn->send(frame);
  }
}

// The order matters: the host comes first, and a pairing does not count in the other direction.
bool Relay::paired(const std::string& host, const std::string& viewer) const {
  return pairs_.contains({host, viewer});
}

// "#12" means connection 12 alone, and "#12x" matches nothing. Any other text is a device id and
// gives all its connections, which may be none.
std::vector<Conn*> Relay::targets(std::string_view target) {
  std::vector<Conn*> out;
  if (!target.empty() && target[0] == '#') {
    std::uint64_t id = 0;
    auto [p, ec] = std::from_chars(target.data() + 1, target.data() + target.size(), id);
    if (ec == std::errc() && p == target.data() + target.size()) {
      if (Conn* c = conn_by_id(id)) out.push_back(c);
    }
    return out;
  }
  for (auto& [id, st] : conns_) {
    if (st.device == target) out.push_back(st.conn);
  }
  return out;
}

void Relay::on_open(Conn& conn, std::string_view scheme) {
  ConnState st;
  st.conn = &conn;
  conns_[conn.id()] = std::move(st);
  // Applies to connections that open while the switch is on. Those already open keep their state.
  if (mute_new_) conn.set_muted(true);
  emit({{"event", "connected"}, {"conn", conn.id()}, {"scheme", scheme}});
}

void Relay::on_text(Conn& conn) { emit({{"event", "text"}, {"conn", conn.id()}}); }

void Relay::on_closed(Conn& conn, const std::string& reason) {
  ConnState* st = state_of(conn);
  // The record must still exist while the session is ended below, so it is erased last. The events
  // therefore come out as session_end first, then closed.
  if (st == nullptr) return;
  const std::uint64_t id = conn.id();
  Json ev{{"event", "closed"}, {"conn", id}, {"reason", reason}};
  if (!st->device.empty()) ev["device"] = st->device;
  if (st->role == Role::Host) {
    auto h = hosts_.find(st->device);
    // If a newer connection has taken over the host record, the end of this one must not mark the
    // host offline.
    if (h != hosts_.end() && h->second.conn == id) {
      h->second.conn = 0;
      // A pairing code does not outlive the connection that announced it.
      h->second.code.reset();
      if (!h->second.session.empty()) {
        // The side that left is not told, the other one is. The viewer branch below does the
        // reverse.
        end_session(h->second.session, "relay", "host disconnected", false, true);
      }
    }
  } else if (st->role == Role::Viewer && !st->session.empty()) {
    end_session(st->session, "relay", "viewer disconnected", true, false);
  }
  conns_.erase(id);
  emit(std::move(ev));
}

void Relay::on_binary(Conn& conn, ByteView frame) {
  ConnState* st = state_of(conn);
  if (st == nullptr) return;
  const auto header = corvane_proto::parse_frame_header(frame);
  if (!header) {
    emit({{"event", "ignored"}, {"conn", conn.id()}, {"why", "shorter than a frame header"}, {"len", frame.size()}});
    return;
  }
  // Both views point into the caller's buffer, so handlers copy whatever they store or forward.
  const ByteView body = frame.subspan(corvane_proto::FRAME_HEADER_LEN);
  const std::uint8_t type = header->msg_type;

  if (type == mt::RELAY_PING) {
    // The round-trip probe is answered on any connection with its own body.
    conn.send(corvane_proto::build_raw_message(mt::RELAY_PONG, 0, 0, body));
    emit({{"event", "relay_ping"}, {"conn", conn.id()}, {"len", body.size()}});
    return;
  }
  switch (st->role) {
    case Role::Host:
      on_host_frame(*st, type, header->flags, frame, body);
      return;
    case Role::Viewer:
      on_viewer_frame(*st, type, header->flags, frame, body);
      return;
    // A connection that has just paired is treated like a new one: it still has to authenticate
    // before it can ask for a session.
    case Role::Unknown:
    case Role::Pairer:
      if (type == mt::AGENT_REGISTER) {
        on_register(*st, body);
      } else if (type == mt::AUTH_REQUEST) {
        on_auth(*st, body);
      } else if (type == mt::PAIRING_CONFIRM) {
        on_pairing_confirm(*st, body);
      } else {
        emit({{"event", "ignored"}, {"conn", conn.id()}, {"type", type}, {"why", "not registered or authenticated"}});
      }
      return;
  }
}

// Handles the first registration and repeated ones on the same connection. The first four elements
// are required. The token and the list of paired viewers are read only when there are at least
// six, so a body of five counts as having no token.
void Relay::on_register(ConnState& st, ByteView body) {
  const std::uint64_t id = st.conn->id();
  auto items = corvane_proto::read_body(body);
  std::optional<std::string> dev, name, platform, version;
  if (items) {
    dev = text_at(*items, 0);
    name = text_at(*items, 1);
    platform = text_at(*items, 2);
    version = text_at(*items, 3);
  }
  if (!dev || !name || !platform || !version || dev->empty()) {
    st.conn->send(plain(mt::AGENT_STATUS, {Value::boolean(false), Value::str("malformed AGENT_REGISTER")}));
    emit({{"event", "register"}, {"conn", id}, {"accepted", false}, {"reason", "malformed AGENT_REGISTER"}});
    return;
  }
  std::optional<std::string> token;
  std::vector<std::string> paired_ids;
  bool ids_ok = true;
  if (items->size() >= 6) {
    token = text_at(*items, 4);
    const auto* list = (*items)[5].as_array();
    if (!token || list == nullptr) ids_ok = false;
    if (list != nullptr) {
      for (const auto& v : *list) {
        auto s = v_string(v);
        if (!s) {
          ids_ok = false;
          break;
        }
        paired_ids.push_back(*s);
      }
    }
  }

  std::optional<std::string> refusal;
  // The first matching reason wins. A token issued to device A but sent by device B gives "Token
  // subject mismatch"; a registration without a token skips the token checks.
  if (!ids_ok) {
    refusal = "malformed AGENT_REGISTER";
  } else if (token) {
    if (refuse_token_reason_) {
      refusal = *refuse_token_reason_;
    } else if (auto t = tokens_.find(*token); t == tokens_.end()) {
      refusal = "Auth failed: unknown agent token";
    } else if (t->second != *dev) {
      refusal = "Token subject mismatch";
    }
  }

  Json ev{{"event", "register"}, {"conn", id},      {"device", *dev},   {"name", *name},
          {"platform", *platform}, {"version", *version}, {"elements", items->size()}};
  ev["token"] = token ? Json(*token) : Json(nullptr);
  ev["paired"] = token ? Json(paired_ids) : Json(nullptr);

  if (refusal) {
    // A refused registration leaves the connection unregistered.
    if (st.role == Role::Host) {
      auto h = hosts_.find(st.device);
      if (h != hosts_.end() && h->second.conn == id) {
        h->second.conn = 0;
        if (!h->second.session.empty()) end_session(h->second.session, "relay", "host deregistered", false, true);
      }
      st.role = Role::Unknown;
      st.device.clear();
    }
    st.conn->send(plain(mt::AGENT_STATUS, {Value::boolean(false), Value::str(*refusal)}));
    ev["accepted"] = false;
    ev["reason"] = *refusal;
    emit(std::move(ev));
    return;
  }

  // Creates the record on a device's first registration. Later ones reuse it, so wake facts and
  // inventory survive a reconnect.
  HostRec& rec = hosts_[*dev];
  if (rec.conn != 0 && rec.conn != id) {
    // The newest registration of a device replaces the older connection.
    if (!rec.session.empty()) end_session(rec.session, "relay", "host replaced", false, true);
    if (auto old = conns_.find(rec.conn); old != conns_.end()) {
      // Cleared before the close, so that when the old connection ends, on_closed no longer sees a
      // host in it.
      old->second.role = Role::Unknown;
      old->second.device.clear();
      old->second.conn->close_ws();
    }
  }
  rec.id = *dev;
  rec.name = *name;
  rec.platform = *platform;
  rec.version = *version;
  rec.conn = id;
  // A new registration is what wakes a host that reported going to sleep.
  rec.asleep = false;
  rec.last_seen_unix = corvane_core::clock::unix_now_secs();
  // This only adds. A viewer missing from the list keeps its pairing; removal goes through UNPAIR
  // or the unpair-notify command.
  for (const auto& v : paired_ids) pairs_.insert({*dev, v});
  // Role and device must be set before deliver_notices, which finds its receivers by them. The
  // status is queued first, so the host reads it before any notice.
  st.role = Role::Host;
  st.device = *dev;
  st.conn->send(plain(mt::AGENT_STATUS, {Value::boolean(true)}));
  ev["accepted"] = true;
  emit(std::move(ev));
  deliver_notices(*dev);
}

void Relay::on_host_frame(ConnState& st, std::uint8_t type, std::uint8_t flags, ByteView frame, ByteView body) {
  const std::uint64_t id = st.conn->id();
  HostRec& rec = hosts_[st.device];
  // Any frame counts as a sign of life, not just a heartbeat.
  rec.last_seen_unix = corvane_core::clock::unix_now_secs();
  switch (type) {
    case mt::HEARTBEAT:
      emit({{"event", "heartbeat"}, {"conn", id}, {"device", st.device}});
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
      if (!mac || !bcast || !site || !capable) {
        emit({{"event", "ignored"}, {"conn", id}, {"type", type}, {"why", "malformed MSG_WAKE_INFO"}});
        return;
      }
      rec.wake_known = true;
      rec.mac = *mac;
      rec.broadcast = *bcast;
      rec.site = *site;
      rec.wake_capable = *capable;
      // Cleared first, so a report without the sixth element does not leave an older readiness
      // list in place.
      rec.readiness.clear();
      if (items->size() > 5 && (*items)[5].as_array() != nullptr) rec.readiness = encode_value((*items)[5]);
      emit({{"event", "wake_info"}, {"conn", id}, {"device", st.device}, {"mac", *mac}, {"broadcast", *bcast},
            {"site", *site}, {"capable", *capable}});
      return;
    }
    case mt::MSG_AGENT_SLEEP:
      rec.asleep = true;
      emit({{"event", "agent_sleep"}, {"conn", id}, {"device", st.device}});
      return;
    case mt::HOST_INVENTORY: {
      auto read = corvane_proto::msgpack::read_value(body);
      if (!read || read->value.as_array() == nullptr) {
        emit({{"event", "ignored"}, {"conn", id}, {"type", type}, {"why", "malformed HOST_INVENTORY"}});
        return;
      }
      // The value is kept whole even if the typed decode below fails. In that case the event
      // carries empty strings, but viewers still get the inventory.
      rec.inventory = encode_value(read->value);
      auto inventory = corvane_proto::HostInventory::decode(body);
      emit({{"event", "host_inventory"},
            {"conn", id},
            {"device", st.device},
            {"update_state", inventory ? inventory->update_state : std::string()},
            {"update_seen_version", inventory ? inventory->update_seen_version : std::string()}});
      return;
    }
    case mt::MSG_PAIRING_INIT: {
      auto items = corvane_proto::read_body(body);
      if (!items || items->size() < 5) {
        // The four-element form answers a direct confirm, which this relay never forwards.
        emit({{"event", "ignored"}, {"conn", id}, {"type", type}, {"why", "not a relay pairing round"}});
        return;
      }
      auto dev = text_at(*items, 0);
      auto name = text_at(*items, 1);
      auto platform = text_at(*items, 2);
      auto key = (*items)[3].as_bin();
      auto code = text_at(*items, 4);
      // A host can announce a round only under its own id, and the public key must be 32 bytes.
      if (!dev || *dev != st.device || !name || !platform || !key || key->size() != 32 || !code) {
        emit({{"event", "ignored"}, {"conn", id}, {"type", type}, {"why", "malformed MSG_PAIRING_INIT"}});
        return;
      }
      // A host has one open round at a time: a new code replaces the earlier one and restarts its
      // lifetime.
      rec.code = *code;
      rec.code_at = Clock::now();
      rec.public_key.assign(key->begin(), key->end());
      rec.name = *name;
      rec.platform = *platform;
      emit({{"event", "pairing_init"}, {"conn", id}, {"device", st.device}, {"code", *code}});
      return;
    }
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
      // The host may add viewers only to itself. The name in element 3 is reported but not stored.
      if (!host || *host != st.device || !client || client->empty()) {
        emit({{"event", "ignored"}, {"conn", id}, {"type", type}, {"why", "malformed PAIRED_CLIENT_UPLOAD"}});
        return;
      }
      pairs_.insert({st.device, *client});
      emit({{"event", "paired_client_upload"}, {"conn", id}, {"device", st.device}, {"client", *client},
            {"name", name.value_or("")}});
      return;
    }
    case mt::SESSION_END: {
      // Routed by the session id it names; an unknown id is not guessed at.
      auto items = corvane_proto::read_body(body);
      std::optional<std::string> sid = items ? text_at(*items, 0) : std::nullopt;
      // Without an id the host's current session is meant. If there is none, the lookup of an
      // empty id finds nothing and the frame is reported as unrouted.
      if (!sid) sid = rec.session;
      auto s = sessions_.find(*sid);
      if (s == sessions_.end() || s->second.host != st.device) {
        emit({{"event", "unrouted"}, {"conn", id}, {"type", type}, {"flags", flags}, {"len", frame.size()}});
        return;
      }
      // The viewer gets the host's own frame, and it must go out before end_session erases the
      // record that names the viewer. That is also why end_session is asked to tell neither side.
      send_to(s->second.viewer_conn, Bytes(frame.begin(), frame.end()));
      emit({{"event", "forward"}, {"session", *sid}, {"from", "host"}, {"type", type}, {"flags", flags},
            {"len", frame.size()}});
      end_session(*sid, "host", "host sent SESSION_END", false, false);
      return;
    }
    default:
      break;
  }
  // Everything else belongs to the host's current relayed session.
  auto s = rec.session.empty() ? sessions_.end() : sessions_.find(rec.session);
  if (s == sessions_.end()) {
    emit({{"event", "unrouted"}, {"conn", id}, {"type", type}, {"flags", flags}, {"len", frame.size()}});
    return;
  }
  send_to(s->second.viewer_conn, Bytes(frame.begin(), frame.end()));
  emit({{"event", "forward"}, {"session", s->first}, {"from", "host"}, {"type", type}, {"flags", flags},
        {"len", frame.size()}});
}

void Relay::on_viewer_frame(ConnState& st, std::uint8_t type, std::uint8_t flags, ByteView frame, ByteView body) {
  const std::uint64_t id = st.conn->id();
  // The listed types are meant for the relay itself and stop here. All others go to the host of
  // the viewer's session.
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
  // h stays at the end when there is no session, and the test below looks at h first, so s is not
  // read when it points nowhere.
  auto s = st.session.empty() ? sessions_.end() : sessions_.find(st.session);
  auto h = s == sessions_.end() ? hosts_.end() : hosts_.find(s->second.host);
  if (h == hosts_.end() || h->second.session != s->first) {
    // No session, or one the host has since replaced by a newer one.
    emit({{"event", "unrouted"}, {"conn", id}, {"type", type}, {"flags", flags}, {"len", frame.size()}});
    // The host has moved on, so it is not told; this only clears the leftover session.
    if (type == mt::SESSION_END && s != sessions_.end()) {
      end_session(s->first, "viewer", "viewer sent SESSION_END", false, false);
    }
    return;
  }
  const std::string sid = s->first;
  send_to(s->second.host_conn, Bytes(frame.begin(), frame.end()));
  emit({{"event", "forward"}, {"session", sid}, {"from", "viewer"}, {"type", type}, {"flags", flags},
        {"len", frame.size()}});
  if (type == mt::SESSION_END) end_session(sid, "viewer", "viewer sent SESSION_END", false, false);
}

// Turns a connection into a viewer once its id is known. A refused request leaves the role and any
// running session as they were.
void Relay::on_auth(ConnState& st, ByteView body) {
  const std::uint64_t id = st.conn->id();
  auto items = corvane_proto::read_body(body);
  std::optional<std::string> viewer = items ? text_at(*items, 0) : std::nullopt;
  std::optional<std::string> label = items ? text_at(*items, 1) : std::nullopt;
  if (!viewer || viewer->empty()) {
    st.conn->send(plain(mt::AUTH_RESPONSE, {Value::boolean(false), Value::str("malformed AUTH_REQUEST")}));
    emit({{"event", "auth"}, {"conn", id}, {"ok", false}, {"reason", "malformed AUTH_REQUEST"}});
    return;
  }
  // A viewer is admitted while some host counts it as paired, or while a
  // notice that a host removed it still waits for its acknowledgement.
  bool known = std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.second == *viewer; });
  // A viewer known only by a waiting notice gets in to collect it, but its device list is empty
  // and session requests are refused, because both go by pairs_.
  known = known ||
          std::any_of(notices_.begin(), notices_.end(), [&](const auto& n) { return n.first.first == *viewer; });
  Json ev{{"event", "auth"}, {"conn", id}, {"viewer", *viewer}, {"label", label.value_or("")}, {"ok", known}};
  if (!known) {
    if (own_reply(*st.conn, mt::AUTH_RESPONSE)) {
      st.conn->send(plain(mt::AUTH_RESPONSE, {Value::boolean(false), Value::str("Device not paired")}));
    }
    ev["reason"] = "Device not paired";
    emit(std::move(ev));
    return;
  }
  // The session belongs to the old id, so it ends when the connection changes to another viewer.
  // Authenticating again with the same id keeps it.
  if (st.role == Role::Viewer && st.device != *viewer && !st.session.empty()) {
    end_session(st.session, "relay", "viewer re-authenticated", true, false);
  }
  st.role = Role::Viewer;
  st.device = *viewer;
  emit(std::move(ev));
  // Waiting notices go out ahead of the AUTH_RESPONSE, the opposite order from a host's
  // registration.
  deliver_notices(*viewer);
  if (own_reply(*st.conn, mt::AUTH_RESPONSE)) st.conn->send(plain(mt::AUTH_RESPONSE, {Value::boolean(true), Value::nil()}));
}

// Lists the hosts paired with this viewer. Registered hosts come first, then those that are paired
// but have no record, shown with their id as the name.
void Relay::on_device_list(ConnState& st) {
  if (!own_reply(*st.conn, mt::MSG_DEVICE_LIST)) return;
  std::vector<const HostRec*> listed;
  std::vector<HostRec> placeholders;
  for (const auto& [host, viewer] : pairs_) {
    if (viewer != st.device) continue;
    auto h = hosts_.find(host);
    if (h != hosts_.end()) {
      listed.push_back(&h->second);
    } else {
      HostRec r;
      r.id = host;
      r.name = host;
      placeholders.push_back(std::move(r));
    }
  }
  // Pointers are taken only after the vector is complete, because growing it would move its
  // elements.
  for (const auto& r : placeholders) listed.push_back(&r);

  corvane_proto::msgpack::Writer w;
  // The body is an array with one element, the list itself.
  w.array_header(1);
  w.array_header(static_cast<std::uint32_t>(listed.size()));
  for (const HostRec* h : listed) {
    const bool has_inventory = !h->inventory.empty();
    // The number must match the fields written below: eleven, from the id to the version, and a
    // twelfth when an inventory is stored. Any field added or removed has to change it too.
    w.array_header(has_inventory ? 12 : 11);
    w.str(h->id).str(h->name).str(h->platform).boolean(online(*h));
    w.uint(h->last_seen_unix).uint(0).uint(0);
    w.boolean(h->wake_known && h->wake_capable);
    // Offline wins over asleep: a host that went to sleep and then lost its connection is listed
    // as offline.
    w.str(h->conn == 0 ? "offline" : h->asleep ? "asleep" : "awake");
    if (h->readiness.empty()) {
      w.array_header(0);
    } else {
      // Already encoded as an array by the wake handler, so it stands in for the empty array in
      // the other branch.
      w.append_raw(h->readiness);
    }
    w.str(h->version);
    if (has_inventory) w.append_raw(h->inventory);
  }
  st.conn->send(corvane_proto::build_raw_message(mt::MSG_DEVICE_LIST, 0, 0, w.bytes()));
  emit({{"event", "device_list"}, {"conn", st.conn->id()}, {"viewer", st.device}, {"count", listed.size()}});
}

void Relay::on_session_request(ConnState& st, ByteView body) {
  const std::uint64_t id = st.conn->id();
  auto items = corvane_proto::read_body(body);
  std::optional<std::string> target = items ? text_at(*items, 0) : std::nullopt;
  // A refusal is a SESSION_END with an empty id and false as the second element; a session that
  // did exist ends with its id and true.
  auto refuse = [&](const std::string& why) {
    st.conn->send(plain(mt::SESSION_END, {Value::str(""), Value::boolean(false), Value::str(why)}));
    emit({{"event", "session_refused"}, {"conn", id}, {"viewer", st.device}, {"target", target.value_or("")},
          {"reason", why}});
  };
  if (!target) return refuse("malformed SESSION_REQUEST");
  if (!paired(*target, st.device)) return refuse("not paired with this host");
  auto h = hosts_.find(*target);
  if (h == hosts_.end() || !online(h->second)) return refuse("host offline");

  // One session per viewer. The viewer asked for the change, so just the host is told. If the new
  // request is for the same host, it reads this SESSION_END before the new SESSION_READY.
  if (!st.session.empty()) end_session(st.session, "relay", "viewer requested another session", true, false);
  // A host serves one session at a time; its engine ends the older one.
  Session s;
  s.id = new_uuid();
  s.host = *target;
  s.viewer = st.device;
  s.host_conn = h->second.conn;
  s.viewer_conn = id;
  // An older session of another viewer stays in sessions_ but is no longer the host's current one.
  // From here on on_viewer_frame reports that viewer's frames as unrouted.
  h->second.session = s.id;
  st.session = s.id;
  sessions_[s.id] = s;
  // Each side learns the id of the other: the host gets the viewer's id and the viewer gets the
  // host's.
  send_to(s.host_conn, plain(mt::SESSION_READY, {Value::str(s.id), Value::str(s.viewer)}));
  st.conn->send(plain(mt::SESSION_READY, {Value::str(s.id), Value::str(*target)}));
  emit({{"event", "session"}, {"session", s.id}, {"host", s.host}, {"viewer", s.viewer}, {"host_conn", s.host_conn},
        {"viewer_conn", id}});
}

// The single place where a session is removed. An unknown id returns without an event, so a
// session reports its end once even when both sides end it.
void Relay::end_session(const std::string& session_id, const std::string& from, const std::string& reason,
                        bool tell_host, bool tell_viewer) {
  // Callers pass fields that are cleared below.
  const std::string sid = session_id;
  auto s = sessions_.find(sid);
  if (s == sessions_.end()) return;
  // Copied because the record is erased on the next line, while its connection numbers are needed
  // further down.
  const Session sess = s->second;
  sessions_.erase(s);
  bool current = false;
  if (auto h = hosts_.find(sess.host); h != hosts_.end() && h->second.session == sid) {
    h->second.session.clear();
    current = true;
  }
  if (auto v = conns_.find(sess.viewer_conn); v != conns_.end() && v->second.session == sid) {
    v->second.session.clear();
  }
  // If the host has already switched from session S1 to S2, the end of S1 sends it nothing. The
  // viewer is told in either case when the caller asks for it.
  if (tell_host && current) send_to(sess.host_conn, plain(mt::SESSION_END, {Value::str(sid)}));
  if (tell_viewer) {
    send_to(sess.viewer_conn, plain(mt::SESSION_END, {Value::str(sid), Value::boolean(true), Value::str(reason)}));
  }
  emit({{"event", "session_end"}, {"session", sid}, {"from", from}, {"reason", reason}});
}

void Relay::on_wol_request(ConnState& st, ByteView body) {
  auto items = corvane_proto::read_body(body);
  std::optional<std::string> target = items ? text_at(*items, 0) : std::nullopt;
  if (!target) {
    emit({{"event", "ignored"}, {"conn", st.conn->id()}, {"type", mt::WOL_REQUEST}, {"why", "malformed WOL_REQUEST"}});
    return;
  }
  // Status codes: 0 proxied, 1 already online, 2 not wakeable, 3 no proxy.
  std::uint64_t status = 2;
  std::uint64_t proxies = 0;
  std::string detail;
  auto h = hosts_.find(*target);
  if (!paired(*target, st.device)) {
    detail = "not paired with this host";
  } else if (h != hosts_.end() && online(h->second)) {
    status = 1;
  } else if (h == hosts_.end() || !h->second.wake_known || !h->second.wake_capable) {
    detail = "no wake facts on record";
  } else {
    // Every online host at the target's site gets the request, and each counts as one proxy. With
    // two such hosts the answer is status 0 and 2 proxies, with none it is status 3.
    for (auto& [pid, p] : hosts_) {
      // An empty site is skipped, or hosts that never named a site would count as neighbours.
      if (pid == *target || !online(p) || !p.wake_known || p.site.empty() || p.site != h->second.site) continue;
      send_to(p.conn, plain(mt::MSG_WOL_FORWARD, {Value::str(*target), Value::str(h->second.mac)}));
      emit({{"event", "wol_forward"}, {"to", pid}, {"target", *target}, {"mac", h->second.mac}});
      ++proxies;
    }
    status = proxies > 0 ? 0 : 3;
  }
  if (own_reply(*st.conn, mt::WOL_STATUS)) {
    st.conn->send(plain(mt::WOL_STATUS,
                        {Value::str(*target), Value::uint(status), Value::uint(proxies), Value::str(detail)}));
  }
  emit({{"event", "wol_request"}, {"conn", st.conn->id()}, {"viewer", st.device}, {"target", *target},
        {"status", status}, {"proxies", proxies}});
}

// Asks whether the caller should send its own reply; the caller must send nothing on false.
// Without an override it returns true. With stored bytes it sends those as the body, and with a
// stored "none" it sends nothing, returning false in both cases. It is consulted for
// AUTH_RESPONSE, MSG_DEVICE_LIST and WOL_STATUS.
bool Relay::own_reply(Conn& conn, std::uint8_t type) {
  auto it = reply_override_.find(type);
  if (it == reply_override_.end()) return true;
  if (it->second) conn.send(corvane_proto::build_raw_message(type, 0, 0, *it->second));
  emit({{"event", "reply_replaced"}, {"conn", conn.id()}, {"type", type}, {"sent", it->second.has_value()}});
  return false;
}

// Completes a round that a host opened with MSG_PAIRING_INIT. The code picks the host, and the
// relay then passes the viewer's key to the host and the host's key to the viewer.
void Relay::on_pairing_confirm(ConnState& st, ByteView body) {
  const std::uint64_t id = st.conn->id();
  auto items = corvane_proto::read_body(body);
  std::optional<std::string> viewer, code, name;
  std::optional<ByteView> key;
  if (items) {
    viewer = text_at(*items, 0);
    if (items->size() > 1) key = (*items)[1].as_bin();
    code = text_at(*items, 2);
    name = text_at(*items, 5);
  }
  Json ev{{"event", "pairing_confirm"}, {"conn", id}, {"viewer", viewer.value_or("")}, {"code", code.value_or("")}};
  // Moves the event away, so each use returns from the handler straight after it.
  auto reject = [&](const std::string& why) {
    st.conn->send(plain(mt::SESSION_END, {Value::str(""), Value::boolean(false), Value::str(why)}));
    ev["host"] = nullptr;
    ev["reason"] = why;
    emit(std::move(ev));
  };
  if (!viewer || viewer->empty() || !key || key->size() != 32 || !code) return reject("malformed PAIRING_CONFIRM");

  HostRec* host = nullptr;
  for (auto& [hid, h] : hosts_) {
    // The host must be connected, its code must match and be recent, and a device cannot pair with
    // itself. If two hosts announced the same code, the first one found is taken.
    if (h.conn != 0 && h.code && *h.code == *code && Clock::now() - h.code_at <= PAIRING_ROUND_LIFETIME &&
        hid != *viewer) {
      host = &h;
      break;
    }
  }
  if (host == nullptr) return reject("pairing code not recognised");

  // A code pairs once.
  host->code.reset();
  // 32 random bytes give a token of 64 hex digits. It is stored under the host's id, which is what
  // on_register compares when the host presents it.
  const std::string token = hex(random_bytes(32));
  tokens_[token] = host->id;
  // Stored at once, so the viewer's next AUTH_REQUEST is accepted without waiting for the host.
  pairs_.insert({host->id, *viewer});
  send_to(host->conn, plain(mt::PAIRING_CONFIRM, {Value::str(host->id), Value::bin(*key), Value::str(*viewer),
                                                  Value::str(token), Value::str(name.value_or("")), Value::nil(),
                                                  Value::str("code")}));
  st.conn->send(plain(mt::MSG_PAIRING_INIT, {Value::str(host->id), Value::str(host->name),
                                             Value::str(host->platform), Value::bin(host->public_key)}));
  // A viewer that pairs with a further host keeps its role and its session.
  if (st.role == Role::Unknown) st.role = Role::Pairer;
  ev["host"] = host->id;
  ev["token"] = token;
  emit(std::move(ev));
}

void Relay::on_host_unpair(ConnState& st, ByteView body) {
  auto items = corvane_proto::read_body(body);
  if (!items) {
    emit({{"event", "ignored"}, {"conn", st.conn->id()}, {"type", mt::UNPAIR}, {"why", "malformed UNPAIR"}});
    return;
  }
  // Collected first, because erasing from pairs_ while walking it would break the loop. An empty
  // body removes all viewers of this host, and a body with an id removes that one.
  std::vector<std::string> removed;
  if (items->empty()) {
    for (const auto& [host, viewer] : pairs_) {
      if (host == st.device) removed.push_back(viewer);
    }
  } else if (auto client = text_at(*items, 0)) {
    removed.push_back(*client);
  } else {
    emit({{"event", "ignored"}, {"conn", st.conn->id()}, {"type", mt::UNPAIR}, {"why", "malformed UNPAIR"}});
    return;
  }
  for (const auto& v : removed) {
    pairs_.erase({st.device, v});
    // Notice and acknowledgement go out even if the pairing was not on record, so a host that
    // repeats the request still gets its answer.
    queue_unpair_notice(v, st.device, "host removed the pairing");
    st.conn->send(plain(mt::UNPAIR_ACK, {Value::str(v)}));
    emit({{"event", "unpair"}, {"conn", st.conn->id()}, {"device", st.device}, {"client", v}, {"all", items->empty()}});
  }
}

void Relay::on_unpair_ack(ConnState& st, ByteView body) {
  auto items = corvane_proto::read_body(body);
  std::optional<std::string> about = items ? text_at(*items, 0) : std::nullopt;
  if (!about) {
    emit({{"event", "ignored"}, {"conn", st.conn->id()}, {"type", mt::UNPAIR_ACK}, {"why", "malformed UNPAIR_ACK"}});
    return;
  }
  // Removes the notice sent to this device about the named one. Acknowledging it again is harmless
  // and reports pending as false.
  const bool pending = notices_.erase({st.device, *about}) > 0;
  emit({{"event", "unpair_ack"}, {"conn", st.conn->id()}, {"from", st.device}, {"device", *about},
        {"pending", pending}});
}

void Relay::queue_unpair_notice(const std::string& to, const std::string& about, const std::string& reason) {
  Bytes frame = plain(mt::UNPAIR_NOTIFY, {Value::str(about), Value::str(reason)});
  // Stored under receiver and subject, so a newer notice about the same device replaces the older
  // one. It stays after being sent and goes out again at each registration or authentication until
  // it is acknowledged.
  notices_[{to, about}] = frame;
  // Says only that the frame was queued on a live connection, not that the peer has read it.
  bool delivered = false;
  for (auto& [id, st] : conns_) {
    if (st.device == to && (st.role == Role::Host || st.role == Role::Viewer)) {
      st.conn->send(frame);
      delivered = true;
    }
  }
  emit({{"event", "unpair_notify"}, {"to", to}, {"about", about}, {"delivered", delivered}});
}

void Relay::deliver_notices(const std::string& device) {
  for (const auto& [key, frame] : notices_) {
    if (key.first != device) continue;
    send_to_device(device, frame);
    emit({{"event", "unpair_notify"}, {"to", device}, {"about", key.second}, {"delivered", true}});
  }
}

// Decides the answer to one HTTP request, records it and reports it. With hold set in the result,
// the caller must keep the client waiting until take_answer(seq) has something, and call
// on_abandoned(seq) if the client leaves.
HttpReply Relay::on_http(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
  const std::uint64_t seq = ++http_seq_;
  std::string path(target.substr(0, target.find('?')));

  // The three upload endpoints; the id is one path segment.
  std::string endpoint;
  std::string id;
  const std::string reports = "/api/v1/bug-reports";
  const std::string sessions = "/api/v1/sessions/";
  auto segment_between = [&](const std::string& prefix, const std::string& suffix) -> std::optional<std::string> {
    // The length test leaves at least one character between prefix and suffix and keeps the two
    // from overlapping. "/api/v1/sessions/abc/summary" has 28 characters; less 17 for the prefix
    // and 8 for the suffix, that leaves the 3 of "abc".
    if (path.size() <= prefix.size() + suffix.size() || !path.starts_with(prefix) || !path.ends_with(suffix)) {
      return std::nullopt;
    }
    std::string mid = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    if (mid.empty() || mid.find('/') != std::string::npos) return std::nullopt;
    return mid;
  };
  const std::string query = target.find('?') == std::string_view::npos ? "" : std::string(target.substr(target.find('?') + 1));
  if (path == "/api/v1/recovery") {
    endpoint = "recovery";
  } else if (path == reports) {
    endpoint = "bug-report";
  } else if (auto r = segment_between(reports + "/", "/evidence")) {
    endpoint = "evidence";
    id = *r;
  } else if (auto s = segment_between(sessions, "/summary")) {
    endpoint = "summary";
    id = *s;
  }

  unsigned status = 200;
  bool hold = false;
  if (endpoint.empty()) {
    status = 404;
  } else if (endpoint == "recovery") {
    if (method == "GET") {
      // Without a challenge set by the test, the endpoint acts as temporarily unavailable.
      status = recovery_challenge_ ? 200 : 503;
    } else if (method == "POST") {
      hold = true;
    } else {
      status = 405;
    }
  } else if (method != "POST") {
    status = 405;
  }
  // A forced status also applies to unknown paths and cancels a hold. The one-time value goes
  // first: with http-status 500 and http-status-once 204 the next request gets 204 and those after
  // it 500.
  if (http_status_once_) {
    status = *http_status_once_;
    http_status_once_.reset();
    hold = false;
  } else if (http_status_) {
    status = *http_status_;
    hold = false;
  }

  Json hdrs = Json::object();
  // A header that occurs twice keeps its last value here.
  for (const auto& [k, v] : headers) hdrs[k] = v;
  // For a held request the status is provisional; the client gets the one in the later answer.
  Json ev{{"event", "http"}, {"seq", seq},      {"method", method}, {"path", path},
          {"status", status}, {"endpoint", endpoint}, {"id", id},   {"headers", hdrs}, {"body_len", body.size()}};
  if (endpoint == "recovery") {
    ev["query"] = query;
    ev["held"] = hold;
    if (method == "POST") {
      ev["body_hex"] = hex(ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    }
  }
  if (!record_dir_.empty()) {
    char stem[32];
    // Four digits keep the files in order up to 9999. Longer numbers still fit: 8 characters, at
    // most 20 digits and the final zero make 29 of the 32 bytes.
    std::snprintf(stem, sizeof stem, "request-%04llu", static_cast<unsigned long long>(seq));
    const auto body_path = record_dir_ / (std::string(stem) + ".body");
    const auto meta_path = record_dir_ / (std::string(stem) + ".json");
    // Both files are written and closed before the event goes out, so a test can open them as soon
    // as it reads the event.
    std::ofstream(body_path, std::ios::binary).write(body.data(), static_cast<std::streamsize>(body.size()));
    Json meta = ev;
    meta.erase("event");
    meta["body_file"] = body_path.string();
    std::ofstream(meta_path) << meta.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
    ev["body_file"] = body_path.string();
    ev["meta_file"] = meta_path.string();
  }
  emit(std::move(ev));
  HttpReply reply;
  reply.status = status;
  // A 204 carries no body.
  reply.body = status == 204 ? "" : status >= 200 && status < 300 ? "{\"ok\":true}" : "{\"ok\":false}";
  // If a test forces 200 while no challenge is set, the plain ok body stays.
  if (endpoint == "recovery" && method == "GET" && status == 200 && recovery_challenge_) reply.body = *recovery_challenge_;
  if (hold) {
    reply.hold = true;
    reply.seq = seq;
    held_.insert(seq);
  }
  return reply;
}

// Hands an answer out once. Nothing comes back when the test has not answered that number.
std::optional<HttpReply> Relay::take_answer(std::uint64_t seq) {
  auto it = answers_.find(seq);
  if (it == answers_.end()) return std::nullopt;
  HttpReply reply = std::move(it->second);
  answers_.erase(it);
  return reply;
}

void Relay::on_abandoned(std::uint64_t seq) {
  // Both are cleared because the client may leave before or after the answer was stored. A later
  // recovery-answer for this number then fails as not held.
  held_.erase(seq);
  answers_.erase(seq);
  emit({{"event", "http_abandoned"}, {"seq", seq}});
}

// Runs one line from the test and returns its reply. Commands on the relay itself are tried first,
// then those on connections. A command with too few arguments skips its own branch and falls
// through to the error at the end, as "pair A" does.
Json Relay::command(std::string_view line, bool& quit) {
  const auto words = split_words(line);
  if (words.empty()) return fail("empty command");
  const std::string& cmd = words[0];
  auto need = [&](std::size_t n) { return words.size() >= n + 1; };

  if (cmd == "sync") return ok();  // a round trip: every earlier event has been written
  if (cmd == "quit") {
    quit = true;
    return ok();
  }
  if (cmd == "mute-new" && need(1)) {
    // Any word other than "on" switches it off; refuse-connections works the same way.
    mute_new_ = words[1] == "on";
    return ok();
  }
  if (cmd == "refuse-connections" && need(1)) {
    refuse_connections_ = words[1] == "on";
    return ok();
  }
  if (cmd == "refuse-token" && need(1)) {
    // Only a lone "off" clears the reason. "refuse-token off duty" sets the reason "off duty".
    if (words.size() == 2 && words[1] == "off") {
      refuse_token_reason_.reset();
    } else {
      refuse_token_reason_ = rest(words, 1);
    }
    return ok();
  }
  if (cmd == "token" && need(2)) {
    // The device id comes first on the line and the token second, but the map is keyed by token.
    tokens_[words[2]] = words[1];
    return ok();
  }
  if (cmd == "pair" && need(2)) {
    pairs_.insert({words[1], words[2]});
    return ok();
  }
  if (cmd == "unpair-notify" && need(2)) {
    // Either device may be the host of the pairing, so both orders are removed. The first argument
    // is the one that gets the notice, and the second is the one it is about.
    pairs_.erase({words[1], words[2]});
    pairs_.erase({words[2], words[1]});
    queue_unpair_notice(words[1], words[2], words.size() > 3 ? rest(words, 3) : "peer removed the pairing");
    return ok();
  }
  if (cmd == "reply" && need(2)) {
    unsigned type = 0;
    auto [p, ec] = std::from_chars(words[1].data(), words[1].data() + words[1].size(), type);
    if (ec != std::errc() || p != words[1].data() + words[1].size() || type > 255) return fail("bad type");
    const auto t = static_cast<std::uint8_t>(type);
    if (words[2] == "auto") {
      reply_override_.erase(t);
    } else if (words[2] == "none") {
      // An entry without a value is different from no entry: it makes own_reply send nothing at
      // all.
      reply_override_[t] = std::nullopt;
    } else {
      auto body = unhex(words[2]);
      if (!body) return fail("bad hex");
      reply_override_[t] = std::move(*body);
    }
    return ok();
  }
  if (cmd == "recovery-challenge" && need(1)) {
    if (words.size() == 2 && words[1] == "off") {
      recovery_challenge_.reset();
    } else {
      recovery_challenge_ = rest(words, 1);
    }
    return ok();
  }
  if (cmd == "recovery-answer" && need(2)) {
    std::uint64_t seq = 0;
    auto [p, ec] = std::from_chars(words[1].data(), words[1].data() + words[1].size(), seq);
    // A number that was answered before or whose client has left is no longer in held_, so it gets
    // this error.
    if (ec != std::errc() || p != words[1].data() + words[1].size() || !held_.contains(seq)) {
      return fail("no such held request");
    }
    HttpReply answer;
    if (words[2] == "status" && need(3)) {
      unsigned code = 0;
      auto [q, ec2] = std::from_chars(words[3].data(), words[3].data() + words[3].size(), code);
      if (ec2 != std::errc() || q != words[3].data() + words[3].size() || code < 100 || code > 599) {
        return fail("bad status");
      }
      answer.status = code;
      answer.body = "{\"ok\":false}";
    } else {
      // A single dash stands for an empty body, since a command line cannot carry an empty word.
      auto body = unhex(words[2] == "-" ? std::string_view() : std::string_view(words[2]));
      if (!body) return fail("bad hex");
      answer.body.assign(body->begin(), body->end());
      answer.content_type = "application/octet-stream";
    }
    held_.erase(seq);
    // The answer must be in place before release_, because the coroutine that release_ wakes looks
    // for it and treats a missing one as an abandoned request.
    answers_[seq] = std::move(answer);
    if (release_) release_(seq);
    return ok();
  }
  if ((cmd == "http-status" || cmd == "http-status-once") && need(1)) {
    // Either command with "auto" clears both the lasting and the one-time status.
    if (words[1] == "auto") {
      http_status_.reset();
      http_status_once_.reset();
      return ok();
    }
    unsigned code = 0;
    auto [p, ec] = std::from_chars(words[1].data(), words[1].data() + words[1].size(), code);
    if (ec != std::errc() || p != words[1].data() + words[1].size() || code < 100 || code > 599) {
      return fail("bad status");
    }
    (cmd == "http-status" ? http_status_ : http_status_once_) = code;
    return ok();
  }

  // The rest act on connections named by device id or "#<conn>".
  if (!need(1)) return fail("unknown command or missing arguments: " + std::string(line));
  // May be empty; the branches below report that after they have checked their other arguments.
  auto conns = targets(words[1]);
  auto done = [&](std::size_t n) {
    Json r = ok();
    r["count"] = n;
    return r;
  };
  if (cmd == "inject" && need(2)) {
    auto frame = unhex(words[2]);
    if (!frame) return fail("bad hex");
    if (conns.empty()) return fail("no such connection");
    // The bytes go out as given, header included, so a test can send frames that are not well
    // formed. The count in the reply is of matched connections, and a muted one is counted though
    // it discards the frame.
    for (Conn* c : conns) c->send(*frame);
    return done(conns.size());
  }
  if (cmd == "inject-size" && need(3)) {
    unsigned type = 0;
    std::size_t len = 0;
    std::from_chars(words[2].data(), words[2].data() + words[2].size(), type);
    std::from_chars(words[3].data(), words[3].data() + words[3].size(), len);
    if (type > 255 || len < corvane_proto::FRAME_HEADER_LEN) return fail("bad type or length");
    if (conns.empty()) return fail("no such connection");
    // The length on the command line is that of the whole frame, so the header is taken off to get
    // the number of zero bytes in the body. A length equal to the header gives an empty body.
    const Bytes body(len - corvane_proto::FRAME_HEADER_LEN, 0);
    const Bytes frame = corvane_proto::build_raw_message(static_cast<std::uint8_t>(type), 0, 0, body);
    for (Conn* c : conns) c->send(frame);
    return done(conns.size());
  }
  if (cmd == "delay" && need(2)) {
    unsigned ms = 0;
    auto [p, ec] = std::from_chars(words[2].data(), words[2].data() + words[2].size(), ms);
    if (ec != std::errc()) return fail("bad delay");
    if (conns.empty()) return fail("no such connection");
    // Holds for frames queued from now on; a delay of 0 turns it off.
    for (Conn* c : conns) c->set_delay(std::chrono::milliseconds(ms));
    return done(conns.size());
  }
  using Action = void (*)(Conn&);
  // The lambdas capture nothing, so they convert to plain function pointers and one table serves
  // all calls. "drop" cuts the TCP connection, while "close" sends a WebSocket close message after
  // the frames already queued.
  static const std::map<std::string, Action> simple = {
      {"drop", [](Conn& c) { c.drop(); }},
      {"close", [](Conn& c) { c.close_ws(); }},
      {"pause", [](Conn& c) { c.set_paused(true); }},
      {"resume", [](Conn& c) { c.set_paused(false); }},
      {"mute", [](Conn& c) { c.set_muted(true); }},
      {"unmute", [](Conn& c) { c.set_muted(false); }},
  };
  if (auto a = simple.find(cmd); a != simple.end()) {
    if (conns.empty()) return fail("no such connection");
    for (Conn* c : conns) a->second(*c);
    return done(conns.size());
  }
  return fail("unknown command or missing arguments: " + std::string(line));
}

}  // namespace corvane_test_relay
