/*
 * Wraps the coroutine-based WebSocket connection in blocking calls for tests. Each operation goes
 * through Impl::run, which drives a private io_context on the calling thread until the coroutine
 * ends or its time is up. Nothing runs between calls, so the connection makes progress only inside
 * one. A time-out drops the connection, after which a new connect is the way on.
 */
#include "corvane_testkit/ws_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "corvane_core/io/ws_conn.h"

namespace corvane_testkit {
namespace net = boost::asio;
namespace ws = corvane_core::ws;

struct WsTestClient::Impl {
  // Declared before conn, which is built on its executor; members are destroyed in reverse order,
  // so io outlives this reference to conn.
  net::io_context io;
  std::shared_ptr<ws::WsConn> conn = std::make_shared<ws::WsConn>(io.get_executor());

  // Runs one coroutine to completion or until the time-out, which drops the
  // connection. Returns the coroutine's result, or nothing on time-out.
  template <class T>
  std::optional<T> run(net::awaitable<T> op, std::chrono::milliseconds timeout) {
    std::optional<T> result;
    bool finished = false;
    // The handler writes to locals of run() by reference, so run() must not return before it has
    // been called.
    net::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
      finished = true;
      // An exception leaves result empty, so callers see it in the same way as a time-out.
      if (!e) result = std::move(value);
    });
    // An io_context that ran out of work stays stopped, and without restart() the next run would
    // return at once.
    io.restart();
    io.run_for(timeout);
    if (!finished) {
      // Aborting makes the pending operation end; the second run then has no time limit and lasts
      // until the handler has been called and the references to the locals are finished with.
      conn->abort();
      io.restart();
      io.run();
      return std::nullopt;
    }
    return result;
  }
};

WsTestClient::WsTestClient() : impl_(std::make_unique<Impl>()) {}
WsTestClient::~WsTestClient() {
  if (impl_) impl_->conn->abort();
}

std::string WsTestClient::connect(const std::string& url, std::chrono::milliseconds timeout) {
  Impl& im = *impl_;
  ws::Options options;
  options.user_agent = true;
  // The outer limit is one second longer than the one given to open(), so open() can report its
  // own time-out first.
  auto r = im.run(im.conn->open(url, options, timeout), timeout + std::chrono::seconds(1));
  if (!r || r->kind == ws::OpenOutcome::Kind::TimedOut || r->kind == ws::OpenOutcome::Kind::Cancelled) {
    return "timed out";
  }
  if (r->kind == ws::OpenOutcome::Kind::Opened) return {};
  // An error in the URL step is returned bare; errors of other steps get the step's name and a
  // colon in front. An empty string means connected.
  if (r->step == ws::Step::Url) return r->error;
  return std::string(ws::step_name(r->step)) + ": " + r->error;
}

bool WsTestClient::send(std::span<const std::uint8_t> frame) {
  Impl& im = *impl_;
  if (!im.conn->is_open()) return false;
  auto r = im.run(im.conn->write(frame), std::chrono::seconds(30));
  // The inner value is an error, so success needs a result that holds none; a time-out and a
  // failed write both give false.
  return r && !*r;
}

bool WsTestClient::send_text(const std::string& text) {
  Impl& im = *impl_;
  if (!im.conn->is_open()) return false;
  auto r = im.run(im.conn->write_text(text), std::chrono::seconds(30));
  return r && !*r;
}

// A time-out here is not a harmless poll: run() aborts the connection, so a later read cannot pick
// up the message.
WsTestClient::Message WsTestClient::read(std::chrono::milliseconds timeout) {
  Impl& im = *impl_;
  Message m;
  if (!im.conn->is_open()) {
    m.error = "not connected";
    return m;
  }
  auto r = im.run(im.conn->read(), timeout);
  if (!r) {
    m.kind = Message::Kind::Timeout;
    m.error = "timed out";
    return m;
  }
  switch (r->kind) {
    case ws::ReadOutcome::Kind::Binary:
    case ws::ReadOutcome::Kind::Text:
      m.kind = r->kind == ws::ReadOutcome::Kind::Binary ? Message::Kind::Binary : Message::Kind::Text;
      m.data = std::move(r->bytes);
      break;
    case ws::ReadOutcome::Kind::Closed:
      m.kind = Message::Kind::Closed;
      m.error = r->error.message();
      break;
    case ws::ReadOutcome::Kind::Ended:
    case ws::ReadOutcome::Kind::Error:
      m.kind = Message::Kind::Error;
      m.error = r->error.message();
      break;
  }
  return m;
}

std::optional<std::vector<std::uint8_t>> WsTestClient::read_type(std::uint8_t type, std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so skipped messages use up the time instead of extending it. With
  // 1000 ms and an unwanted message after 400, about 600 remain for the next read.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    Message m = read(left);
    if (m.kind == Message::Kind::Binary) {
      // The first byte is the message type. Empty frames, other types and text messages are
      // dropped for good, not kept for a later call.
      if (!m.data.empty() && m.data[0] == type) return std::move(m.data);
      continue;
    }
    if (m.kind == Message::Kind::Text) continue;
    return std::nullopt;
  }
}

void WsTestClient::close() {
  Impl& im = *impl_;
  if (im.conn->is_open()) {
    // The closing handshake gets 5 seconds and its result is ignored, as the abort below ends the
    // connection in either case.
    im.run(im.conn->close(std::nullopt, boost::beast::websocket::close_code::normal), std::chrono::seconds(5));
  }
  im.conn->abort();
}

}  // namespace corvane_testkit
