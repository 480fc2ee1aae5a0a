/*
 * Wraps a GIO D-Bus connection together with a thread that runs its own GLib main context.
 * Blocking calls go out directly from the calling thread, while asynchronous sends, their reply
 * handlers and signal handlers are all moved onto the bus thread, which runs them one at a time. A
 * handler that blocks therefore holds up everything else queued there. session_bus() shares one
 * live connection among its callers, and subscriptions keep the bus alive through a shared
 * pointer. The lookup helpers read typed values out of a{sv} dictionaries, and SessionEnd records
 * why a session stopped.
 */
#include "corvane_host_linux/wayland/bus.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "corvane_core/env.h"
#include "corvane_core/logging.h"
#include "corvane_core/thread.h"

namespace corvane_host_linux::wayland {

// A floating reference, as g_variant_new returns, becomes this object's own. A reference that is
// already full gets a second one added, so the caller still releases its own, as property() does
// with `boxed`.
Variant::Variant(GVariant* v) : v_(v != nullptr ? g_variant_ref_sink(v) : nullptr) {}
Variant::Variant(const Variant& other) : v_(other.v_ != nullptr ? g_variant_ref(other.v_) : nullptr) {}
Variant& Variant::operator=(const Variant& other) {
  if (this != &other) {
    // The new reference is taken before the old one goes, which happens when `copy` leaves this
    // scope.
    Variant copy(other);
    std::swap(v_, copy.v_);
  }
  return *this;
}
Variant::Variant(Variant&& other) noexcept : v_(std::exchange(other.v_, nullptr)) {}
Variant& Variant::operator=(Variant&& other) noexcept {
  // The old value moves into `other` and is released when that object is destroyed or reassigned.
  std::swap(v_, other.v_);
  return *this;
}
Variant::~Variant() {
  if (v_ != nullptr) g_variant_unref(v_);
}

namespace bus_impl {
namespace {

// Takes ownership of the error and frees it, so the message has to be copied first. A null error
// is allowed and reads "unknown error".
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Runs `fn` on `context`'s thread and waits for it.
void run_on(GMainContext* context, std::function<void()> fn) {
  struct Job {
    std::function<void()> fn;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  Job job{std::move(fn), {}, {}, false};
  // On the bus thread, which owns the context, GLib calls the function inline, so the wait below
  // finds `done` already set and does not deadlock. From another thread it is queued. The job
  // lives on this stack frame, which is why the function can't return before the work is over.
  g_main_context_invoke(
      context,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        j->fn();
        // Setting the flag and notifying under the lock keeps the waiter from returning, and
        // destroying the job, while notify_all still uses it.
        std::lock_guard lock(j->mu);
        j->done = true;
        j->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      &job);
  std::unique_lock lock(job.mu);
  job.cv.wait(lock, [&] { return job.done; });
}

// Queues `fn` on `context` without waiting; it runs after what was queued
// before it, never inline (also when called on the context's own thread).
void post_to(GMainContext* context, std::move_only_function<void()> fn) {
  using Work = std::move_only_function<void()>;
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority, where steady D-Bus traffic could hold them back. At
  // the default priority they take their turn with the rest, and sources of equal priority run in
  // the order they were attached.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<Work*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Work(std::move(fn)), [](gpointer data) { delete static_cast<Work*>(data); });
  // The context takes its own reference, so ours can go at once. The work is deleted through the
  // destroy callback, also when the source is dropped without having run.
  g_source_attach(source, context);
  g_source_unref(source);
}

}  // namespace
}  // namespace bus_impl

using namespace bus_impl;

struct Bus::Loop {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  ~Loop() {
    // A null loop means the thread never started (see connect()), so there is nothing to quit.
    if (loop != nullptr) {
      // Quit from inside the loop, so a quit before run() started still ends it.
      post_to(context, [l = loop] { g_main_loop_quit(l); });
    }
    if (thread.joinable()) {
      // Let go on the bus thread itself (a handler held the last
      // reference): the thread cannot join itself; it ends once the
      // handler returns, holding its own references to the loop.
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
    // Our references go after the join; a detached thread still has those it took for itself in
    // connect().
    if (loop != nullptr) g_main_loop_unref(loop);
    if (context != nullptr) g_main_context_unref(context);
  }
};

std::expected<std::shared_ptr<Bus>, std::string> Bus::connect(std::optional<std::string> address) {
  if (!address) {
    // An explicit address wins over the environment; an empty one is treated like none and leads
    // to GIO's own lookup.
    if (auto env = corvane_core::env::text("DBUS_SESSION_BUS_ADDRESS")) address = std::string(*env);
  }
  GError* error = nullptr;
  GDBusConnection* conn = nullptr;
  if (address && !address->empty()) {
    // This opens a private connection, not the one g_bus_get shares within the process, so ~Bus
    // can close it without cutting off other GIO users. The message-bus flag makes GIO send the
    // Hello that earns a unique name.
    conn = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  } else {
    // No address in the environment: the bus GIO would find on its own
    // (the user's bus socket under XDG_RUNTIME_DIR).
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (found == nullptr) return std::unexpected("no session bus: " + take_error(error));
    std::string text = found;
    g_free(found);
    // The second pass has an address, so it takes the branch above and does not look one up again.
    return connect(text);
  }
  if (conn == nullptr) return std::unexpected("cannot connect to the session bus: " + take_error(error));
  // With this flag on, GIO raises SIGTERM in the whole process when the bus goes away.
  g_dbus_connection_set_exit_on_close(conn, FALSE);

  std::shared_ptr<Bus> bus(new Bus());
  bus->conn_ = conn;
  bus->loop_ = std::make_unique<Loop>();
  bus->loop_->context = g_main_context_new();
  bus->loop_->loop = g_main_loop_new(bus->loop_->context, FALSE);
  // The thread holds its own references, because ~Loop may detach it and drop the others while it
  // is still running.
  auto thread = corvane_core::thread::spawn("cv-wl-bus", [context = g_main_context_ref(bus->loop_->context),
                                                          loop = g_main_loop_ref(bus->loop_->loop)] {
    // GIO delivers async replies and signals to the context that was thread-default where the call
    // or subscription was made. This makes it ours for all that is started on this thread.
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    // Whatever is still queued (a late reply's handler) runs or is dropped here.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  });
  if (!thread) {
    // Clearing the pointer tells ~Loop not to post a quit to a loop that nobody runs; ~Bus still
    // closes the connection.
    g_main_loop_unref(bus->loop_->loop);
    bus->loop_->loop = nullptr;
    return std::unexpected("cannot start the bus thread: " + thread.error());
  }
  bus->loop_->thread = std::move(*thread);
  return bus;
}

Bus::~Bus() {
  if (conn_ != nullptr) {
    // Waits for what send() queued, then closes.
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
  }
  // The loop goes before our reference to the connection, because queued sends carry conn_ as a
  // bare pointer.
  loop_.reset();
  if (conn_ != nullptr) g_object_unref(conn_);
}

// Blocks the calling thread until the reply or the timeout. A floating `params` is consumed, and
// null means no arguments. The service is not started if it isn't running; the call then fails.
// The reply's type is not checked here, so callers must unpack it with the matching format.
std::expected<Variant, std::string> Bus::call(std::string_view dest, std::string_view path, std::string_view iface,
                                              std::string_view method, GVariant* params,
                                              std::chrono::milliseconds timeout) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(conn_, std::string(dest).c_str(), std::string(path).c_str(),
                                                std::string(iface).c_str(), std::string(method).c_str(), params,
                                                nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                static_cast<int>(timeout.count()), nullptr, &error);
  if (reply == nullptr) {
    // Removes GDBus's "GDBus.Error:name:" prefix, so the text holds only the service's message.
    if (error != nullptr) g_dbus_error_strip_remote_error(error);
    return std::unexpected(std::string(method) + " failed: " + take_error(error));
  }
  return Variant(reply);
}

std::expected<int, std::string> Bus::call_for_fd(std::string_view dest, std::string_view path, std::string_view iface,
                                                std::string_view method, GVariant* params,
                                                std::chrono::milliseconds timeout) {
  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      conn_, std::string(dest).c_str(), std::string(path).c_str(), std::string(iface).c_str(),
      std::string(method).c_str(), params, G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      static_cast<int>(timeout.count()), nullptr, &fds, nullptr, &error);
  if (reply == nullptr) {
    if (error != nullptr) g_dbus_error_strip_remote_error(error);
    return std::unexpected(std::string(method) + " failed: " + take_error(error));
  }
  gint32 index = -1;
  // "h" is not a descriptor but an index into the list sent along with the message: a reply of (0)
  // means the first entry.
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  // g_unix_fd_list_get duplicates the descriptor, so it outlives the list released below, and the
  // caller must close it.
  const int fd = fds != nullptr ? g_unix_fd_list_get(fds, index, &error) : -1;
  if (fds != nullptr) g_object_unref(fds);
  if (fd < 0) return std::unexpected(std::string(method) + " answered no descriptor: " + take_error(error));
  return fd;
}

// Success is silent, and an empty on_error discards failures as well.
void Bus::send(std::string_view dest, std::string_view path, std::string_view iface, std::string_view method,
               GVariant* params, std::function<void(const std::string&)> on_error) {
  send_then(dest, path, iface, method, params, [on_error = std::move(on_error)](std::optional<std::string> error) {
    if (error && on_error) on_error(*error);
  });
}

void Bus::send_then(std::string_view dest, std::string_view path, std::string_view iface, std::string_view method,
                    GVariant* params, std::move_only_function<void(std::optional<std::string>)> done) {
  using Done = std::move_only_function<void(std::optional<std::string>)>;
  // Sinks the floating reference on the calling thread; the lambda's copy then keeps the arguments
  // alive until the bus thread makes the call.
  Variant held(params);
  // The call is made from the bus thread so that its reply is handled there too. Sends posted one
  // after another from one thread also go out in that order, which key press and release depend
  // on.
  post_to(loop_->context, [conn = conn_, d = std::string(dest), p = std::string(path), i = std::string(iface),
                           m = std::string(method), held, done = std::move(done)]() mutable {
    g_dbus_connection_call(
        conn, d.c_str(), p.c_str(), i.c_str(), m.c_str(), held.get(), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Owns the handler from here on, so it is freed on both return paths.
          std::unique_ptr<Done> handler(static_cast<Done*>(data));
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply != nullptr) {
            g_variant_unref(reply);
            (*handler)(std::nullopt);
            return;
          }
          if (error != nullptr) g_dbus_error_strip_remote_error(error);
          (*handler)(take_error(error));
        },
        new Done(std::move(done)));
  });
}

// The asynchronous form of call_for_fd(): `done` runs on the bus thread and receives either an
// error text or a descriptor it then has to close.
void Bus::send_for_fd(std::string_view dest, std::string_view path, std::string_view iface, std::string_view method,
                      GVariant* params, std::move_only_function<void(std::expected<int, std::string>)> done) {
  using Done = std::move_only_function<void(std::expected<int, std::string>)>;
  Variant held(params);
  post([conn = conn_, d = std::string(dest), p = std::string(path), i = std::string(iface), m = std::string(method),
        held, done = std::move(done)]() mutable {
    // The posted lambda is gone by the time the reply arrives, so the method name needed for error
    // texts travels with the handler.
    struct Call {
      std::string method;
      Done done;
    };
    g_dbus_connection_call_with_unix_fd_list(
        conn, d.c_str(), p.c_str(), i.c_str(), m.c_str(), held.get(), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Call> call(static_cast<Call*>(data));
          GError* error = nullptr;
          GUnixFDList* fds = nullptr;
          GVariant* reply =
              g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fds, result, &error);
          if (reply == nullptr) {
            if (error != nullptr) g_dbus_error_strip_remote_error(error);
            call->done(std::unexpected(call->method + " failed: " + take_error(error)));
            return;
          }
          gint32 index = -1;
          g_variant_get(reply, "(h)", &index);
          g_variant_unref(reply);
          const int fd = fds != nullptr ? g_unix_fd_list_get(fds, index, &error) : -1;
          if (fds != nullptr) g_object_unref(fds);
          if (fd < 0) {
            call->done(std::unexpected(call->method + " answered no descriptor: " + take_error(error)));
            return;
          }
          call->done(fd);
        },
        new Call{m, std::move(done)});
  });
}

// Work runs on the bus thread in turn with the sends, and never inline, even when posted from that
// thread.
void Bus::post(std::move_only_function<void()> work) { post_to(loop_->context, std::move(work)); }

bool Bus::on_bus_thread() const { return std::this_thread::get_id() == loop_->thread.get_id(); }

GMainContext* Bus::context() const noexcept { return loop_->context; }

std::expected<Variant, std::string> Bus::property(std::string_view dest, std::string_view path, std::string_view iface,
                                                  std::string_view name) {
  auto reply = call(dest, path, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", std::string(iface).c_str(), std::string(name).c_str()));
  if (!reply) return std::unexpected(reply.error());
  GVariant* boxed = nullptr;
  // The reply wraps the value in a variant; this unpacks one level and returns the inner value,
  // whose type the caller has to know.
  g_variant_get(reply->get(), "(v)", &boxed);
  Variant out(boxed);
  g_variant_unref(boxed);
  return out;
}

// False also covers a failed call or no answer within five seconds, so it doesn't prove that the
// name is free.
bool Bus::has_owner(std::string_view name) {
  auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                    g_variant_new("(s)", std::string(name).c_str()), std::chrono::seconds(5));
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply->get(), "(b)", &owned);
  return owned != FALSE;
}

std::string Bus::unique_name() const {
  const char* name = g_dbus_connection_get_unique_name(conn_);
  return name != nullptr ? name : "";
}

// Returns once the subscription is registered. An empty sender, member or path matches anything,
// but the interface is always compared. The handler runs on the bus thread, and the Subscription
// holds the bus, which therefore can't close before it is reset.
Bus::Subscription Bus::subscribe(const std::shared_ptr<Bus>& bus, std::string_view sender, std::string_view iface,
                                 std::string_view member, std::string_view path, SignalHandler handler) {
  unsigned id = 0;
  // GDBus owns the handler from the subscribe call on and deletes it through the destroy callback
  // after unsubscribing.
  auto* heap = new SignalHandler(std::move(handler));
  const std::string s(sender), i(iface), m(member), p(path);
  run_on(bus->loop_->context, [&] {
    id = g_dbus_connection_signal_subscribe(
        bus->conn_, s.empty() ? nullptr : s.c_str(), i.c_str(), m.empty() ? nullptr : m.c_str(),
        p.empty() ? nullptr : p.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* object_path, const gchar*, const gchar* signal_name,
           GVariant* parameters, gpointer data) {
          (*static_cast<SignalHandler*>(data))(object_path, signal_name, parameters);
        },
        heap, [](gpointer data) { delete static_cast<SignalHandler*>(data); });
  });
  return Subscription(bus, id);
}

Bus::Subscription::Subscription(Subscription&& other) noexcept
    : bus_(std::move(other.bus_)), id_(std::exchange(other.id_, 0)) {}

Bus::Subscription& Bus::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // The old subscription has to end before its bus pointer and id are overwritten.
    reset();
    bus_ = std::move(other.bus_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Bus::Subscription::~Subscription() { reset(); }

// Waits for the bus thread when called from another one, so the caller must not hold a lock that a
// handler also takes.
void Bus::Subscription::reset() {
  if (bus_ && id_ != 0) {
    // On the bus thread, so no handler of it runs after this returns.
    const unsigned id = id_;
    GDBusConnection* conn = bus_->conn_;
    if (std::this_thread::get_id() == bus_->loop_->thread.get_id()) {
      g_dbus_connection_signal_unsubscribe(conn, id);
    } else {
      run_on(bus_->loop_->context, [conn, id] { g_dbus_connection_signal_unsubscribe(conn, id); });
    }
  }
  id_ = 0;
  // Comes last, because this may be the final reference and destroy the Bus that the unsubscribe
  // needs.
  bus_.reset();
}

// Only a weak pointer is kept, so the connection closes with its last user and the next call makes
// a new one. The lock is held while connecting, so two callers at once end up with the same bus. A
// connection that has closed is replaced, though its old holders keep theirs.
std::expected<std::shared_ptr<Bus>, std::string> session_bus() {
  static std::mutex mu;
  static std::weak_ptr<Bus> shared;
  std::lock_guard lock(mu);
  if (auto live = shared.lock(); live && !g_dbus_connection_is_closed(live->connection())) return live;
  auto made = Bus::connect();
  if (made) shared = *made;
  return made;
}

// Accepts strings and object paths; a missing key, a null dictionary or a value of another type
// gives nullopt.
std::optional<std::string> lookup_string(GVariant* dict, const char* key) {
  if (dict == nullptr) return std::nullopt;
  GVariant* value = g_variant_lookup_value(dict, key, nullptr);
  if (value == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  return out;
}

std::optional<std::uint32_t> lookup_u32(GVariant* dict, const char* key) {
  guint32 value = 0;
  // The type must be exactly "u": a value stored as a signed int32 counts as missing.
  if (dict == nullptr || !g_variant_lookup(dict, key, "u", &value)) return std::nullopt;
  return value;
}

void SessionEnd::fail(const std::string& why) {
  {
    std::lock_guard lock(mu_);
    // The first reason stays: after fail("a") and fail("b"), reason() returns "a" and one warning
    // has been logged. It is stored before closed_ is set, so whoever sees the flag also finds a
    // reason.
    if (!reason_) reason_ = why;
  }
  if (!closed_.exchange(true)) {
    corvane_core::logging::warn("corvane_host_linux::wayland", what_ + " ended", {{"reason", why}});
  }
}

std::optional<std::string> SessionEnd::reason() const {
  std::lock_guard lock(mu_);
  return reason_;
}

}  // namespace corvane_host_linux::wayland
