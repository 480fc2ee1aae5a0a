// A plain WebSocket client for tests (ws:// and wss://), one message at a
// time, every operation bounded by a time-out. wss:// verifies the server
// against the default trust store (SSL_CERT_FILE when set) and the URL's
// host. It knows nothing of the messages it carries.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane_testkit {

class WsTestClient {
 public:
  WsTestClient();
  ~WsTestClient();
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  // Opens the connection; the empty text on success, else what failed.
  std::string connect(const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Writes one binary (or text) message; false when the write failed.
  bool send(std::span<const std::uint8_t> frame);
  bool send_text(const std::string& text);

  struct Message {
    enum class Kind { Binary, Text, Closed, Error, Timeout } kind = Kind::Error;
    std::vector<std::uint8_t> data;
    std::string error;
  };
  // The next message. After a time-out the connection is dropped.
  Message read(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Reads until a binary message whose first byte is `type` arrives,
  // skipping the others; nothing when the connection ends first.
  std::optional<std::vector<std::uint8_t>> read_type(std::uint8_t type,
                                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // A WebSocket close message, then waits for the close to complete.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane_testkit
