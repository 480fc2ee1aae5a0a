#include "corvane_host_core/io/relay.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <unistd.h>
#include <variant>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include "corvane_core/logging.h"
#include "corvane_core/recovery.h"
#include "corvane_core/rosters.h"
#include "corvane_core/settings.h"
#include "corvane_core/ws_url.h"
#include "corvane_host_core/control.h"
#include "corvane_host_core/io/relay_queue.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"

namespace corvane_host_core::transport::relay {
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace logging = corvane_core::logging;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "corvane_host_core::transport::relay";
constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);
// How long a shutting-down task waits for the relay to answer its close.
constexpr auto CLOSE_GRACE = std::chrono::seconds(2);

using SendCmd = RelayCmd::Send;
using SetSendBufferCmd = RelayCmd::SetSendBuffer;
using ReregisterCmd = RelayCmd::Reregister;
using ShutdownCmd = RelayCmd::Shutdown;

std::uint64_t frames_len(const std::vector<Bytes>& frames) {
  std::uint64_t n = 0;
  for (const auto& f : frames) n += f.size();
  return n;
}

void subtract_floor(std::atomic<std::uint64_t>& cell, std::uint64_t n) { (void)subtract_depth(cell, n); }

void store_max(std::atomic<std::uint64_t>& cell, std::uint64_t v) {
  std::uint64_t cur = cell.load();
  while (cur < v && !cell.compare_exchange_weak(cur, v)) {
  }
}

std::uint64_t micros(Clock::duration d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

bool power_of_two(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One WebSocket connection, plain or TLS.
struct Conn {
  std::unique_ptr<ssl::context> ctx;  // outlives the TLS stream
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> tls;

  tcp::socket& socket() {
    return plain ? beast::get_lowest_layer(*plain).socket() : beast::get_lowest_layer(*tls).socket();
  }
  void close_socket() {
    beast::error_code ec;
    socket().close(ec);
  }
  template <class F>
  decltype(auto) with(F&& f) {
    return plain ? f(*plain) : f(*tls);
  }
};

net::awaitable<beast::error_code> write_message(Conn& c, ByteView bytes) {
  beast::error_code ec;
  if (c.plain) {
    c.plain->binary(true);
    std::tie(ec, std::ignore) = co_await c.plain->async_write(net::buffer(bytes.data(), bytes.size()), tuple_awaitable);
  } else {
    c.tls->binary(true);
    std::tie(ec, std::ignore) = co_await c.tls->async_write(net::buffer(bytes.data(), bytes.size()), tuple_awaitable);
  }
  co_return ec;
}

struct Inbound {
  beast::error_code error;
  bool binary = false;
  Bytes data;
};

}  // namespace

// The values the handles and the task share.
struct RelayClient::Shared {
  std::mutex wake_mu;
  // Posts the wake-up notification into the task; empty once it ended.
  std::function<void()> waker;

  std::atomic<std::uint64_t> queued_bytes{0};
  std::atomic<std::uint64_t> written_bytes{0};
  std::atomic<std::uint64_t> write_ms{0};
  std::mutex tally_mu;
  corvane_proto::acct::ByteTally tally;
  std::atomic<bool> shutdown{false};
  std::atomic<bool> permit{false};
  std::atomic<std::uint64_t> send_buffer{0};
  std::atomic<std::uint64_t> stale_drops{0};
  std::mutex queue_mu;
  relay_queue::SendQueue queue;
  std::atomic<std::uint64_t> max_delay_us{0};
  std::atomic<bool> needs_keyframe{false};

  // Gives the notification one permit; it interrupts a connect or a wait.
  void notify() {
    permit.store(true);
    std::function<void()> w;
    {
      std::lock_guard lock(wake_mu);
      w = waker;
    }
    if (w) w();
  }
};

namespace {

using Shared = RelayClient::Shared;

// The connection task. Lives on its strand; every member is touched only there.
class Task : public std::enable_shared_from_this<Task> {
 public:
  Task(net::strand<net::any_io_executor> strand, std::shared_ptr<Shared> shared,
       corvane_core::channel::Receiver<RelayCmd> commands, std::string url, RelayIdentity identity,
       InboundSender inbound, bool recovery, const RelayTiming& timing)
      : strand_(std::move(strand)),
        shared_(std::move(shared)),
        commands_(std::move(commands)),
        url_(std::move(url)),
        identity_(std::move(identity)),
        inbound_(std::move(inbound)),
        recovery_(recovery),
        link_(timing, recovery),
        signal_(strand_),
        backoff_timer_(strand_),
        reader_wait_(strand_),
        rng_(std::random_device{}()) {}

  ~Task() {
    release();
    {
      std::lock_guard lock(shared_->wake_mu);
      shared_->waker = nullptr;
    }
    // Batches that will never be written leave the queue and its byte count.
    commands_.close();
    std::lock_guard lock(shared_->queue_mu);
    while (auto cmd = commands_.try_recv()) {
      if (const auto* send = std::get_if<SendCmd>(&cmd->value)) {
        subtract_floor(shared_->queued_bytes, frames_len(send->frames));
        shared_->queue.pop_oldest();
      }
    }
    if (recovery_) corvane_core::recovery::ACTIVE_RECOVERY_RELAYS.fetch_sub(1);
  }

  void install_waker() {
    std::weak_ptr<Task> weak = weak_from_this();
    auto strand = strand_;
    std::lock_guard lock(shared_->wake_mu);
    shared_->waker = [weak, strand] {
      net::post(strand, [weak] {
        if (auto t = weak.lock()) t->on_notify();
      });
    };
  }

  net::awaitable<void> run() {
    auto self = shared_from_this();
    for (;;) {
      if (shared_->shutdown.load()) co_return;
      if (shared_->permit.exchange(false)) co_return;
      if (!co_await connect()) {
        if (shared_->permit.exchange(false)) co_return;
        if (!co_await wait_until(link_.connect_failed(url_, Clock::now()))) co_return;
        continue;
      }
      on_connected();
      if (const auto ec = co_await write_message(*conn_, register_msg(identity_, url_, recovery_)); ec) {
        if (!co_await wait_until(link_.registration_failed(Clock::now()))) co_return;
        release();
        continue;
      }
      if (!co_await send_notice(inbound_, HostInbound::RelayUp{})) co_return;
      switch (co_await serve()) {
        case Outcome::End:
          co_return;
        case Outcome::Disconnected:
          break;
      }
      release();
      if (!co_await send_notice(inbound_, HostInbound::RelayClosed{})) co_return;
      if (!co_await wait_until(link_.disconnected(Clock::now()))) co_return;
    }
  }

 private:
  enum class Outcome : std::uint8_t { Disconnected, End };
  // Timer: the link's next deadline (heartbeat or read deadline) is due.
  enum class Event : std::uint8_t { Inbound, Command, Timer };

  void on_notify() {
    backoff_timer_.cancel();
    notified_ = true;
    if (connecting_) {
      if (resolver_) resolver_->cancel();
      if (conn_) conn_->close_socket();
    }
  }

  // Waits until the instant the link gave; false when the wake-up
  // notification came first.
  net::awaitable<bool> wait_until(Clock::time_point until) {
    if (shared_->permit.exchange(false)) co_return false;
    backoff_timer_.expires_at(until);
    co_await backoff_timer_.async_wait(tuple_awaitable);
    if (shared_->permit.exchange(false)) co_return false;
    link_.wait_completed();
    co_return true;
  }

  net::awaitable<bool> connect() {
    const auto url = corvane_core::ws_url::parse(url_);
    if (!url) co_return false;
    connecting_ = true;
    notified_ = false;
    const bool ok = co_await open(*url);
    connecting_ = false;
    resolver_.reset();
    if (!ok || notified_) {
      release();
      co_return false;
    }
    co_return true;
  }

  net::awaitable<bool> open(const corvane_core::ws_url::WsUrl& url) {
    resolver_ = std::make_unique<tcp::resolver>(strand_);
    auto [rec, endpoints] = co_await resolver_->async_resolve(url.host, url.port, tuple_awaitable);
    if (rec || notified_) co_return false;
    conn_ = std::make_shared<Conn>();
    if (url.tls) {
      // The system trust store, read afresh for every connection.
      conn_->ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
      conn_->ctx->set_default_verify_paths();
      conn_->ctx->set_verify_mode(ssl::verify_peer);
      conn_->tls = std::make_unique<TlsWs>(strand_, *conn_->ctx);
    } else {
      conn_->plain = std::make_unique<PlainWs>(strand_);
    }
    beast::error_code ec;
    if (conn_->plain) {
      std::tie(ec, std::ignore) =
          co_await beast::get_lowest_layer(*conn_->plain).async_connect(endpoints, tuple_awaitable);
    } else {
      std::tie(ec, std::ignore) =
          co_await beast::get_lowest_layer(*conn_->tls).async_connect(endpoints, tuple_awaitable);
      if (!ec && !notified_) {
        auto& stream = conn_->tls->next_layer();
        beast::error_code ip_ec;
        net::ip::make_address(url.host, ip_ec);
        if (ip_ec) SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str());
        stream.set_verify_callback(ssl::host_name_verification(url.host));
        std::tie(ec) = co_await stream.async_handshake(ssl::stream_base::client, tuple_awaitable);
      }
    }
    if (ec || notified_) co_return false;
    conn_->with([](auto& ws) {
      ws.read_message_max(MAX_INBOUND_MESSAGE);
      ws.auto_fragment(false);
    });
    if (conn_->plain) {
      std::tie(ec) = co_await conn_->plain->async_handshake(url.authority, url.target, tuple_awaitable);
    } else {
      std::tie(ec) = co_await conn_->tls->async_handshake(url.authority, url.target, tuple_awaitable);
    }
    co_return !ec && !notified_;
  }

  void on_connected() {
    const int fd = ::dup(conn_->socket().native_handle());
    if (fd >= 0) fd_dup_ = fd;
    relay_queue::apply_send_buffer(fd_dup_, shared_->send_buffer.load());
    video_drop_ = false;
    shared_->needs_keyframe.store(false);
  }

  void release() {
    ++generation_;
    if (conn_) {
      conn_->close_socket();
      conn_.reset();
    }
    if (fd_dup_) {
      ::close(*fd_dup_);
      fd_dup_.reset();
    }
    inbox_.reset();
    reader_wait_.cancel();
  }

  net::awaitable<void> reader(std::shared_ptr<Task> self, std::shared_ptr<Conn> conn, std::uint64_t gen) {
    for (;;) {
      beast::flat_buffer buffer;
      Inbound in;
      if (conn->plain) {
        std::tie(in.error, std::ignore) = co_await conn->plain->async_read(buffer, tuple_awaitable);
        in.binary = conn->plain->got_binary();
      } else {
        std::tie(in.error, std::ignore) = co_await conn->tls->async_read(buffer, tuple_awaitable);
        in.binary = conn->tls->got_binary();
      }
      if (gen != generation_) co_return;
      if (!in.error) {
        const auto data = buffer.cdata();
        const auto* p = static_cast<const std::uint8_t*>(data.data());
        in.data.assign(p, p + data.size());
      }
      const bool failed = static_cast<bool>(in.error);
      inbox_ = std::move(in);
      // Wakes the serving loop. An expiry in the past, not a cancel: the
      // loop's timer wait inside `||` may not be started yet, and a cancel
      // would miss it and leave the message waiting for the next heartbeat.
      signal_.expires_at(Clock::time_point::min());
      if (failed) co_return;
      // One message at a time: the next read starts once this one is handled.
      while (inbox_ && gen == generation_) {
        reader_wait_.expires_at(Clock::time_point::max());
        co_await reader_wait_.async_wait(tuple_awaitable);
      }
      if (gen != generation_) co_return;
    }
    (void)self;
  }

  // Takes the next command into `pending_` without waiting.
  void poll_commands() {
    if (pending_ || commands_closed_) return;
    auto cmd = commands_.try_recv();
    if (cmd) {
      pending_ = std::move(*cmd);
    } else if (cmd.error() == corvane_core::channel::RecvError::Disconnected) {
      commands_closed_ = true;
    }
  }

  net::awaitable<Outcome> serve() {
    link_.registered(Clock::now());
    const std::uint64_t gen = generation_;
    std::weak_ptr<Task> weak = weak_from_this();
    // Pings, pongs and close frames count as inbound messages too.
    conn_->with([&](auto& ws) {
      ws.control_callback([weak, gen](websocket::frame_type, beast::string_view) {
        if (auto t = weak.lock(); t && t->generation_ == gen) t->link_.on_control_frame(Clock::now());
      });
    });
    net::co_spawn(strand_, reader(shared_from_this(), conn_, gen), net::detached);

    for (;;) {
      poll_commands();
      const auto t = Clock::now();
      const auto due = link_.next_deadline();
      const bool ready[3] = {inbox_.has_value(), pending_.has_value() || commands_closed_, due && t >= *due};
      // None is preferred: the check starts at a random one each time.
      std::optional<Event> event;
      const unsigned start = std::uniform_int_distribution<unsigned>(0, 2)(rng_);
      for (unsigned i = 0; i < 3 && !event; ++i) {
        const unsigned k = (start + i) % 3;
        if (ready[k]) event = static_cast<Event>(k);
      }
      if (!event) {
        // The reader expires the timer when a message is in.
        signal_.expires_at(due.value_or(Clock::time_point::max()));
        co_await (commands_.wait_ready() || signal_.async_wait(tuple_awaitable));
        continue;
      }
      switch (*event) {
        case Event::Inbound: {
          Inbound in = std::move(*inbox_);
          inbox_.reset();
          reader_wait_.cancel();
          if (in.error) co_return Outcome::Disconnected;
          const auto verdict = link_.on_inbound(in.binary, in.data, Clock::now());
          if (!verdict.deliver) break;
          if (verdict.token_rejection && !co_await clear_refused_token(*verdict.token_rejection)) {
            co_return Outcome::Disconnected;
          }
          if (offer_frame(inbound_, HostInbound::RelayFrame{std::move(in.data)}) == Offer::Closed) {
            release();
            co_return Outcome::End;
          }
          break;
        }
        case Event::Command: {
          if (!pending_) {
            // Every handle is gone.
            release();
            co_return Outcome::End;
          }
          RelayCmd cmd = std::move(*pending_);
          pending_.reset();
          if (auto* send = std::get_if<SendCmd>(&cmd.value)) {
            if (!co_await write_batch(*send)) co_return Outcome::Disconnected;
          } else if (auto* size = std::get_if<SetSendBufferCmd>(&cmd.value)) {
            relay_queue::apply_send_buffer(fd_dup_, size->bytes);
          } else if (std::holds_alternative<ReregisterCmd>(cmd.value)) {
            if (co_await write_message(*conn_, register_msg(identity_, url_, recovery_))) {
              co_return Outcome::Disconnected;
            }
          } else {
            co_await close_gracefully();
            co_await send_notice(inbound_, HostInbound::RelayClosed{});
            release();
            co_return Outcome::End;
          }
          break;
        }
        case Event::Timer: {
          const auto tick = link_.tick(Clock::now());
          if (tick.dead) co_return Outcome::Disconnected;
          if (tick.heartbeat && co_await write_message(*conn_, *tick.heartbeat)) co_return Outcome::Disconnected;
          break;
        }
      }
    }
  }

  // Clears the stored token the relay refused (when one is stored) and
  // registers again without it. False when re-registering failed (the
  // connection is then dead).
  net::awaitable<bool> clear_refused_token(const std::string& reason) {
    const auto token = corvane_core::storage::load_agent_token();
    if (!token || token->empty()) co_return true;
    const auto saved = corvane_core::storage::save_agent_token("");
    const std::optional<std::string> error =
        saved ? std::nullopt : std::optional<std::string>(saved.error().to_string());
    if (!link_.token_cleared(reason, error)) co_return true;
    co_return !co_await write_message(*conn_, register_msg(identity_, url_, recovery_));
  }

  // Writes the frames of one batch that the stale-video rule lets through.
  net::awaitable<bool> write_batch(SendCmd& batch) {
    const auto took = Clock::now();
    relay_queue::BatchJudge judge(batch.video, took - batch.queued_at);
    std::uint64_t remaining = frames_len(batch.frames);
    bool ok = true;
    for (const Bytes& frame : batch.frames) {
      const auto wait = Clock::now() - batch.queued_at;
      const auto verdict = judge.judge(frame, wait, video_drop_);
      store_max(shared_->max_delay_us, micros(wait));
      shared_->needs_keyframe.store(video_drop_);
      remaining -= frame.size();
      subtract_floor(shared_->queued_bytes, frame.size());
      if (verdict == relay_queue::Verdict::Drop) {
        const std::uint64_t n = shared_->stale_drops.fetch_add(1) + 1;
        if (power_of_two(n)) {
          logging::info(kTarget, "[CV-HOST-RELAY-STALE] stale video dropped from the relay queue",
                        {{"dropped_total", n},
                         {"age_ms", std::chrono::duration_cast<std::chrono::milliseconds>(judge.age()).count()}});
        }
        continue;
      }
      const auto desc = corvane_proto::acct::ByteTally::describe(frame);
      const auto started = Clock::now();
      const auto ec = co_await write_message(*conn_, frame);
      const auto done = Clock::now();
      store_max(shared_->max_delay_us, micros(done - batch.queued_at));
      if (!ec) shared_->written_bytes.fetch_add(frame.size());
      {
        std::lock_guard lock(shared_->tally_mu);
        relay_queue::note_write_outcome(shared_->tally, desc, !ec);
      }
      shared_->write_ms.fetch_add(
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(done - started).count()));
      if (ec) {
        ok = false;
        break;
      }
    }
    subtract_floor(shared_->queued_bytes, remaining);
    {
      std::lock_guard lock(shared_->queue_mu);
      shared_->queue.pop_oldest();
    }
    co_return ok;
  }

  net::awaitable<void> close_gracefully() {
    // The relay's answer is awaited briefly; a failure is ignored.
    websocket::stream_base::timeout opt{CLOSE_GRACE, websocket::stream_base::none(), false};
    if (conn_->plain) {
      conn_->plain->set_option(opt);
      co_await conn_->plain->async_close(websocket::close_code::normal, tuple_awaitable);
    } else {
      conn_->tls->set_option(opt);
      co_await conn_->tls->async_close(websocket::close_code::normal, tuple_awaitable);
    }
  }

  net::strand<net::any_io_executor> strand_;
  std::shared_ptr<Shared> shared_;
  corvane_core::channel::Receiver<RelayCmd> commands_;
  std::optional<RelayCmd> pending_;
  bool commands_closed_ = false;
  std::string url_;
  RelayIdentity identity_;
  InboundSender inbound_;
  bool recovery_;
  // The connection's protocol: registration, heartbeat, read deadline,
  // backoff and token refusal.
  RelayConnection link_;

  net::steady_timer signal_;
  net::steady_timer backoff_timer_;
  net::steady_timer reader_wait_;
  std::unique_ptr<tcp::resolver> resolver_;
  std::shared_ptr<Conn> conn_;
  std::optional<int> fd_dup_;
  std::uint64_t generation_ = 0;
  std::optional<Inbound> inbox_;
  bool connecting_ = false;
  bool notified_ = false;
  bool video_drop_ = false;
  // Picks where the fair event check starts.
  std::minstd_rand rng_;
};

}  // namespace

RelayClient RelayClient::spawn(net::any_io_executor executor, std::string url, RelayIdentity identity,
                               InboundSender inbound) {
  return spawn_with_deadline(std::move(executor), std::move(url), std::move(identity), std::move(inbound),
                             RelayTiming{});
}

RelayClient RelayClient::spawn_with_deadline(net::any_io_executor executor, std::string url, RelayIdentity identity,
                                             InboundSender inbound, const RelayTiming& timing) {
  auto shared = std::make_shared<Shared>();
  auto [tx, rx] = corvane_core::channel::unbounded<RelayCmd>();
  const bool recovery = corvane_core::recovery::is_selected(url);
  if (recovery) corvane_core::recovery::ACTIVE_RECOVERY_RELAYS.fetch_add(1);
  auto strand = net::make_strand(executor);
  auto task = std::make_shared<Task>(strand, shared, std::move(rx), std::move(url), std::move(identity),
                                     std::move(inbound), recovery, timing);
  task->install_waker();
  net::co_spawn(strand, task->run(), [task](std::exception_ptr e) mutable {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        logging::error(kTarget, "relay task panicked", {{"error", ex.what()}});
      } catch (...) {
        logging::error(kTarget, "relay task panicked", {{"error", "unknown exception"}});
      }
    }
    task.reset();
  });
  return RelayClient(std::move(shared), std::move(tx));
}

bool RelayClient::push(RelayCmd cmd) const { return commands_.try_send(std::move(cmd)).has_value(); }

void RelayClient::reregister() const { push(RelayCmd{ReregisterCmd{}}); }

void RelayClient::shutdown() const {
  shared_->shutdown.store(true);
  push(RelayCmd{ShutdownCmd{}});
  shared_->notify();
}

bool RelayClient::send(Bytes frame) const {
  std::vector<Bytes> frames;
  frames.push_back(std::move(frame));
  return enqueue_messages(std::move(frames), false);
}

bool RelayClient::send_video_batch(std::vector<Bytes> frames) const {
  return enqueue_messages(std::move(frames), true);
}

bool RelayClient::enqueue_messages(std::vector<Bytes> frames, bool video) const {
  if (frames.empty()) return true;
  Shared& s = *shared_;
  const std::uint64_t total = frames_len(frames);
  // The queue's order is the channel's order: both change under this lock.
  std::lock_guard lock(s.queue_mu);
  const auto now = Clock::now();
  s.queue.push(now);
  s.queued_bytes.fetch_add(total);
  if (commands_.try_send(RelayCmd{SendCmd{std::move(frames), now, video}})) return true;
  subtract_floor(s.queued_bytes, total);
  s.queue.pop_newest();
  return false;
}

void RelayClient::size_send_buffer(double video_bps, double audio_bps) const {
  const std::uint64_t size = relay_queue::send_buffer_target(video_bps, audio_bps);
  if (!relay_queue::send_buffer_moved(shared_->send_buffer.load(), size)) return;
  shared_->send_buffer.store(size);
  push(RelayCmd{SetSendBufferCmd{size}});
}

std::uint64_t RelayClient::outbound_depth() const { return shared_->queued_bytes.load(); }

std::pair<std::uint64_t, std::uint64_t> RelayClient::write_progress() const {
  return {shared_->written_bytes.load(), shared_->write_ms.load()};
}

Duration RelayClient::outbound_queue_age() const {
  Shared& s = *shared_;
  std::lock_guard lock(s.queue_mu);
  return s.queue.age(Clock::now());
}

std::pair<bool, double> RelayClient::take_queue_receipt() const {
  Shared& s = *shared_;
  const bool needs = s.needs_keyframe.load();
  const double delay_ms = static_cast<double>(s.max_delay_us.exchange(0)) / 1000.0;
  const double age_ms = std::chrono::duration<double, std::milli>(outbound_queue_age()).count();
  return {needs, std::max(delay_ms, age_ms)};
}

std::uint64_t RelayClient::stale_video_dropped() const { return shared_->stale_drops.load(); }

corvane_proto::acct::ByteTally RelayClient::take_wire_accounting() const {
  Shared& s = *shared_;
  std::lock_guard lock(s.tally_mu);
  return std::exchange(s.tally, corvane_proto::acct::ByteTally{});
}

bool RelayClient::needs_keyframe() const { return shared_->needs_keyframe.load(); }

bool RelayClient::video_handoff_paused(bool enabled) const {
  if (!enabled) return false;
  Shared& s = *shared_;
  std::lock_guard lock(s.queue_mu);
  return !s.queue.empty();
}

std::uint64_t RelayClient::send_buffer_requested() const { return shared_->send_buffer.load(); }

bool RelayClient::ended() const { return !commands_.receiver_alive(); }

Bytes register_msg(const RelayIdentity& identity, std::string_view url, bool recovery) {
  const auto token = corvane_core::recovery::registration_token(url, recovery);
  std::optional<std::string> chosen;
  std::vector<std::string> ids;
  if (!token) {
    chosen = "recovery-enrollment-required";
  } else if (token->has_value()) {
    chosen = **token;
  }
  if (chosen) {
    for (const auto& client : corvane_core::storage::load_paired_clients()) ids.push_back(client.user_id);
  }
  return control::build_agent_register(identity.device_id, identity.host_name, identity.platform,
                                       identity.host_version,
                                       chosen ? std::optional<std::string_view>(*chosen) : std::nullopt, ids);
}

}  // namespace corvane_host_core::transport::relay
