// The one HTTP client of the libraries (libcurl underneath): a single request
// with a time limit, no retries, no redirects followed, http and https only,
// the server's certificate checked against the system's roots (OpenSSL's
// SSL_CERT_FILE and SSL_CERT_DIR, when set, name them). A request with an
// Authorization header is refused over plain http:// unless the host is a
// loopback address (ws_url::cleartext_refusal): tokens never travel in the
// clear.
//
// Nothing here logs: requests carry credentials in their headers.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_core::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "POST";  // "GET" or "POST"
  std::string url;
  std::vector<Header> headers;
  std::string body;  // POST only
  std::chrono::milliseconds timeout{20'000};
  // When given and set (from any thread), the request is given up at once:
  // its connection is closed and send answers Cancelled.
  std::shared_ptr<const std::atomic<bool>> cancel = nullptr;
  // A proxy URL ("http://host:port", "socks5://host"); empty: libcurl's
  // default (the standard proxy variables of the environment).
  std::string proxy = {};
  // send() only. Unset: the body is kept up to MAX_RESPONSE_BODY bytes and
  // the rest is read and dropped. Set: a body longer than this many bytes
  // (by its Content-Length, or as it arrives) ends the transfer there and
  // send answers TooLarge, so a server cannot make the client read more.
  std::optional<std::size_t> body_limit = std::nullopt;
};

struct Response {
  long status = 0;
  std::string body;  // at most the first MAX_RESPONSE_BODY bytes (or the request's body_limit)
};

inline constexpr std::size_t MAX_RESPONSE_BODY = 1 << 20;

enum class ErrorKind {
  InvalidRequest,  // refused before sending: method, URL scheme, a header with a line break
  Timeout,
  Transport,  // name resolution, connection, TLS, a broken reply
  Cancelled,  // the request's cancel flag was set
  TooLarge,   // the body is longer than the request's body_limit
};

struct Error {
  ErrorKind kind = ErrorKind::Transport;
  std::string message;
};

// The standard reason phrase of an HTTP status ("Not Found" for 404), or
// "Unknown Status" for a code without one.
std::string_view reason_phrase(long status) noexcept;

// A streamed response's status line and headers, as they arrived.
struct Head {
  long status = 0;
  std::vector<Header> headers;  // names as the server wrote them

  // The first header of that name (compared without regard to case).
  const std::string* header(std::string_view name) const;
};

// What receives a streamed response: `on_head` once the headers are in,
// then `on_data` for each piece of the body. Either answers false to stop
// the transfer there (stream then answers Stopped).
struct StreamSink {
  std::function<bool(const Head&)> on_head;
  std::function<bool(std::string_view)> on_data;
};

enum class StreamEnd {
  Complete,  // the whole body arrived
  Stopped,   // the sink stopped it
};

// Sends a GET request and streams the response into `sink`, never holding
// the body. `request.timeout` is not a limit on the whole transfer here:
// the request fails with Timeout when no byte arrives for that long.
// Otherwise as send: any status is a response; only a request that got none,
// or a body cut short, is an error.
std::expected<StreamEnd, Error> stream(const Request& request, const StreamSink& sink);

// Sends the request and waits for the whole response. Any HTTP status is a
// response; only a request that got none is an error. Safe to call from
// several threads at once.
std::expected<Response, Error> send(const Request& request);

}  // namespace corvane_core::http
