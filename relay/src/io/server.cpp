#include "corvane_relay/io/server.h"

#include <atomic>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "corvane_core/clock.h"
#include "corvane_core/ip_address_asio.h"
#include "corvane_core/logging.h"
#include "tls_stream.h"

namespace corvane_relay::io {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace logging = corvane_core::logging;
using tcp = net::ip::tcp;
using net::awaitable;
using SteadyClock = std::chrono::steady_clock;
constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

namespace {

Now now() { return Now{SteadyClock::now(), corvane_core::clock::unix_now_ms()}; }

// The TCP socket under a connection's stream.
tcp::socket& lowest(tcp::socket& s) { return s; }
tcp::socket& lowest(TlsStream& s) { return s.socket(); }

// A time limit on what a connection does before it is a WebSocket (the TLS
// handshake, a request): when it passes, the socket is closed and whatever
// waits on it fails. Beast's tcp_stream keeps its timers beside the socket
// it reads, and the TLS stream reads the descriptor itself, so the limit is
// kept here, once for both schemes.
class Deadline {
 public:
  explicit Deadline(tcp::socket& socket) : timer_(socket.get_executor()), state_(std::make_shared<State>(&socket)) {}
  ~Deadline() { cancel(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // The socket closes `after` from now unless armed again or cancelled.
  void arm(std::chrono::milliseconds after) {
    timer_.expires_after(after);
    timer_.async_wait([state = state_, armed = ++state_->armed](const boost::system::error_code& ec) {
      // A wait that ended as it was replaced or cancelled is not the limit.
      if (ec || state->armed != armed) return;
      boost::system::error_code ignored;
      state->socket->close(ignored);
    });
  }
  // No limit (the socket may move on, into a WebSocket).
  void cancel() {
    ++state_->armed;
    timer_.cancel();
  }

 private:
  struct State {
    explicit State(tcp::socket* s) : socket(s) {}
    tcp::socket* socket;
    std::uint64_t armed = 0;
  };
  net::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// What the server knows of every WebSocket connection, whatever its stream.
// The connection's own strand reads it, unmasks what it reads and writes
// its queue; the engine strand decides what it is sent. The calls below are
// made on the engine strand and carry their work over to the connection's.
class ConnBase {
 public:
  explicit ConnBase(ConnId id_) : id(id_) {}
  virtual ~ConnBase() = default;
  ConnBase(const ConnBase&) = delete;
  ConnBase& operator=(const ConnBase&) = delete;

  // Queues a frame already counted in `queued`.
  virtual void send(Bytes frame) = 0;
  virtual void ping() = 0;
  virtual void close_ws() = 0;
  virtual void drop() = 0;
  virtual void set_paused(bool paused) = 0;
  // Forgets every queued frame (the connection is muted).
  virtual void clear_queue() = 0;
  virtual void set_delay(std::chrono::milliseconds delay) = 0;
  // Back-pressure: stop / start reading this connection.
  virtual void set_blocked(bool blocked) = 0;

  const ConnId id;
  // Bytes forwarded to this connection and not yet written (or forgotten):
  // the engine strand adds them as it forwards, the connection's strand
  // takes them off.
  std::atomic<std::size_t> queued{0};
  // Engine strand only: frames to it are dropped; since when `queued` has
  // been above the high-water mark.
  bool muted = false;
  std::optional<SteadyClock::time_point> backed_up;
};

}  // namespace

struct Server::Impl {
  Impl(net::io_context& io_, Engine& engine_, ServerOptions options_)
      : io(io_),
        strand(net::make_strand(io_)),
        engine(engine_),
        options(std::move(options_)),
        tls(ssl::context::tls_server),
        tick_timer(strand) {}
  ~Impl() { *alive = false; }

  // False once the server is gone: coroutines the io_context destroys
  // later must not reach back into it. Written only after every thread
  // that runs the io_context has returned.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  net::io_context& io;
  // The engine strand: the engine and everything below but `options`,
  // `next_id` and `stopping` are touched only here. Each connection has a
  // strand of its own for its I/O.
  net::strand<net::io_context::executor_type> strand;
  Engine& engine;
  ServerOptions options;
  ssl::context tls;
  std::vector<std::pair<std::string, tcp::acceptor>> acceptors;
  std::unordered_map<ConnId, std::shared_ptr<ConnBase>> conns;
  // Who waits for whom: a connection blocked because `to` is backed up.
  std::unordered_map<ConnId, std::vector<ConnId>> waiting_on;
  std::atomic<ConnId> next_id{0};
  net::steady_timer tick_timer;
  std::atomic<bool> stopping{false};
  std::size_t tcp_open = 0;
  std::function<void()> on_all_closed;
  // The timers of held HTTP requests, by request number; each belongs to
  // its connection's strand.
  std::map<std::uint64_t, std::shared_ptr<net::steady_timer>> held;
  logging::RateLimitedLines lines;

  // Runs `f` on the engine strand, later.
  template <class F>
  void on_engine(F&& f) {
    net::post(strand, std::forward<F>(f));
  }
  // The same for what the calling handler hands on as it finishes: the
  // engine's part runs next on this thread unless another is free for it,
  // and no sleeping thread is woken for it.
  template <class F>
  void then_engine(F&& f) {
    net::defer(strand, std::forward<F>(f));
  }
  // Runs `f` on the engine strand and resumes the awaiting coroutine on its
  // own executor with what `f` returned.
  template <class F>
  auto with_engine(F f) {
    using R = decltype(f());
    return net::async_initiate<const net::use_awaitable_t<>&, void(R)>(
        [this](auto handler, F call) {
          net::post(strand, [handler = std::move(handler), call = std::move(call)]() mutable {
            auto back = net::get_associated_executor(handler);
            net::post(back, [handler = std::move(handler), r = call()]() mutable { std::move(handler)(std::move(r)); });
          });
        },
        net::use_awaitable, std::move(f));
  }

  void emit(const Json& j) const {
    if (options.emit) options.emit(j);
  }

  // The event of an HTTP request the engine took: with a record folder,
  // the request's body and head are kept there first and the event names
  // their files.
  void record(const HttpRequest& request, Json& event) {
    if (!options.record_dir.empty()) {
      char stem[32];
      std::snprintf(stem, sizeof stem, "request-%04llu", static_cast<unsigned long long>(event["seq"].get<std::uint64_t>()));
      const auto body_path = options.record_dir / (std::string(stem) + ".body");
      const auto meta_path = options.record_dir / (std::string(stem) + ".json");
      std::ofstream(body_path, std::ios::binary).write(request.body.data(),
                                                       static_cast<std::streamsize>(request.body.size()));
      Json meta = event;
      meta.erase("event");
      meta["body_file"] = body_path.string();
      std::ofstream(meta_path) << meta.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
      event["body_file"] = body_path.string();
      event["meta_file"] = meta_path.string();
    }
    emit(event);
  }

  static void cancel_held(const std::shared_ptr<net::steady_timer>& timer) {
    net::post(timer->get_executor(), [timer] { timer->cancel(); });
  }

  void apply(Effects effects) {
    for (auto& e : effects) {
      std::visit(
          [&](auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Effect::Event>) {
              emit(v.body);
            } else if constexpr (std::is_same_v<T, Effect::Release>) {
              if (auto it = held.find(v.seq); it != held.end()) cancel_held(it->second);
            } else if constexpr (std::is_same_v<T, Effect::Send>) {
              if (auto c = conns.find(v.to); c != conns.end()) forward(*c->second, std::move(v.frame), v.from);
            } else if constexpr (std::is_same_v<T, Effect::Ping>) {
              if (auto c = conns.find(v.to); c != conns.end() && !c->second->muted) c->second->ping();
            } else if constexpr (std::is_same_v<T, Effect::Close>) {
              if (auto c = conns.find(v.conn); c != conns.end()) c->second->close_ws();
            } else if constexpr (std::is_same_v<T, Effect::Drop>) {
              if (auto c = conns.find(v.conn); c != conns.end()) c->second->drop();
            } else if constexpr (std::is_same_v<T, Effect::SetPaused>) {
              if (auto c = conns.find(v.conn); c != conns.end()) c->second->set_paused(v.paused);
            } else if constexpr (std::is_same_v<T, Effect::SetMuted>) {
              if (auto c = conns.find(v.conn); c != conns.end()) set_muted(*c->second, v.muted);
            } else if constexpr (std::is_same_v<T, Effect::SetDelay>) {
              if (auto c = conns.find(v.conn); c != conns.end()) c->second->set_delay(v.delay);
            }
          },
          e.value);
    }
  }

  // A frame for `to`, forwarded from `from` (0: the relay's own). The queue
  // is counted here, as the frame is handed over, so that the sender is
  // blocked as soon as the frame that fills the queue is forwarded.
  void forward(ConnBase& to, Bytes frame, ConnId from) {
    if (to.muted) return;
    const auto& lim = options.limits;
    const std::size_t n = frame.size();
    const std::size_t queued = to.queued.fetch_add(n) + n;
    if (queued > lim.max_queued_bytes) {
      to.queued.fetch_sub(n);
      lines.log(SteadyClock::now(), logging::Level::Warn, LOG_TARGET,
                "dropping a connection whose queue passed its limit", {{"limit", lim.max_queued_bytes}});
      to.drop();
      return;
    }
    to.send(std::move(frame));
    if (queued > lim.queue_high_water) {
      if (!to.backed_up) to.backed_up = SteadyClock::now();
      if (from != 0) block(from, to.id);
    }
  }
  // The connection's strand wrote enough of `to`'s queue to bring it under
  // the low-water mark (it may have grown again since).
  void drained(ConnBase& to) {
    if (!to.backed_up || to.queued.load() > options.limits.queue_low_water) return;
    to.backed_up.reset();
    release(to.id);
  }
  void set_muted(ConnBase& c, bool muted) {
    c.muted = muted;
    if (!muted) return;
    c.clear_queue();
    c.backed_up.reset();
    release(c.id);
  }

  // `from` forwarded a frame to `to`, which is backed up.
  void block(ConnId from, ConnId to) {
    auto f = conns.find(from);
    if (f == conns.end() || from == to) return;
    auto& list = waiting_on[to];
    if (std::find(list.begin(), list.end(), from) == list.end()) list.push_back(from);
    f->second->set_blocked(true);
  }
  // `to` has drained (or is gone): everyone blocked on it reads again.
  void release(ConnId to) {
    auto it = waiting_on.find(to);
    if (it == waiting_on.end()) return;
    const auto list = std::move(it->second);
    waiting_on.erase(it);
    for (ConnId id : list) {
      if (auto c = conns.find(id); c != conns.end()) c->second->set_blocked(false);
    }
  }

  void opened(std::shared_ptr<ConnBase> conn) { conns[conn->id] = std::move(conn); }
  void closed(ConnId id) {
    conns.erase(id);
    release(id);
  }

  void tcp_closed(const corvane_core::ip::Address& peer) {
    engine.on_tcp_closed(peer);
    if (--tcp_open == 0 && stopping && on_all_closed) {
      auto done = std::move(on_all_closed);
      on_all_closed = nullptr;
      net::post(io, std::move(done));
    }
  }

  awaitable<void> ticker() {
    for (;;) {
      tick_timer.expires_after(std::chrono::seconds(1));
      auto [ec] = co_await tick_timer.async_wait(tuple_awaitable);
      if (ec || stopping) co_return;
      apply(engine.tick(now()));
      const auto t = SteadyClock::now();
      std::vector<ConnBase*> slow;
      for (const auto& [id, c] : conns) {
        if (c->backed_up && t - *c->backed_up >= options.limits.slow_reader_timeout) slow.push_back(c.get());
      }
      for (ConnBase* c : slow) {
        lines.log(t, logging::Level::Warn, LOG_TARGET, "dropping a connection that does not read what it is sent",
                  {{"after_ms", options.limits.slow_reader_timeout.count()}});
        c->drop();
      }
    }
  }

  template <class Stream>
  // Serves the connection `stream` (owned by the caller, who keeps it and
  // `deadline` for as long as this runs) on the connection's strand until
  // it ends or becomes a WebSocket, which then takes the stream.
  awaitable<void> serve(Stream& stream, Deadline& deadline, std::string scheme, corvane_core::ip::Address peer);
  awaitable<void> accept_loop(tcp::acceptor& acceptor, bool use_tls);
};

namespace {

// One WebSocket connection over Stream (a TCP socket or a TlsStream), on
// the strand of its socket's executor.
template <class Stream>
class WsConn final : public ConnBase, public std::enable_shared_from_this<WsConn<Stream>> {
 public:
  WsConn(Stream&& stream, Server::Impl& server, ConnId id)
      : ConnBase(id),
        ws_(std::move(stream)),
        server_(server),
        unblock_(ws_.get_executor()),
        due_(ws_.get_executor()) {}

  void send(Bytes frame) override {
    on_strand([frame = std::move(frame)](WsConn& c) mutable {
      if (c.stopped_) {
        c.queued.fetch_sub(frame.size());
        return;
      }
      c.out_.push_back(Item{Item::Kind::Binary, std::move(frame), SteadyClock::now() + c.delay_});
      c.kick();
    });
  }
  void ping() override {
    on_strand([](WsConn& c) {
      if (c.stopped_) return;
      c.out_.push_back(Item{Item::Kind::Ping, {}, SteadyClock::now()});
      c.kick();
    });
  }
  void close_ws() override {
    on_strand([](WsConn& c) {
      if (c.stopped_) return;
      c.out_.push_back(Item{Item::Kind::Close, {}, SteadyClock::now() + c.delay_});
      c.kick();
    });
  }
  void drop() override {
    on_strand([](WsConn& c) { c.drop_here(); });
  }
  void set_paused(bool paused) override {
    on_strand([paused](WsConn& c) {
      c.paused_ = paused;
      if (!paused) c.unblock_.cancel();
    });
  }
  void clear_queue() override {
    on_strand([](WsConn& c) {
      std::size_t n = 0;
      for (const auto& item : c.out_) n += item.data.size();
      c.out_.clear();
      c.queued.fetch_sub(n);
    });
  }
  void set_delay(std::chrono::milliseconds delay) override {
    on_strand([delay](WsConn& c) { c.delay_ = delay; });
  }
  void set_blocked(bool blocked) override {
    on_strand([blocked](WsConn& c) {
      c.blocked_ = blocked;
      if (!blocked) c.unblock_.cancel();
    });
  }

  awaitable<void> run(http::request<http::string_body> req, std::string scheme, corvane_core::ip::Address peer) {
    auto self = this->shared_from_this();
    const auto& lim = server_.options.limits;
    ws_.read_message_max(lim.max_message);
    ws_.auto_fragment(false);
    // A server's unmasked, unfragmented writes go out from the caller's
    // buffers; the stream's own write buffer would only take memory.
    ws_.write_buffer_bytes(8);
    ws_.control_callback([this](websocket::frame_type, beast::string_view) {
      server_.on_engine([self = this->shared_from_this()] { self->server_.engine.on_alive(self->id, now()); });
    });
    auto [ec] = co_await ws_.async_accept(req, tuple_awaitable);
    // Nothing of the upgrade request stays for the connection's life.
    req = {};
    if (ec) co_return;
    server_.on_engine([self, scheme = std::move(scheme), peer] {
      Server::Impl& s = self->server_;
      s.opened(self);
      s.apply(s.engine.on_open(self->id, peer, scheme, now()));
    });

    std::string reason = "closed";
    // Each message is read into bytes of its own, which the engine takes
    // (and forwards without a copy); between messages nothing is held.
    Bytes bytes;
    for (;;) {
      // Back-pressure: nothing is read while a connection this one
      // forwards to is backed up, or while the engine has not yet taken a
      // queue's worth of what was read.
      while ((blocked_ || handed_.load() > lim.queue_high_water) && !dropped_) {
        unblock_.expires_at(SteadyClock::time_point::max());
        co_await unblock_.async_wait(tuple_awaitable);
      }
      auto buffer = net::dynamic_buffer(bytes, lim.max_message);
      auto [rec, n] = co_await ws_.async_read(buffer, tuple_awaitable);
      if (rec) {
        reason = rec == websocket::error::closed ? "close message" : rec.message();
        break;
      }
      // A message that completes while paused is held back with the rest:
      // nothing more is read, so the peer's later writes back up.
      while (paused_ && !dropped_) {
        unblock_.expires_at(SteadyClock::time_point::max());
        co_await unblock_.async_wait(tuple_awaitable);
      }
      if (dropped_) {
        reason = "dropped";
        break;
      }
      hand_to_engine(std::move(bytes), ws_.got_binary());
      bytes = Bytes();
    }
    stopped_ = true;
    out_.clear();
    due_.cancel();
    server_.on_engine([self, reason = std::move(reason)] {
      Server::Impl& s = self->server_;
      s.closed(self->id);
      s.apply(s.engine.on_closed(self->id, reason, now()));
    });
  }

 private:
  struct Item {
    enum class Kind : std::uint8_t { Binary, Close, Ping } kind;
    Bytes data;
    SteadyClock::time_point due;
  };
  // What a message handed to the engine counts beyond its bytes.
  static constexpr std::size_t HANDED_OVERHEAD = 64;

  template <class F>
  void on_strand(F f) {
    net::post(ws_.get_executor(), [self = this->shared_from_this(), f = std::move(f)]() mutable { f(*self); });
  }

  void drop_here() {
    if (dropped_) return;
    dropped_ = true;
    unblock_.cancel();
    beast::error_code ec;
    auto& sock = lowest(ws_.next_layer());
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  // A message read goes to the engine strand. What has been read and not
  // yet taken there is bounded: the reader waits once it passes the
  // high-water mark, and the engine wakes it when it is back under.
  void hand_to_engine(Bytes message, bool binary) {
    const std::size_t cost = message.size() + HANDED_OVERHEAD;
    handed_.fetch_add(cost);
    server_.then_engine([self = this->shared_from_this(), message = std::move(message), binary, cost]() mutable {
      Server::Impl& s = self->server_;
      if (binary) {
        s.apply(s.engine.on_binary(self->id, std::move(message), now()));
      } else {
        s.apply(s.engine.on_text(self->id, now()));
      }
      const std::size_t before = self->handed_.fetch_sub(cost);
      const std::size_t window = s.options.limits.queue_high_water;
      if (before > window && before - cost <= window) self->on_strand([](WsConn& c) { c.unblock_.cancel(); });
    });
  }

  // Starts the writer when it is not running: an idle connection keeps no
  // writer coroutine.
  void kick() {
    if (writing_) return;
    writing_ = true;
    net::co_spawn(ws_.get_executor(), writer(this->shared_from_this()), net::detached);
  }

  awaitable<void> writer(std::shared_ptr<WsConn> self) {
    const std::size_t low = server_.options.limits.queue_low_water;
    while (!stopped_ && !out_.empty()) {
      if (out_.front().due > SteadyClock::now()) {
        due_.expires_at(out_.front().due);
        co_await due_.async_wait(tuple_awaitable);
        continue;
      }
      Item item = std::move(out_.front());
      out_.pop_front();
      beast::error_code ec;
      if (item.kind == Item::Kind::Binary) {
        ws_.binary(true);
        std::tie(ec, std::ignore) = co_await ws_.async_write(net::buffer(item.data), tuple_awaitable);
        const std::size_t n = item.data.size();
        const std::size_t before = queued.fetch_sub(n);
        if (before > low && before - n <= low) server_.on_engine([self] { self->server_.drained(*self); });
      } else if (item.kind == Item::Kind::Ping) {
        std::tie(ec) = co_await ws_.async_ping({}, tuple_awaitable);
      } else {
        std::tie(ec) = co_await ws_.async_close(websocket::close_code::normal, tuple_awaitable);
      }
      if (ec) {
        drop_here();
        break;
      }
    }
    writing_ = false;
  }

  websocket::stream<Stream> ws_;
  Server::Impl& server_;
  // The connection's strand only, from here on but `handed_`.
  std::deque<Item> out_;
  net::steady_timer unblock_;
  net::steady_timer due_;
  // Bytes of messages read and not yet taken by the engine strand.
  std::atomic<std::size_t> handed_{0};
  bool writing_ = false;
  bool paused_ = false;
  bool blocked_ = false;
  bool stopped_ = false;
  bool dropped_ = false;
  std::chrono::milliseconds delay_{0};
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

template <class Stream>
awaitable<void> Server::Impl::serve(Stream& stream, Deadline& deadline, std::string scheme,
                                    corvane_core::ip::Address peer) {
  const auto& lim = options.limits;
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    // The first request head shares the handshake's deadline.
    if (!first) deadline.arm(lim.http_keepalive_timeout);
    first = false;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(lim.max_http_header));
    parser.body_limit(lim.max_http_body);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
    if (ec) {
      if (ec == http::error::header_limit) {
        http::response<http::string_body> res{http::status::request_header_fields_too_large, 11};
        res.keep_alive(false);
        res.prepare_payload();
        deadline.arm(std::chrono::seconds(5));
        co_await http::async_write(stream, res, tuple_awaitable);
      }
      co_return;
    }
    auto& head = parser.get();
    if (websocket::is_upgrade(head)) {
      const bool refused = co_await with_engine([this] { return engine.refusing_connections() || stopping; });
      if (refused || head.target() != "/ws") {
        http::response<http::string_body> res{refused ? http::status::service_unavailable : http::status::not_found,
                                              head.version()};
        res.set(http::field::content_type, "text/plain");
        res.body() = refused ? "relay refusing connections" : "no WebSocket endpoint here";
        res.prepare_payload();
        res.keep_alive(false);
        co_await http::async_write(stream, res, tuple_awaitable);
        on_engine([this, j = Json{{"event", "upgrade_refused"}, {"status", res.result_int()},
                                  {"target", std::string(head.target())}}] { emit(j); });
        co_return;
      }
      http::request<http::string_body> req = parser.release();
      // Nothing of the upgrade request stays with the connection.
      buffer.consume(buffer.size());
      buffer.shrink_to_fit();
      deadline.cancel();
      auto conn = std::make_shared<WsConn<Stream>>(std::move(stream), *this, ++next_id);
      co_await conn->run(std::move(req), scheme, peer);
      co_return;
    }
    deadline.arm(lim.http_request_timeout);
    std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
    if (ec) {
      if (ec == http::error::body_limit) {
        http::response<http::string_body> res{http::status::payload_too_large, head.version()};
        res.set(http::field::content_type, "application/json");
        res.body() = "{\"ok\":false,\"error\":\"too large\"}";
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(stream, res, tuple_awaitable);
      }
      co_return;
    }
    http::request<http::string_body> req = parser.release();
    HttpRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    for (const auto& f : req) request.headers.emplace_back(lower(std::string(f.name_string())), std::string(f.value()));
    request.body = std::move(req.body());
    request.peer = peer;
    // A held request waits on a timer of the connection's strand, which the
    // engine strand cancels once the test has answered.
    auto answered = std::make_shared<net::steady_timer>(lowest(stream).get_executor(), net::steady_timer::time_point::max());
    HttpReply reply = co_await with_engine([&] {
      Effects effects;
      HttpReply r = engine.on_http(request, now(), effects);
      if (r.event) record(request, *r.event);
      apply(std::move(effects));
      if (r.hold) held[r.seq] = answered;
      return r;
    });
    if (reply.hold) {
      using namespace boost::asio::experimental::awaitable_operators;
      // Held until the test answers; the client leaving (its socket turns
      // readable at its close) abandons the request.
      deadline.cancel();
      const std::uint64_t seq = reply.seq;
      auto outcome = co_await (answered->async_wait(tuple_awaitable) ||
                               lowest(stream).async_wait(tcp::socket::wait_read, tuple_awaitable));
      auto answer = co_await with_engine([&] {
        held.erase(seq);
        auto a = engine.take_answer(seq);
        if (outcome.index() == 1 || !a) {
          apply(engine.on_abandoned(seq));
          a.reset();
        }
        return a;
      });
      if (!answer) co_return;
      reply = std::move(*answer);
    }
    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    res.set(http::field::content_type, reply.content_type);
    res.body() = std::move(reply.body);
    res.keep_alive(req.keep_alive() && !stopping);
    res.prepare_payload();
    deadline.arm(lim.http_request_timeout);
    auto [wec, wn] = co_await http::async_write(stream, res, tuple_awaitable);
    if (wec || !res.keep_alive()) co_return;
  }
}

awaitable<void> Server::Impl::accept_loop(tcp::acceptor& acceptor, bool use_tls) {
  for (;;) {
    // Each connection on a strand of its own.
    auto [ec, socket] = co_await acceptor.async_accept(net::make_strand(io), tuple_awaitable);
    if (ec) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors and the like: wait a little instead of spinning.
      lines.log(SteadyClock::now(), logging::Level::Warn, LOG_TARGET, "accept failed", {{"error", ec.message()}});
      net::steady_timer pause(strand, std::chrono::milliseconds(100));
      co_await pause.async_wait(tuple_awaitable);
      continue;
    }
    beast::error_code peer_ec;
    const auto remote = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;
    auto address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    }
    const auto peer = corvane_core::ip::from_asio(address);
    if (stopping || !engine.admit(peer, now())) {
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    ++tcp_open;
    // Small control frames go out at once.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Counted out on the engine strand when the connection's coroutine
    // ends, unless the server is already gone.
    struct Admitted {
      Impl* impl;
      corvane_core::ip::Address peer;
      std::shared_ptr<bool> alive;
      ~Admitted() {
        if (*alive) impl->on_engine([impl = impl, peer = peer] { impl->tcp_closed(peer); });
      }
    };
    const auto executor = socket.get_executor();
    if (use_tls) {
      net::co_spawn(
          executor,
          [](Impl* impl, tcp::socket s, corvane_core::ip::Address p) -> awaitable<void> {
            Admitted admitted{impl, p, impl->alive};
            TlsStream stream(std::move(s), impl->tls.native_handle());
            Deadline deadline(stream.socket());
            deadline.arm(impl->options.limits.handshake_timeout);
            auto [hec, hn] = co_await stream.async_handshake(tuple_awaitable);
            if (hec) {
              impl->on_engine([impl, j = Json{{"event", "tls_failed"}, {"error", hec.message()}}] { impl->emit(j); });
              co_return;
            }
            co_await impl->serve(stream, deadline, "wss", p);
          }(this, std::move(socket), peer),
          net::detached);
    } else {
      net::co_spawn(
          executor,
          [](Impl* impl, tcp::socket s, corvane_core::ip::Address p) -> awaitable<void> {
            Admitted admitted{impl, p, impl->alive};
            Deadline deadline(s);
            deadline.arm(impl->options.limits.handshake_timeout);
            co_await impl->serve(s, deadline, "ws", p);
          }(this, std::move(socket), peer),
          net::detached);
    }
  }
}

Server::Server(net::io_context& io, Engine& engine, ServerOptions options)
    : impl_(std::make_unique<Impl>(io, engine, std::move(options))) {}

Server::~Server() = default;

std::expected<void, std::string> Server::start() {
  Impl& s = *impl_;
  if (!s.options.tls_listen.empty()) {
    beast::error_code ec;
    s.tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    s.tls.use_certificate_chain_file(s.options.cert_file.string(), ec);
    if (ec) return std::unexpected("certificate " + s.options.cert_file.string() + ": " + ec.message());
    s.tls.use_private_key_file(s.options.key_file.string(), ssl::context::pem, ec);
    if (ec) return std::unexpected("key " + s.options.key_file.string() + ": " + ec.message());
    // An idle connection keeps no TLS record buffers.
    SSL_CTX_set_mode(s.tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_num_tickets(s.tls.native_handle(), 0);
  }
  auto listen = [&](const tcp::endpoint& ep, bool use_tls) -> std::expected<void, std::string> {
    if (!use_tls && !ep.address().is_loopback()) {
      return std::unexpected("plain ws:// is served on loopback addresses only, not " + ep.address().to_string());
    }
    tcp::acceptor a(s.strand);
    beast::error_code ec;
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec && ep.address().is_v6()) a.set_option(net::ip::v6_only(false), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      return std::unexpected("listen on " + ep.address().to_string() + " port " + std::to_string(ep.port()) + ": " +
                             ec.message());
    }
    s.acceptors.emplace_back(use_tls ? "wss" : "ws", std::move(a));
    return {};
  };
  for (const auto& ep : s.options.plain_listen) {
    if (auto r = listen(ep, false); !r) return r;
  }
  for (const auto& ep : s.options.tls_listen) {
    if (auto r = listen(ep, true); !r) return r;
  }
  for (auto& [scheme, acceptor] : s.acceptors) {
    net::co_spawn(s.strand, s.accept_loop(acceptor, scheme == "wss"), net::detached);
  }
  net::co_spawn(s.strand, s.ticker(), net::detached);
  return {};
}

std::vector<std::pair<std::string, tcp::endpoint>> Server::bound() const {
  std::vector<std::pair<std::string, tcp::endpoint>> out;
  for (const auto& [scheme, a] : impl_->acceptors) {
    beast::error_code ec;
    out.emplace_back(scheme, a.local_endpoint(ec));
  }
  return out;
}

boost::asio::any_io_executor Server::executor() const { return impl_->strand; }

void Server::apply(Effects effects) { impl_->apply(std::move(effects)); }

void Server::stop(std::chrono::milliseconds grace, std::function<void()> done) {
  Impl& s = *impl_;
  s.stopping = true;
  for (auto& [scheme, a] : s.acceptors) {
    beast::error_code ec;
    a.close(ec);
  }
  s.tick_timer.cancel();
  for (auto& [id, c] : s.conns) c->close_ws();
  for (auto& [seq, timer] : s.held) Impl::cancel_held(timer);
  if (s.tcp_open == 0) {
    net::post(s.io, std::move(done));
    return;
  }
  auto shared_done = std::make_shared<std::function<void()>>(std::move(done));
  s.on_all_closed = [shared_done] {
    if (*shared_done) std::exchange(*shared_done, nullptr)();
  };
  auto timer = std::make_shared<net::steady_timer>(s.strand, grace);
  timer->async_wait([this, timer, shared_done](beast::error_code) {
    // Whatever is left is dropped.
    for (auto& [id, c] : impl_->conns) c->drop();
    if (*shared_done) std::exchange(*shared_done, nullptr)();
  });
}

}  // namespace corvane_relay::io
