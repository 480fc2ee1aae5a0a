// A connection to the PulseAudio server for the audio backends of both roles
// (the host's monitor capture, the viewer's playback): libpulse's threaded
// main loop with one context on it, connected with a time-out and without
// starting a server of its own.
//
//   auto c = pulse::Connection::open("corvane host audio", endpoint.server, 10s);
//   if (!c) return std::unexpected(c.error());      // "pa_context_connect failed: Connection refused"
//   pulse::Connection::Lock lock(**c);             // every libpulse call on the loop's objects
//   (*c)->wait_until([&] { return ready; }, deadline);
//
// libpulse calls its callbacks on the loop's thread with the loop's lock
// held; code on other threads takes the lock (Lock) for each call and waits
// under it (wait_until), woken by signal() from a callback. Destroying the
// connection stops the loop thread first, so no callback runs afterwards.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct pa_context;
struct pa_threaded_mainloop;
struct pa_operation;
struct pa_stream;

namespace corvane_platform_linux::pulse {

// Which server and device a backend uses; libpulse's own defaults
// (PULSE_SERVER, PULSE_SINK, PULSE_SOURCE, client.conf) where absent.
struct Endpoint {
  std::optional<std::string> server;
  std::optional<std::string> device;
};

// "<call> failed: <libpulse's text for error>".
std::string failure(std::string_view call, int error);

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the loop's thread ("cv-pulse") and connects to `server` (the
  // default server when absent), waiting at most `timeout` for the context
  // to become ready. The error names the failing call with libpulse's text.
  static std::expected<std::unique_ptr<Connection>, std::string> open(const std::string& client_name,
                                                                      const std::optional<std::string>& server,
                                                                      std::chrono::milliseconds timeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const noexcept { return loop_; }
  pa_context* context() const noexcept { return context_; }
  // The context's last error as libpulse words it ("Connection terminated").
  // With the lock held.
  std::string last_error() const;
  // The context's last error code. With the lock held.
  int last_errno() const;

  // Holds the loop's lock (re-entrant on the loop thread is not allowed).
  class Lock {
   public:
    explicit Lock(const Connection& c);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // With the lock held, off the loop thread: waits until `done` holds, the
  // context fails or `deadline` passes. True when `done` holds.
  bool wait_until(const std::function<bool()>& done, Clock::time_point deadline);
  // With the lock held, off the loop thread: waits for `op` to finish (or
  // the context to fail, or the deadline) and releases it. True when it
  // finished.
  bool wait_operation(pa_operation* op, Clock::time_point deadline);
  // Wakes wait_until; from a callback.
  void signal() const;
  // True while the context is ready. With the lock held.
  bool ready() const;

  // With the lock held, off the loop thread: waits until `stream`, just
  // connected by `call`, is ready. Otherwise "<call> failed: <libpulse's
  // text>", or "<call> timed out after <time-out>" when the server did not
  // answer by `deadline` (`timeout` is that time-out, for the text).
  std::expected<void, std::string> wait_stream_ready(pa_stream* stream, std::string_view call,
                                                     Clock::time_point deadline, std::chrono::milliseconds timeout);
  // Takes the lock, clears the stream's callbacks, disconnects and releases
  // it; nothing when `stream` is null. Afterwards `stream` is null.
  void release(pa_stream*& stream);

 private:
  Connection() = default;

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
};

}  // namespace corvane_platform_linux::pulse
