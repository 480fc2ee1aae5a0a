#include "corvane_relay/io/server.h"

#include <deque>
#include <fstream>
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
class ConnBase {
 public:
  virtual ~ConnBase() = default;
  virtual void send(Bytes frame, ConnId from) = 0;
  virtual void ping() = 0;
  virtual void close_ws() = 0;
  virtual void drop() = 0;
  virtual void set_paused(bool paused) = 0;
  virtual void set_muted(bool muted) = 0;
  virtual void set_delay(std::chrono::milliseconds delay) = 0;
  // Back-pressure: stop / start reading this connection.
  virtual void set_blocked(bool blocked) = 0;
  // Since when the queue has been above the high-water mark.
  virtual std::optional<SteadyClock::time_point> backed_up_since() const = 0;
};

}  // namespace

struct Server::Impl {
  Impl(net::io_context& io_, Engine& engine_, ServerOptions options_)
      : io(io_), engine(engine_), options(std::move(options_)), tls(ssl::context::tls_server), tick_timer(io_) {}
  ~Impl() { *alive = false; }

  // False once the server is gone: coroutines the io_context destroys
  // later must not reach back into it.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  net::io_context& io;
  Engine& engine;
  ServerOptions options;
  ssl::context tls;
  std::vector<std::pair<std::string, tcp::acceptor>> acceptors;
  std::unordered_map<ConnId, ConnBase*> conns;
  // Who waits for whom: a connection blocked because `to` is backed up.
  std::unordered_map<ConnId, std::vector<ConnId>> waiting_on;
  ConnId next_id = 0;
  net::steady_timer tick_timer;
  bool stopping = false;
  std::size_t tcp_open = 0;
  std::function<void()> on_all_closed;
  // The timers of held HTTP requests, by request number.
  std::map<std::uint64_t, std::shared_ptr<net::steady_timer>> held;
  logging::RateLimitedLines lines;

  void emit(const Json& j) const {
    if (options.emit) options.emit(j);
  }

  void apply(Effects effects) {
    for (auto& e : effects) {
      std::visit(
          [&](auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Effect::Event>) {
              emit(v.body);
            } else if constexpr (std::is_same_v<T, Effect::Release>) {
              if (auto it = held.find(v.seq); it != held.end()) it->second->cancel();
            } else if constexpr (std::is_same_v<T, Effect::Send>) {
              if (auto c = conns.find(v.to); c != conns.end()) c->second->send(std::move(v.frame), v.from);
            } else if constexpr (std::is_same_v<T, Effect::Ping>) {
              if (auto c = conns.find(v.to); c != conns.end()) c->second->ping();
            } else if constexpr (std::is_same_v<T, Effect::Close>) {
              if (auto c = conns.find(v.conn); c != conns.end()) c->second->close_ws();
            } else if constexpr (std::is_same_v<T, Effect::Drop>) {
              if (auto c = conns.find(v.conn); c != conns.end()) c->second->drop();
            } else if constexpr (std::is_same_v<T, Effect::SetPaused>) {
              if (auto c = conns.find(v.conn); c != conns.end()) c->second->set_paused(v.paused);
            } else if constexpr (std::is_same_v<T, Effect::SetMuted>) {
              if (auto c = conns.find(v.conn); c != conns.end()) c->second->set_muted(v.muted);
            } else if constexpr (std::is_same_v<T, Effect::SetDelay>) {
              if (auto c = conns.find(v.conn); c != conns.end()) c->second->set_delay(v.delay);
            }
          },
          e.value);
    }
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

  void opened(ConnId id, ConnBase* conn) { conns[id] = conn; }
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
        if (auto since = c->backed_up_since(); since && t - *since >= options.limits.slow_reader_timeout) {
          slow.push_back(c);
        }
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
  // `deadline` for as long as this runs) until it ends or becomes a
  // WebSocket, which then takes the stream.
  awaitable<void> serve(Stream& stream, Deadline& deadline, std::string scheme, corvane_core::ip::Address peer);
  awaitable<void> accept_loop(tcp::acceptor& acceptor, bool use_tls);
};

namespace {

// One WebSocket connection over Stream (a TCP socket or a TlsStream).
template <class Stream>
class WsConn final : public ConnBase, public std::enable_shared_from_this<WsConn<Stream>> {
 public:
  WsConn(Stream&& stream, Server::Impl& server, ConnId id)
      : ws_(std::move(stream)),
        server_(server),
        id_(id),
        wake_(ws_.get_executor()),
        unblock_(ws_.get_executor()),
        due_(ws_.get_executor()) {}

  void send(Bytes frame, ConnId from) override {
    if (stopped_ || muted_) return;
    const auto& lim = server_.options.limits;
    queued_ += frame.size();
    if (queued_ > lim.max_queued_bytes) {
      server_.lines.log(SteadyClock::now(), logging::Level::Warn, LOG_TARGET,
                        "dropping a connection whose queue passed its limit", {{"limit", lim.max_queued_bytes}});
      drop();
      return;
    }
    out_.push_back(Item{Item::Kind::Binary, std::move(frame), SteadyClock::now() + delay_});
    if (queued_ > lim.queue_high_water) {
      if (!backed_up_) backed_up_ = SteadyClock::now();
      if (from != 0) server_.block(from, id_);
    }
    kick();
  }
  void ping() override {
    if (stopped_ || muted_) return;
    out_.push_back(Item{Item::Kind::Ping, {}, SteadyClock::now()});
    kick();
  }
  void close_ws() override {
    if (stopped_) return;
    out_.push_back(Item{Item::Kind::Close, {}, SteadyClock::now() + delay_});
    kick();
  }
  void drop() override {
    if (dropped_) return;
    dropped_ = true;
    unblock_.cancel();
    beast::error_code ec;
    auto& sock = lowest(ws_.next_layer());
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
  void set_paused(bool paused) override {
    paused_ = paused;
    if (!paused) unblock_.cancel();
  }
  void set_muted(bool muted) override {
    muted_ = muted;
    if (muted) {
      out_.clear();
      queued_ = 0;
      backed_up_.reset();
      server_.release(id_);
    }
  }
  void set_delay(std::chrono::milliseconds delay) override { delay_ = delay; }
  void set_blocked(bool blocked) override {
    blocked_ = blocked;
    if (!blocked) unblock_.cancel();
  }
  std::optional<SteadyClock::time_point> backed_up_since() const override { return backed_up_; }

  awaitable<void> run(http::request<http::string_body> req, std::string scheme, corvane_core::ip::Address peer) {
    auto self = this->shared_from_this();
    ws_.read_message_max(server_.options.limits.max_message);
    ws_.auto_fragment(false);
    // A server's unmasked, unfragmented writes go out from the caller's
    // buffers; the stream's own write buffer would only take memory.
    ws_.write_buffer_bytes(8);
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { server_.engine.on_alive(id_, now()); });
    auto [ec] = co_await ws_.async_accept(req, tuple_awaitable);
    // Nothing of the upgrade request stays for the connection's life.
    req = {};
    if (ec) co_return;
    server_.opened(id_, this);
    server_.apply(server_.engine.on_open(id_, peer, scheme, now()));

    std::string reason = "closed";
    // Each message is read into bytes of its own, which the engine takes
    // (and forwards without a copy); between messages nothing is held.
    Bytes bytes;
    for (;;) {
      // Back-pressure: nothing is read while a connection this one
      // forwards to is backed up.
      while (blocked_ && !dropped_) {
        unblock_.expires_at(SteadyClock::time_point::max());
        co_await unblock_.async_wait(tuple_awaitable);
      }
      auto buffer = net::dynamic_buffer(bytes, server_.options.limits.max_message);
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
      if (ws_.got_binary()) {
        server_.apply(server_.engine.on_binary(id_, std::move(bytes), now()));
      } else {
        server_.apply(server_.engine.on_text(id_, now()));
      }
      bytes = Bytes();
    }
    stopped_ = true;
    out_.clear();
    queued_ = 0;
    wake_.cancel();
    due_.cancel();
    server_.closed(id_);
    server_.apply(server_.engine.on_closed(id_, reason, now()));
  }

 private:
  struct Item {
    enum class Kind : std::uint8_t { Binary, Close, Ping } kind;
    Bytes data;
    SteadyClock::time_point due;
  };

  // Starts the writer when it is not running: an idle connection keeps no
  // writer coroutine.
  void kick() {
    if (writing_) {
      wake_.cancel();
      return;
    }
    writing_ = true;
    net::co_spawn(ws_.get_executor(), writer(this->shared_from_this()), net::detached);
  }

  awaitable<void> writer(std::shared_ptr<WsConn> self) {
    const auto& lim = server_.options.limits;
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
        queued_ -= std::min(queued_, item.data.size());
        if (queued_ <= lim.queue_low_water && backed_up_) {
          backed_up_.reset();
          server_.release(id_);
        }
      } else if (item.kind == Item::Kind::Ping) {
        std::tie(ec) = co_await ws_.async_ping({}, tuple_awaitable);
      } else {
        std::tie(ec) = co_await ws_.async_close(websocket::close_code::normal, tuple_awaitable);
      }
      if (ec) {
        drop();
        break;
      }
    }
    writing_ = false;
    (void)self;
  }

  websocket::stream<Stream> ws_;
  Server::Impl& server_;
  ConnId id_;
  std::deque<Item> out_;
  std::size_t queued_ = 0;
  net::steady_timer wake_;
  net::steady_timer unblock_;
  net::steady_timer due_;
  std::optional<SteadyClock::time_point> backed_up_;
  bool writing_ = false;
  bool paused_ = false;
  bool blocked_ = false;
  bool muted_ = false;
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
      const bool refused = engine.refusing_connections() || stopping;
      if (refused || head.target() != "/ws") {
        http::response<http::string_body> res{refused ? http::status::service_unavailable : http::status::not_found,
                                              head.version()};
        res.set(http::field::content_type, "text/plain");
        res.body() = refused ? "relay refusing connections" : "no WebSocket endpoint here";
        res.prepare_payload();
        res.keep_alive(false);
        co_await http::async_write(stream, res, tuple_awaitable);
        emit({{"event", "upgrade_refused"}, {"status", res.result_int()}, {"target", std::string(head.target())}});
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
    Effects effects;
    HttpReply reply = engine.on_http(request, now(), effects);
    if (reply.event) {
      if (!options.record_dir.empty()) {
        char stem[32];
        std::snprintf(stem, sizeof stem, "request-%04llu", static_cast<unsigned long long>((*reply.event)["seq"].get<std::uint64_t>()));
        const auto body_path = options.record_dir / (std::string(stem) + ".body");
        const auto meta_path = options.record_dir / (std::string(stem) + ".json");
        std::ofstream(body_path, std::ios::binary).write(request.body.data(),
                                                         static_cast<std::streamsize>(request.body.size()));
        Json meta = *reply.event;
        meta.erase("event");
        meta["body_file"] = body_path.string();
        std::ofstream(meta_path) << meta.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
        (*reply.event)["body_file"] = body_path.string();
        (*reply.event)["meta_file"] = meta_path.string();
      }
      emit(*reply.event);
    }
    apply(std::move(effects));
    if (reply.hold) {
      using namespace boost::asio::experimental::awaitable_operators;
      // Held until the test answers; the client leaving (its socket turns
      // readable at its close) abandons the request.
      deadline.cancel();
      auto answered = std::make_shared<net::steady_timer>(io, net::steady_timer::time_point::max());
      held[reply.seq] = answered;
      const std::uint64_t seq = reply.seq;
      auto outcome = co_await (answered->async_wait(tuple_awaitable) ||
                               lowest(stream).async_wait(tcp::socket::wait_read, tuple_awaitable));
      held.erase(seq);
      auto answer = engine.take_answer(seq);
      if (outcome.index() == 1 || !answer) {
        apply(engine.on_abandoned(seq));
        co_return;
      }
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
    auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
    if (ec) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors and the like: wait a little instead of spinning.
      lines.log(SteadyClock::now(), logging::Level::Warn, LOG_TARGET, "accept failed", {{"error", ec.message()}});
      net::steady_timer pause(io, std::chrono::milliseconds(100));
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
    struct Admitted {
      Impl* impl;
      corvane_core::ip::Address peer;
      std::shared_ptr<bool> alive;
      ~Admitted() {
        if (*alive) impl->tcp_closed(peer);
      }
    };
    if (use_tls) {
      net::co_spawn(
          io,
          [](Impl* impl, tcp::socket s, corvane_core::ip::Address p) -> awaitable<void> {
            Admitted admitted{impl, p, impl->alive};
            TlsStream stream(std::move(s), impl->tls.native_handle());
            Deadline deadline(stream.socket());
            deadline.arm(impl->options.limits.handshake_timeout);
            auto [hec, hn] = co_await stream.async_handshake(tuple_awaitable);
            if (hec) {
              impl->emit({{"event", "tls_failed"}, {"error", hec.message()}});
              co_return;
            }
            co_await impl->serve(stream, deadline, "wss", p);
          }(this, std::move(socket), peer),
          net::detached);
    } else {
      net::co_spawn(
          io,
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
    tcp::acceptor a(s.io);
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
    net::co_spawn(s.io, s.accept_loop(acceptor, scheme == "wss"), net::detached);
  }
  net::co_spawn(s.io, s.ticker(), net::detached);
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
  for (auto& [seq, timer] : s.held) timer->cancel();
  if (s.tcp_open == 0) {
    net::post(s.io, std::move(done));
    return;
  }
  auto shared_done = std::make_shared<std::function<void()>>(std::move(done));
  s.on_all_closed = [shared_done] {
    if (*shared_done) std::exchange(*shared_done, nullptr)();
  };
  auto timer = std::make_shared<net::steady_timer>(s.io, grace);
  timer->async_wait([this, timer, shared_done](beast::error_code) {
    // Whatever is left is dropped.
    std::vector<ConnBase*> left;
    for (auto& [id, c] : impl_->conns) left.push_back(c);
    for (ConnBase* c : left) c->drop();
    if (*shared_done) std::exchange(*shared_done, nullptr)();
  });
}

}  // namespace corvane_relay::io
