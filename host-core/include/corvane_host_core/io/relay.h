// The host's one long-lived WebSocket connection to the relay service.
//
// RelayClient::spawn starts one task on the asynchronous runtime that owns
// the socket for as long as hosting runs: it connects through the one
// WebSocket client (TLS verified against the system trust store for wss://;
// SSL_CERT_FILE is honoured; ws:// only to a loopback address, since the
// registration carries the agent token; Nagle's algorithm off), gives
// connect, TLS and upgrade 10 s together, registers with AGENT_REGISTER
// after every connect, sends HEARTBEAT every 30 s, treats 90 s without any
// inbound message, or a write that makes no progress for as long, as a dead
// socket, reconnects with a backoff of 1, 2, 4 ... 30 s, clears a stored
// agent token the relay refuses for good, and hands every inbound frame to
// the host runtime. The handle queues outbound frames (never waiting on the
// socket; at most MAX_QUEUED_BYTES), asks for a new registration, sizes the
// socket's send buffer and reads the counters the runtime's bitrate control
// uses. Frames for a relayed session go out only on the connection they were
// queued for: the relay's sessions end with their connection, and it would
// route them to whatever session the host has on the next one. Frames for
// the relay itself queued during an outage go out on the next connection.
// Handles are cheap to copy, share one task and may be used from any
// thread. The task is an adapter: when to register, beat, give up on a
// silent or stalled relay, wait and clear a refused token is decided by the
// sans-I/O RelayConnection (relay_connection.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "corvane_core/channel.h"
#include "corvane_host_core/io/transport.h"
#include "corvane_host_core/relay_connection.h"
#include "corvane_proto/acct.h"
#include "corvane_proto/codec.h"

namespace corvane_host_core::transport::relay {

// What the host registers with: device id, host name, platform, host version.
struct RelayIdentity {
  std::string device_id;
  std::string host_name;
  std::string platform;
  std::string host_version;
};

// A command to the connection task, in the order the handles queued them.
struct RelayCmd {
  // The frames of one batch (each a whole frame), when it was queued, and
  // whether it is one encoded video packet.
  struct Send {
    std::vector<Bytes> frames;
    std::chrono::steady_clock::time_point queued_at;
    bool video = false;
    // Whether the batch holds frames for a relayed session, and the
    // registered connection it was queued on (numbered from 1).
    bool session = false;
    std::uint64_t connection = 0;
  };
  struct SetSendBuffer {
    std::uint64_t bytes = 0;
  };
  struct Reregister {};
  struct Shutdown {};

  std::variant<Send, SetSendBuffer, Reregister, Shutdown> value;
};

// The relay does not answer: every connect since the last registration
// failed and the back-off has reached its longest wait.
struct RelayUnreachable {
  std::string error;             // the last attempt's error text
  std::uint64_t since_unix = 0;  // when the first of those attempts failed
  friend bool operator==(const RelayUnreachable&, const RelayUnreachable&) = default;
};

// The WebSocket layer refuses inbound messages larger than this.
inline constexpr std::size_t MAX_INBOUND_MESSAGE = 262144;

// Connection attempts of this process's relay clients that failed or timed
// out, since the process started: a waiter for the relay sees from it that
// the relay cannot be reached now, without waiting for its own deadline.
inline std::atomic<std::uint64_t> FAILED_CONNECTS{0};
// Whether the latest connection attempt of this process's relay clients
// failed or timed out: a waiter for a client that has been trying for a
// while sees that the relay cannot be reached now, though the client's next
// attempt may be a backoff of up to half a minute away.
inline std::atomic<bool> LAST_CONNECT_FAILED{false};

class RelayClient {
 public:
  // Starts the connection task on `executor` with the default timings and
  // the recovery flag of corvane_core::recovery::is_selected(url). Never
  // fails: every connection problem is handled inside the task.
  // `inbound` is the sending end of the host runtime's inbound channel:
  // relay frames are offered without waiting (dropped and counted when it
  // is full), RelayUp and RelayClosed wait for room.
  static RelayClient spawn(boost::asio::any_io_executor executor, std::string url, RelayIdentity identity,
                           InboundSender inbound);
  static RelayClient spawn_with_deadline(boost::asio::any_io_executor executor, std::string url,
                                         RelayIdentity identity, InboundSender inbound, const RelayTiming& timing);

  // Registers again on the current connection (or after the next connect).
  // Nothing happens once the task has ended.
  void reregister() const;
  // Ends the task: a serving task first writes everything queued before
  // this, then a close message, then reports the closure; a connecting or
  // waiting task ends at once.
  void shutdown() const;

  // One control or session frame / the frames of one encoded video packet.
  // False when the frames were discarded: the task has ended, the queue
  // would go past MAX_QUEUED_BYTES, or they are for a relayed session and
  // no connection is registered (that session has ended with its
  // connection).
  bool send(Bytes frame) const;
  bool send_video_batch(std::vector<Bytes> frames) const;
  // True when queued or when `frames` is empty.
  bool enqueue_messages(std::vector<Bytes> frames, bool video) const;

  // Asks for a socket send buffer of about a quarter second of media at
  // these rates (bits per second); requests only moves of an eighth or more.
  void size_send_buffer(double video_bps, double audio_bps) const;

  // Bytes queued and not yet written or dropped.
  std::uint64_t outbound_depth() const;
  // Bytes written and milliseconds spent writing, both since spawn.
  std::pair<std::uint64_t, std::uint64_t> write_progress() const;
  // How long the oldest queued batch has waited; zero when none.
  Duration outbound_queue_age() const;
  // The needs-keyframe flag and, in milliseconds, the larger of the largest
  // queue delay since the last call (then reset) and the current queue age.
  std::pair<bool, double> take_queue_receipt() const;
  std::uint64_t stale_video_dropped() const;
  // The tally of frames written since the last call (then reset).
  corvane_proto::acct::ByteTally take_wire_accounting() const;
  bool needs_keyframe() const;
  // With `enabled`, true while any batch is queued: the runtime then takes
  // no new video packet from its capture thread.
  bool video_handoff_paused(bool enabled) const;
  // The send-buffer size last requested (0: never).
  std::uint64_t send_buffer_requested() const;
  // Whether the task has ended.
  bool ended() const;
  // Set while the relay does not answer (RelayUnreachable), cleared by the
  // next registration.
  std::optional<RelayUnreachable> unreachable() const;

  struct Shared;

 private:
  RelayClient(std::shared_ptr<Shared> shared, corvane_core::channel::Sender<RelayCmd> commands)
      : shared_(std::move(shared)), commands_(std::move(commands)) {}
  bool push(RelayCmd cmd) const;

  std::shared_ptr<Shared> shared_;
  // The command channel; the task ends once every handle is gone.
  corvane_core::channel::Sender<RelayCmd> commands_;
};

// The AGENT_REGISTER frame for a connection to `url`: the stored token (or
// "recovery-enrollment-required" when it cannot be had) with the roster's
// client ids, or no token and no ids. Token and roster are read afresh.
Bytes register_msg(const RelayIdentity& identity, std::string_view url, bool recovery);

}  // namespace corvane_host_core::transport::relay
