// corvane-test-relay: a relay service for tests, on 127.0.0.1.
//
//   corvane-test-relay [--port N] [--tls-port N --cert FILE --key FILE]
//                      [--record-dir DIR] [--ping-interval SECS]
//
// Serves WebSocket connections at "/ws" and the HTTP upload endpoints on the
// same port, plain on --port and over TLS on --tls-port (both default to a
// port the kernel picks). Every event is one JSON line on stdout, starting
// with {"event":"listening",...} for each port. Control commands are read as
// lines from stdin and answered with one {"reply":...} line each; the relay
// exits when stdin closes. See relay.cpp for the commands.
#include <charconv>
#include <csignal>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "relay.h"

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;
// With this token an operation hands back its error code as the first tuple element instead of
// throwing, so every co_await below can unpack and test it.
constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

namespace corvane_test_relay {
namespace {

// The largest message accepted from a peer, 1,048,576 bytes. A longer one makes the read in
// WsConn::run fail, which ends the connection.
constexpr std::size_t MAX_MESSAGE = 1024 * 1024;
constexpr std::size_t MAX_HTTP_BODY = 16 * 1024 * 1024;
// The limit for bytes waiting in one connection's queue. 64 waiting frames of 1 MiB just fit; one
// more byte makes send() drop the connection.
constexpr std::size_t MAX_QUEUED_BYTES = 64 * 1024 * 1024;

// The dump has no line breaks of its own, so one call gives one line. Bytes that are not valid
// UTF-8 are replaced, because the default handler would throw on them, and peers choose much of
// this text. The flush lets a test waiting on the pipe see the event at once.
void emit_line(const Json& j) {
  const std::string line = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

struct Options {
  unsigned short port = 0;
  // Empty means no TLS listener, while 0 asks for one on a port the kernel picks.
  std::optional<unsigned short> tls_port;
  std::string cert, key, record_dir;
  unsigned ping_interval_secs = 0;
};

// Ids start at 1 because the relay stores 0 in a host record to say "not connected". The counter
// sits outside the WsConn template so that plain and TLS connections draw from one sequence.
std::uint64_t next_conn_id() {
  static std::uint64_t next = 0;
  return ++next;
}

// One WebSocket connection, over plain TCP or TLS. run() reads, writer() sends what the other
// methods queue in out_, and pinger() adds pings to the same queue. All of it runs on the single
// thread that runs the io_context, so the flags and the queue need no lock. The relay keeps a bare
// pointer to this object from on_open to on_closed, and run() makes both calls while it holds a
// shared_ptr.
template <class NextLayer>
class WsConn : public Conn, public std::enable_shared_from_this<WsConn<NextLayer>> {
 public:
  WsConn(NextLayer&& next, Relay& relay, unsigned ping_secs)
      : ws_(std::move(next)),
        relay_(relay),
        id_(next_conn_id()),
        wake_(ws_.get_executor()),
        unpause_(ws_.get_executor()),
        ping_timer_(ws_.get_executor()),
        ping_secs_(ping_secs) {}

  std::uint64_t id() const override { return id_; }

  // Queues the frame and returns without writing, so the relay can call it while walking its own
  // maps. A stopped or muted connection discards the frame silently.
  void send(Bytes frame) override {
    if (stopped_ || muted_) return;
    queued_bytes_ += frame.size();
    if (queued_bytes_ > MAX_QUEUED_BYTES) {
      // The peer stopped reading; do not grow without bound.
      drop();
      return;
    }
    // The due time is fixed here, so a later set_delay() does not move frames already queued.
    out_.push_back(Item{Item::Kind::Binary, std::move(frame), Clock::now() + delay_});
    // Cancelling the timer is how the writer is woken. If the writer is busy the cancel does
    // nothing, and no frame is lost, since the writer looks at the queue again before it sleeps.
    wake_.cancel();
  }
  // The close waits its turn behind the frames queued before it. It is queued even on a muted
  // connection.
  void close_ws() override {
    if (stopped_) return;
    out_.push_back(Item{Item::Kind::Close, {}, Clock::now() + delay_});
    wake_.cancel();
  }
  // Cuts the TCP connection with no close message. The pending read then fails and run() does the
  // cleanup, so the relay hears of it later through on_closed, not from inside this call.
  void drop() override {
    if (stopped_) return;
    dropped_ = true;
    // A paused run() waits on this timer and not on the socket, so closing the socket alone would
    // not wake it.
    unpause_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }
  void set_paused(bool paused) override {
    paused_ = paused;
    if (!paused) unpause_.cancel();
  }
  // Muting also throws away what is still waiting, closes and pings included; unmuting brings none
  // of it back.
  void set_muted(bool muted) override {
    muted_ = muted;
    if (muted) {
      out_.clear();
      queued_bytes_ = 0;
    }
  }
  void set_delay(std::chrono::milliseconds delay) override { delay_ = delay; }

  awaitable<void> run(http::request<http::string_body> req, std::string scheme) {
    auto self = this->shared_from_this();
    // The HTTP stage left a 30-second deadline on the stream, which would cut a quiet WebSocket.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.read_message_max(MAX_MESSAGE);
    // Each message goes out as one WebSocket frame, whatever its size.
    ws_.auto_fragment(false);
    auto [ec] = co_await ws_.async_accept(req, tuple_awaitable);
    // A failed handshake ends before on_open, so the relay gets no events for it.
    if (ec) co_return;
    relay_.on_open(*this, scheme);
    net::co_spawn(ws_.get_executor(), writer(self), net::detached);
    if (ping_secs_ > 0) net::co_spawn(ws_.get_executor(), pinger(self), net::detached);

    std::string reason = "closed";
    for (;;) {
      // A new buffer for each message. The view handed to on_binary points into it, so the relay
      // must copy what it wants to keep.
      beast::flat_buffer buffer;
      auto [rec, n] = co_await ws_.async_read(buffer, tuple_awaitable);
      if (rec) {
        reason = rec == websocket::error::closed ? "close message" : rec.message();
        break;
      }
      // A message that completes while paused is held back with the rest:
      // nothing more is read, so the peer's later writes back up.
      while (paused_ && !dropped_) {
        // The timer never expires by itself; set_paused(false) or drop() cancels it, and the loop
        // then tests both flags again.
        unpause_.expires_at(Clock::time_point::max());
        co_await unpause_.async_wait(tuple_awaitable);
      }
      if (dropped_) {
        reason = "dropped";
        break;
      }
      const auto data = buffer.cdata();
      if (ws_.got_binary()) {
        relay_.on_binary(*this, ByteView(static_cast<const std::uint8_t*>(data.data()), data.size()));
      } else {
        relay_.on_text(*this);
      }
    }
    // Set before on_closed so that anything the relay still sends here is discarded. The two
    // cancels wake writer() and pinger(), which see the flag and finish.
    stopped_ = true;
    wake_.cancel();
    ping_timer_.cancel();
    relay_.on_closed(*this, reason);
  }

 private:
  struct Item {
    enum class Kind { Binary, Close, Ping } kind;
    Bytes data;
    Clock::time_point due;
  };

  // The shared_ptr parameter keeps the object alive while this detached coroutine runs, even after
  // run() has returned. This is the one place that writes messages, so they leave one at a time
  // and in queue order.
  awaitable<void> writer(std::shared_ptr<WsConn> self) {
    net::steady_timer due_timer(ws_.get_executor());
    while (!stopped_) {
      if (out_.empty()) {
        wake_.expires_at(Clock::time_point::max());
        co_await wake_.async_wait(tuple_awaitable);
        continue;
      }
      // Only the front item's time counts. If A is queued with a delay of 500 ms and B right after
      // with none, B still leaves after A.
      if (out_.front().due > Clock::now()) {
        due_timer.expires_at(out_.front().due);
        co_await due_timer.async_wait(tuple_awaitable);
        continue;
      }
      Item item = std::move(out_.front());
      out_.pop_front();
      beast::error_code ec;
      if (item.kind == Item::Kind::Binary) {
        // The bytes leave the count before the write starts, so a frame being written is not part
        // of the limit. The min keeps the unsigned count from wrapping below zero.
        queued_bytes_ -= std::min(queued_bytes_, item.data.size());
        ws_.binary(true);
        std::tie(ec, std::ignore) = co_await ws_.async_write(net::buffer(item.data), tuple_awaitable);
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
    (void)self;
  }

  // Pings go through the queue, behind frames already waiting. A muted connection skips its turn
  // but the timer goes on, so pings return after an unmute.
  awaitable<void> pinger(std::shared_ptr<WsConn> self) {
    while (!stopped_) {
      ping_timer_.expires_after(std::chrono::seconds(ping_secs_));
      auto [ec] = co_await ping_timer_.async_wait(tuple_awaitable);
      if (ec || stopped_) break;
      if (muted_) continue;
      out_.push_back(Item{Item::Kind::Ping, {}, Clock::now()});
      wake_.cancel();
    }
    (void)self;
  }

  websocket::stream<NextLayer> ws_;
  Relay& relay_;
  std::uint64_t id_;
  std::deque<Item> out_;
  std::size_t queued_bytes_ = 0;
  net::steady_timer wake_;
  net::steady_timer unpause_;
  net::steady_timer ping_timer_;
  unsigned ping_secs_;
  bool paused_ = false;
  bool muted_ = false;
  bool stopped_ = false;
  bool dropped_ = false;
  std::chrono::milliseconds delay_{0};
};

// The timers of held HTTP requests, by request number (the relay's thread only).
std::map<std::uint64_t, std::shared_ptr<net::steady_timer>>& held_timers() {
  static std::map<std::uint64_t, std::shared_ptr<net::steady_timer>> timers;
  return timers;
}

// Serves one connection, request after request while keep-alive holds, until it closes or a
// WebSocket upgrade takes over the stream. Each request has 30 seconds to arrive in full, counted
// from the start of its read.
template <class Stream>
awaitable<void> serve_http_and_ws(Stream stream, Relay& relay, unsigned ping_secs, std::string scheme) {
  beast::flat_buffer buffer;
  for (;;) {
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    http::request_parser<http::string_body> parser;
    parser.body_limit(MAX_HTTP_BODY);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
    if (ec) co_return;
    http::request<http::string_body> req = parser.release();

    if (websocket::is_upgrade(req)) {
      // Refusing wins over the path check: while it is on, an upgrade to an unknown path also gets
      // 503, not 404. Ordinary HTTP requests are still served.
      const bool refused = relay.refusing_connections();
      if (refused || req.target() != "/ws") {
        http::response<http::string_body> res{refused ? http::status::service_unavailable : http::status::not_found,
                                              req.version()};
        res.set(http::field::content_type, "text/plain");
        res.body() = refused ? "relay refusing connections" : "no WebSocket endpoint here";
        res.prepare_payload();
        res.keep_alive(false);
        co_await http::async_write(stream, res, tuple_awaitable);
        emit_line({{"event", "upgrade_refused"}, {"status", res.result_int()}, {"target", std::string(req.target())}});
        co_return;
      }
      // The stream moves into the connection object, so nothing below this block may use it again.
      // This coroutine waits in run() for the whole life of the WebSocket.
      auto conn = std::make_shared<WsConn<Stream>>(std::move(stream), relay, ping_secs);
      co_await conn->run(std::move(req), scheme);
      co_return;
    }

    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& f : req) {
      std::string name(f.name_string());
      // Header names compare without case in HTTP; lower case gives the tests one spelling to look
      // up.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      headers.emplace_back(std::move(name), std::string(f.value()));
    }
    const std::string method(req.method_string());
    const std::string target(req.target());
    HttpReply reply = relay.on_http(method, target, headers, req.body());
    if (reply.hold) {
      using namespace boost::asio::experimental::awaitable_operators;
      // Held until the test answers; the client leaving (its socket turns
      // readable at its close) abandons the request.
      beast::get_lowest_layer(stream).expires_never();
      auto answered = std::make_shared<net::steady_timer>(stream.get_executor(), net::steady_timer::time_point::max());
      held_timers()[reply.seq] = answered;
      // Kept apart because reply is overwritten by the answer further down.
      const std::uint64_t seq = reply.seq;
      auto outcome = co_await (answered->async_wait(tuple_awaitable) ||
                               beast::get_lowest_layer(stream).socket().async_wait(tcp::socket::wait_read,
                                                                                   tuple_awaitable));
      held_timers().erase(seq);
      // Taken out before the outcome is judged, so an answer that came just as the client left
      // does not stay in the relay's map.
      auto answer = relay.take_answer(seq);
      // Index 0 is the timer, which set_release() cancels once an answer is stored; index 1 is the
      // socket.
      if (outcome.index() == 1 || !answer) {
        relay.on_abandoned(seq);
        co_return;
      }
      reply = std::move(*answer);
    }
    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    res.set(http::field::content_type, reply.content_type);
    res.body() = reply.body;
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, tuple_awaitable);
    if (wec || !res.keep_alive()) co_return;
  }
}

// An accept error ends this loop, while connections already accepted run on in their own
// coroutines.
awaitable<void> accept_plain(tcp::acceptor acceptor, Relay& relay, unsigned ping_secs) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
    if (ec) co_return;
    // Small control frames go out at once, as a real relay sends them.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    net::co_spawn(acceptor.get_executor(),
                  serve_http_and_ws(beast::tcp_stream(std::move(socket)), relay, ping_secs, "ws"), net::detached);
  }
}

// The handshake has its own 30-second limit. After it the stream takes the same path as a plain
// one, with "wss" as the scheme in the events.
awaitable<void> serve_tls(tcp::socket socket, ssl::context& ctx, Relay& relay, unsigned ping_secs) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), ctx);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, tuple_awaitable);
  if (ec) {
    emit_line({{"event", "tls_failed"}, {"error", ec.message()}});
    co_return;
  }
  co_await serve_http_and_ws(std::move(stream), relay, ping_secs, "wss");
}

awaitable<void> accept_tls(tcp::acceptor acceptor, ssl::context& ctx, Relay& relay, unsigned ping_secs) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
    if (ec) co_return;
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    net::co_spawn(acceptor.get_executor(), serve_tls(std::move(socket), ctx, relay, ping_secs), net::detached);
  }
}

// n counts the newline, so the line is the first n - 1 bytes. The read may have fetched further
// lines too; they stay in buf for the next round. Text after the last newline is not run when
// stdin closes.
awaitable<void> control(net::posix::stream_descriptor in, Relay& relay, net::io_context& io) {
  std::string buf;
  for (;;) {
    auto [ec, n] = co_await net::async_read_until(in, net::dynamic_buffer(buf), '\n', tuple_awaitable);
    if (ec) break;
    std::string line = buf.substr(0, n - 1);
    buf.erase(0, n);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    bool quit = false;
    Json reply = relay.command(line, quit);
    emit_line(reply);
    if (quit) break;
  }
  // Ends io.run() whatever is still open, which is how the whole program stops.
  io.stop();
}

tcp::acceptor listen_on(net::io_context& io, unsigned short port) {
  tcp::acceptor acceptor(io);
  const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
  acceptor.open(ep.protocol());
  acceptor.set_option(net::socket_base::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  return acceptor;
}

// The whole text must be a number: "80" gives 80, while "80x", "-1" and the empty string give
// nothing.
std::optional<unsigned> parse_uint(const char* s) {
  unsigned v = 0;
  const std::string_view t(s);
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

int run(int argc, char** argv) {
  Options opt;
  // Options come in pairs of name and value. A value that does not parse makes its branch fail, so
  // "--port 70000" ends in the bad-argument message with exit code 2.
  for (int i = 1; i < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    auto port_arg = [&]() -> std::optional<unsigned short> {
      auto p = v ? parse_uint(v) : std::nullopt;
      if (!p || *p > 65535) return std::nullopt;
      return static_cast<unsigned short>(*p);
    };
    if (a == "--port" && port_arg()) {
      opt.port = *port_arg();
    } else if (a == "--tls-port" && port_arg()) {
      opt.tls_port = *port_arg();
    } else if (a == "--cert" && v) {
      opt.cert = v;
    } else if (a == "--key" && v) {
      opt.key = v;
    } else if (a == "--record-dir" && v) {
      opt.record_dir = v;
    } else if (a == "--ping-interval" && v && parse_uint(v)) {
      opt.ping_interval_secs = *parse_uint(v);
    } else {
      std::fprintf(stderr, "corvane-test-relay: bad argument %s\n", a.c_str());
      return 2;
    }
  }
  // A certificate alone is enough to ask for TLS, on a port the kernel picks.
  if (!opt.cert.empty() && !opt.tls_port) opt.tls_port = 0;
  if (opt.tls_port && (opt.cert.empty() || opt.key.empty())) {
    std::fprintf(stderr, "corvane-test-relay: TLS needs --cert and --key\n");
    return 2;
  }

  // A write to a pipe whose reader has gone then returns an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  net::io_context io;
  Relay relay(emit_line, opt.record_dir);
  // Runs inside Relay::command. Cancelling the timer wakes the coroutine that holds the request;
  // an unknown number is ignored.
  relay.set_release([](std::uint64_t seq) {
    auto it = held_timers().find(seq);
    if (it != held_timers().end()) it->second->cancel();
  });

  tcp::acceptor plain = listen_on(io, opt.port);
  // The port is read back from the socket because opt.port may be 0. The acceptor already listens,
  // so a test may connect as soon as it reads this line.
  emit_line({{"event", "listening"}, {"scheme", "ws"}, {"port", plain.local_endpoint().port()}});
  net::co_spawn(io, accept_plain(std::move(plain), relay, opt.ping_interval_secs), net::detached);

  ssl::context ctx(ssl::context::tls_server);
  if (opt.tls_port) {
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    ctx.use_certificate_chain_file(opt.cert);
    ctx.use_private_key_file(opt.key, ssl::context::pem);
    tcp::acceptor tls = listen_on(io, *opt.tls_port);
    emit_line({{"event", "listening"}, {"scheme", "wss"}, {"port", tls.local_endpoint().port()}});
    net::co_spawn(io, accept_tls(std::move(tls), ctx, relay, opt.ping_interval_secs), net::detached);
  }

  // The descriptor object closes what it owns, so it gets a copy and the process keeps its own
  // stdin.
  net::co_spawn(io, control(net::posix::stream_descriptor(io, ::dup(STDIN_FILENO)), relay, io), net::detached);
  io.run();
  return 0;
}

}  // namespace
}  // namespace corvane_test_relay

int main(int argc, char** argv) {
  try {
    return corvane_test_relay::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvane-test-relay: %s\n", e.what());
    return 1;
  }
}
