// The test relay's message handling: registration, presence, sessions,
// wake, pairing by code and unpairing, written from the frame format and
// the message bodies alone. The network layer (server.cpp) owns the sockets
// and hands every connection here as a `Conn`; everything runs on one
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane_proto/codec.h"

namespace corvane_test_relay {

using corvane_proto::Bytes;
using corvane_proto::ByteView;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// One accepted WebSocket connection, as the network layer offers it.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual std::uint64_t id() const = 0;
  // Queues one binary message.
  virtual void send(Bytes frame) = 0;
  // A WebSocket close message after what is queued.
  virtual void close_ws() = 0;
  // Closes the TCP connection at once, without a closing handshake.
  virtual void drop() = 0;
  // While paused nothing is read from the socket, so the peer's writes back
  // up in the kernel buffers.
  virtual void set_paused(bool paused) = 0;
  // While muted everything the relay would send (pings included) is dropped.
  virtual void set_muted(bool muted) = 0;
  // Every later message is written no earlier than this long after it was queued.
  virtual void set_delay(std::chrono::milliseconds delay) = 0;
};

// Writes one event line on the control channel.
using Emit = std::function<void(Json)>;

struct HttpReply {
  unsigned status = 200;
  std::string body;  // JSON text, or the bytes of a recovery answer
  std::string content_type = "application/json";
  // A recovery POST: the network layer keeps the request open until the
  // test answers request `seq` ("recovery-answer") and then sends
  // take_answer(seq).
  bool hold = false;
  std::uint64_t seq = 0;
};

class Relay {
 public:
  Relay(Emit emit, std::filesystem::path record_dir);

  // Connection lifecycle, called by the network layer.
  void on_open(Conn& conn, std::string_view scheme);
  void on_binary(Conn& conn, ByteView frame);
  void on_text(Conn& conn);
  void on_closed(Conn& conn, const std::string& reason);

  // Whether WebSocket upgrades are refused (answered with 503).
  bool refusing_connections() const { return refuse_connections_; }

  // One request to the HTTP origin. Every request is recorded.
  HttpReply on_http(std::string_view method, std::string_view target,
                    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body);

  // Called with a held request's number once the test answered it.
  void set_release(std::function<void(std::uint64_t)> release) { release_ = std::move(release); }
  // The answer of held request `seq` (taken once), nothing before it came.
  std::optional<HttpReply> take_answer(std::uint64_t seq);
  // The client of held request `seq` went away before it was answered.
  void on_abandoned(std::uint64_t seq);

  // One control line; returns the reply object ({"reply":"ok"} or
  // {"reply":"error","error":...}). Sets `quit` for "quit".
  Json command(std::string_view line, bool& quit);

 private:
  enum class Role : std::uint8_t { Unknown, Host, Viewer, Pairer };

  struct ConnState {
    Conn* conn = nullptr;
    Role role = Role::Unknown;
    std::string device;   // registered host or authenticated viewer
    std::string session;  // a viewer's relayed session, empty when none
  };

  struct HostRec {
    std::string id, name, platform, version;
    std::uint64_t conn = 0;  // 0 while not connected
    bool asleep = false;
    std::uint64_t last_seen_unix = 0;
    // Wake facts from MSG_WAKE_INFO.
    bool wake_known = false;
    std::string mac, broadcast, site;
    bool wake_capable = false;
    Bytes readiness;  // the checks array as MessagePack, empty when never sent
    Bytes inventory;  // HOST_INVENTORY body value, empty when never sent
    // The armed pairing round from MSG_PAIRING_INIT.
    std::optional<std::string> code;
    Clock::time_point code_at{};
    Bytes public_key;
    std::string session;  // the current relayed session
  };

  struct Session {
    std::string id, host, viewer;
    std::uint64_t host_conn = 0, viewer_conn = 0;
  };

  void emit(Json event) { emit_(std::move(event)); }
  ConnState* state_of(const Conn& conn);
  Conn* conn_by_id(std::uint64_t id);
  std::vector<Conn*> targets(std::string_view target);
  void send_to(std::uint64_t conn, Bytes frame);
  void send_to_device(const std::string& device, Bytes frame);
  bool paired(const std::string& host, const std::string& viewer) const;
  bool online(const HostRec& host) const { return host.conn != 0 && !host.asleep; }

  void on_host_frame(ConnState& st, std::uint8_t type, std::uint8_t flags, ByteView frame, ByteView body);
  void on_viewer_frame(ConnState& st, std::uint8_t type, std::uint8_t flags, ByteView frame, ByteView body);
  void on_register(ConnState& st, ByteView body);
  void on_auth(ConnState& st, ByteView body);
  void on_device_list(ConnState& st);
  void on_session_request(ConnState& st, ByteView body);
  void on_wol_request(ConnState& st, ByteView body);
  void on_pairing_confirm(ConnState& st, ByteView body);
  void on_host_unpair(ConnState& st, ByteView body);
  void on_unpair_ack(ConnState& st, ByteView body);
  void end_session(const std::string& session_id, const std::string& from, const std::string& reason,
                   bool tell_host, bool tell_viewer);
  void queue_unpair_notice(const std::string& to, const std::string& about, const std::string& reason);
  void deliver_notices(const std::string& device);

  Emit emit_;
  std::filesystem::path record_dir_;
  std::uint64_t http_seq_ = 0;
  std::optional<unsigned> http_status_;
  std::optional<unsigned> http_status_once_;  // the next request only, before http_status_
  // The recovery endpoint: the body its GET answers (none: 503), the held
  // POSTs and the answers the test gave them.
  std::optional<std::string> recovery_challenge_;
  std::set<std::uint64_t> held_;
  std::map<std::uint64_t, HttpReply> answers_;
  std::function<void(std::uint64_t)> release_;

  std::map<std::uint64_t, ConnState> conns_;
  std::map<std::string, HostRec> hosts_;
  std::map<std::string, std::string> tokens_;  // agent token -> host device id
  std::set<std::pair<std::string, std::string>> pairs_;  // (host, viewer)
  // UNPAIR_NOTIFY frames waiting for their addressee, keyed by (to, about).
  std::map<std::pair<std::string, std::string>, Bytes> notices_;
  std::map<std::string, Session> sessions_;

  // Replies replaced by the "reply" command: the body to send instead
  // (none: send nothing), by message type.
  std::map<std::uint8_t, std::optional<Bytes>> reply_override_;
  // Sends the reply of `type` unless "reply" replaced it; true when the
  // relay's own reply is to go out.
  bool own_reply(Conn& conn, std::uint8_t type);

  bool refuse_connections_ = false;
  bool mute_new_ = false;
  std::optional<std::string> refuse_token_reason_;
};

}  // namespace corvane_test_relay
