// A WebSocket server on 127.0.0.1 for tests of the viewer's WebSocket
// clients. It runs on a thread of its own and either accepts upgrades, or
// answers them with 404, or accepts TCP connections and never answers.
// What the clients do shows up as events; the test steers each accepted
// connection (send, close, drop, stop reading).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane_testkit {

class WsTestServer {
 public:
  enum class Mode : std::uint8_t { Accept, NotFound, Silent };

  struct Event {
    enum class Kind : std::uint8_t {
      Accepted,  // a WebSocket (Accept) or TCP connection (other modes) was accepted
      Binary,    // a binary message arrived
      Text,      // a text message arrived
      Closed,    // the client's close frame arrived (answered unless reading is paused)
      Gone,      // the connection ended without a close frame (or the read failed)
    };
    Kind kind = Kind::Accepted;
    int conn = 0;  // connections are numbered from 1 in accept order
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint16_t> code;  // Closed: the close code, when the frame had one
  };

  explicit WsTestServer(Mode mode = Mode::Accept);
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:<port>/ws".
  std::string url() const;

  // The next event not yet taken, waiting up to `timeout`.
  std::optional<Event> next_event(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The next event of `kind`, skipping others.
  std::optional<Event> wait_for(Event::Kind kind, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Steering an accepted WebSocket connection.
  void send_binary(int conn, std::vector<std::uint8_t> bytes);
  void send_text(int conn, std::string text);
  // A close frame; with no code the frame carries no payload.
  void close(int conn, std::optional<std::uint16_t> code, std::string reason = {});
  // Closes the TCP connection without a closing handshake.
  void drop(int conn);
  // Stops reading: pings, messages and close frames are no longer answered.
  void pause_reading(int conn);
  // When the client's close frame arrives, closes the TCP connection
  // instead of answering it.
  void drop_on_close_frame(int conn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace corvane_testkit
