// The WebSocket client under the viewer's LAN and relay clients (private to
// this library): URL splitting, opening over TCP or TLS within a deadline,
// reading and writing binary messages, and closing.
//
// TLS ("wss://") verifies the server against the system's trusted roots
// (OpenSSL's default paths, which honour SSL_CERT_FILE) with the URL's host
// as the expected name and as SNI (for a name, not an IP literal), and
// presents no client certificate. The upgrade request carries the URL
// alone: no subprotocol and no added header.
//
// A WsConn lives on one strand and is held by a shared_ptr (open keeps it
// alive while its steps run); every call is made from that strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "corvane_core/ws_url.h"

namespace corvane_viewer_core::transport::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

using corvane_core::ws_url::WsUrl;

// Settings of the session transports: messages and frames up to 256 KiB and
// a write buffer of 128 KiB. The probe keeps the library's defaults.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 262144;
inline constexpr std::size_t WRITE_BUFFER_BYTES = 131072;
enum class WsProfile : std::uint8_t { Session, LibraryDefaults };

struct OpenOutcome {
  enum class Kind : std::uint8_t { Opened, Failed, TimedOut, Cancelled };
  Kind kind = Kind::Failed;
  std::string error;  // the display form of the error, for Failed
};

// What one read gave.
struct ReadOutcome {
  enum class Kind : std::uint8_t { Binary, Other, Closed, Ended, Error };
  Kind kind = Kind::Error;
  std::vector<std::uint8_t> bytes;  // for Binary
  std::optional<std::uint16_t> code;  // for Closed: from the close frame, when it had one
  std::string reason;                 // for Closed
  beast::error_code error;            // for Error
};

class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  using PlainWs = websocket::stream<beast::tcp_stream>;
  using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  explicit WsConn(net::any_io_executor strand) : strand_(std::move(strand)) {}

  // Resolves, connects, runs TLS for wss:// and the upgrade, all within
  // `timeout`. Cancelling the awaiting coroutine ends it with Cancelled.
  net::awaitable<OpenOutcome> open(std::string url, WsProfile profile, std::chrono::steady_clock::duration timeout);

  net::awaitable<ReadOutcome> read();
  // One binary message.
  net::awaitable<beast::error_code> write(std::span<const std::uint8_t> bytes);
  // A close frame without code or reason, then the closing handshake; with
  // a limit the socket is dropped when the handshake takes longer.
  net::awaitable<beast::error_code> close(std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

  // The code and reason of the peer's close frame, once one arrived.
  std::pair<std::optional<std::uint16_t>, std::string> close_reason();

  // Turns Nagle's algorithm off on a plain TCP connection (errors ignored).
  void set_no_delay();
  bool is_tls() const noexcept { return tls_ != nullptr; }
  bool is_open() const noexcept { return plain_ != nullptr || tls_ != nullptr; }

  // Closes the socket at once: pending operations end with an error and an
  // open under way stops.
  void abort() noexcept;

 private:
  net::awaitable<OpenOutcome> open_steps(WsUrl url, WsProfile profile);
  template <class F>
  decltype(auto) with_ws(F&& f) {
    if (plain_) return f(*plain_);
    return f(*tls_);
  }

  net::any_io_executor strand_;
  std::unique_ptr<net::ssl::context> ctx_;
  std::unique_ptr<net::ip::tcp::resolver> resolver_;
  std::unique_ptr<PlainWs> plain_;
  std::unique_ptr<TlsWs> tls_;
  beast::flat_buffer buffer_;
  bool aborted_ = false;
};

}  // namespace corvane_viewer_core::transport::detail
