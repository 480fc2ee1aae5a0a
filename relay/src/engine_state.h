// The engine's state, shared by its three sources: the WebSocket protocol
// (engine.cpp), the HTTP origin (engine_http.cpp) and the test control
// (engine_control.cpp).
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvane_relay/engine.h"

namespace corvane_relay {

enum class Role : std::uint8_t { Unknown, Host, Viewer, Pairer };

struct ConnState {
  ConnId id = 0;
  Role role = Role::Unknown;
  std::string device;   // registered host or authenticated viewer
  std::string session;  // a viewer's relayed session, empty when none
  corvane_core::ip::Address address;
  std::string scheme;
  Instant opened{};
  Instant last_inbound{};
  Instant last_ping{};
  bool identified = false;   // registered, authenticated or sent a pairing confirm
  bool token_verified = false;  // a host registration that presented its agent token
  std::uint32_t bad_frames = 0;
  std::uint32_t registrations = 0;
};

// An armed pairing round.
struct Round {
  std::string code;
  Instant armed{};
  std::uint64_t failures_at_arm = 0;  // the relay's count of wrong codes when it was armed
  Bytes public_key;
};

struct HostRec {
  store::HostRow row;
  ConnId conn = 0;  // 0 while not connected
  bool asleep = false;
  bool verified = false;  // the connection presented the device's agent token
  bool kept = false;      // written to the store
  std::optional<Round> round;
  std::string session;  // the current relayed session
};

struct Session {
  std::string id, host, viewer;
  ConnId host_conn = 0, viewer_conn = 0;
  std::uint64_t started_unix_ms = 0;
};

// Failed pairing codes of one address group within the window.
struct GuessRecord {
  std::uint32_t failures = 0;
  Instant window_start{};
};

struct Engine::State {
  State(store::Store& s, corvane_core::random::RandomSource& r, EngineOptions o)
      : store(s), random(r), options(std::move(o)), limits(options.limits) {}

  store::Store& store;
  corvane_core::random::RandomSource& random;
  EngineOptions options;
  const Limits& limits;
  bool observe() const { return options.test_control; }

  // ---- network
  std::map<std::vector<std::uint8_t>, std::size_t> tcp_per_address;
  std::size_t tcp_total = 0;

  // ---- protocol
  std::unordered_map<ConnId, ConnState> conns;
  std::map<std::string, HostRec> hosts;
  std::size_t kept_hosts = 0;
  // When the state was loaded, the kept hosts that have not registered
  // since, and the dials that wait for one of them (by host: the viewers'
  // connections and their requests).
  Instant loaded_at{};
  std::set<std::string> expected_back;
  std::map<std::string, std::vector<std::pair<ConnId, Bytes>>> waiting_dials;
  std::map<std::string, std::set<std::string>> viewers_of;  // host -> viewers it counts as paired
  std::map<std::string, std::set<std::string>> hosts_of;    // viewer -> hosts
  std::map<std::string, std::string> tokens;                // token digest -> host
  std::map<std::pair<std::string, std::string>, std::string> notices;  // (to, about) -> reason
  std::map<std::string, Session> sessions;
  std::map<std::string, store::SessionRow> recent;  // every session still remembered, live ones too
  std::deque<std::string> recent_order;              // oldest first
  std::multimap<std::string, std::string> rounds;    // code -> host
  std::uint64_t failed_codes = 0;
  std::map<std::vector<std::uint8_t>, GuessRecord> guesses;
  std::deque<std::pair<std::vector<std::uint8_t>, Instant>> guess_order;
  std::map<std::string, store::UploadTokenRow> upload_tokens;  // digest -> row
  std::map<std::string, std::deque<Instant>> reports_by_token;
  std::map<std::string, std::set<std::string>> stored_uploads;  // kind -> keys received since start

  // Changes not yet handed to the store.
  std::vector<store::Change> pending;
  bool pending_durable = false;

  corvane_core::logging::RateLimitedLines lines;

  // ---- test control
  bool refuse_connections = false;
  bool mute_new = false;
  std::optional<std::string> refuse_token_reason;
  std::map<std::uint8_t, std::optional<Bytes>> reply_override;
  std::uint64_t http_seq = 0;
  std::optional<unsigned> http_status;
  std::optional<unsigned> http_status_once;
  std::optional<std::string> recovery_challenge;
  std::set<std::uint64_t> held;
  std::map<std::uint64_t, HttpReply> answers;

  // ---- helpers (engine.cpp)
  void emit(Effects& out, Json event) const {
    if (observe()) out.push_back(Effect{Effect::Event{std::move(event)}});
  }
  ConnState* state_of(ConnId id);
  void send(Effects& out, ConnId to, Bytes frame, ConnId from = 0) const {
    out.push_back(Effect{Effect::Send{to, std::move(frame), from}});
  }
  void send_to_device(Effects& out, const std::string& device, const Bytes& frame);
  bool paired(const std::string& host, const std::string& viewer) const;
  bool add_pair(const std::string& host, const std::string& viewer);
  void remove_pair(const std::string& host, const std::string& viewer);
  void keep_host(HostRec& rec);
  void forget_host_if_unkept(const std::string& id);
  // The host's armed round is over.
  void drop_round(HostRec& rec);
  // The host's registered connection ended: its round and session with it.
  void host_gone(Effects& out, HostRec& rec, const std::string& why, Now now);
  std::string mint_hex(std::size_t bytes);
  std::string new_uuid();
  // Hands pending changes to the store; false (and logs) when it refused them.
  bool commit(Now now);
  void queue_unpair_notice(Effects& out, const std::string& to, const std::string& about, const std::string& reason,
                           Now now);
  void deliver_notices(Effects& out, const std::string& device);
  void end_session(Effects& out, const std::string& session_id, const std::string& from, const std::string& reason,
                   bool tell_host, bool tell_viewer, Now now);
  bool own_reply(Effects& out, ConnId conn, std::uint8_t type);
  void note_bad_frame(Effects& out, ConnState& st, Json why, Now now);
  void record_session(const Session& s, Now now);
  void prune_recent(Now now);
};

// The address group limits count: an IPv4 address, or an IPv6 /64.
std::vector<std::uint8_t> address_group(const corvane_core::ip::Address& address);
std::string hex(ByteView bytes);
std::optional<Bytes> unhex(std::string_view text);
std::string digest_hex(std::string_view token);
Bytes plain(std::uint8_t type, std::initializer_list<corvane_proto::Value> elements);

}  // namespace corvane_relay
