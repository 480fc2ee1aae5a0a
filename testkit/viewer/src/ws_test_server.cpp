/*
 * Runs the server on one io_context thread that owns all connection state. The test's steering
 * calls post work to that thread, which looks the connection up by number, so connections need no
 * lock. Coroutines on the same thread accept, read and write. What they see goes back through
 * events, the queue both sides share under mu, with cv to wake a waiting test. The destructor
 * stops the io_context and joins the thread before the state goes away.
 */
#include "corvane_testkit/ws_test_server.h"

#include <future>
#include <map>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace corvane_testkit {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {
// Makes an operation return its error code as a value instead of throwing, so each coroutine can
// decide what a failure means.
constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);
}  // namespace

struct WsTestServer::Impl {
  // Held by shared_ptr, so running coroutines and queued writes keep it alive. ws is set in Accept
  // mode and raw in the other two.
  struct Conn {
    std::unique_ptr<websocket::stream<beast::tcp_stream>> ws;
    std::unique_ptr<tcp::socket> raw;  // Silent and NotFound modes
    bool paused = false;
    bool drop_on_close = false;
    std::deque<std::function<net::awaitable<void>()>> writes;
    bool writing = false;
  };

  // Port 0 lets the system pick a free port. The acceptor is bound and listening once this is
  // done, so a client can connect even before the thread runs.
  explicit Impl(Mode m) : mode(m), acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {}

  void push(Event e) {
    {
      std::lock_guard lock(mu);
      events.push_back(std::move(e));
    }
    cv.notify_all();
  }

  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
      if (ec) co_return;
      // The number is given before any handshake, so a connection whose upgrade fails uses one up
      // as well.
      const int id = ++next_id;
      auto conn = std::make_shared<Conn>();
      // Entered before any event is pushed, so a test that reacts to Accepted finds the
      // connection. Entries are not removed, which keeps a Silent connection's socket open.
      conns[id] = conn;
      switch (mode) {
        case Mode::Silent:
          conn->raw = std::make_unique<tcp::socket>(std::move(socket));
          push({Event::Kind::Accepted, id, {}, {}});
          break;
        case Mode::NotFound:
          conn->raw = std::make_unique<tcp::socket>(std::move(socket));
          push({Event::Kind::Accepted, id, {}, {}});
          net::co_spawn(io, not_found(conn), net::detached);
          break;
        case Mode::Accept:
          conn->ws = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(socket));
          // A coroutine for each connection keeps a slow client from holding up the next accept.
          // serve() pushes Accepted itself, once the upgrade is done.
          net::co_spawn(io, serve(id, conn), net::detached);
          break;
      }
    }
  }

  net::awaitable<void> not_found(std::shared_ptr<Conn> conn) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    // The request is read in full before the answer goes out.
    auto [ec, n] = co_await http::async_read(*conn->raw, buffer, req, tuple_awaitable);
    if (ec) co_return;
    http::response<http::string_body> res{http::status::not_found, req.version()};
    res.body() = "not here";
    res.prepare_payload();
    co_await http::async_write(*conn->raw, res, tuple_awaitable);
    beast::error_code ignored;
    conn->raw->shutdown(tcp::socket::shutdown_both, ignored);
  }

  net::awaitable<void> serve(int id, std::shared_ptr<Conn> conn) {
    auto [ec] = co_await conn->ws->async_accept(tuple_awaitable);
    if (ec) {
      // A failed upgrade gives Gone with no Accepted before it.
      push({Event::Kind::Gone, id, {}, {}});
      co_return;
    }
    push({Event::Kind::Accepted, id, {}, {}});
    // Beast calls this from within the pending read, before it answers the close frame, so closing
    // the socket here keeps the answer from being sent. The raw pointer is deliberate: the
    // callback is stored in ws, and a shared_ptr would make the connection own itself.
    conn->ws->control_callback([c = conn.get()](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close || !c->drop_on_close) return;
      beast::error_code ignored;
      beast::get_lowest_layer(*c->ws).socket().close(ignored);
    });
    for (;;) {
      if (conn->paused) co_return;
      beast::flat_buffer buffer;
      auto [rec, n] = co_await conn->ws->async_read(buffer, tuple_awaitable);
      // Checked again because pause_reading() cancels the pending read; the resulting error must
      // not be reported as Gone.
      if (conn->paused) co_return;
      if (rec == websocket::error::closed) {
        const auto reason = conn->ws->reason();
        std::optional<std::uint16_t> code;
        // A close frame without a payload has no code, which leaves the event's code empty.
        if (reason.code != websocket::close_code::none) code = static_cast<std::uint16_t>(reason.code);
        push({Event::Kind::Closed, id, {}, code});
        co_return;
      }
      if (rec) {
        push({Event::Kind::Gone, id, {}, {}});
        co_return;
      }
      const auto data = buffer.cdata();
      const auto* p = static_cast<const std::uint8_t*>(data.data());
      push({conn->ws->got_binary() ? Event::Kind::Binary : Event::Kind::Text, id,
            std::vector<std::uint8_t>(p, p + data.size()), {}});
    }
  }

  // Writes one at a time, in order.
  void queue_write(const std::shared_ptr<Conn>& conn, std::function<net::awaitable<void>()> w) {
    conn->writes.push_back(std::move(w));
    if (conn->writing) return;
    conn->writing = true;
    net::co_spawn(
        io,
        [conn]() -> net::awaitable<void> {
          while (!conn->writes.empty()) {
            // next has to live until the await is over: the coroutine reads its captures, such as
            // the bytes to send, from this function object.
            auto next = std::move(conn->writes.front());
            conn->writes.pop_front();
            co_await next();
          }
          conn->writing = false;
        },
        net::detached);
  }

  std::shared_ptr<Conn> find(int id) {
    const auto it = conns.find(id);
    return it == conns.end() ? nullptr : it->second;
  }

  Mode mode;
  // Declared before acceptor and conns, whose sockets use it, so it is built before them and
  // destroyed after them.
  net::io_context io;
  tcp::acceptor acceptor;
  std::map<int, std::shared_ptr<Conn>> conns;
  int next_id = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Event> events;
  std::thread thread;
};

WsTestServer::WsTestServer(Mode mode) : impl_(std::make_unique<Impl>(mode)) {
  port_ = impl_->acceptor.local_endpoint().port();
  // Only schedules the loop, which first runs when the thread below calls run(); until then
  // nothing else touches impl_.
  net::co_spawn(impl_->io, impl_->accept_loop(), net::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

WsTestServer::~WsTestServer() {
  // Makes run() return without waiting for pending reads or accepts, which could otherwise go on
  // for ever.
  impl_->io.stop();
  impl_->thread.join();
}

std::string WsTestServer::url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

std::optional<WsTestServer::Event> WsTestServer::next_event(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->events.empty(); })) return std::nullopt;
  Event e = std::move(impl_->events.front());
  impl_->events.pop_front();
  return e;
}

// Events of other kinds are taken out of the queue for good, so wait for kinds in the order they
// are expected. Each pass waits only for the time left, cut to whole milliseconds; with less than
// 1 ms left it gives up without looking at the queue.
std::optional<WsTestServer::Event> WsTestServer::wait_for(Event::Kind kind, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto e = next_event(left);
    if (!e) return std::nullopt;
    if (e->kind == kind) return e;
  }
}

// Returns before anything is written. A number that is unknown, or that belongs to a connection
// without a WebSocket, is ignored.
void WsTestServer::send_binary(int conn, std::vector<std::uint8_t> bytes) {
  net::post(impl_->io, [this, conn, bytes = std::move(bytes)]() mutable {
    auto c = impl_->find(conn);
    if (!c || !c->ws) return;
    impl_->queue_write(c, [c, bytes = std::move(bytes)]() -> net::awaitable<void> {
      // Set when the write's turn comes, because the message type is a setting of the stream; set
      // earlier, it could change a message still in the queue.
      c->ws->binary(true);
      co_await c->ws->async_write(net::buffer(bytes), tuple_awaitable);
    });
  });
}

void WsTestServer::send_text(int conn, std::string text) {
  net::post(impl_->io, [this, conn, text = std::move(text)]() mutable {
    auto c = impl_->find(conn);
    if (!c || !c->ws) return;
    impl_->queue_write(c, [c, text = std::move(text)]() -> net::awaitable<void> {
      c->ws->text(true);
      co_await c->ws->async_write(net::buffer(text), tuple_awaitable);
    });
  });
}

// Goes through the write queue, so messages sent before it leave first. A reason given without a
// code is not sent.
void WsTestServer::close(int conn, std::optional<std::uint16_t> code, std::string reason) {
  net::post(impl_->io, [this, conn, code, reason = std::move(reason)]() mutable {
    auto c = impl_->find(conn);
    if (!c || !c->ws) return;
    impl_->queue_write(c, [c, code, reason = std::move(reason)]() -> net::awaitable<void> {
      websocket::close_reason r;
      if (code) {
        r.code = *code;
        r.reason = reason;
      }
      co_await c->ws->async_close(r, tuple_awaitable);
    });
  });
}

// Bypasses the write queue, so messages still waiting there may never go out. Works in all three
// modes.
void WsTestServer::drop(int conn) {
  net::post(impl_->io, [this, conn] {
    auto c = impl_->find(conn);
    if (!c) return;
    beast::error_code ignored;
    if (c->ws) beast::get_lowest_layer(*c->ws).socket().close(ignored);
    if (c->raw) c->raw->close(ignored);
  });
}

void WsTestServer::drop_on_close_frame(int conn) {
  std::promise<void> done;
  auto ready = done.get_future();
  net::post(impl_->io, [&, this, conn] {
    if (auto c = impl_->find(conn)) c->drop_on_close = true;
    done.set_value();
  });
  // Waits for the io thread, so the flag is in force when the call returns, and the locals
  // captured by reference outlive the posted work.
  ready.wait();
}

// Returns once the connection is marked as paused. Nothing clears the mark, so reading does not
// resume.
void WsTestServer::pause_reading(int conn) {
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  net::post(impl_->io, [&, this, conn] {
    if (auto c = impl_->find(conn)) {
      c->paused = true;
      // The pending read ends at once; the socket stays open.
      beast::error_code ignored;
      if (c->ws) beast::get_lowest_layer(*c->ws).socket().cancel(ignored);
    }
    // Notifies with the lock held, so the waiting caller cannot return and destroy done_cv, a
    // local of its own, while notify_all() is still using it.
    std::lock_guard lock(done_mu);
    done = true;
    done_cv.notify_all();
  });
  std::unique_lock lock(done_mu);
  done_cv.wait(lock, [&] { return done; });
}

}  // namespace corvane_testkit
