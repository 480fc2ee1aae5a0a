// The program's one WebSocket client: the host's relay client, the viewer's
// LAN and relay clients and the test client all speak through it.
//
// open() resolves, connects, runs TLS for wss:// and the upgrade, all within
// one deadline; cancelling the awaiting coroutine ends it at once. TLS
// verifies the server against the system's trusted roots (OpenSSL's default
// paths, which honour SSL_CERT_FILE) with the URL's host as the expected
// name and as SNI (for a name, not an IP literal), and presents no client
// certificate. The upgrade request carries the URL alone unless the options
// keep the library's User-Agent header; no subprotocol.
//
// A WsConn lives on one strand and is held by a shared_ptr (open keeps it
// alive while its steps run); every call is made from that strand, except
// abort(), which must be posted there too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "corvane_core/ws_url.h"

namespace corvane_core::ws {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

using Duration = std::chrono::steady_clock::duration;
using corvane_core::ws_url::WsUrl;

// Stream settings; an absent size keeps the library's default.
struct Options {
  std::optional<std::size_t> max_message;   // largest message read
  std::optional<std::size_t> write_buffer;  // bytes per frame written
  bool auto_fragment = true;                // split large writes into frames
  bool user_agent = false;                  // keep the library's User-Agent header
  bool no_delay = false;                    // TCP_NODELAY once connected
};

// The step of open() a failure happened in.
enum class Step : std::uint8_t { Url, Resolve, Connect, Tls, Upgrade };
std::string_view step_name(Step step) noexcept;  // "url", "resolve", "connect", "tls", "handshake"

struct OpenOutcome {
  enum class Kind : std::uint8_t { Opened, Failed, TimedOut, Cancelled };
  Kind kind = Kind::Failed;
  Step step = Step::Url;  // for Failed
  std::string error;      // for Failed: the display form of the error
};

// What one read gave.
struct ReadOutcome {
  enum class Kind : std::uint8_t { Binary, Text, Closed, Ended, Error };
  Kind kind = Kind::Error;
  std::vector<std::uint8_t> bytes;     // for Binary and Text
  std::optional<std::uint16_t> code;   // for Closed: from the close frame, when it had one
  std::string reason;                  // for Closed
  beast::error_code error;             // for Closed, Ended and Error
};

class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  using PlainWs = websocket::stream<beast::tcp_stream>;
  using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  explicit WsConn(net::any_io_executor strand) : strand_(std::move(strand)) {}

  net::awaitable<OpenOutcome> open(std::string url, Options options, Duration timeout);

  net::awaitable<ReadOutcome> read();
  // One binary (or text) message.
  net::awaitable<beast::error_code> write(std::span<const std::uint8_t> bytes);
  net::awaitable<beast::error_code> write_text(std::string_view text);
  // A close frame (without code or reason unless given), then the closing
  // handshake; with a limit the socket is dropped when the handshake takes
  // longer.
  net::awaitable<beast::error_code> close(std::optional<Duration> limit = std::nullopt,
                                          websocket::close_reason reason = {});

  // The code and reason of the peer's close frame, once one arrived.
  std::pair<std::optional<std::uint16_t>, std::string> close_reason();

  // Called for every ping, pong and close frame that arrives.
  void on_control(std::function<void()> callback);

  // Turns Nagle's algorithm off (errors ignored).
  void set_no_delay();
  // The socket's descriptor, or -1 before open.
  int native_handle();
  bool is_tls() const noexcept { return tls_ != nullptr; }
  bool is_open() const noexcept { return plain_ != nullptr || tls_ != nullptr; }

  // Closes the socket at once: pending operations end with an error and an
  // open under way stops.
  void abort() noexcept;

 private:
  net::awaitable<OpenOutcome> open_steps(WsUrl url, Options options);
  net::awaitable<beast::error_code> write_as(std::span<const std::uint8_t> bytes, bool binary);
  net::ip::tcp::socket* socket() noexcept;

  net::any_io_executor strand_;
  std::unique_ptr<net::ssl::context> ctx_;
  std::unique_ptr<net::ip::tcp::resolver> resolver_;
  std::unique_ptr<PlainWs> plain_;
  std::unique_ptr<TlsWs> tls_;
  beast::flat_buffer buffer_;
  bool aborted_ = false;
};

}  // namespace corvane_core::ws
