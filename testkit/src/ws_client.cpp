#include "corvane_testkit/ws_client.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace corvane_testkit {
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct WsTestClient::Impl {
  net::io_context io;
  ssl::context ctx{ssl::context::tls_client};
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> tls;

  tcp::socket* socket() {
    if (plain) return &beast::get_lowest_layer(*plain).socket();
    if (tls) return &beast::get_lowest_layer(*tls).socket();
    return nullptr;
  }

  void abort() {
    if (auto* s = socket()) {
      beast::error_code ec;
      s->close(ec);
    }
  }

  // Runs one coroutine to completion or until the time-out, which drops the
  // connection. Returns the coroutine's result, or nothing on time-out.
  template <class T>
  std::optional<T> run(net::awaitable<T> op, std::chrono::milliseconds timeout) {
    std::optional<T> result;
    bool finished = false;
    net::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
      finished = true;
      if (!e) result = std::move(value);
    });
    io.restart();
    io.run_for(timeout);
    if (!finished) {
      abort();
      io.restart();
      io.run();
      return std::nullopt;
    }
    return result;
  }

  template <class Ws>
  net::awaitable<Message> read_one(Ws& ws) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, tuple_awaitable);
    Message m;
    if (ec) {
      m.kind = ec == websocket::error::closed ? Message::Kind::Closed : Message::Kind::Error;
      m.error = ec.message();
      co_return m;
    }
    const auto data = buffer.cdata();
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    m.data.assign(p, p + data.size());
    m.kind = ws.got_binary() ? Message::Kind::Binary : Message::Kind::Text;
    co_return m;
  }

  template <class Ws>
  net::awaitable<bool> write_one(Ws& ws, std::span<const std::uint8_t> bytes, bool binary) {
    ws.binary(binary);
    auto [ec, n] = co_await ws.async_write(net::buffer(bytes.data(), bytes.size()), tuple_awaitable);
    co_return !ec;
  }
};

WsTestClient::WsTestClient() : impl_(std::make_unique<Impl>()) {}
WsTestClient::~WsTestClient() {
  if (impl_) impl_->abort();
}

std::string WsTestClient::connect(const std::string& url, std::chrono::milliseconds timeout) {
  const bool secure = url.starts_with("wss://");
  if (!secure && !url.starts_with("ws://")) return "not a ws:// or wss:// URL";
  std::string rest = url.substr(secure ? 6 : 5);
  const auto slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  const auto colon = authority.rfind(':');
  const std::string host = colon == std::string::npos ? authority : authority.substr(0, colon);
  const std::string port = colon == std::string::npos ? (secure ? "443" : "80") : authority.substr(colon + 1);

  Impl& im = *impl_;
  if (secure) {
    im.ctx.set_default_verify_paths();
    im.ctx.set_verify_mode(ssl::verify_peer);
    im.tls = std::make_unique<TlsWs>(im.io, im.ctx);
  } else {
    im.plain = std::make_unique<PlainWs>(im.io);
  }
  auto op = [&]() -> net::awaitable<std::string> {
    tcp::resolver resolver(im.io);
    auto [rec, endpoints] = co_await resolver.async_resolve(host, port, tuple_awaitable);
    if (rec) co_return "resolve: " + rec.message();
    if (im.plain) {
      auto [ec, ep] = co_await beast::get_lowest_layer(*im.plain).async_connect(endpoints, tuple_awaitable);
      if (ec) co_return "connect: " + ec.message();
      auto [hec] = co_await im.plain->async_handshake(authority, path, tuple_awaitable);
      if (hec) co_return "handshake: " + hec.message();
    } else {
      auto [ec, ep] = co_await beast::get_lowest_layer(*im.tls).async_connect(endpoints, tuple_awaitable);
      if (ec) co_return "connect: " + ec.message();
      SSL* ssl_handle = im.tls->next_layer().native_handle();
      beast::error_code ip_ec;
      net::ip::make_address(host, ip_ec);
      if (ip_ec) SSL_set_tlsext_host_name(ssl_handle, host.c_str());
      im.tls->next_layer().set_verify_callback(ssl::host_name_verification(host));
      auto [tec] = co_await im.tls->next_layer().async_handshake(ssl::stream_base::client, tuple_awaitable);
      if (tec) co_return "tls: " + tec.message();
      auto [hec] = co_await im.tls->async_handshake(authority, path, tuple_awaitable);
      if (hec) co_return "handshake: " + hec.message();
    }
    co_return std::string();
  };
  auto r = im.run(op(), timeout);
  return r ? *r : "timed out";
}

bool WsTestClient::send(std::span<const std::uint8_t> frame) {
  Impl& im = *impl_;
  std::optional<bool> r;
  if (im.plain) r = im.run(im.write_one(*im.plain, frame, true), std::chrono::seconds(30));
  if (im.tls) r = im.run(im.write_one(*im.tls, frame, true), std::chrono::seconds(30));
  return r.value_or(false);
}

bool WsTestClient::send_text(const std::string& text) {
  Impl& im = *impl_;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::optional<bool> r;
  if (im.plain) r = im.run(im.write_one(*im.plain, bytes, false), std::chrono::seconds(30));
  if (im.tls) r = im.run(im.write_one(*im.tls, bytes, false), std::chrono::seconds(30));
  return r.value_or(false);
}

WsTestClient::Message WsTestClient::read(std::chrono::milliseconds timeout) {
  Impl& im = *impl_;
  std::optional<Message> r;
  if (im.plain) r = im.run(im.read_one(*im.plain), timeout);
  if (im.tls) r = im.run(im.read_one(*im.tls), timeout);
  if (!r) {
    Message m;
    m.kind = Message::Kind::Timeout;
    m.error = "timed out";
    return m;
  }
  return *r;
}

std::optional<std::vector<std::uint8_t>> WsTestClient::read_type(std::uint8_t type, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    Message m = read(left);
    if (m.kind == Message::Kind::Binary) {
      if (!m.data.empty() && m.data[0] == type) return std::move(m.data);
      continue;
    }
    if (m.kind == Message::Kind::Text) continue;
    return std::nullopt;
  }
}

void WsTestClient::close() {
  Impl& im = *impl_;
  auto op = [&]() -> net::awaitable<bool> {
    if (im.plain) {
      auto [ec] = co_await im.plain->async_close(websocket::close_code::normal, tuple_awaitable);
      if (ec) co_return false;
    } else if (im.tls) {
      auto [ec] = co_await im.tls->async_close(websocket::close_code::normal, tuple_awaitable);
      if (ec) co_return false;
    }
    co_return true;
  };
  im.run(op(), std::chrono::seconds(5));
  im.abort();
}

}  // namespace corvane_testkit
