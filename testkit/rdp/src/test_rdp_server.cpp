/*
 * Drives the corvane-test-rdp-server program as a child process over a line-based JSON channel:
 * command() writes one object per line to its stdin, and read_one() parses the lines it sends back
 * into events_. Both wait_for() and seen() search that growing list without removing anything, so
 * one event can match several calls. Starting up means making a throwaway certificate, spawning
 * the child and waiting for its "listening" event.
 */
#include "corvane_testkit/test_rdp_server.h"

#include <stdexcept>

#include "corvane_testkit/certificate_pin.h"
#include "corvane_testkit/tcp_port.h"

namespace corvane_testkit {

using namespace std::chrono_literals;

std::unique_ptr<TestRdpServer> TestRdpServer::start_tls() { return start(std::make_unique<TempDir>(), std::nullopt); }

std::unique_ptr<TestRdpServer> TestRdpServer::start_nla(const std::string& user, const std::string& password) {
  auto dir = std::make_unique<TempDir>();
  const auto sam = (dir->path() / "sam").string();
  auto hashed = run_child({"/usr/bin/winpr-hash", "-u", user, "-p", password, "-f", "sam"});
  if (hashed.exit_code != 0) throw std::runtime_error("winpr-hash failed: " + hashed.err);
  write_file(sam, hashed.out);
  return start(std::move(dir), sam);
}

std::unique_ptr<TestRdpServer> TestRdpServer::start(std::unique_ptr<TempDir> dir, std::optional<std::string> sam) {
  std::unique_ptr<TestRdpServer> server(new TestRdpServer());
  server->dir_ = std::move(dir);
  const auto cert = (server->dir_->path() / "cert.pem").string();
  const auto key = (server->dir_->path() / "key.pem").string();
  // With -nodes the key is written unencrypted, so loading it takes no passphrase. The pair is
  // made once and reused by every attempt.
  auto made = run_child({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                         cert, "-days", "2", "-subj", "/CN=corvane-test-rdp"});
  if (made.exit_code != 0) throw std::runtime_error("openssl req failed: " + made.err);
  for (int attempt = 0; attempt < 3; ++attempt) {
    server->port_ = static_cast<std::uint16_t>(free_tcp_port());
    std::vector<std::string> argv{test_program("corvane-test-rdp-server").string(), "--port",
                                  std::to_string(server->port_), "--cert", cert, "--key", key};
    if (sam) {
      argv.push_back("--sam");
      argv.push_back(*sam);
    }
    ChildOptions options;
    options.env["WLOG_LEVEL"] = "ERROR";
    options.timeout = std::chrono::hours(1);
    server->server_ = std::make_unique<BackgroundChild>(argv, options);
    // Drops what a failed attempt left behind, so an old event can't satisfy the wait below for
    // the new process.
    server->events_.clear();
    if (server->wait_for("listening", {}, 10s)) return server;
    server->server_.reset();
  }
  throw std::runtime_error("corvane-test-rdp-server did not start");
}

TestRdpServer::~TestRdpServer() {
  // server_ is null when start() throws before spawning or after its last attempt, because the
  // partly built object is still destroyed then.
  if (server_) {
    server_->close_stdin();
    (void)server_->wait(5s);
  }
}

std::string TestRdpServer::pin_sha256() const { return certificate_pin_sha256(dir_->path() / "cert.pem"); }

void TestRdpServer::command(const nlohmann::json& command) { server_->write_stdin(command.dump() + "\n"); }

bool TestRdpServer::read_one(std::chrono::milliseconds timeout) {
  auto line = server_->read_line(timeout);
  if (!line) return false;
  // With exceptions turned off, malformed text yields a discarded value. Such lines, and JSON that
  // isn't an object, are dropped but still return true: the result says a line was read, not that
  // an event was stored.
  auto event = nlohmann::json::parse(*line, nullptr, false);
  if (!event.is_discarded() && event.is_object()) events_.push_back(std::move(event));
  return true;
}

std::optional<nlohmann::json> TestRdpServer::wait_for(const std::string& event,
                                                      const std::function<bool(const nlohmann::json&)>& match,
                                                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Kept across passes so each event is tested once per call: after three misses it is 3, and the
  // next pass starts at the fourth event.
  std::size_t checked = 0;
  while (true) {
    for (; checked < events_.size(); ++checked) {
      const auto& e = events_[checked];
      if (e.value("event", "") == event && (!match || match(e))) return e;
    }
    // Recomputed before each read so unrelated events can't stretch the total wait: with a 10s
    // timeout and 4s gone, the next read gets at most 6s.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || !read_one(left)) {
      for (; checked < events_.size(); ++checked) {
        const auto& e = events_[checked];
        if (e.value("event", "") == event && (!match || match(e))) return e;
      }
      return std::nullopt;
    }
  }
}

std::vector<nlohmann::json> TestRdpServer::seen(const std::string& event) {
  // Collects pending lines until a read comes back empty after 10ms, so a child that keeps sending
  // faster than that prolongs the call.
  while (read_one(10ms)) {
  }
  std::vector<nlohmann::json> out;
  for (const auto& e : events_) {
    if (e.value("event", "") == event) out.push_back(e);
  }
  return out;
}

}  // namespace corvane_testkit
