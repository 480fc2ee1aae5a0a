/*
 * Serves viewers over WebSocket on the local network and works out the addresses to advertise. An
 * accept loop gives each admitted connection a task that does the handshake, registers a sink in
 * the shared map and reads messages into the inbound channel, while a writer task drains the
 * sink's queue to the socket. Senders find the sink by connection id; the two sides share atomic
 * counters, through which stale video is measured, dropped and reported. Taking a sink out of the
 * map is what ends a connection from outside. The last part picks LAN and tailnet addresses and
 * formats their URLs.
 */
#include "corvane_host_core/io/lan.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <exception>
#include <map>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "corvane_core/counting.h"
#include "corvane_core/io/task.h"
#include "corvane_core/ip_address_asio.h"
#include "corvane_core/logging.h"
#include "corvane_core/tailnet.h"
#include "corvane_proto/codec.h"
#include "corvane_proto/message_type.h"

namespace corvane_host_core::transport::lan {

using corvane_core::counting::saturating_add;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace logging = corvane_core::logging;
namespace channel = corvane_core::channel;
using asio::ip::tcp;
using corvane_proto::acct::ByteTally;

constexpr std::string_view kTarget = "corvane_host_core::transport::lan";
constexpr std::uint8_t kVideo = corvane_proto::msg_type::VIDEO_FRAME;

// Whether `frame` is an AUTH_RESPONSE that admits the viewer ([true, ...]).
bool is_positive_auth_response(ByteView frame) {
  // The length test comes first because the type byte and the body after the 8 header bytes are
  // read next.
  if (frame.size() < 8 || frame[0] != corvane_proto::msg_type::AUTH_RESPONSE) return false;
  const auto items = corvane_proto::read_body(frame.subspan(8));
  if (!items || items->empty()) return false;
  // A first item that is not a boolean gives an empty optional, which does not equal true.
  return corvane_proto::v_bool(items->front()) == true;
}

// The frame of a packet that decides its fate: the first that is not a
// configuration piece (the payload), else the first.
const Bytes& lead_frame(const Queued& item) {
  // Bit 0x01 of the flags byte marks a configuration piece. Judging a packet by such a piece would
  // let a stale picture through, since configuration is never dropped.
  const auto is_config = [](const Bytes& f) { return f.size() >= 8 && f[0] == kVideo && (f[1] & 0x01) != 0; };
  if (!is_config(item.frame)) return item.frame;
  for (const auto& f : item.rest) {
    if (!is_config(f)) return f;
  }
  return item.frame;
}

// Counts `n` events under a powers-of-two limiter: whether one of them
// reached a power of two (and so gets a line).
bool admit_any(logging::RateLimitedLog& limit, std::uint64_t n) {
  bool line = false;
  // admit() stands on the left of the || so that it runs for each event even once line is true.
  // With 3 events counted and n = 2, events 4 and 5 follow; 4 is a power of two, so the result is
  // true.
  for (std::uint64_t i = 0; i < n; ++i) line = limit.admit().has_value() || line;
  return line;
}

std::uint64_t whole_ms(std::chrono::nanoseconds d) noexcept {
  // Negative spans become 0 instead of wrapping to a huge unsigned number; fractions are cut off,
  // so 1.9 ms gives 1.
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// An instant as the cells keep it: microseconds since `base`, plus 1.
std::uint64_t mark(Instant base, Instant t) noexcept {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - base).count();
  // The added 1 keeps 0 free to mean that nothing is under way. An instant 250 us after base is
  // stored as 251, and one before base as 1. The offset cancels out when two marks are subtracted.
  return (us < 0 ? 0 : static_cast<std::uint64_t>(us)) + 1;
}

// An atomic maximum. A failed exchange reloads seen, so the loop ends as soon as the cell holds at
// least value, whoever wrote it, and a larger value is never lowered.
void raise_to(std::atomic<std::uint64_t>& cell, std::uint64_t value) noexcept {
  std::uint64_t seen = cell.load(std::memory_order_relaxed);
  while (seen < value && !cell.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

using WsStream = websocket::stream<beast::tcp_stream>;

// What the reader and the writer of one connection share.
struct Connection {
  explicit Connection(tcp::socket socket) : ws(std::move(socket)) {}
  WsStream ws;
  asio::cancellation_signal writer_stop;
};

}  // namespace

// State that outlives the LanServer handle if need be: the accept loop and the connection tasks
// each hold a shared pointer to it.
struct LanServer::Shared {
  explicit Shared(corvane_core::clock::ClockPtr c, std::uint16_t p, LanLimits l)
      : clock(std::move(c)), port(p), limits(l) {}

  corvane_core::clock::ClockPtr clock;
  const std::uint16_t port;
  const LanLimits limits;

  // Warnings a hostile network can repeat without end: one line per 10 s
  // each, with the count of the events left out.
  logging::RateLimitedLog cap_log;
  logging::RateLimitedLog accept_failed_log;
  logging::RateLimitedLog auth_deadline_log;
  logging::RateLimitedLog queue_bound_log;

  // Guards the map and also the plain fields of the sinks that send_packet_to() changes, such as
  // the epoch and the dropping flag. The atomic cells are read without it.
  mutable std::mutex map_mu;
  std::map<std::uint64_t, std::shared_ptr<ConnSink>> conns;

  std::atomic<std::size_t> free_permits{MAX_CONNECTIONS};

  // The running accept loop: its strand, its listener and the receiver that
  // reports closed once the loop has ended.
  struct AcceptTask {
    asio::strand<Executor> strand;
    std::shared_ptr<tcp::acceptor> acceptor;
    channel::Receiver<bool> ended;
  };
  std::mutex accept_mu;
  std::optional<AcceptTask> accept_task;

  // Returns a shared pointer so that the caller can go on using the sink after the lock is gone,
  // even if the connection is removed meanwhile.
  std::shared_ptr<ConnSink> find(std::uint64_t id) const {
    std::lock_guard lock(map_mu);
    auto it = conns.find(id);
    return it == conns.end() ? nullptr : it->second;
  }
};

namespace {

// One admitted connection's slot under the cap; given back on destruction.
class Permit {
 public:
  explicit Permit(std::atomic<std::size_t>* free) : free_(free) {}
  // The moved-from permit is left with a null pointer, so the slot is given back once and not once
  // per object.
  Permit(Permit&& other) noexcept : free_(std::exchange(other.free_, nullptr)) {}
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  Permit& operator=(Permit&&) = delete;
  ~Permit() {
    if (free_ != nullptr) free_->fetch_add(1, std::memory_order_acq_rel);
  }

  // Takes a slot by compare-and-swap rather than by a plain subtraction, which at zero would wrap
  // the unsigned count. A failed exchange reloads n, and the loop gives up when it reads 0.
  static std::optional<Permit> try_take(std::atomic<std::size_t>& free) {
    std::size_t n = free.load(std::memory_order_acquire);
    while (n > 0) {
      if (free.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return Permit(&free);
    }
    return std::nullopt;
  }

 private:
  std::atomic<std::size_t>* free_;
};

}  // namespace

// Returns true if the packet led by this frame must be dropped. Frames that are not video pass and
// leave the state alone. Once a picture is dropped, the deltas after it are dropped too, whatever
// their age, until a keyframe or a configuration frame clears the flag.
bool direct_video_verdict(ByteView frame, std::chrono::nanoseconds age, std::uint64_t item_epoch,
                          std::uint64_t current_epoch, VerdictState& state) noexcept {
  if (frame.size() < 8 || frame[0] != kVideo) return false;
  const std::uint8_t flags = frame[1];
  // Keyframe bit set, configuration bit clear. A keyframe is dropped only if a newer epoch is
  // already queued and none of its own epoch has been sent. With current epoch 5, a keyframe of
  // epoch 4 is dropped, but it is written if sending_epoch is already 4, so a run that has begun
  // is finished.
  if ((flags & 0x03) == 0x02) {
    if (item_epoch >= current_epoch || state.sending_epoch == item_epoch) {
      state.sending_epoch = item_epoch;
      state.dropping = false;
      return false;
    }
    state.dropping = true;
    return true;
  }
  if ((flags & 0x01) != 0) {
    state.dropping = false;
    return false;
  }
  if (state.dropping) return true;
  // Only deltas are judged by age, and an age exactly at the limit still passes.
  if (age > STALE_VIDEO_AGE) {
    state.dropping = true;
    return true;
  }
  return false;
}

namespace {

// Drains one connection's queue onto its socket. A packet's frames share
// the verdict of its lead frame: all are dropped or all are written.
asio::awaitable<void> writer_task(std::shared_ptr<Connection> conn, channel::Receiver<Queued> queue,
                                  std::shared_ptr<ConnCells> cells, Instant base, corvane_core::clock::ClockPtr clock) {
  VerdictState verdict;
  logging::RateLimitedLog stale_log(logging::RateLimitedLog::POWERS_OF_TWO);
  std::uint64_t dropped_total = 0;
  bool sink_gone = false;
  bool failed = false;
  while (!failed) {
    auto item = co_await queue.async_recv();
    if (!item) {
      sink_gone = true;
      break;
    }
    const std::uint64_t frames = 1 + item->rest.size();
    // The frame count falls as soon as the packet is taken, but the byte depth falls only when a
    // frame is dropped or its write has ended, so depth includes what is being written.
    subtract_depth(cells->queued_frames, frames);
    std::uint64_t size = item->frame.size();
    for (const auto& f : item->rest) size += f.size();
    const Instant taken = clock->now();
    const auto waited = taken - item->queued_at;
    const std::uint64_t delay_ms = whole_ms(waited);
    raise_to(cells->max_queue_delay_ms, delay_ms);

    const std::uint64_t current = cells->current_epoch.load(std::memory_order_relaxed);
    // Saved before the verdict changes it, so that a keyframe is requested only when a run of
    // drops begins, not for each packet in it.
    const bool was_dropping = verdict.dropping;
    if (direct_video_verdict(lead_frame(*item), waited, item->epoch, current, verdict)) {
      subtract_depth(cells->depth, size);
      cells->stale_drops.fetch_add(frames, std::memory_order_relaxed);
      // If the packet's epoch is behind the current one, a newer keyframe is already in the queue
      // and no request is needed.
      if (!was_dropping && verdict.dropping && item->epoch >= current) {
        cells->keyframe_wanted.store(true, std::memory_order_relaxed);
      }
      dropped_total += frames;
      if (admit_any(stale_log, frames)) {
        logging::info(kTarget, "[CV-HOST-LAN-STALE] stale video dropped from the direct queue",
                      {{"dropped_total", dropped_total}, {"age_ms", delay_ms}});
      }
      continue;
    }

    // Stays set for the whole packet, so outbound_queue_ms() sees the age grow even while a single
    // write is stuck.
    cells->oldest_enqueue.store(mark(base, item->queued_at), std::memory_order_relaxed);
    for (std::uint64_t i = 0; i < frames; ++i) {
      const Bytes& frame = i == 0 ? item->frame : item->rest[i - 1];
      const auto desc = ByteTally::describe(frame);
      // The first frame reuses the time at which the packet was taken; each later one starts its
      // own measurement.
      const Instant started = i == 0 ? taken : clock->now();
      cells->write_start.store(mark(base, started), std::memory_order_relaxed);
      auto [ec, written] = co_await conn->ws.async_write(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
      (void)written;
      const Instant done = clock->now();
      cells->write_start.store(0, std::memory_order_relaxed);
      // Done before the error check, because the frame has left the queue whether or not its write
      // succeeded. Only successful writes reach bytes_written and the tally.
      subtract_depth(cells->depth, frame.size());
      cells->write_ms.fetch_add(whole_ms(done - started), std::memory_order_relaxed);
      if (ec) {
        failed = true;
        break;
      }
      cells->bytes_written.fetch_add(frame.size(), std::memory_order_relaxed);
      // The lock is released at the end of each pass, before the next co_await, so it is never
      // held across a suspension.
      std::lock_guard lock(cells->tally_mu);
      cells->tally.record_desc(desc);
    }
    cells->oldest_enqueue.store(0, std::memory_order_relaxed);
  }
  // Clears what a failed write left behind: the rest of its packet and the packets still queued
  // are no longer going out.
  cells->depth.store(0, std::memory_order_relaxed);
  cells->queued_frames.store(0, std::memory_order_relaxed);
  queue.close();  // later send_to calls fail
  // Shutting down both directions ends the reader's pending read, and connection_end() then does
  // the cleanup.
  if (sink_gone) {
    // The connection was taken out of the map from outside: close it.
    beast::error_code ignored;
    beast::get_lowest_layer(conn->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  }
}

// What a connection task hands to its end handler.
struct ConnState {
  explicit ConnState(Permit p) : permit(std::move(p)) {}
  Permit permit;  // held until the end handler has run
  std::shared_ptr<Connection> conn;
  bool registered = false;  // in the map, with a writer
};

// Handshake, registration and read loop of one connection; its end handler
// (connection_end) unregisters it and delivers the closed notice.
asio::awaitable<void> connection_task(std::shared_ptr<LanServer::Shared> shared, std::shared_ptr<ConnState> state,
                                      tcp::socket socket, std::uint64_t id, InboundSender inbound) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(SEND_BUFFER_BYTES), ignored);
  // Read before the socket is moved into the Connection below.
  const tcp::endpoint peer = socket.remote_endpoint(ignored);

  state->conn = std::make_shared<Connection>(std::move(socket));
  const auto conn = state->conn;
  auto& ws = conn->ws;
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(MAX_MESSAGE_BYTES);
  ws.write_buffer_bytes(WRITE_BUFFER_BYTES);
  // Each write goes out as one WebSocket frame instead of being cut up by the library.
  ws.auto_fragment(false);
  ws.binary(true);

  // A failed handshake leaves registered false, so connection_end() sends no closed notice for an
  // id that was never in the map.
  if (auto [ec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable)); ec) co_return;

  const auto executor = co_await asio::this_coro::executor;
  auto [queue_tx, queue_rx] = channel::unbounded<Queued>();
  auto cells = std::make_shared<ConnCells>();
  auto sink = std::make_shared<ConnSink>();
  sink->base = shared->clock->now();
  sink->queue = std::move(queue_tx);
  sink->cells = cells;
  sink->peer = peer;
  // Callable from other threads: the close is posted to the connection's executor, where its reads
  // and writes run. The weak pointer keeps the sink from holding the connection alive.
  sink->close = [weak = std::weak_ptr<Connection>(conn), executor] {
    asio::post(executor, [weak] {
      if (auto c = weak.lock()) {
        boost::system::error_code close_ec;
        beast::get_lowest_layer(c->ws).socket().close(close_ec);
      }
    });
  };
  {
    // From here on send_packet_to() can find the connection. The sink is filled in completely
    // before it becomes visible.
    std::lock_guard lock(shared->map_mu);
    shared->conns[id] = sink;
  }
  state->registered = true;
  corvane_core::task::spawn(
      executor, kTarget, "LAN writer", writer_task(conn, std::move(queue_rx), cells, sink->base, shared->clock),
      [conn](const corvane_core::task::End& end) -> asio::awaitable<void> {
        // A writer that panicked left frames nobody will write: end the
        // connection, whose reader then delivers the closed notice.
        if (!end.panicked()) co_return;
        boost::system::error_code close_ec;
        beast::get_lowest_layer(conn->ws).socket().close(close_ec);
      },
      // The connection holds the signal the runner's slot points into.
      conn->writer_stop.slot(), conn);
  // Leaves the map as the lasting owner of the sink and its sender. If this coroutine kept its
  // reference, removing the entry from the map would not close the queue and the writer would wait
  // on.
  sink.reset();

  // A connection that never authenticates gives its slot back.
  asio::steady_timer auth_deadline(executor, shared->limits.auth_deadline);
  // Leaving the read loop destroys the timer, which calls this handler with an error. The flag is
  // set by send_packet_to() when a positive auth response passes through it.
  auth_deadline.async_wait([weak = std::weak_ptr<Connection>(conn), cells, shared, id](boost::system::error_code ec) {
    if (ec || cells->authenticated.load(std::memory_order_relaxed)) return;
    auto c = weak.lock();
    if (!c) return;
    shared->auth_deadline_log.log(shared->clock->now(), logging::Level::Warn, kTarget,
                                  "LAN connection closed — no valid AUTH_REQUEST in time", {{"conn_id", id}});
    boost::system::error_code close_ec;
    beast::get_lowest_layer(c->ws).socket().close(close_ec);
  });

  for (;;) {
    // A new buffer for each message, because its bytes are moved into the inbound frame. The
    // dynamic buffer has the same size limit as the stream.
    Bytes bytes;
    auto buffer = asio::dynamic_buffer(bytes, MAX_MESSAGE_BYTES);
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (!ws.got_binary()) continue;  // text is ignored; pings and pongs never reach here
    (void)n;
    // Only a closed inbound channel ends the loop; any other outcome of the offer goes on to the
    // next message.
    if (offer_frame(inbound, HostInbound::LanFrame{std::move(bytes), id}) == Offer::Closed) break;
  }
}

// However the connection task ended (its peer went, or it panicked): a
// registered connection leaves the map, its writer stops and the closed
// notice goes out.
asio::awaitable<void> connection_end(std::shared_ptr<LanServer::Shared> shared, std::shared_ptr<ConnState> state,
                                     std::uint64_t id, InboundSender inbound) {
  if (!state->registered) co_return;
  {
    std::lock_guard lock(shared->map_mu);
    // Does nothing if send_packet_to() or close_all() has already removed the entry.
    shared->conns.erase(id);
  }
  // Follows the removal from the map, so no new packet can be queued for a writer that is being
  // stopped.
  state->conn->writer_stop.emit(asio::cancellation_type::terminal);
  boost::system::error_code ignored;
  beast::get_lowest_layer(state->conn->ws).socket().close(ignored);
  // Sent last, so whoever receives the notice no longer finds the id in the map.
  HostInbound::LanClosed closed{id};
  (void)co_await send_notice(inbound, std::move(closed));
}

asio::awaitable<void> accept_loop(std::shared_ptr<LanServer::Shared> shared, std::shared_ptr<tcp::acceptor> acceptor,
                                  InboundSender inbound, channel::Sender<bool> ended) {
  (void)ended;  // dropped when the loop ends
  const auto executor = acceptor->get_executor();
  // Ids count up from 1 and are not reused when a connection ends, so a late send to an old id
  // cannot reach a newer viewer.
  std::uint64_t next_id = 1;
  asio::steady_timer pause(executor);
  for (;;) {
    // Each socket gets a strand, which keeps the reader, writer, timer and posted closes of one
    // connection from running at the same time.
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(executor), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    // Tested before the general error branch, which would otherwise retry on a listener that has
    // been closed.
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;  // stop_accepting()
    if (ec) {
      // Out of descriptors or buffers: the connection waits in the backlog
      // while the host frees some; try again after a pause.
      shared->accept_failed_log.log(shared->clock->now(), logging::Level::Warn, kTarget, "LAN accept failed — retrying",
                                    {{"error", ec.message()}});
      pause.expires_after(shared->limits.accept_retry);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      // stop_accepting() may have closed the listener during the pause. The close does not cut the
      // pause short, so stopping can take up to one retry interval.
      if (!acceptor->is_open()) co_return;
      continue;
    }
    // The cap is applied after the accept, so a viewer over it is closed at once instead of
    // waiting in the backlog.
    auto permit = Permit::try_take(shared->free_permits);
    if (!permit) {
      shared->cap_log.log(shared->clock->now(), logging::Level::Warn, kTarget, "LAN accept cap reached — refusing connection");
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    const std::uint64_t id = next_id++;
    // Fetched before the call below, because the socket is moved away among that call's arguments
    // and their order of evaluation is not fixed.
    auto conn_executor = socket.get_executor();
    // Shared by the task and its end handler, so the permit returns to the pool only after both
    // have let go of it.
    auto state = std::make_shared<ConnState>(std::move(*permit));
    corvane_core::task::spawn(conn_executor, kTarget, "LAN connection",
                              connection_task(shared, state, std::move(socket), id, inbound),
                              [shared, state, id, inbound](const corvane_core::task::End&) {
                                return connection_end(shared, state, id, inbound);
                              });
  }
}

}  // namespace

std::expected<tcp::acceptor, boost::system::error_code> LanServer::bind(const Executor& executor, std::uint16_t port) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  // Listens on all IPv4 interfaces; IPv6 viewers are not served by this listener.
  const tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
  if (acceptor.open(endpoint.protocol(), ec); ec) return std::unexpected(ec);
  // Must come before bind(), so that a restarted host can take its port again while old
  // connections linger in TIME_WAIT.
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return std::unexpected(ec);
  if (acceptor.bind(endpoint, ec); ec) return std::unexpected(ec);
  if (acceptor.listen(LISTEN_BACKLOG, ec); ec) return std::unexpected(ec);
  return acceptor;
}

std::expected<LanServer, boost::system::error_code> LanServer::start(const Executor& executor,
                                                                     std::optional<std::uint16_t> preferred_port,
                                                                     InboundSender inbound, corvane_core::clock::ClockPtr clock,
                                                                     LanLimits limits) {
  auto strand = asio::make_strand(executor);
  std::optional<tcp::acceptor> acceptor;
  if (preferred_port) {
    auto bound = bind(strand, *preferred_port);
    if (bound) {
      acceptor.emplace(std::move(*bound));
    } else {
      logging::warn(kTarget, "preferred LAN port unavailable — falling back to ephemeral",
                    {{"port", *preferred_port}, {"error", bound.error().message()}});
    }
  }
  if (!acceptor) {
    // Port 0 lets the system choose a free port. A failure here is final, whereas a failed
    // preferred port is only logged.
    auto bound = bind(strand, 0);
    if (!bound) return std::unexpected(bound.error());
    acceptor.emplace(std::move(*bound));
  }
  boost::system::error_code ec;
  // Asks the socket for its port, since after the fallback the real number is known only to the
  // system.
  const auto local = acceptor->local_endpoint(ec);
  if (ec) return std::unexpected(ec);

  if (!clock) clock = corvane_core::clock::steady();
  auto shared = std::make_shared<Shared>(std::move(clock), local.port(), limits);
  auto listener = std::make_shared<tcp::acceptor>(std::move(*acceptor));
  // Nothing is sent on this channel. The loop owns the sender, and its destruction tells
  // stop_accepting() that the loop has ended.
  auto [ended_tx, ended_rx] = channel::bounded<bool>(1);
  {
    std::lock_guard lock(shared->accept_mu);
    shared->accept_task.emplace(Shared::AcceptTask{strand, listener, std::move(ended_rx)});
  }
  corvane_core::task::spawn(strand, kTarget, "LAN accept", accept_loop(shared, listener, std::move(inbound), std::move(ended_tx)));
  return LanServer(std::move(shared));
}

std::uint16_t LanServer::port() const noexcept { return shared_->port; }

bool LanServer::send_to(std::uint64_t conn_id, Bytes frame) {
  std::vector<Bytes> frames;
  frames.push_back(std::move(frame));
  return send_packet_to(conn_id, std::move(frames));
}

// Queues the frames of one packet as a unit. The result tells whether the connection is still
// usable, not whether the packet was queued: refused video returns true, because the viewer is
// only slow. False means an unknown id, a queue closed by its writer, or a connection closed here
// for its backlog.
bool LanServer::send_packet_to(std::uint64_t conn_id, std::vector<Bytes> frames) {
  if (frames.empty()) return true;
  const Instant now = shared_->clock->now();
  // Filled under the lock and used after it, so that logging and closing do not hold up other
  // senders.
  std::shared_ptr<ConnSink> closing;
  {
    std::lock_guard lock(shared_->map_mu);
    auto it = shared_->conns.find(conn_id);
    if (it == shared_->conns.end()) return false;
    ConnSink& sink = *it->second;
    ConnCells& cells = *sink.cells;
    std::uint64_t len = 0;
    bool video = false;
    bool delta = true;
    for (const auto& frame : frames) {
      len = saturating_add(len, frame.size());
      if (frame.size() < 8 || frame[0] != kVideo) continue;
      video = true;
      // A run of keyframe or configuration frames raises the epoch once.
      if ((frame[1] & 0x03) != 0) {
        delta = false;
        // For a key, key, delta, key sequence the epoch rises twice: at the first frame and at the
        // last. The writer compares the stored value with each packet's epoch.
        if (!sink.last_video_was_key) {
          ++sink.epoch;
          cells.current_epoch.store(sink.epoch, std::memory_order_relaxed);
        }
        sink.dropping = false;
        sink.last_video_was_key = true;
      } else {
        sink.last_video_was_key = false;
      }
    }
    const std::uint64_t depth = cells.depth.load(std::memory_order_relaxed);
    // Only packets made wholly of deltas are refused here; packets with a keyframe or
    // configuration frame skip this bound. Once one is refused, later deltas are refused too, even
    // if they would fit, because the picture they build on is missing.
    if (video && delta) {
      if (saturating_add(depth, len) > QUEUE_BOUND_BYTES || sink.dropping) {
        sink.dropping = true;
        sink.refused_total += frames.size();
        cells.refusals.fetch_add(frames.size(), std::memory_order_relaxed);
        if (admit_any(sink.refused_log, frames.size())) {
          logging::info(kTarget, "[CV-HOST-LAN-STALE] video refused at enqueue: direct queue over its bound",
                        {{"refused_total", sink.refused_total}, {"depth", depth}, {"bound", QUEUE_BOUND_BYTES}});
        }
        return true;
      }
    }
    if (std::any_of(frames.begin(), frames.end(), [](const Bytes& f) { return is_positive_auth_response(f); })) {
      cells.authenticated.store(true, std::memory_order_relaxed);
    }

    // Whatever the kind, the queue never grows past the close bound.
    const std::uint64_t queued = cells.queued_frames.load(std::memory_order_relaxed) + frames.size();
    // Each frame is charged a fixed amount on top of its bytes, so many tiny frames cannot slip
    // under the limit. With depth 1000, len 500 and 3 frames in total, the charge is 1500 + 3 *
    // QUEUED_FRAME_CHARGE.
    const std::uint64_t charged = saturating_add(saturating_add(depth, len), queued * QUEUED_FRAME_CHARGE);
    if (charged > shared_->limits.queue_close_bytes) {
      // The sink is taken out of the map before the lock is released, so other senders get false
      // for this id from now on.
      closing = std::move(it->second);
      shared_->conns.erase(it);
    } else {
      const std::uint64_t n = frames.size();
      // Counted before the send, because the writer may take the packet at once and subtract its
      // size. A failed send undoes both additions.
      cells.depth.fetch_add(len, std::memory_order_relaxed);
      cells.queued_frames.fetch_add(n, std::memory_order_relaxed);
      Bytes first = std::move(frames.front());
      frames.erase(frames.begin());
      // The item carries the enqueue time and the epoch, from which the writer later judges its
      // staleness.
      if (!sink.queue.try_send(Queued{std::move(first), now, sink.epoch, std::move(frames)})) {
        subtract_depth(cells.depth, len);
        subtract_depth(cells.queued_frames, n);
        return false;
      }
      return true;
    }
  }
  // Over the bound: the connection goes (outside the map lock).
  shared_->queue_bound_log.log(now, logging::Level::Warn, kTarget, "LAN connection closed — outbound queue over its bound",
                               {{"conn_id", conn_id},
                                {"depth", closing->cells->depth.load(std::memory_order_relaxed)},
                                {"bound", shared_->limits.queue_close_bytes}});
  if (closing->close) closing->close();
  return false;
}

std::uint64_t LanServer::outbound_depth(std::uint64_t conn_id) const {
  auto sink = shared_->find(conn_id);
  return sink ? sink->cells->depth.load(std::memory_order_relaxed) : 0;
}

// Returns the bytes written and the milliseconds spent writing, including a write still under way,
// so a stalled socket shows time growing while bytes stand still.
std::pair<std::uint64_t, std::uint64_t> LanServer::write_progress(std::uint64_t conn_id) const {
  auto sink = shared_->find(conn_id);
  if (!sink) return {0, 0};
  const ConnCells& cells = *sink->cells;
  std::uint64_t ms = cells.write_ms.load(std::memory_order_relaxed);
  const std::uint64_t start = cells.write_start.load(std::memory_order_relaxed);
  if (start != 0) {
    const std::uint64_t now = mark(sink->base, shared_->clock->now());
    // Marks are in microseconds. With write_ms 40, start 2001 and now 7001, the result is 40 + 5 =
    // 45. The comparison keeps the unsigned subtraction from wrapping.
    if (now > start) ms += (now - start) / 1000;
  }
  return {cells.bytes_written.load(std::memory_order_relaxed), ms};
}

// Gives the larger of the age of the packet being written and the longest wait since the last
// call. Reading resets that maximum, so two callers would take values from each other.
double LanServer::outbound_queue_ms(std::uint64_t conn_id) const {
  auto sink = shared_->find(conn_id);
  if (!sink) return 0.0;
  ConnCells& cells = *sink->cells;
  double age_ms = 0.0;
  const std::uint64_t oldest = cells.oldest_enqueue.load(std::memory_order_relaxed);
  if (oldest != 0) {
    const std::uint64_t now = mark(sink->base, shared_->clock->now());
    if (now > oldest) age_ms = static_cast<double>(now - oldest) / 1000.0;
  }
  const auto max_delay = static_cast<double>(cells.max_queue_delay_ms.exchange(0, std::memory_order_relaxed));
  return std::max(age_ms, max_delay);
}

// Returns stale drops first and refusals second, both counted in frames, and resets them, so each
// drop is reported once.
std::pair<std::uint64_t, std::uint64_t> LanServer::take_video_drops(std::uint64_t conn_id) const {
  auto sink = shared_->find(conn_id);
  if (!sink) return {0, 0};
  return {sink->cells->stale_drops.exchange(0, std::memory_order_relaxed),
          sink->cells->refusals.exchange(0, std::memory_order_relaxed)};
}

bool LanServer::take_keyframe_request(std::uint64_t conn_id) const {
  auto sink = shared_->find(conn_id);
  // The exchange clears the request as it is read, so one run of drops leads to one keyframe
  // request.
  return sink && sink->cells->keyframe_wanted.exchange(false, std::memory_order_relaxed);
}

std::optional<ByteTally> LanServer::take_wire_accounting(std::uint64_t conn_id) const {
  auto sink = shared_->find(conn_id);
  if (!sink) return std::nullopt;
  // The writer records into the tally under the same lock. Swapping in an empty one means no frame
  // is missed or counted twice between calls.
  std::lock_guard lock(sink->cells->tally_mu);
  return std::exchange(sink->cells->tally, ByteTally{});
}

std::optional<tcp::endpoint> LanServer::peer_sock_addr(std::uint64_t conn_id) const {
  auto sink = shared_->find(conn_id);
  if (!sink) return std::nullopt;
  return sink->peer;
}

std::optional<asio::ip::address> LanServer::peer_addr(std::uint64_t conn_id) const {
  auto sink = shared_->find(conn_id);
  if (!sink) return std::nullopt;
  return sink->peer.address();
}

std::optional<std::string> LanServer::local_url(traits::NetworkInterfaces& net) const {
  return local_url_for_port(net, shared_->port);
}

// Ends the accept loop and waits until it is gone; connections already admitted carry on.
asio::awaitable<void> LanServer::stop_accepting() {
  std::optional<Shared::AcceptTask> task;
  {
    std::lock_guard lock(shared_->accept_mu);
    // Only the first caller gets the task. A later call finds nothing and returns at once, without
    // waiting for the loop to end.
    task.swap(shared_->accept_task);
  }
  if (!task) co_return;
  // The loop uses the acceptor on this strand, so the close is posted there instead of being done
  // from the caller's thread.
  asio::post(task->strand, [acceptor = task->acceptor] {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  });
  (void)co_await task->ended.async_recv();  // closed once the loop has ended
}

void LanServer::close_all() {
  // Declared outside the lock's scope, so the sinks are destroyed after the lock is released.
  // Dropping a sink closes its sender, which ends the writer's loop; the writer shuts the socket
  // down, the reader fails and connection_end() sends the notice.
  std::map<std::uint64_t, std::shared_ptr<ConnSink>> gone;
  {
    std::lock_guard lock(shared_->map_mu);
    gone.swap(shared_->conns);
  }
}

// ---------------------------------------------------------------- addresses

bool is_advertisable_lan_ipv4(const asio::ip::address& address) noexcept {
  if (!address.is_v4()) return false;
  const auto v4 = address.to_v4();
  const std::uint32_t a = v4.to_uint();
  if (a == 0) return false;
  if ((a >> 24) == 127) return false;
  // A tailnet address is also carrier-grade NAT space.
  if (corvane_core::tailnet::is_tailscale_ipv4(corvane_core::ip::from_asio(address))) return false;
  if ((a >> 16) == ((169u << 8) | 254u)) return false;
  return true;
}

// The address of the default route wins; the local one is used only if the first is absent or not
// advertisable.
std::optional<asio::ip::address_v4> choose_lan_ipv4(std::optional<asio::ip::address> default_route,
                                                    std::optional<asio::ip::address> local_address) {
  if (default_route && is_advertisable_lan_ipv4(*default_route)) return default_route->to_v4();
  if (local_address && is_advertisable_lan_ipv4(*local_address)) return local_address->to_v4();
  return std::nullopt;
}

namespace {

// The platform's notion of this machine's address: the first IPv4 address
// of an interface that is up and not the loopback.
std::optional<asio::ip::address> primary_local_ipv4(traits::NetworkInterfaces& net) {
  auto addresses = net.interface_addresses();
  if (!addresses) return std::nullopt;
  for (const auto& a : *addresses) {
    if (!a.loopback && a.address.is_v4()) return corvane_core::ip::to_asio(a.address);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> local_url_for_port(traits::NetworkInterfaces& net, std::uint16_t port) {
  std::optional<asio::ip::address> route;
  if (auto v4 = net.default_route_ipv4(); v4 && v4->is_v4()) route = corvane_core::ip::to_asio(*v4);
  std::optional<asio::ip::address> local;
  // The interfaces are listed only when the route's address cannot be used. The first IPv4 address
  // found is the only one tried, so an unsuitable one leaves no URL.
  if (!route || !is_advertisable_lan_ipv4(*route)) local = primary_local_ipv4(net);
  auto chosen = choose_lan_ipv4(route, local);
  if (!chosen) return std::nullopt;
  return fmt::format("ws://{}:{}/ws", chosen->to_string(), port);
}

// Takes the address back out of the URL, so that both forms of advertising agree on the same
// choice.
std::optional<asio::ip::address_v4> advertise_ipv4_for_port(traits::NetworkInterfaces& net, std::uint16_t port) {
  auto url = local_url_for_port(net, port);
  constexpr std::string_view kScheme = "ws://";
  if (!url || !url->starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = std::string_view(*url).substr(kScheme.size());
  boost::system::error_code ec;
  const auto address = asio::ip::make_address_v4(rest.substr(0, rest.find(':')), ec);
  if (ec) return std::nullopt;
  return address;
}

std::optional<asio::ip::address_v4> tailscale_ipv4(traits::NetworkInterfaces& net) {
  auto addresses = net.interface_addresses();
  if (!addresses) return std::nullopt;
  std::optional<asio::ip::address_v4> best;
  for (const auto& a : *addresses) {
    if (!corvane_core::tailnet::is_tailscale_ipv4(a.address)) continue;
    const auto v4 = corvane_core::ip::to_asio(a.address).to_v4();
    // The lowest address wins, so the answer does not depend on the order in which the interfaces
    // are listed.
    if (!best || v4 < *best) best = v4;
  }
  return best;
}

TailscaleUrls tailscale_urls_from(std::span<const asio::ip::address> addresses, std::uint16_t port) {
  std::optional<asio::ip::address_v4> v4;
  std::optional<asio::ip::address_v6> v6;
  for (const auto& a : addresses) {
    if (!corvane_core::tailnet::is_tailscale_addr(corvane_core::ip::from_asio(a))) continue;
    if (a.is_v4()) {
      // Each family keeps its lowest tailnet address, and a family without one leaves its URL
      // unset.
      if (!v4 || a.to_v4() < *v4) v4 = a.to_v4();
    } else {
      // Compared and written without the interface's scope.
      const asio::ip::address_v6 plain(a.to_v6().to_bytes());
      if (!v6 || plain < *v6) v6 = plain;
    }
  }
  TailscaleUrls urls;
  if (v4) urls.ipv4 = fmt::format("ws://{}:{}/ws", v4->to_string(), port);
  // The brackets separate the colons of an IPv6 address from the one before the port.
  if (v6) urls.ipv6 = fmt::format("ws://[{}]:{}/ws", v6->to_string(), port);
  return urls;
}

TailscaleUrls tailscale_urls_for_port(traits::NetworkInterfaces& net, std::uint16_t port) {
  auto addresses = net.interface_addresses();
  if (!addresses) {
    logging::debug(kTarget, "[CV-HOST] interface enumeration failed — no tailnet url advertised",
                   {{"error", addresses.error().message()}});
    // A failed listing looks the same to the caller as a host without a tailnet; only the debug
    // line tells them apart.
    return {};
  }
  std::vector<asio::ip::address> plain;
  plain.reserve(addresses->size());
  for (const auto& a : *addresses) plain.push_back(corvane_core::ip::to_asio(a.address));
  return tailscale_urls_from(plain, port);
}

TailscaleUrls advertised_tailscale_urls(traits::NetworkInterfaces& net, std::uint16_t port) {
  TailscaleUrls urls = tailscale_urls_for_port(net, port);
  // The listener is bound to IPv4 only, so an IPv6 URL would lead nowhere.
  urls.ipv6.reset();
  return urls;
}

}  // namespace corvane_host_core::transport::lan
