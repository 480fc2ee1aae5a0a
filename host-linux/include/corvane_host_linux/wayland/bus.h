// The session bus as the Wayland backends speak to it (GDBus): a connection
// of its own (not GIO's shared one, which ends the process when the bus
// goes) with a thread "cv-wl-bus" whose main context delivers its signals
// and the replies of calls sent without waiting.
//
// Calls that wait (call) may come from any thread and never from a signal
// handler; send() returns at once, keeps the order of everything sent on the
// connection, and reports a failed call to its handler on the bus thread.
// Signal handlers run on the bus thread; a subscription ends with its
// Subscription object. The bus thread is joined when the Bus goes (or, when
// the last holder lets go on the bus thread itself, ends right after).
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GVariant GVariant;

namespace corvane_host_linux::wayland {

// A GVariant reference, released when it goes.
class Variant {
 public:
  Variant() = default;
  // Takes a reference (sinks a floating one).
  explicit Variant(GVariant* v);
  Variant(const Variant& other);
  Variant& operator=(const Variant& other);
  Variant(Variant&& other) noexcept;
  Variant& operator=(Variant&& other) noexcept;
  ~Variant();
  GVariant* get() const noexcept { return v_; }
  explicit operator bool() const noexcept { return v_ != nullptr; }

 private:
  GVariant* v_ = nullptr;
};

class Bus {
 public:
  // Connects to `address` (DBUS_SESSION_BUS_ADDRESS when absent); the GIO
  // error text when it cannot.
  static std::expected<std::shared_ptr<Bus>, std::string> connect(std::optional<std::string> address = std::nullopt);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Calls a method and waits at most `timeout` for its reply: the reply's
  // tuple, or the error's text. `params` is a tuple (floating references
  // are taken) or null.
  std::expected<Variant, std::string> call(std::string_view dest, std::string_view path, std::string_view iface,
                                           std::string_view method, GVariant* params = nullptr,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The same for a method that answers one file descriptor ("(h)"): the
  // descriptor, which the caller owns.
  std::expected<int, std::string> call_for_fd(std::string_view dest, std::string_view path, std::string_view iface,
                                              std::string_view method, GVariant* params,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends a call without waiting; `on_error` (bus thread) hears of a
  // failure.
  void send(std::string_view dest, std::string_view path, std::string_view iface, std::string_view method,
            GVariant* params, std::function<void(const std::string&)> on_error = {});
  // The same, with `done` (bus thread) told when the reply came: nothing
  // on success, else the error's text.
  void send_then(std::string_view dest, std::string_view path, std::string_view iface, std::string_view method,
                 GVariant* params, std::move_only_function<void(std::optional<std::string>)> done);
  // The same for a method that answers one file descriptor ("(h)"), sent
  // without waiting: `done` runs on the bus thread with the descriptor
  // (the handler owns it) or the error's text.
  void send_for_fd(std::string_view dest, std::string_view path, std::string_view iface, std::string_view method,
                   GVariant* params, std::move_only_function<void(std::expected<int, std::string>)> done);
  // Runs `work` on the bus thread, after what is queued before it.
  void post(std::move_only_function<void()> work);
  // True on the bus thread.
  bool on_bus_thread() const;
  // The bus thread's main context, for sources that run there (descriptor
  // watches).
  GMainContext* context() const noexcept;
  // One property of an object (Properties.Get): the value, or the error.
  std::expected<Variant, std::string> property(std::string_view dest, std::string_view path, std::string_view iface,
                                               std::string_view name);
  // Whether a name is owned on the bus now.
  bool has_owner(std::string_view name);

  class Subscription {
   public:
    Subscription() = default;
    Subscription(std::shared_ptr<Bus> bus, unsigned id) : bus_(std::move(bus)), id_(id) {}
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription();

   private:
    void reset();
    std::shared_ptr<Bus> bus_;
    unsigned id_ = 0;
  };
  using SignalHandler = std::function<void(const std::string& path, const std::string& member, GVariant* params)>;
  // Signals of `iface` (member empty: all of them) on `path` (empty: any
  // path) from `sender` (empty: anyone); the handler runs on the bus thread.
  static Subscription subscribe(const std::shared_ptr<Bus>& bus, std::string_view sender, std::string_view iface,
                                std::string_view member, std::string_view path, SignalHandler handler);

  // This connection's unique name (":1.42").
  std::string unique_name() const;
  GDBusConnection* connection() const noexcept { return conn_; }

 private:
  struct Loop;
  Bus() = default;
  GDBusConnection* conn_ = nullptr;
  std::unique_ptr<Loop> loop_;
};

// The process's connection to the session bus (DBUS_SESSION_BUS_ADDRESS),
// shared by the Wayland backends while one of them holds it: a compositor
// ends the sessions a connection made when that connection goes.
std::expected<std::shared_ptr<Bus>, std::string> session_bus();

// The string members of a{sv} `dict` as text (for log lines).
std::optional<std::string> lookup_string(GVariant* dict, const char* key);
std::optional<std::uint32_t> lookup_u32(GVariant* dict, const char* key);

// How a session of the compositor's or the portal's ended, marked by the
// bus thread's handlers (a Closed signal, a refused call) and read from any
// thread. Held by those handlers as well as the session, so a late reply
// never reaches a session that is gone. The first reason is kept, and the
// end is logged once as "<what> ended".
class SessionEnd {
 public:
  explicit SessionEnd(std::string what) : what_(std::move(what)) {}
  bool closed() const noexcept { return closed_.load(); }
  void fail(const std::string& why);
  std::optional<std::string> reason() const;

 private:
  const std::string what_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  std::optional<std::string> reason_;
};

}  // namespace corvane_host_linux::wayland
