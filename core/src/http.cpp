/*
 * Runs HTTP requests over libcurl in two forms: send() collects the body into a Response, and
 * stream() hands the head and then the body pieces to a sink as they arrive. Both start in
 * prepare_request, which refuses bad input before any libcurl call and returns a configured
 * handle. The handle borrows the request's body and cancel flag, and the callbacks borrow locals
 * of the running function, so these must live until curl_easy_perform returns. An HTTP error
 * status such as 404 is an ordinary result, not an Error.
 */
#include "corvane_core/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "corvane_core/env.h"
#include "corvane_core/ws_url.h"

namespace corvane_core::http {
namespace {

void global_init() {
  // curl_global_init must run before the first easy handle; call_once makes racing first requests
  // wait for the one that does it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A CR or LF would end the header line early and let the rest pass as another header, and a NUL
// would cut the text at c_str().
bool safe_header_text(std::string_view text) {
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// The body of a send(): kept up to `keep` bytes; with `refuse` set, a body
// longer than that ends the transfer (`over` tells why).
struct Collected {
  std::string* body = nullptr;
  std::size_t keep = MAX_RESPONSE_BODY;
  bool refuse = false;
  bool over = false;
};

// libcurl's write callback; returning anything but n fails the transfer. With keep 10 and 8 bytes
// held, a piece of 5 sets `over` and aborts when `refuse` is set; otherwise 2 bytes are appended,
// 3 are dropped, and 5 is still returned so that the transfer goes on.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* c = static_cast<Collected*>(user);
  const std::size_t n = size * count;
  if (c->refuse && n > c->keep - c->body->size()) {
    c->over = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (c->body->size() < c->keep) c->body->append(data, std::min(n, c->keep - c->body->size()));
  return n;
}

Error too_large(std::size_t limit) {
  return Error{ErrorKind::TooLarge, "the response body is larger than " + std::to_string(limit) + " bytes"};
}

// libcurl's progress callback, about once a second and on every transfer
// event: a non-zero answer aborts the transfer.
int check_cancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* flag = static_cast<const std::atomic<bool>*>(user);
  return flag->load() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool is_authorization(std::string_view name) {
  constexpr std::string_view kName = "authorization";
  return name.size() == kName.size() && std::equal(kName.begin(), kName.end(), name.begin(), [](char a, char b) {
           return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
         });
}

std::unexpected<Error> invalid(std::string message) { return std::unexpected(Error{ErrorKind::InvalidRequest, std::move(message)}); }


// A request checked and set up on an easy handle, not yet performed.
struct PreparedRequest {
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  // On the heap so that the address given to CURLOPT_ERRORBUFFER stays valid when this struct is
  // moved out to the caller.
  std::unique_ptr<char[]> error_text = std::make_unique<char[]>(CURL_ERROR_SIZE);
};

std::expected<PreparedRequest, Error> prepare_request(const Request& request) {
  if (request.method != "GET" && request.method != "POST") return invalid("unsupported method");
  const std::string_view url(request.url);
  if (!url.starts_with("http://") && !url.starts_with("https://")) return invalid("not an http or https URL");
  if (!safe_header_text(url) || url.find(' ') != std::string_view::npos) return invalid("URL holds a space or line break");
  if (!safe_header_text(request.proxy)) return invalid("proxy holds a line break");
  for (const auto& h : request.headers) {
    if (h.name.empty() || !safe_header_text(h.name) || !safe_header_text(h.value) ||
        h.name.find(':') != std::string::npos) {
      return invalid("header with an empty name, a colon in its name or a line break");
    }
    // Credentials are subject to ws_url::cleartext_refusal for this URL; a message from it becomes
    // the error, and the request is not sent.
    if (is_authorization(h.name)) {
      if (auto refusal = ws_url::cleartext_refusal(url)) return invalid(std::move(*refusal));
    }
  }

  global_init();
  PreparedRequest p;
  p.easy.reset(curl_easy_init());
  if (!p.easy) return std::unexpected(Error{ErrorKind::Transport, "cannot start a request"});
  CURL* c = p.easy.get();

  auto add_header = [&](const std::string& line) {
    // curl_slist_append returns the list's head, or null with the old list intact. The old pointer
    // is released before the reset because its nodes are now part of the new list; a plain reset
    // would free them while in use.
    curl_slist* next = curl_slist_append(p.headers.get(), line.c_str());
    if (next != nullptr) {
      (void)p.headers.release();
      p.headers.reset(next);
    }
    return next != nullptr;
  };
  for (const auto& h : request.headers) {
    if (!add_header(h.name + ": " + h.value)) return std::unexpected(Error{ErrorKind::Transport, "out of memory"});
  }
  // No "Expect: 100-continue" round trip before the body.
  if (!add_header("Expect:")) return std::unexpected(Error{ErrorKind::Transport, "out of memory"});

  p.error_text[0] = '\0';
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed: a 302 comes back as the response, and the headers, Authorization
  // included, are not resent to a URL that skipped the checks above.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The system's roots as OpenSSL finds them: libcurl's built-in bundle
  // path would ignore OpenSSL's standard variables, which the relay's
  // WebSocket client honours.
  if (auto file = env::raw("SSL_CERT_FILE"); file && !file->empty()) {
    // libcurl copies string options such as this one, so the temporary may go at the end of the
    // statement.
    curl_easy_setopt(c, CURLOPT_CAINFO, std::string(*file).c_str());
  }
  if (auto dir = env::raw("SSL_CERT_DIR"); dir && !dir->empty()) {
    curl_easy_setopt(c, CURLOPT_CAPATH, std::string(*dir).c_str());
  }
  if (!request.proxy.empty()) curl_easy_setopt(c, CURLOPT_PROXY, request.proxy.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, p.headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, p.error_text.get());
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // Unlike the string options, this pointer is kept without a copy. The explicit size lets the
    // body hold NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  if (request.cancel) {
    if (request.cancel->load()) return std::unexpected(Error{ErrorKind::Cancelled, "request cancelled"});
    // Progress reports are off by default, and check_cancel would never be called without this.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, check_cancel);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, request.cancel.get());
  }
  return p;
}

// Cancellation is tested first, as a non-zero answer from check_cancel surfaces as this code. The
// text comes from the handle's error buffer when libcurl filled it, otherwise from the general
// text for the code.
Error perform_error(CURLcode rc, const PreparedRequest& p) {
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Error{ErrorKind::Cancelled, "request cancelled"};
  std::string message = p.error_text[0] != '\0' ? std::string(p.error_text.get()) : std::string(curl_easy_strerror(rc));
  const ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout
                         : rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL ? ErrorKind::InvalidRequest
                                                                                          : ErrorKind::Transport;
  return Error{kind, std::move(message)};
}

bool header_name_equals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
           return lower(x) == lower(y);
         });
}

// The state of one streamed transfer, shared by libcurl's callbacks.
struct HttpStreamState {
  const StreamSink* sink = nullptr;
  CURL* easy = nullptr;
  Head head;
  bool head_sent = false;
  bool stopped = false;

  // Offers the head to the sink at most once. `head_sent` is set before the call, so later calls
  // return true even after a refusal; the refusal itself lives on in `stopped`, which stream()
  // tests first.
  bool send_head() {
    if (head_sent) return true;
    head_sent = true;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
    if (sink->on_head && !sink->on_head(head)) stopped = true;
    return !stopped;
  }
};

// libcurl calls this once per header line, line ending included. "Content-Type: text/plain" is
// split at the first colon and the blanks before the value are skipped; a repeated name is kept as
// a further entry.
std::size_t on_stream_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* st = static_cast<HttpStreamState*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    st->head.headers.clear();  // a new response head (an interim 1xx came first)
  } else if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(st->easy, CURLINFO_RESPONSE_CODE, &status);
    // The blank line ends a head. A 1xx status is interim, so the sink waits for the final one;
    // returning 0 instead of n makes libcurl abort.
    if (status >= 200 && !st->send_head()) return 0;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    st->head.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return n;
}

std::size_t on_stream_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* st = static_cast<HttpStreamState*>(user);
  const std::size_t n = size * count;
  // The header callback has normally sent the head already and this passes straight through; it
  // keeps body data from reaching the sink first.
  if (!st->send_head()) return CURL_WRITEFUNC_ERROR;
  if (st->sink->on_data && !st->sink->on_data(std::string_view(data, n))) {
    st->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

}  // namespace

// Returns the first match, ignoring ASCII case, or null. The pointer leads into `headers` and is
// good only while that list is unchanged.
const std::string* Head::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (header_name_equals(h.name, name)) return &h.value;
  }
  return nullptr;
}

// A code outside the table, such as 299, gets the default text rather than an error.
std::string_view reason_phrase(long status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 511: return "Network Authentication Required";
    default: return "Unknown Status";
  }
}

std::expected<Response, Error> send(const Request& request) {
  auto prepared = prepare_request(request);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  CURL* c = prepared->easy.get();
  Response response;
  // Bounds the whole transfer, connecting included.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  Collected collected{&response.body};
  if (request.body_limit) {
    // collect enforces the same limit on bodies whose length isn't declared, which libcurl can't
    // refuse up front. Without a limit the body is cut at the default `keep` and the send still
    // succeeds.
    collected.keep = *request.body_limit;
    collected.refuse = true;
    // A declared length over the limit is refused before the body is read.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.body_limit));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &collected);
  const CURLcode rc = curl_easy_perform(c);
  // Tested before the general case: a refusal by collect arrives as a write error, which
  // perform_error would report as Transport.
  if (collected.over || rc == CURLE_FILESIZE_EXCEEDED) return std::unexpected(too_large(collected.keep));
  if (rc != CURLE_OK) return std::unexpected(perform_error(rc, *prepared));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

std::expected<StreamEnd, Error> stream(const Request& request, const StreamSink& sink) {
  if (request.method != "GET") return invalid("a streamed request is a GET");
  auto prepared = prepare_request(request);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  CURL* c = prepared->easy.get();
  HttpStreamState state;
  state.sink = &sink;
  state.easy = c;
  // Stalled: less than a byte a second for the whole time-out.
  const long stall_s = std::max<long>(1, static_cast<long>((request.timeout.count() + 999) / 1000));
  // No limit on total time is set, so a long body can run as long as data flows; the time-out
  // covers connecting and stalls. Stall time counts in whole seconds, rounded up: 2,500 ms gives
  // 3, and 0 gives 1.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall_s);
  // Larger pieces: fewer callbacks and writes for a large body.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_stream_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_stream_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &state);
  const CURLcode rc = curl_easy_perform(c);
  // A stop by the sink makes libcurl return an error too, so it must be told apart before rc is
  // looked at.
  if (state.stopped) return StreamEnd::Stopped;
  if (rc != CURLE_OK) return std::unexpected(perform_error(rc, *prepared));
  if (!state.send_head()) return StreamEnd::Stopped;  // a response without a body
  return StreamEnd::Complete;
}

}  // namespace corvane_core::http
