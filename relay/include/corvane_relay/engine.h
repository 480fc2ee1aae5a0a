// The relay service's engine: host registration and presence, the device
// list, dials into relayed sessions, wake forwarding, pairing by code,
// unpair notices, evidence requests and the HTTP origin's uploads, exactly
// as the desktop's clients speak them. Sans-I/O: the network layer
// (io/server.h) owns the sockets and timers, reports every connection's
// opening, frames and end with the instants it read, and carries out the
// effects each call returns; the engine reads no clock, draws randomness
// only from the source it is handed and keeps its state through the Store
// it is handed (store.h). One owner, one call at a time.
//
// The relay's own choices where the protocol leaves them open:
// - a host is online while its registered connection lasts and no
//   MSG_AGENT_SLEEP came since its last registration; the newest
//   registration of a device replaces an older connection, except that a
//   registration without a token cannot replace one that presented the
//   device's agent token;
// - a viewer is admitted while some host counts it as paired (a host's
//   registration list or roster upload, a code pairing) or while an unpair
//   notice for it waits; the viewer proves nothing more (the session itself
//   is end to end with pinned keys);
// - a typed code pairs once, within PAIRING_ROUND_LIFETIME, mints the
//   host's agent token (kept as its digest) and records the pairing before
//   either side hears of it; wrong codes are budgeted per address and per
//   round (limits.h);
// - device-list elements 4 to 6 are the host's last-seen Unix seconds, 0
//   and 0;
// - a problem report needs a known agent token; when it names a relayed
//   session the relay knows, the other side of that session is asked for
//   its evidence with an upload token good for that report only; a
//   connection summary needs an agent token, and for a session the relay
//   remembers, its host's.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane_core/instant.h"
#include "corvane_core/ip_address.h"
#include "corvane_core/logging.h"
#include "corvane_core/random.h"
#include "corvane_proto/codec.h"
#include "corvane_relay/limits.h"
#include "corvane_relay/store.h"

namespace corvane_relay {

using corvane_proto::Bytes;
using corvane_proto::ByteView;
using Instant = corvane_core::clock::Instant;
using Json = nlohmann::json;
using ConnId = std::uint64_t;

inline constexpr std::string_view LOG_TARGET = "corvane_relay";

// The two clocks of one call: the monotonic instant for time-outs and the
// wall clock for what the relay reports (last seen) and stores.
struct Now {
  Instant mono{};
  std::uint64_t unix_ms = 0;
};

struct Effect {
  // A binary message to `to`. `from` is the connection whose frame this
  // forwards (0: the relay's own message); the network layer stops reading
  // `from` while `to` is backed up.
  struct Send {
    ConnId to = 0;
    Bytes frame;
    ConnId from = 0;
  };
  // A WebSocket ping.
  struct Ping {
    ConnId to = 0;
  };
  // A WebSocket close message after what is queued.
  struct Close {
    ConnId conn = 0;
  };
  // The TCP connection closed at once.
  struct Drop {
    ConnId conn = 0;
  };
  // Test control only: stop reading / drop everything sent / delay every
  // later message.
  struct SetPaused {
    ConnId conn = 0;
    bool paused = false;
  };
  struct SetMuted {
    ConnId conn = 0;
    bool muted = false;
  };
  struct SetDelay {
    ConnId conn = 0;
    std::chrono::milliseconds delay{0};
  };
  // Test control only: a held HTTP request has its answer (take_answer).
  struct Release {
    std::uint64_t seq = 0;
  };
  // Test control only: one event line.
  struct Event {
    Json body;
  };
  std::variant<Send, Ping, Close, Drop, SetPaused, SetMuted, SetDelay, Release, Event> value;
};
using Effects = std::vector<Effect>;

struct HttpRequest {
  std::string method;
  std::string target;
  // Header names in lower case, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  corvane_core::ip::Address peer;
};

struct HttpReply {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Test control only: the request stays open until the test answers it
  // (Effect::Release with `seq`, then take_answer).
  bool hold = false;
  std::uint64_t seq = 0;
  // Test control only: the request's event line (the network layer adds
  // the recorded files and writes it).
  std::optional<Json> event;
};

struct EngineOptions {
  Limits limits;
  // Test control: events are produced, and the test-only commands and the
  // held recovery endpoint work.
  bool test_control = false;
};

class Engine {
 public:
  // `store` and `random` outlive the engine.
  Engine(store::Store& store, corvane_core::random::RandomSource& random, EngineOptions options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Reads what the store keeps; the error text when it cannot.
  std::expected<void, std::string> load(Now now);

  // Whether a new TCP connection from `peer` may stay (the count of open
  // connections from it and in all is within the limits). On true the
  // network layer calls on_tcp_closed when that connection ends, whatever
  // it became.
  bool admit(const corvane_core::ip::Address& peer, Now now);
  void on_tcp_closed(const corvane_core::ip::Address& peer);
  // Whether WebSocket upgrades are refused for now (test control).
  bool refusing_connections() const;

  // A WebSocket connection opened ("ws" or "wss"), a binary message, a text
  // message, any other sign of life (a pong), its end.
  Effects on_open(ConnId id, const corvane_core::ip::Address& peer, std::string_view scheme, Now now);
  // The frame is taken: a frame forwarded to another connection goes out
  // as it came, without a copy.
  Effects on_binary(ConnId id, Bytes frame, Now now);
  Effects on_text(ConnId id, Now now);
  void on_alive(ConnId id, Now now);
  Effects on_closed(ConnId id, std::string_view reason, Now now);

  // Time-outs and pings due at `now`; next_deadline says when to call again.
  Effects tick(Now now);
  std::optional<Instant> next_deadline() const;

  // One request to the HTTP origin.
  HttpReply on_http(const HttpRequest& request, Now now, Effects& effects);
  // Test control: the answer of held request `seq` (taken once), and its
  // client leaving first.
  std::optional<HttpReply> take_answer(std::uint64_t seq);
  Effects on_abandoned(std::uint64_t seq);

  // Test control: one command line; returns its reply ({"reply":"ok"} or
  // {"reply":"error","error":...}) and sets `quit` for "quit".
  Json command(std::string_view line, Effects& effects, bool& quit);

  // Counts for the log and the tests.
  struct Counts {
    std::size_t connections = 0;
    std::size_t hosts_online = 0;
    std::size_t hosts_kept = 0;
    std::size_t pairings = 0;
    std::size_t sessions = 0;
  };
  Counts counts() const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace corvane_relay
