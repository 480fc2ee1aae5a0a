// An HTTPS update server for tests (testkit/scripts/update_server.py on
// Debian's python3, http.server and ssl) with a TestCa certificate for
// 127.0.0.1: per-path answers the test sets and changes at any time, Range
// and If-Range with ETags, delays, a cut after some bytes, chunked bodies,
// silence, and a log of every request. Clients trust it through
// SSL_CERT_FILE (ca_file()).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_core/process.h"
#include "corvane_testkit/test_ca.h"

namespace corvane_testkit {

class UpdateServer {
 public:
  struct Route {
    int status = 200;
    std::optional<std::filesystem::path> file;  // the body from this file, else `body`
    std::string body;
    std::string etag;
    std::string content_type = "application/octet-stream";
    int delay_ms = 0;
    std::optional<std::uint64_t> cut_after;  // close the connection after this many body bytes
    int fail_times = 0;                      // the first requests answer fail_status
    int fail_status = 500;
    bool chunked = false;
    bool silent = false;  // accept and never answer
    // A body of this many bytes made of `body` repeated, streamed (chunked
    // when `chunked`, else with its length); requests() says how many bytes
    // went out before the client stopped.
    std::optional<std::uint64_t> generated_bytes;
  };

  struct Logged {
    std::string path;
    std::optional<std::string> range;
    std::optional<std::string> if_range;
    std::optional<std::string> accept;
    double at = 0;  // seconds since the epoch
    int status = 0;
    std::uint64_t sent = 0;
  };

  // Serves from a folder of its own under `dir` (which must exist).
  explicit UpdateServer(const std::filesystem::path& dir);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  void set(const std::string& path, Route route);
  void remove(const std::string& path);
  // "127.0.0.1:<port>"
  std::string host() const;
  // "https://127.0.0.1:<port>"
  std::string base_url() const { return "https://" + host(); }
  std::filesystem::path ca_file() const { return ca_.ca_file(); }
  std::vector<Logged> requests() const;
  std::vector<Logged> requests_for(const std::string& path) const;

 private:
  void write_routes() const;

  std::filesystem::path folder_;
  TestCa ca_;
  std::map<std::string, Route> routes_;
  std::unique_ptr<corvane_core::process::Child> child_;
  std::uint16_t port_ = 0;
};

}  // namespace corvane_testkit
