// The host's LAN WebSocket server: viewers on the local network (or on a
// Tailscale address) connect directly, their frames go to the host
// runtime's inbound channel, and the host's frames reach them through one
// outbound queue per connection that refuses or drops video that has fallen
// behind.
//
// Tasks, all on the executor given to start():
// - the accept loop admits at most MAX_CONNECTIONS connections at a time
//   (the next one is closed at once with a warning, one line per 10 s with
//   the count of those left out) and numbers them from 1;
// - per connection, a reader performs the WebSocket handshake (any request
//   path is accepted; the advertised URL uses "/ws"), registers the
//   connection, offers every binary message to the inbound channel without
//   waiting and, when the connection ends, unregisters it and sends
//   HostInbound::LanClosed, waiting for room;
// - per connection, a writer drains the outbound queue in order, drops
//   delta video that waited more than 250 ms (and asks for a keyframe), and
//   keeps the connection's delivery counters and byte tally.
// Every task runs under the task runner: an escaping exception is logged as
// a panic, and a registered connection whose task ends in any way still
// leaves the map and delivers its closed notice.
// Reader and writer of one connection share a strand. The server runs until
// stop_accepting() and close_all(); dropping the handle stops nothing. Every
// method of LanServer is thread-safe; the methods that take a connection id answer a
// neutral value for an id that is not (or no longer) registered.
//
// Limits of every connection: messages and frames up to 262,144 bytes (a
// larger one ends the connection), a 131,072-byte write buffer, TCP_NODELAY,
// a 65,536-byte socket send buffer, unmasked client frames refused. The
// handshake must complete within 30 s, and a connection that stays silent
// and does not answer pings for 300 s is closed, so dead peers give their
// slot back.
//
// Bounds against hostile or stalled peers (LanLimits):
// - a connection the host has not answered with a positive AUTH_RESPONSE
//   within 15 s of its upgrade is closed, so a peer that only answers pings
//   cannot hold one of the 16 slots;
// - every frame kind counts against a connection's queue: past 16 MiB
//   (each frame charged its length plus 128 bytes) the connection is closed
//   instead of the queue growing for a viewer that never reads;
// - an accept error (EMFILE, ENFILE, ENOBUFS ...) pauses the accept loop for
//   250 ms and accepting goes on; only stop_accepting() ends it.
// The warnings of these closes and of failed accepts are written at most
// once per 10 s each, with the count of those left out.
// Video drop decisions take whole packets: a packet queued with
// send_packet_to is refused, dropped or written as one, never in part.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "corvane_core/channel.h"
#include "corvane_core/clock.h"
#include "corvane_core/logging.h"
#include "corvane_host_core/io/transport.h"
#include "corvane_host_core/platform/network_interfaces.h"
#include "corvane_proto/acct.h"
#include "corvane_proto/codec.h"

namespace corvane_host_core::transport::lan {

using corvane_proto::ByteView;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::size_t MAX_CONNECTIONS = 16;
inline constexpr std::size_t MAX_MESSAGE_BYTES = 262144;
inline constexpr std::size_t WRITE_BUFFER_BYTES = 131072;
inline constexpr int SEND_BUFFER_BYTES = 65536;
inline constexpr int LISTEN_BACKLOG = 64;
// Delta video is refused at enqueue once this many bytes wait.
inline constexpr std::uint64_t QUEUE_BOUND_BYTES = 4 * 1024 * 1024;
// Delta video that waited longer than this is dropped by the writer.
inline constexpr std::chrono::milliseconds STALE_VIDEO_AGE{250};
// A connection whose queue would hold more than this is closed; each queued
// frame is charged its length plus QUEUED_FRAME_CHARGE.
inline constexpr std::uint64_t QUEUE_CLOSE_BYTES = 16 * 1024 * 1024;
inline constexpr std::uint64_t QUEUED_FRAME_CHARGE = 128;
// How long after its upgrade a connection may go without a positive
// AUTH_RESPONSE.
inline constexpr std::chrono::milliseconds AUTH_DEADLINE{15000};
// The accept loop's pause after a failed accept.
inline constexpr std::chrono::milliseconds ACCEPT_RETRY{250};

struct LanLimits {
  std::chrono::milliseconds auth_deadline = AUTH_DEADLINE;
  std::uint64_t queue_close_bytes = QUEUE_CLOSE_BYTES;
  std::chrono::milliseconds accept_retry = ACCEPT_RETRY;
};

// One item of a connection's outbound queue: a frame, or the frames of one
// video packet, which the writer drops or writes together.
struct Queued {
  Bytes frame;
  Instant queued_at;
  std::uint64_t epoch = 0;  // the connection's video epoch when queued
  std::vector<Bytes> rest;  // the packet's frames after `frame`
};

// What the writer remembers between verdicts.
struct VerdictState {
  std::optional<std::uint64_t> sending_epoch;  // the keyframe epoch being written
  bool dropping = false;                       // dropping delta video until a key or configuration
};

// True when the writer must drop this queued frame. Only video (type 33) is
// ever dropped: an older epoch's keyframe (unless that epoch is being
// written), and delta frames from one that waited more than 250 ms until
// the next keyframe or configuration piece.
bool direct_video_verdict(ByteView frame, std::chrono::nanoseconds age, std::uint64_t item_epoch,
                          std::uint64_t current_epoch, VerdictState& state) noexcept;

// The cells a connection's writer updates and the server's read-outs take.
// Instants are microseconds since the connection's base instant plus 1; 0
// means none.
struct ConnCells {
  std::atomic<std::uint64_t> depth{0};          // bytes queued, not yet written or dropped
  std::atomic<std::uint64_t> current_epoch{0};  // the epoch as the writer sees it
  std::atomic<std::uint64_t> stale_drops{0};    // since the last take
  std::atomic<std::uint64_t> refusals{0};       // since the last take
  std::atomic<bool> keyframe_wanted{false};
  std::atomic<std::uint64_t> bytes_written{0};
  std::atomic<std::uint64_t> write_ms{0};        // whole milliseconds of completed writes
  std::atomic<std::uint64_t> write_start{0};     // the write in progress
  std::atomic<std::uint64_t> oldest_enqueue{0};  // enqueue instant of the frame being written
  std::atomic<std::uint64_t> max_queue_delay_ms{0};
  std::atomic<std::uint64_t> queued_frames{0};  // frames queued, not yet taken by the writer
  std::atomic<bool> authenticated{false};       // a positive AUTH_RESPONSE was queued
  std::mutex tally_mu;
  corvane_proto::acct::ByteTally tally;  // written frames since the last take
};

// One registered connection. The fields before `queue` belong to send_to
// and are guarded by the server's map lock.
struct ConnSink {
  Instant base;
  std::uint64_t epoch = 0;
  std::uint64_t refused_total = 0;
  corvane_core::logging::RateLimitedLog refused_log{corvane_core::logging::RateLimitedLog::POWERS_OF_TWO};
  bool dropping = false;
  bool last_video_was_key = false;
  corvane_core::channel::Sender<Queued> queue;
  std::shared_ptr<ConnCells> cells;
  boost::asio::ip::tcp::endpoint peer;
  // Closes the connection's socket (from any thread); its reader then
  // unregisters it and delivers the closed notice.
  std::function<void()> close;
};

class LanServer {
 public:
  using Executor = boost::asio::any_io_executor;

  // A listening IPv4 socket on 0.0.0.0 at `port` (0: any free port) with
  // SO_REUSEADDR and a backlog of 64.
  static std::expected<boost::asio::ip::tcp::acceptor, boost::system::error_code> bind(const Executor& executor,
                                                                                        std::uint16_t port);

  // Binds the preferred port, or any free port when there is none or it
  // cannot be bound (warning "preferred LAN port unavailable — falling back
  // to ephemeral"), and starts the accept loop. Fails with the error of the
  // last bind. The server's queues and its rate-limited lines read `clock`.
  static std::expected<LanServer, boost::system::error_code> start(const Executor& executor,
                                                                   std::optional<std::uint16_t> preferred_port,
                                                                   InboundSender inbound,
                                                                   corvane_core::clock::ClockPtr clock = corvane_core::clock::steady(),
                                                                   LanLimits limits = {});

  std::uint16_t port() const noexcept;

  // Queues one frame to one connection. True when queued, or when refused
  // as delta video because the connection's queue is over its bound (or it
  // is dropping until the next keyframe); false for an unknown connection
  // or one whose writer has ended.
  //
  // Queuing a positive AUTH_RESPONSE marks the connection as authenticated
  // (it is then no longer closed at the auth deadline). A frame that would
  // take the queue past the close bound closes the connection instead
  // (warning "LAN connection closed — outbound queue over its bound") and
  // answers false.
  bool send_to(std::uint64_t conn_id, Bytes frame);
  // Queues the frames of one video packet (FrameSender::build_video's list)
  // as one item: a delta packet is refused whole when the queue is over its
  // bound, and the writer drops or writes it whole. Answers as send_to.
  bool send_packet_to(std::uint64_t conn_id, std::vector<Bytes> frames);

  // Bytes waiting in the connection's queue.
  std::uint64_t outbound_depth(std::uint64_t conn_id) const;
  // (bytes written, milliseconds spent writing, including the write in progress).
  std::pair<std::uint64_t, std::uint64_t> write_progress(std::uint64_t conn_id) const;
  // The larger of the age of the frame being written and the largest
  // queueing delay since the last call (which this resets), in milliseconds.
  double outbound_queue_ms(std::uint64_t conn_id) const;
  // (stale drops, refusals) since the last call; both reset.
  std::pair<std::uint64_t, std::uint64_t> take_video_drops(std::uint64_t conn_id) const;
  // Whether the writer asked for a keyframe since the last call; resets it.
  bool take_keyframe_request(std::uint64_t conn_id) const;
  // The connection's byte tally of written frames since the last call, reset.
  std::optional<corvane_proto::acct::ByteTally> take_wire_accounting(std::uint64_t conn_id) const;
  std::optional<boost::asio::ip::tcp::endpoint> peer_sock_addr(std::uint64_t conn_id) const;
  std::optional<boost::asio::ip::address> peer_addr(std::uint64_t conn_id) const;
  // local_url_for_port with this server's port.
  std::optional<std::string> local_url(traits::NetworkInterfaces& net) const;

  // Stops accepting and waits until the accept loop has ended. Connections
  // already admitted go on.
  boost::asio::awaitable<void> stop_accepting();
  // Unregisters every connection, which closes it (each still delivers its
  // LanClosed notice).
  void close_all();

  // The state the handle and the server's tasks share (opaque).
  struct Shared;

 private:
  explicit LanServer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// Whether an IPv4 address may be advertised as this host's LAN address: not
// 0.0.0.0, loopback, 100.64.0.0/10 or link-local.
bool is_advertisable_lan_ipv4(const boost::asio::ip::address& address) noexcept;
// The advertised LAN address: the default-route address when acceptable,
// else the platform's local address when acceptable, else none.
std::optional<boost::asio::ip::address_v4> choose_lan_ipv4(std::optional<boost::asio::ip::address> default_route,
                                                           std::optional<boost::asio::ip::address> local_address);

// This machine's addresses come from `net` (the platform's network
// interfaces: its default route and interface addresses).
//
// "ws://{ip}:{port}/ws" on this machine's LAN IPv4 address: the default
// route's address, else the first IPv4 address of an interface that is up
// and not the loopback, each when choose_lan_ipv4 accepts it.
std::optional<std::string> local_url_for_port(traits::NetworkInterfaces& net, std::uint16_t port);
// The address inside local_url_for_port(net, port).
std::optional<boost::asio::ip::address_v4> advertise_ipv4_for_port(traits::NetworkInterfaces& net,
                                                                   std::uint16_t port);
// The numerically smallest interface address in 100.64.0.0/10.
std::optional<boost::asio::ip::address_v4> tailscale_ipv4(traits::NetworkInterfaces& net);

struct TailscaleUrls {
  std::optional<std::string> ipv4;  // "ws://{ip}:{port}/ws"
  std::optional<std::string> ipv6;  // "ws://[{ip}]:{port}/ws"
  friend bool operator==(const TailscaleUrls&, const TailscaleUrls&) = default;
};
// The URLs on the smallest tailnet IPv4 and IPv6 address among `addresses`.
TailscaleUrls tailscale_urls_from(std::span<const boost::asio::ip::address> addresses, std::uint16_t port);
// tailscale_urls_from on this machine's interface addresses; none when
// they cannot be read.
TailscaleUrls tailscale_urls_for_port(traits::NetworkInterfaces& net, std::uint16_t port);
// The IPv4 tailnet URL only; the IPv6 one is never advertised.
TailscaleUrls advertised_tailscale_urls(traits::NetworkInterfaces& net, std::uint16_t port);

}  // namespace corvane_host_core::transport::lan
