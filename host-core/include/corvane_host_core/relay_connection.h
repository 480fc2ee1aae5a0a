// The protocol of the host's relay connection, without the connection:
// when to register, when to send a heartbeat, when the relay has been
// silent too long, how long to wait before the next connect, and what to do
// when the relay refuses the stored agent token for good.
//
// RelayConnection is sans-I/O. The connection task (io/relay.h) owns the
// socket and the timers, reports what happened with the current monotonic
// instant and does what the answers say; nothing here reads a clock, the
// state store or the network. Every answer is a value: an instant to wait
// until, a frame to write, whether to deliver or drop. One owner, one call
// at a time.
//
//   connect_failed / connect_timed_out                    -> wait until ...
//   registration_failed / disconnected                    -> wait until ...
//   wait_completed                                        -> backoff doubles (at most 30 steps)
//   registered                                            -> serving: heartbeat and read deadline armed
//   on_inbound / on_control_frame                         -> read deadline moves; deliver, disconnect, token check
//   write_started / write_ended                           -> a write that makes no progress ends it
//   tick, next_deadline                                   -> heartbeat due, relay silent too long
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_core/instant.h"
#include "corvane_proto/codec.h"

namespace corvane_host_core::transport::relay {

using corvane_proto::ByteView;
using corvane_proto::Bytes;
using Instant = corvane_core::clock::Instant;
using Duration = Instant::duration;

// The connection's timings; the defaults are the product's. Tests shorten them.
struct RelayTiming {
  Duration read_deadline = std::chrono::seconds(90);
  Duration heartbeat = std::chrono::seconds(30);
  // One step of the backoff: waits are 1, 2, 4 ... 30 of these.
  Duration backoff_unit = std::chrono::seconds(1);
  // Connect, TLS and the WebSocket upgrade together, so that a relay (or a
  // captive portal) that accepts and never answers is tried again.
  Duration connect_timeout = std::chrono::seconds(10);
};

inline constexpr std::uint32_t MAX_BACKOFF = 30;

// The backoff after a completed wait of `backoff` steps.
constexpr std::uint32_t next_backoff(std::uint32_t backoff) noexcept {
  return backoff * 2 < MAX_BACKOFF ? backoff * 2 : MAX_BACKOFF;
}

// The reason of an AGENT_STATUS frame that refuses the stored token for
// good; nothing for any other frame.
std::optional<std::string> terminal_token_rejection(ByteView frame);

class RelayConnection {
 public:
  // `recovery`: the connection goes to a recovery relay, whose token
  // refusals are never handled here.
  RelayConnection(const RelayTiming& timing, bool recovery) noexcept : timing_(timing), recovery_(recovery) {}

  // ---- between connections: each returns when the wait that follows ends
  // A connect attempt to `url` failed: logs "relay connect failed; retrying"
  // with the backoff of the wait.
  Instant connect_failed(std::string_view url, Instant now);
  // The connect, TLS and upgrade did not finish within connect_timeout:
  // logs "relay connect timed out (connect, TLS and upgrade)" with `url` and
  // `timeout_ms`, then as connect_failed.
  Instant connect_timed_out(std::string_view url, Instant now);
  // AGENT_REGISTER could not be written after a connect (nothing is logged
  // or reported).
  Instant registration_failed(Instant now);
  // The serving connection ended (read error, close, write error, silence).
  Instant disconnected(Instant now);
  // A wait ran to its end: the backoff doubles, up to MAX_BACKOFF. A wait
  // that was interrupted ends the task and is never reported.
  void wait_completed() noexcept { backoff_ = next_backoff(backoff_); }

  // ---- serving
  // AGENT_REGISTER is written and the runtime told: the first heartbeat is
  // due one period from now, the read deadline one deadline from now, and
  // the token refusal may be handled once on this connection.
  void registered(Instant now);

  struct Inbound {
    // Hand the message to the host runtime (binary messages only).
    bool deliver = false;
    // The relay refused the stored agent token for good: clear it (when one
    // is stored) and report with token_cleared before delivering.
    std::optional<std::string> token_rejection;
  };
  // A data message (binary or text) arrived: the read deadline moves; a
  // binary message also puts the backoff back to one step.
  Inbound on_inbound(bool binary, ByteView data, Instant now);
  // A ping, pong or close frame arrived: the read deadline moves.
  void on_control_frame(Instant now) noexcept;
  // The stored token was cleared (`error` none) or could not be (`error`
  // its text): logs which. True when AGENT_REGISTER is to be written again
  // (now without the token).
  bool token_cleared(std::string_view reason, const std::optional<std::string>& error);

  // A write to the relay began / ended. A write still pending one read
  // deadline after it began has made no progress: the relay stopped
  // reading, and tick gives up on the connection. The read deadline and
  // the heartbeat keep running while a write is pending.
  void write_started(Instant now) noexcept;
  void write_ended() noexcept { write_since_.reset(); }

  struct Tick {
    // The relay was silent past the read deadline (logs "relay socket
    // inbound-silent past the read deadline; treating it as dead and
    // reconnecting"), or a write made no progress for as long (logs "relay
    // write made no progress within the read deadline; treating the
    // connection as dead and reconnecting"): the connection is to be dropped.
    bool dead = false;
    // A HEARTBEAT frame to write now (never together with `dead`).
    std::optional<Bytes> heartbeat;
  };
  // What is due at `now`. The next heartbeat is due one period after the
  // one just taken, or a period from now when that instant is already past.
  Tick tick(Instant now);
  // While serving: the earliest of the next heartbeat, the read deadline
  // and the pending write's limit; none otherwise. A tick before it gives
  // nothing.
  std::optional<Instant> next_deadline() const noexcept;

  bool serving() const noexcept { return serving_; }
  // Every connect since the last registration failed, and the back-off has
  // run up its ladder to the longest wait: the relay does not answer. The
  // task reports it to the host runtime, whose panel then says so.
  bool unreachable() const noexcept { return connect_failures_ > 0 && backoff_ >= MAX_BACKOFF; }
  // Connect attempts that failed since the last registration.
  std::uint32_t connect_failures() const noexcept { return connect_failures_; }
  // Steps of the next wait.
  std::uint32_t backoff() const noexcept { return backoff_; }
  const RelayTiming& timing() const noexcept { return timing_; }

 private:
  Instant wait_from(Instant now) noexcept;

  RelayTiming timing_;
  bool recovery_;
  std::uint32_t backoff_ = 1;
  std::uint32_t connect_failures_ = 0;
  bool serving_ = false;
  bool rejection_handled_ = false;
  Instant next_heartbeat_{};
  Instant read_deadline_{};
  std::optional<Instant> write_since_;
};

}  // namespace corvane_host_core::transport::relay
