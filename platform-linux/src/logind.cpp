/*
 * Talks to logind over a private system bus connection: takes inhibitor locks, listens for sleep
 * notices and reads a session's locked hint. Method calls block the calling thread up to the
 * connection's timeout, while signals arrive through the GLib context that is the thread's default
 * when the subscription is made. So a thread that wants sleep notices first makes a ThreadLoop,
 * then subscribes, then keeps iterating that loop. Failures come back as text or as an empty
 * optional.
 */
#include "corvane_platform_linux/logind.h"

#include <unistd.h>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <vector>

#include <utility>

namespace corvane_platform_linux::logind {

namespace logind_bus {
namespace {

constexpr const char* LOGIND = "org.freedesktop.login1";
constexpr const char* MANAGER_PATH = "/org/freedesktop/login1";
constexpr const char* MANAGER = "org.freedesktop.login1.Manager";
constexpr const char* SESSION = "org.freedesktop.login1.Session";

// Consumes `error`, so the caller must not free or read it afterwards. Null is accepted and gives
// "unknown error".
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

struct Subscription {
  std::function<void(bool)> notice;
};

void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer data) {
  // g_variant_get requires a matching type, so a signal with any other signature is dropped before
  // unpacking.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  // Must be a gboolean: "b" writes an int-sized value, which would overrun a C++ bool.
  gboolean start = FALSE;
  g_variant_get(parameters, "(b)", &start);
  // PrepareForSleep carries true just before the system sleeps and false after it resumes.
  static_cast<Subscription*>(data)->notice(start != FALSE);
}

void free_subscription(gpointer data) { delete static_cast<Subscription*>(data); }

}  // namespace
}  // namespace logind_bus

Inhibitor& Inhibitor::operator=(Inhibitor&& other) noexcept {
  // Without this check, self-assignment would close the descriptor that is meant to be kept.
  if (this != &other) {
    release();
    // Leaves `other` at -1, so the descriptor has one owner and is closed once.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Inhibitor::release() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second release do nothing, rather than close a number the process may have reused.
  fd_ = -1;
}

struct ThreadLoop::Context {
  GMainContext* context = nullptr;
};

ThreadLoop::ThreadLoop() : context_(std::make_shared<Context>()) {
  context_->context = g_main_context_new();
  // GDBus delivers a signal to the context that was the thread's default at subscription time, so
  // this has to come before on_prepare_for_sleep on the same thread.
  g_main_context_push_thread_default(context_->context);
}

// Must run on the thread that constructed the loop, with any context pushed later already popped,
// because the thread defaults form a per-thread stack.
ThreadLoop::~ThreadLoop() {
  g_main_context_pop_thread_default(context_->context);
  g_main_context_unref(context_->context);
}

// Returns true when something was dispatched. With `may_block` it waits for an event or a wakeup.
bool ThreadLoop::iterate(bool may_block) { return g_main_context_iteration(context_->context, may_block) != FALSE; }

// May be called from another thread. If no iteration is blocked at the moment, the next blocking
// one returns without waiting.
void ThreadLoop::wakeup() { g_main_context_wakeup(context_->context); }

struct Connection::State {
  GDBusConnection* bus = nullptr;
  int timeout_ms = 5000;
  std::vector<guint> subscriptions;
};

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}

Connection::~Connection() {
  // Signals are unsubscribed while the connection still exists; the reference is dropped last.
  for (guint id : state_->subscriptions) g_dbus_connection_signal_unsubscribe(state_->bus, id);
  g_dbus_connection_close_sync(state_->bus, nullptr, nullptr);
  g_object_unref(state_->bus);
}

std::expected<std::unique_ptr<Connection>, std::string> Connection::open(std::chrono::milliseconds timeout) {
  using namespace logind_bus;
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!address) return std::unexpected("no system bus address: " + take_error(error));
  // A connection of its own, not the process-wide one from g_bus_get, so that the destructor can
  // close it without cutting off other users.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!bus) return std::unexpected("system bus connection failed: " + take_error(error));
  // Losing the bus must not end the whole process.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  auto state = std::make_unique<State>();
  state->bus = bus;
  // Applies to each call separately: with 5000, a method that makes two calls can block for about
  // 10 seconds.
  state->timeout_ms = static_cast<int>(timeout.count());
  return std::unique_ptr<Connection>(new Connection(std::move(state)));
}

// The lock lasts as long as the returned descriptor is open, so the caller keeps the Inhibitor for
// as long as it needs the lock.
std::expected<Inhibitor, std::string> Connection::inhibit(std::string_view what, std::string_view who,
                                                          std::string_view why, std::string_view mode) {
  using namespace logind_bus;
  const std::string w(what), o(who), y(why), m(mode);
  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      state_->bus, LOGIND, MANAGER_PATH, MANAGER, "Inhibit", g_variant_new("(ssss)", w.c_str(), o.c_str(), y.c_str(), m.c_str()),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, state_->timeout_ms, nullptr, &fds, nullptr, &error);
  if (!reply) return std::unexpected(take_error(error));
  gint32 index = -1;
  // The reply body holds only an index into the descriptor list that travels beside it.
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  int fd = -1;
  if (fds) {
    // This returns a duplicate, so the list can be released next while `fd` stays open and belongs
    // to the Inhibitor.
    fd = g_unix_fd_list_get(fds, index, &error);
    g_object_unref(fds);
  }
  if (fd < 0) return std::unexpected(error ? take_error(error) : std::string("no descriptor in the reply"));
  return Inhibitor(fd);
}

std::expected<void, std::string> Connection::on_prepare_for_sleep(std::function<void(bool)> notice) {
  using namespace logind_bus;
  auto* sub = new Subscription{std::move(notice)};
  const guint id = g_dbus_connection_signal_subscribe(state_->bus, LOGIND, MANAGER, "PrepareForSleep", MANAGER_PATH,
                                                      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, sub,
                                                      free_subscription);
  if (id == 0) return std::unexpected(std::string("PrepareForSleep subscription refused"));
  // Recorded before the checks below, so the destructor unsubscribes even when one of them fails.
  state_->subscriptions.push_back(id);
  // The match rule reaches the bus daemon before anything it should let
  // through: a round trip after the subscription makes sure.
  GError* error = nullptr;
  GVariant* ping = g_dbus_connection_call_sync(state_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, state_->timeout_ms, nullptr, &error);
  if (!ping) return std::unexpected(take_error(error));
  g_variant_unref(ping);
  // logind must be there to send the notice at all.
  GVariant* owner = g_dbus_connection_call_sync(state_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", LOGIND),
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, state_->timeout_ms,
                                                nullptr, &error);
  if (!owner) return std::unexpected(take_error(error));
  g_variant_unref(owner);
  return {};
}

// Empty means the state could not be learned, which callers should keep apart from false.
std::optional<bool> Connection::session_locked_hint(std::string_view session) {
  using namespace logind_bus;
  const std::string id(session);
  GError* error = nullptr;
  GVariant* path_reply = g_dbus_connection_call_sync(state_->bus, LOGIND, MANAGER_PATH, MANAGER, "GetSession",
                                                     g_variant_new("(s)", id.c_str()), G_VARIANT_TYPE("(o)"),
                                                     G_DBUS_CALL_FLAGS_NONE, state_->timeout_ms, nullptr, &error);
  if (!path_reply) {
    g_clear_error(&error);
    return std::nullopt;
  }
  const gchar* path = nullptr;
  // "&o" borrows the string from `path_reply`, which therefore is released only after the second
  // call has used the path.
  g_variant_get(path_reply, "(&o)", &path);
  GVariant* value_reply = g_dbus_connection_call_sync(
      state_->bus, LOGIND, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", SESSION, "LockedHint"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, state_->timeout_ms, nullptr, &error);
  g_variant_unref(path_reply);
  if (!value_reply) {
    // An answer that the property does not exist counts as not locked; other failures, such as a
    // time-out, leave the state unknown.
    const bool missing = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS) ||
                         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY);
    g_clear_error(&error);
    if (missing) return false;
    return std::nullopt;
  }
  GVariant* value = nullptr;
  g_variant_get(value_reply, "(v)", &value);
  bool locked = false;
  // A value of another type leaves `locked` false.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) locked = g_variant_get_boolean(value) != FALSE;
  g_variant_unref(value);
  g_variant_unref(value_reply);
  return locked;
}

}  // namespace corvane_platform_linux::logind
