// The corvane-test-rdp-server program beside a test: TLS with a certificate
// made for it (or NLA against a SAM file), commands in, what it saw out.
//
//   auto server = corvane_testkit::TestRdpServer::start_tls();
//   server->command({{"cmd", "clip-offer-text"}, {"text", "hello"}});
//   auto seen = server->wait_for("clip-data");
//
// The program's commands and events are listed at the top of
// testkit/rdp/server/test_rdp_server.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/temp_dir.h"

namespace corvane_testkit {

class TestRdpServer {
 public:
  static std::unique_ptr<TestRdpServer> start_tls();
  static std::unique_ptr<TestRdpServer> start_nla(const std::string& user, const std::string& password);
  ~TestRdpServer();

  std::uint16_t port() const { return port_; }
  // The SHA-256 of the DER of the server's certificate, 64 lower-case hex
  // digits.
  std::string pin_sha256() const;
  void command(const nlohmann::json& command);
  // The first event seen so far or arriving within `timeout` named `event`
  // that `match` accepts (every one when no match is given).
  std::optional<nlohmann::json> wait_for(const std::string& event,
                                         const std::function<bool(const nlohmann::json&)>& match = {},
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Every event seen so far named `event`, reading what already arrived.
  std::vector<nlohmann::json> seen(const std::string& event);

 private:
  TestRdpServer() = default;
  static std::unique_ptr<TestRdpServer> start(std::unique_ptr<TempDir> dir, std::optional<std::string> sam);
  bool read_one(std::chrono::milliseconds timeout);

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<BackgroundChild> server_;
  std::vector<nlohmann::json> events_;
  std::uint16_t port_ = 0;
};

}  // namespace corvane_testkit
