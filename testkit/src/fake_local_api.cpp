/*
 * Serves a fake of Tailscale's local HTTP API to tests, over loopback TCP and optionally a Unix
 * socket, and builds JSON bodies for it to hand out. One thread runs the io_context; an accept
 * loop per listener starts a coroutine for each connection, which reads one request, records it,
 * answers by the mode in force and closes. The test's thread changes the mode and bodies and reads
 * the recorded requests, so these are shared under one mutex. Modes other than the normal one give
 * slow, oversized, malformed or otherwise unusual answers to exercise a client.
 */
#include "corvane_testkit/fake_local_api.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "corvane_core/base64.h"
#include "corvane_core/text.h"

namespace corvane_testkit {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using unix_stream = net::local::stream_protocol;

namespace fake_local_api_detail {
namespace {

// "%3A" and friends back to their bytes.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      const auto hex = std::string(text.substr(i + 1, 2));
      out.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The address of "ip:port" or "[ip]:port".
std::string address_of(const std::string& addr) {
  // Cutting at the bracket, or else at the last colon, removes the port: "[fd7a::1]:80" gives
  // "fd7a::1".
  if (!addr.empty() && addr.front() == '[') return addr.substr(1, addr.find(']') - 1);
  return addr.substr(0, addr.rfind(':'));
}

// Finds the name without regard to case, in a lowered copy whose offsets fit the original, and
// returns the value with its own case. The leading line break in the search text keeps the request
// line and the middle of other headers from matching. A missing header gives an empty string.
std::string header_value(const std::string& head, std::string_view name) {
  const std::string lower = corvane_core::text::lower_ascii(head);
  const std::string wanted = "\r\n" + corvane_core::text::lower_ascii(name) + ":";
  const auto at = lower.find(wanted);
  if (at == std::string::npos) return {};
  auto start = at + wanted.size();
  while (start < head.size() && head[start] == ' ') ++start;
  return head.substr(start, head.find("\r\n", start) - start);
}

std::string answer_200(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string answer_chunked(const std::string& body) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Small pieces make the client join chunks in the middle of words: a 10-byte body goes out as
  // pieces of 7 and 3 bytes, then the zero chunk that ends it.
  for (std::size_t i = 0; i < body.size(); i += 7) {
    const auto piece = body.substr(i, 7);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    out += std::string(size) + "\r\n" + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found";

}  // namespace
}  // namespace fake_local_api_detail

struct FakeLocalApi::Impl {
  explicit Impl(Options o)
      : options(std::move(o)), work(io.get_executor()), acceptor(io, tcp::endpoint(net::ip::address_v4::loopback(), 0)) {
    // Port 0 let the system choose a free port; the proof file's name needs the chosen number.
    port = acceptor.local_endpoint().port();
    if (options.unix_socket) {
      // Binding fails on a path that already exists, so a socket file left there goes first.
      std::filesystem::remove(*options.unix_socket);
      unix_acceptor.emplace(io, unix_stream::endpoint(options.unix_socket->string()));
    }
    if (options.home) {
      const auto dir = *options.home / "Library" / "Group Containers" / "W5364U7YZB.io.tailscale.ipn.macos";
      std::filesystem::create_directories(dir);
      proof = dir / ("sameuserproof-" + std::to_string(port));
      std::ofstream(proof) << options.token << "\n";
    }
    // The listeners are already open, so a client can connect as soon as the constructor returns.
    net::co_spawn(io, accept_tcp(), net::detached);
    if (unix_acceptor) net::co_spawn(io, accept_unix(), net::detached);
    thread = std::thread([this] { io.run(); });
  }

  ~Impl() {
    // stop() makes run() return even with accepts pending; the join must come before the members
    // that the coroutines use are destroyed.
    work.reset();
    io.stop();
    thread.join();
    if (options.unix_socket) {
      std::error_code ec;
      std::filesystem::remove(*options.unix_socket, ec);
    }
  }

  // HTTP Basic credentials with an empty user name: the token "abc" is sent as the base64 of
  // ":abc", "OmFiYw==".
  std::string expected_authorization() const {
    const std::string credentials = ":" + options.token;
    return "Basic " + corvane_core::base64::encode(
                          std::span(reinterpret_cast<const std::uint8_t*>(credentials.data()), credentials.size()));
  }

  net::awaitable<void> accept_tcp() {
    while (true) {
      boost::system::error_code ec;
      auto socket = co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      net::co_spawn(io, serve(std::move(socket), false), net::detached);
    }
  }

  net::awaitable<void> accept_unix() {
    while (true) {
      boost::system::error_code ec;
      auto socket = co_await unix_acceptor->async_accept(net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      net::co_spawn(io, serve(std::move(socket), true), net::detached);
    }
  }

  // The answer to one request, by the mode in force.
  std::string answer_for(const Request& request, Mode mode) {
    namespace d = fake_local_api_detail;
    // The Unix socket needs no credentials. This check comes before the mode, so a TCP request
    // without them gets 403 in every mode.
    if (!request.over_unix_socket && request.authorization != expected_authorization()) {
      return "HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nforbidden";
    }
    std::string body;
    {
      std::lock_guard lock(mu);
      const std::string path = request.target.substr(0, request.target.find('?'));
      if (path == "/localapi/v0/status") {
        body = status;
      } else if (path == "/localapi/v0/whois") {
        const auto q = request.target.find("?addr=");
        // The 6 skips "?addr=". The port is dropped, so set_whois() must be given the bare
        // address: "?addr=[fd7a::1]:80" looks up "fd7a::1".
        const auto address = q == std::string::npos ? std::string() : d::address_of(d::percent_decode(request.target.substr(q + 6)));
        const auto it = whois.find(address);
        // Returns before the switch, so an unknown address is a 404 in every mode, as is an
        // unknown path below.
        if (it == whois.end()) return d::kNotFound;
        body = it->second;
      } else {
        return d::kNotFound;
      }
    }
    switch (mode) {
      case Mode::Normal:
      case Mode::Slow: return d::answer_200(body);
      case Mode::Chunked: return d::answer_chunked(body);
      case Mode::NotFound: return d::kNotFound;
      case Mode::BadStatus: return "HTTP/1.1 70000 X\r\nContent-Length: 2\r\n\r\n{}";
      // Without a Content-Length the body ends where serve() closes the connection; Huge relies on
      // this too.
      case Mode::NonUtf8: return "HTTP/1.1 200 OK\r\n\r\n{\"x\":\"\xff\xfe\"}";
      case Mode::NoBlankLine: return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
      case Mode::Close: return {};
      case Mode::Huge: return "HTTP/1.1 200 OK\r\n\r\n" + std::string(9 * 1024 * 1024, 'a');
    }
    return d::kNotFound;
  }

  template <class Socket>
  net::awaitable<void> serve(Socket socket, bool over_unix) {
    namespace d = fake_local_api_detail;
    boost::system::error_code ec;
    // A request head that does not end within 64 KiB sets ec, and the connection is dropped
    // unrecorded.
    net::streambuf buffer(64 * 1024);
    const std::size_t n =
        co_await net::async_read_until(socket, buffer, "\r\n\r\n", net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    const std::string raw(net::buffers_begin(buffer.data()), net::buffers_begin(buffer.data()) + n);
    Request request;
    request.over_unix_socket = over_unix;
    request.head = raw.substr(0, raw.size() - 4);
    const auto line_end = raw.find("\r\n");
    const std::string line = raw.substr(0, line_end);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    if (sp1 != std::string::npos && sp2 != std::string::npos) request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // Dropping 2 bytes leaves one line break at the end, so the last header's value still has its
    // end mark.
    const std::string auth = d::header_value(raw.substr(0, raw.size() - 2), "Authorization");
    if (!auth.empty()) request.authorization = auth;
    Mode now_mode;
    {
      std::lock_guard lock(mu);
      // Recorded before the credentials are checked, so refused requests show up too. The mode is
      // copied in the same step: a later set_mode() does not change this answer, while the body is
      // looked up after any delay.
      requests.push_back(request);
      now_mode = mode;
    }
    if (now_mode == Mode::Slow) {
      // The timer suspends this coroutine alone; the single thread goes on serving other
      // connections.
      net::steady_timer wait(socket.get_executor(), std::chrono::seconds(4));
      co_await wait.async_wait(net::redirect_error(net::use_awaitable, ec));
    }
    const std::string answer = answer_for(request, now_mode);
    // Mode Close gives an empty answer, so the client sees the connection end with no byte sent.
    if (!answer.empty()) co_await net::async_write(socket, net::buffer(answer), net::redirect_error(net::use_awaitable, ec));
    socket.shutdown(Socket::shutdown_send, ec);
    socket.close(ec);
  }

  Options options;
  // Declared before the work guard and the acceptors, which are built on it and must be destroyed
  // before it.
  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> work;
  tcp::acceptor acceptor;
  std::optional<unix_stream::acceptor> unix_acceptor;
  std::uint16_t port = 0;
  std::filesystem::path proof;
  std::thread thread;

  // Guards the members below. port and proof are read without it, since they are fixed before the
  // constructor returns.
  mutable std::mutex mu;
  Mode mode = Mode::Normal;
  std::string status;
  std::map<std::string, std::string> whois;
  std::vector<Request> requests;
};

FakeLocalApi::FakeLocalApi(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
FakeLocalApi::~FakeLocalApi() = default;

std::uint16_t FakeLocalApi::port() const { return impl_->port; }
const std::filesystem::path& FakeLocalApi::proof_file() const { return impl_->proof; }
std::string FakeLocalApi::expected_authorization() const { return impl_->expected_authorization(); }

void FakeLocalApi::set_mode(Mode mode) {
  std::lock_guard lock(impl_->mu);
  impl_->mode = mode;
}

void FakeLocalApi::set_status(std::string json) {
  std::lock_guard lock(impl_->mu);
  impl_->status = std::move(json);
}

void FakeLocalApi::set_whois(const std::string& address, std::string json) {
  std::lock_guard lock(impl_->mu);
  impl_->whois[address] = std::move(json);
}

std::vector<FakeLocalApi::Request> FakeLocalApi::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

namespace fake_local_api_detail {
namespace {

nlohmann::ordered_json user_entry(const FakeNode& node) {
  return {{"ID", node.user_id}, {"LoginName", node.login_name}, {"DisplayName", node.host_name}};
}

std::vector<std::string> host_prefixes(const FakeNode& node) {
  std::vector<std::string> out;
  for (const auto& ip : node.ips) out.push_back(ip + (ip.find(':') == std::string::npos ? "/32" : "/128"));
  return out;
}

nlohmann::ordered_json status_entry(const FakeNode& node) {
  nlohmann::ordered_json e = {{"ID", node.stable_id},       {"HostName", node.host_name}, {"DNSName", node.dns_name},
                              {"UserID", node.user_id},     {"TailscaleIPs", node.ips},   {"AllowedIPs", host_prefixes(node)}};
  // Unset fields are left out, not written as null, so a client meets the missing key.
  // fake_whois_body() differs: it writes Online as false when unset, and Tags even if empty.
  if (node.os) e["OS"] = *node.os;
  if (node.online) e["Online"] = *node.online;
  if (!node.tags.empty()) e["Tags"] = node.tags;
  return e;
}

}  // namespace
}  // namespace fake_local_api_detail

std::string fake_status_body(const FakeNode& self, const std::vector<FakeNode>& peers) {
  namespace d = fake_local_api_detail;
  nlohmann::ordered_json users = nlohmann::ordered_json::object();
  users[std::to_string(self.user_id)] = d::user_entry(self);
  nlohmann::ordered_json peer_map = nlohmann::ordered_json::object();
  // Users are keyed by user id: nodes of one user share an entry, and the last such peer's host
  // name ends up as the display name. Peers with the same stable_id replace one another too.
  for (const auto& p : peers) {
    peer_map["nodekey:" + p.stable_id] = d::status_entry(p);
    users[std::to_string(p.user_id)] = d::user_entry(p);
  }
  nlohmann::ordered_json status = {
      {"Version", "1.80.0"},
      {"BackendState", "Running"},
      {"Self", d::status_entry(self)},
      {"Peer", peer_map},
      {"User", users},
      {"CurrentTailnet", {{"Name", "example.com"}, {"MagicDNSSuffix", "tail1234.ts.net"}}},
  };
  return status.dump();
}

std::string fake_whois_body(const FakeNode& node) {
  namespace d = fake_local_api_detail;
  nlohmann::ordered_json whois = {
      {"Node",
       {{"ID", 1},
        {"StableID", node.stable_id},
        {"Name", node.dns_name},
        {"User", node.user_id},
        {"Addresses", d::host_prefixes(node)},
        {"AllowedIPs", d::host_prefixes(node)},
        {"Tags", node.tags},
        {"Online", node.online.value_or(false)}}},
      {"UserProfile", d::user_entry(node)},
  };
  return whois.dump();
}

}  // namespace corvane_testkit
