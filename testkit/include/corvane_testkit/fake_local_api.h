// A stand-in for the local Tailscale daemon's local API: an HTTP server on
// 127.0.0.1 (any free port) that answers "/localapi/v0/status" and
// "/localapi/v0/whois?addr=..." from what the test set, checks the
// Authorization header against its proof token, and can misbehave in the
// ways a daemon's answer can go wrong. It writes its proof file where
// discovery looks under a home folder the test gives (point HOME there).
// Optionally it also serves the same answers on a unix socket, without a
// credential, as the Linux daemon does.
//
// The listening sockets are made in the constructor, on the calling
// thread: inside a network namespace the thread has entered, they belong
// to that namespace. Connections are served on a thread of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane_testkit {

class FakeLocalApi {
 public:
  // How an answer is given.
  enum class Mode {
    Normal,       // 200 with Content-Length
    Chunked,      // 200, Transfer-Encoding: chunked, the body in chunks of 7 bytes
    NotFound,     // 404 for everything
    BadStatus,    // the status line "HTTP/1.1 70000 X"
    Slow,         // answers only after 4 s
    NonUtf8,      // 200 with a body that is not UTF-8
    NoBlankLine,  // the head without its blank line, then the close
    Close,        // closes after reading the request, writing nothing
    Huge,         // 200 with a 9 MiB body
  };

  struct Options {
    // The home folder whose app-group container gets the proof file; none:
    // no proof file is written.
    std::optional<std::filesystem::path> home;
    std::string token = "fake-proof-token";
    // Also serve on this unix socket (no credential asked there).
    std::optional<std::filesystem::path> unix_socket;
  };

  // One request as it arrived.
  struct Request {
    std::string target;                        // the request target
    std::optional<std::string> authorization;  // the Authorization header's value
    bool over_unix_socket = false;
    std::string head;  // the request line and headers as received
  };

  explicit FakeLocalApi(Options options);
  ~FakeLocalApi();
  FakeLocalApi(const FakeLocalApi&) = delete;
  FakeLocalApi& operator=(const FakeLocalApi&) = delete;

  std::uint16_t port() const;
  // The proof file written (empty without a home).
  const std::filesystem::path& proof_file() const;
  // The Authorization value a well-behaved client sends.
  std::string expected_authorization() const;

  void set_mode(Mode mode);
  // The body of the status answer.
  void set_status(std::string json);
  // The body of the whois answer for an address (its port is not looked
  // at); an address without one gets 404.
  void set_whois(const std::string& address, std::string json);

  std::vector<Request> requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A node for the answers below.
struct FakeNode {
  std::string stable_id;
  std::string host_name;
  std::string dns_name;  // e.g. "laptop.tail1234.ts.net."
  std::string login_name;
  std::uint64_t user_id = 42;
  std::vector<std::string> ips;  // TailscaleIPs
  std::optional<std::string> os;
  std::optional<bool> online = true;
  std::vector<std::string> tags;
};

// A status answer with BackendState "Running", `self` as Self (with its
// user in "User"), every peer under "Peer" (keyed by its stable id, its user
// in "User") and a CurrentTailnet.
std::string fake_status_body(const FakeNode& self, const std::vector<FakeNode>& peers);
// A whois answer for `node`: Node (StableID, Name, User, Addresses as host
// prefixes, AllowedIPs the same, Tags) and its UserProfile.
std::string fake_whois_body(const FakeNode& node);

}  // namespace corvane_testkit
