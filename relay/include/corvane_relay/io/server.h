// The relay's network layer: TLS and plain listeners, the HTTP origin and
// the WebSocket endpoint "/ws" on every port, one connection object per
// socket with its bounded queue, and the timers, on an io_context that any
// number of threads may run. Each connection reads, unmasks and writes on a
// strand of its own; the Engine, which is not thread-safe, is called only on
// the server's engine strand (executor()), where the effects it returns are
// carried out. The limits of limits.h that concern sockets (connection
// counts, handshake and request time-outs, header, body and message sizes,
// queues and slow readers) are applied here.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "corvane_relay/engine.h"

namespace corvane_relay::io {

struct ServerOptions {
  // wss:// and https:// on these (needs cert_file and key_file).
  std::vector<boost::asio::ip::tcp::endpoint> tls_listen;
  // ws:// and http:// on these; loopback addresses only.
  std::vector<boost::asio::ip::tcp::endpoint> plain_listen;
  std::filesystem::path cert_file, key_file;
  Limits limits;
  // Test control: event lines go to `emit`; HTTP bodies are recorded in
  // record_dir when it is set.
  bool test_control = false;
  std::function<void(const Json&)> emit;
  std::filesystem::path record_dir;
};

class Server {
 public:
  Server(boost::asio::io_context& io, Engine& engine, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds every listener and starts accepting; the error text when one
  // cannot be bound or the certificate cannot be read.
  std::expected<void, std::string> start();
  // The bound ports: (scheme "ws" or "wss", endpoint), in listener order.
  std::vector<std::pair<std::string, boost::asio::ip::tcp::endpoint>> bound() const;

  // The engine strand. The engine, apply() and stop() are used only there
  // once the io_context runs.
  boost::asio::any_io_executor executor() const;

  // Carries out effects (the control channel's commands produce some).
  void apply(Effects effects);

  // Stops accepting, sends every WebSocket a close message, and calls
  // `done` (on the io_context) once every connection has ended or after
  // `grace`.
  void stop(std::chrono::milliseconds grace, std::function<void()> done);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane_relay::io
