/*
 * Runs one WebSocket client connection over plain TCP or TLS. open resolves, connects and upgrades
 * in a separate coroutine while a timer holds the deadline. That coroutine fills either plain_ or
 * tls_, and read, write and close then work on whichever exists or report not_connected. abort can
 * come in while a step is suspended, so open_steps looks at aborted_ after each await before it
 * goes on.
 */
#include "ws_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

namespace corvane_viewer_core::transport::detail {

namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

template <class Ws>
void configure(Ws& ws, WsProfile profile) {
  // The stream's own timers are all off: the time limits are the timer in open and the optional
  // one in close, so a read on a silent connection waits without end.
  websocket::stream_base::timeout none{};
  none.handshake_timeout = websocket::stream_base::none();
  none.idle_timeout = websocket::stream_base::none();
  none.keep_alive_pings = false;
  ws.set_option(none);
  // The upgrade request carries the URL alone.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  if (profile == WsProfile::Session) {
    ws.read_message_max(MAX_MESSAGE_BYTES);
    ws.write_buffer_bytes(WRITE_BUFFER_BYTES);
  }
  ws.binary(true);
}

bool is_stream_end(const beast::error_code& ec) {
  return ec == net::error::eof || ec == ssl::error::stream_truncated || ec == beast::http::error::end_of_stream;
}

}  // namespace

net::awaitable<OpenOutcome> WsConn::open(std::string url_text, WsProfile profile,
                                         std::chrono::steady_clock::duration timeout) {
  auto url = corvane_core::ws_url::parse(url_text);
  if (!url) co_return OpenOutcome{OpenOutcome::Kind::Failed, "not a ws:// or wss:// URL"};

  // The steps run as their own coroutine on the strand while this one waits
  // on a timer: the timer is the deadline, and a timer wait ends at once when
  // the caller is cancelled (the steps are then aborted).
  struct Wait {
    explicit Wait(const net::any_io_executor& ex) : timer(ex) {}
    net::steady_timer timer;
    std::optional<OpenOutcome> result;
  };
  // Shared with the completion handler, since steps that outlast the deadline still store their
  // outcome here after open has returned.
  auto wait = std::make_shared<Wait>(strand_);
  wait->timer.expires_after(timeout);
  net::co_spawn(strand_, open_steps(std::move(*url), profile),
                [wait](std::exception_ptr error, OpenOutcome outcome) {
                  if (error) outcome = OpenOutcome{OpenOutcome::Kind::Failed, "connection attempt failed"};
                  wait->result = std::move(outcome);
                  wait->timer.cancel();
                });
  co_await wait->timer.async_wait(tuple_awaitable);
  // Steps that stored a result win, even if the timer has expired too. Without a result, the wait
  // ended by expiry or by cancellation of the caller, which the cancellation state tells apart.
  if (wait->result) co_return std::move(*wait->result);
  // Cancels the lookup or closes the socket so that the steps still running end soon; they hold
  // their own reference to this object.
  abort();
  const auto state = co_await net::this_coro::cancellation_state;
  if (state.cancelled() != net::cancellation_type::none) co_return OpenOutcome{OpenOutcome::Kind::Cancelled, {}};
  co_return OpenOutcome{OpenOutcome::Kind::TimedOut, {}};
}

net::awaitable<OpenOutcome> WsConn::open_steps(WsUrl url, WsProfile profile) {
  // Keeps this object alive while the steps run, whatever the caller does.
  auto keep = shared_from_this();
  auto failed = [](const beast::error_code& ec) { return OpenOutcome{OpenOutcome::Kind::Failed, ec.message()}; };
  const auto aborted = OpenOutcome{OpenOutcome::Kind::Failed, "aborted"};

  resolver_ = std::make_unique<tcp::resolver>(strand_);
  auto [rec, endpoints] = co_await resolver_->async_resolve(url.host, url.port, tuple_awaitable);
  resolver_.reset();
  // An abort during the lookup finds no socket to close, so without this check the steps would go
  // on to open one.
  if (aborted_) co_return aborted;
  if (rec) co_return failed(rec);

  beast::error_code ec;
  if (url.tls) {
    ctx_ = std::make_unique<ssl::context>(ssl::context::tls_client);
    ctx_->set_default_verify_paths();
    ctx_->set_verify_mode(ssl::verify_peer);
    tls_ = std::make_unique<TlsWs>(strand_, *ctx_);
    configure(*tls_, profile);
    std::tie(ec, std::ignore) = co_await beast::get_lowest_layer(*tls_).async_connect(endpoints, tuple_awaitable);
    if (aborted_) co_return aborted;
    if (ec) co_return failed(ec);
    auto& stream = tls_->next_layer();
    beast::error_code ip_ec;
    net::ip::make_address(url.host, ip_ec);
    // A host that parses as an IP address gives no error and gets no SNI. This and the verify
    // callback must be in place before the TLS handshake, which uses them.
    if (ip_ec) SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str());
    stream.set_verify_callback(ssl::host_name_verification(url.host));
    std::tie(ec) = co_await stream.async_handshake(ssl::stream_base::client, tuple_awaitable);
    if (aborted_) co_return aborted;
    if (ec) co_return failed(ec);
    std::tie(ec) = co_await tls_->async_handshake(url.authority, url.target, tuple_awaitable);
  } else {
    plain_ = std::make_unique<PlainWs>(strand_);
    configure(*plain_, profile);
    std::tie(ec, std::ignore) = co_await beast::get_lowest_layer(*plain_).async_connect(endpoints, tuple_awaitable);
    if (aborted_) co_return aborted;
    if (ec) co_return failed(ec);
    std::tie(ec) = co_await plain_->async_handshake(url.authority, url.target, tuple_awaitable);
  }
  if (aborted_) co_return aborted;
  if (ec) co_return failed(ec);
  co_return OpenOutcome{OpenOutcome::Kind::Opened, {}};
}

// Sorts a failed read into Closed (a close frame came), Ended (the stream stopped without one) and
// Error. Text messages come back as Other, without their bytes. One read may run at a time, as
// reads share buffer_.
net::awaitable<ReadOutcome> WsConn::read() {
  ReadOutcome out;
  buffer_.clear();
  beast::error_code ec;
  bool binary = false;
  if (plain_) {
    std::tie(ec, std::ignore) = co_await plain_->async_read(buffer_, tuple_awaitable);
    binary = plain_->got_binary();
  } else if (tls_) {
    std::tie(ec, std::ignore) = co_await tls_->async_read(buffer_, tuple_awaitable);
    binary = tls_->got_binary();
  } else {
    out.error = net::error::not_connected;
    co_return out;
  }
  if (!ec) {
    if (binary) {
      const auto data = buffer_.cdata();
      const auto* p = static_cast<const std::uint8_t*>(data.data());
      out.bytes.assign(p, p + data.size());
      out.kind = ReadOutcome::Kind::Binary;
    } else {
      out.kind = ReadOutcome::Kind::Other;
    }
    co_return out;
  }
  if (ec == websocket::error::closed) {
    out.kind = ReadOutcome::Kind::Closed;
    std::tie(out.code, out.reason) = close_reason();
    co_return out;
  }
  out.kind = is_stream_end(ec) ? ReadOutcome::Kind::Ended : ReadOutcome::Kind::Error;
  out.error = ec;
  co_return out;
}

// The span must stay valid until the write completes, and Beast allows one write in progress at a
// time.
net::awaitable<beast::error_code> WsConn::write(std::span<const std::uint8_t> bytes) {
  beast::error_code ec;
  if (plain_) {
    std::tie(ec, std::ignore) = co_await plain_->async_write(net::buffer(bytes.data(), bytes.size()), tuple_awaitable);
  } else if (tls_) {
    std::tie(ec, std::ignore) = co_await tls_->async_write(net::buffer(bytes.data(), bytes.size()), tuple_awaitable);
  } else {
    ec = net::error::not_connected;
  }
  co_return ec;
}

// The limit sits on the TCP layer, as the WebSocket stream's own handshake timer is off; without a
// limit the closing handshake may wait for as long as the peer stays silent.
net::awaitable<beast::error_code> WsConn::close(std::optional<std::chrono::steady_clock::duration> limit) {
  beast::error_code ec;
  if (limit) {
    if (plain_) beast::get_lowest_layer(*plain_).expires_after(*limit);
    if (tls_) beast::get_lowest_layer(*tls_).expires_after(*limit);
  }
  if (plain_) {
    std::tie(ec) = co_await plain_->async_close(websocket::close_reason{}, tuple_awaitable);
  } else if (tls_) {
    std::tie(ec) = co_await tls_->async_close(websocket::close_reason{}, tuple_awaitable);
  } else {
    ec = net::error::not_connected;
  }
  co_return ec;
}

std::pair<std::optional<std::uint16_t>, std::string> WsConn::close_reason() {
  // with_ws dereferences tls_ whenever plain_ is empty, so the case with neither must leave here.
  if (!plain_ && !tls_) return {};
  const websocket::close_reason reason = with_ws([](auto& ws) { return ws.reason(); });
  std::optional<std::uint16_t> code;
  // Beast reports a missing code as none, which becomes an empty optional rather than the number
  // 0.
  if (reason.code != websocket::close_code::none) code = static_cast<std::uint16_t>(reason.code);
  return {code, std::string(reason.reason.data(), reason.reason.size())};
}

void WsConn::set_no_delay() {
  if (!plain_) return;
  beast::error_code ignored;
  beast::get_lowest_layer(*plain_).socket().set_option(tcp::no_delay(true), ignored);
}

void WsConn::abort() noexcept {
  // The flag also stops steps with no pending operation left to cancel, such as one whose
  // completion is already queued.
  aborted_ = true;
  if (resolver_) resolver_->cancel();
  beast::error_code ignored;
  if (plain_) beast::get_lowest_layer(*plain_).socket().close(ignored);
  if (tls_) beast::get_lowest_layer(*tls_).socket().close(ignored);
}

}  // namespace corvane_viewer_core::transport::detail
