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
#include <memory>
#include <string>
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
};

struct Response {
  long status = 0;
  std::string body;  // at most the first MAX_RESPONSE_BODY bytes
};

inline constexpr std::size_t MAX_RESPONSE_BODY = 1 << 20;

enum class ErrorKind {
  InvalidRequest,  // refused before sending: method, URL scheme, a header with a line break
  Timeout,
  Transport,  // name resolution, connection, TLS, a broken reply
  Cancelled,  // the request's cancel flag was set
};

struct Error {
  ErrorKind kind = ErrorKind::Transport;
  std::string message;
};

// Sends the request and waits for the whole response. Any HTTP status is a
// response; only a request that got none is an error. Safe to call from
// several threads at once.
std::expected<Response, Error> send(const Request& request);

}  // namespace corvane_core::http
