#include "corvane_core/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "corvane_core/ws_url.h"

namespace corvane_core::http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool safe_header_text(std::string_view text) {
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t n = size * count;
  if (body->size() < MAX_RESPONSE_BODY) body->append(data, std::min(n, MAX_RESPONSE_BODY - body->size()));
  return n;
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

}  // namespace

std::expected<Response, Error> send(const Request& request) {
  if (request.method != "GET" && request.method != "POST") return invalid("unsupported method");
  const std::string_view url(request.url);
  if (!url.starts_with("http://") && !url.starts_with("https://")) return invalid("not an http or https URL");
  if (!safe_header_text(url) || url.find(' ') != std::string_view::npos) return invalid("URL holds a space or line break");
  for (const auto& h : request.headers) {
    if (h.name.empty() || !safe_header_text(h.name) || !safe_header_text(h.value) ||
        h.name.find(':') != std::string::npos) {
      return invalid("header with an empty name, a colon in its name or a line break");
    }
    if (is_authorization(h.name)) {
      if (auto refusal = ws_url::cleartext_refusal(url)) return invalid(std::move(*refusal));
    }
  }

  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(Error{ErrorKind::Transport, "cannot start a request"});
  CURL* c = easy.get();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  for (const auto& h : request.headers) {
    if (!add_header(h.name + ": " + h.value)) return std::unexpected(Error{ErrorKind::Transport, "out of memory"});
  }
  // No "Expect: 100-continue" round trip before the body.
  if (!add_header("Expect:")) return std::unexpected(Error{ErrorKind::Transport, "out of memory"});

  Response response;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The system's roots as OpenSSL finds them: libcurl's built-in bundle
  // path would ignore OpenSSL's standard variables, which the relay's
  // WebSocket client honours.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(c, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(c, CURLOPT_CAPATH, dir);
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  if (request.cancel) {
    if (request.cancel->load()) return std::unexpected(Error{ErrorKind::Cancelled, "request cancelled"});
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, check_cancel);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, request.cancel.get());
  }

  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(Error{ErrorKind::Cancelled, "request cancelled"});
  if (rc != CURLE_OK) {
    std::string message = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));
    const ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout
                           : rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL ? ErrorKind::InvalidRequest
                                                                                            : ErrorKind::Transport;
    return std::unexpected(Error{kind, std::move(message)});
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace corvane_core::http
