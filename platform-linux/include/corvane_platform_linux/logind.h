// logind (org.freedesktop.login1) over the system bus: sleep and idle
// inhibitors, the PrepareForSleep notice and a session's lock state.
//
// Each Connection is a private connection of its own (not GLib's shared
// one), so a bus that goes away or changes address is seen by the next
// connection made. The bus address is GLib's for the system bus: the
// DBUS_SYSTEM_BUS_ADDRESS variable when set, else the standard socket.
//
// Calls are synchronous with a time-out. Signal callbacks run on the
// thread that iterates the GLib main context that was the thread-default
// one when on_prepare_for_sleep was called: see ThreadLoop.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_platform_linux::logind {

// An inhibitor: logind holds the inhibition as long as the descriptor is
// open. Closing it (the destructor, or release()) lets go.
class Inhibitor {
 public:
  Inhibitor() = default;
  explicit Inhibitor(int fd) : fd_(fd) {}
  Inhibitor(Inhibitor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Inhibitor& operator=(Inhibitor&& other) noexcept;
  Inhibitor(const Inhibitor&) = delete;
  Inhibitor& operator=(const Inhibitor&) = delete;
  ~Inhibitor() { release(); }

  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

// A GLib main context owned by the thread that made it and pushed as that
// thread's default for the object's life. Make it, destroy it and iterate it
// on one thread; wakeup() may be called from any thread.
class ThreadLoop {
 public:
  ThreadLoop();
  ~ThreadLoop();
  ThreadLoop(const ThreadLoop&) = delete;
  ThreadLoop& operator=(const ThreadLoop&) = delete;

  // Dispatches what is ready; with `may_block`, waits for something first
  // (a source or a wakeup). True when something was dispatched.
  bool iterate(bool may_block);
  // Makes a blocked or the next iterate() return.
  void wakeup();

  struct Context;

 private:
  std::shared_ptr<Context> context_;
};

class Connection {
 public:
  // Connects to the system bus. The error text names the failure.
  static std::expected<std::unique_ptr<Connection>, std::string> open(
      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Manager.Inhibit(what, who, why, mode): "sleep", "idle:sleep"...;
  // mode "block" or "delay".
  std::expected<Inhibitor, std::string> inhibit(std::string_view what, std::string_view who, std::string_view why,
                                                std::string_view mode);

  // Calls `notice` with PrepareForSleep's argument (true: about to sleep,
  // false: resumed) until the connection goes. Dispatched on the calling
  // thread's default main context (a ThreadLoop).
  std::expected<void, std::string> on_prepare_for_sleep(std::function<void(bool)> notice);

  // The LockedHint property of the session `session` (GetSession's
  // argument; "auto" is the caller's session or the user's display
  // session). Nothing when the session cannot be found or read; false when
  // the property is not a boolean.
  std::optional<bool> session_locked_hint(std::string_view session = "auto");

  struct State;

 private:
  explicit Connection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvane_platform_linux::logind
