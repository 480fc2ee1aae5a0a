/*
 * Implements a WebSocket client connection over plain TCP or TLS, with Boost.Beast and coroutines.
 * Opening resolves, connects, does the TLS handshake where needed and upgrades, all under one
 * deadline; it fills either plain_ or tls_, and the other methods work on whichever is set. Before
 * that, reads, writes and closes report not_connected. The object must be owned by a shared_ptr,
 * since the opening steps hold a reference to it. An abort sets a flag and closes the socket,
 * which ends pending operations.
 */
#include "corvane_core/io/ws_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include "corvane_core/io/task.h"

namespace corvane_core::ws {

namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view kTarget = "corvane_core::ws";
constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

// Applied before the upgrade, since the user-agent decorator acts on the handshake request.
// Beast's own timeouts and pings are turned off, so deadlines come from the timer in open and the
// limit given to close, and an idle read can wait indefinitely.
template <class Ws>
void configure(Ws& ws, const Options& options) {
  websocket::stream_base::timeout none{};
  none.handshake_timeout = websocket::stream_base::none();
  none.idle_timeout = websocket::stream_base::none();
  none.keep_alive_pings = false;
  ws.set_option(none);
  if (!options.user_agent) {
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  }
  if (options.max_message) ws.read_message_max(*options.max_message);
  if (options.write_buffer) ws.write_buffer_bytes(*options.write_buffer);
  ws.auto_fragment(options.auto_fragment);
  ws.binary(true);
}

// Tells a connection that simply stopped from a real failure. A TLS peer that drops the connection
// without its closing alert shows up as stream_truncated, so it counts as an end too.
bool is_stream_end(const beast::error_code& ec) {
  return ec == net::error::eof || ec == ssl::error::stream_truncated || ec == beast::http::error::end_of_stream;
}

}  // namespace

std::string_view step_name(Step step) noexcept {
  switch (step) {
    case Step::Url: return "url";
    case Step::Resolve: return "resolve";
    case Step::Connect: return "connect";
    case Step::Tls: return "tls";
    case Step::Upgrade: return "handshake";
  }
  return "url";
}

// Returns the outcome of the steps if they finish in time; otherwise aborts them and reports
// Cancelled or TimedOut. A URL that does not parse fails at once, before any task is started.
net::awaitable<OpenOutcome> WsConn::open(std::string url_text, Options options, Duration timeout) {
  auto url = corvane_core::ws_url::parse(url_text);
  if (!url) co_return OpenOutcome{OpenOutcome::Kind::Failed, Step::Url, "not a ws:// or wss:// URL"};

  // The steps run as their own task on the strand while this coroutine
  // waits on a timer: the timer is the deadline, and a timer wait ends at
  // once when the caller is cancelled (the steps are then aborted).
  struct Wait {
    explicit Wait(const net::any_io_executor& ex) : timer(ex) {}
    net::steady_timer timer;
    std::optional<OpenOutcome> result;
  };
  auto wait = std::make_shared<Wait>(strand_);
  wait->timer.expires_after(timeout);
  auto steps = [](std::shared_ptr<WsConn> self, std::shared_ptr<Wait> w, WsUrl u,
                  Options o) -> net::awaitable<void> { w->result = co_await self->open_steps(std::move(u), o); };
  // The task holds its own references to this object and to wait, so both outlive a caller that
  // gives up early.
  task::spawn(strand_, kTarget, "websocket open", steps(shared_from_this(), wait, std::move(*url), options),
              [wait](const task::End& end) -> net::awaitable<void> {
                // No result at this point means the steps threw or were cancelled, so a failure is
                // filled in for the waiting caller.
                if (!wait->result) {
                  wait->result = OpenOutcome{OpenOutcome::Kind::Failed, Step::Connect,
                                             end.panicked() ? "connection attempt failed" : "aborted"};
                }
                // Wakes the caller early; without this it would sit out the whole timeout after a
                // quick success.
                wait->timer.cancel();
                co_return;
              });
  // The tuple form turns expiry and cancellation into values instead of exceptions, so the code
  // below runs in each case.
  co_await wait->timer.async_wait(tuple_awaitable);
  // Looked at before the reason for waking, so an attempt that finished just as the timer fired is
  // still delivered.
  if (wait->result) co_return std::move(*wait->result);
  abort();
  const auto state = co_await net::this_coro::cancellation_state;
  if (state.cancelled() != net::cancellation_type::none) co_return OpenOutcome{OpenOutcome::Kind::Cancelled, Step::Url, {}};
  co_return OpenOutcome{OpenOutcome::Kind::TimedOut, Step::Url, {}};
}

// Each wait is followed by a look at aborted_ before the error code. An abort can arrive when an
// operation has already succeeded, and without the look the next step would start anyway. It also
// makes the text "aborted" instead of the system's message.
net::awaitable<OpenOutcome> WsConn::open_steps(WsUrl url, Options options) {
  // Keeps this object alive while the steps run, whatever the caller does.
  auto keep = shared_from_this();
  auto failed = [](Step step, const beast::error_code& ec) {
    return OpenOutcome{OpenOutcome::Kind::Failed, step, ec.message()};
  };
  auto aborted = [](Step step) { return OpenOutcome{OpenOutcome::Kind::Failed, step, "aborted"}; };

  resolver_ = std::make_unique<tcp::resolver>(strand_);
  auto [rec, endpoints] = co_await resolver_->async_resolve(url.host, url.port, tuple_awaitable);
  resolver_.reset();
  if (aborted_) co_return aborted(Step::Resolve);
  if (rec) co_return failed(Step::Resolve, rec);

  beast::error_code ec;
  if (url.tls) {
    ctx_ = std::make_unique<ssl::context>(ssl::context::tls_client);
    ctx_->set_default_verify_paths();
    ctx_->set_verify_mode(ssl::verify_peer);
    tls_ = std::make_unique<TlsWs>(strand_, *ctx_);
    configure(*tls_, options);
    std::tie(ec, std::ignore) = co_await beast::get_lowest_layer(*tls_).async_connect(endpoints, tuple_awaitable);
    if (aborted_) co_return aborted(Step::Connect);
    if (ec) co_return failed(Step::Connect, ec);
    if (options.no_delay) set_no_delay();
    auto& stream = tls_->next_layer();
    beast::error_code ip_ec;
    net::ip::make_address(url.host, ip_ec);
    // Server name indication allows only DNS names, so it is left out when the host parses as an
    // IP address. The certificate is matched against the host in both cases.
    if (ip_ec) SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str());
    stream.set_verify_callback(ssl::host_name_verification(url.host));
    std::tie(ec) = co_await stream.async_handshake(ssl::stream_base::client, tuple_awaitable);
    if (aborted_) co_return aborted(Step::Tls);
    if (ec) co_return failed(Step::Tls, ec);
    // The upgrade runs inside the finished TLS session; its error is handled below together with
    // the plain one.
    std::tie(ec) = co_await tls_->async_handshake(url.authority, url.target, tuple_awaitable);
  } else {
    plain_ = std::make_unique<PlainWs>(strand_);
    configure(*plain_, options);
    std::tie(ec, std::ignore) = co_await beast::get_lowest_layer(*plain_).async_connect(endpoints, tuple_awaitable);
    if (aborted_) co_return aborted(Step::Connect);
    if (ec) co_return failed(Step::Connect, ec);
    if (options.no_delay) set_no_delay();
    std::tie(ec) = co_await plain_->async_handshake(url.authority, url.target, tuple_awaitable);
  }
  if (aborted_) co_return aborted(Step::Upgrade);
  if (ec) co_return failed(Step::Upgrade, ec);
  co_return OpenOutcome{OpenOutcome::Kind::Opened, Step::Url, {}};
}

// Reads one whole message and copies it out of buffer_, so the result stays valid after the next
// read clears that buffer. Since the buffer is shared, only one read may be in progress at a time.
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
    const auto data = buffer_.cdata();
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    out.bytes.assign(p, p + data.size());
    out.kind = binary ? ReadOutcome::Kind::Binary : ReadOutcome::Kind::Text;
    co_return out;
  }
  out.error = ec;
  // A proper close handshake arrives as an error code; the peer's code and reason are fetched from
  // the stream.
  if (ec == websocket::error::closed) {
    out.kind = ReadOutcome::Kind::Closed;
    std::tie(out.code, out.reason) = close_reason();
    co_return out;
  }
  out.kind = is_stream_end(ec) ? ReadOutcome::Kind::Ended : ReadOutcome::Kind::Error;
  co_return out;
}

// Sets the message type before each write because it is a lasting option of the stream. The bytes
// are not copied and must stay valid until the write completes, and a second write must not start
// before then.
net::awaitable<beast::error_code> WsConn::write_as(std::span<const std::uint8_t> bytes, bool binary) {
  beast::error_code ec;
  if (plain_) {
    plain_->binary(binary);
    std::tie(ec, std::ignore) = co_await plain_->async_write(net::buffer(bytes.data(), bytes.size()), tuple_awaitable);
  } else if (tls_) {
    tls_->binary(binary);
    std::tie(ec, std::ignore) = co_await tls_->async_write(net::buffer(bytes.data(), bytes.size()), tuple_awaitable);
  } else {
    ec = net::error::not_connected;
  }
  co_return ec;
}

net::awaitable<beast::error_code> WsConn::write(std::span<const std::uint8_t> bytes) {
  return write_as(bytes, true);
}

net::awaitable<beast::error_code> WsConn::write_text(std::string_view text) {
  return write_as(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), false);
}

net::awaitable<beast::error_code> WsConn::close(std::optional<Duration> limit, websocket::close_reason reason) {
  beast::error_code ec;
  // The limit goes on the TCP layer, which closes the socket when it expires. Without a limit, a
  // peer that does not answer the close can hold this wait open.
  if (limit) {
    if (plain_) beast::get_lowest_layer(*plain_).expires_after(*limit);
    if (tls_) beast::get_lowest_layer(*tls_).expires_after(*limit);
  }
  if (plain_) {
    std::tie(ec) = co_await plain_->async_close(reason, tuple_awaitable);
  } else if (tls_) {
    std::tie(ec) = co_await tls_->async_close(reason, tuple_awaitable);
  } else {
    ec = net::error::not_connected;
  }
  co_return ec;
}

std::pair<std::optional<std::uint16_t>, std::string> WsConn::close_reason() {
  websocket::close_reason reason;
  if (plain_) {
    reason = plain_->reason();
  } else if (tls_) {
    reason = tls_->reason();
  } else {
    return {};
  }
  std::optional<std::uint16_t> code;
  // A close frame may carry no code, which becomes an empty optional; a normal closure gives 1000.
  if (reason.code != websocket::close_code::none) code = static_cast<std::uint16_t>(reason.code);
  return {code, std::string(reason.reason.data(), reason.reason.size())};
}

// Has an effect only once a stream exists. Beast calls it for ping, pong and close frames while a
// read is in progress, so it stays silent when nobody reads.
void WsConn::on_control(std::function<void()> callback) {
  auto cb = [callback = std::move(callback)](websocket::frame_type, beast::string_view) {
    if (callback) callback();
  };
  if (plain_) plain_->control_callback(cb);
  if (tls_) tls_->control_callback(cb);
}

// The returned pointer belongs to the stream and is null until one has been created.
tcp::socket* WsConn::socket() noexcept {
  if (plain_) return &beast::get_lowest_layer(*plain_).socket();
  if (tls_) return &beast::get_lowest_layer(*tls_).socket();
  return nullptr;
}

void WsConn::set_no_delay() {
  beast::error_code ignored;
  if (auto* s = socket()) s->set_option(tcp::no_delay(true), ignored);
}

int WsConn::native_handle() {
  auto* s = socket();
  return s != nullptr && s->is_open() ? s->native_handle() : -1;
}

// The flag is set first, so that steps resumed by the cancelled operations find it. It also works
// before a socket exists, during name resolution.
void WsConn::abort() noexcept {
  aborted_ = true;
  if (resolver_) resolver_->cancel();
  beast::error_code ignored;
  if (auto* s = socket()) s->close(ignored);
}

}  // namespace corvane_core::ws
