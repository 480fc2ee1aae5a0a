/*
 * Runs a GtkApplication around a set of caller hooks. run() reaches the session bus, connects the
 * hooks to the application's signals, registers it, watches for quit signals and then blocks in
 * the main loop until the application ends. The hooks live in a State on run()'s stack, whose
 * address is handed to the GLib callbacks. The pointer `current` lets add_window(), quit() and
 * send_notification() find the application while run() is active; outside that time they do
 * nothing. notification_server_present() uses its own bus connection and needs no running
 * application.
 */
#include "corvane_platform_linux/application.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

namespace corvane_platform_linux::application {

namespace {

// Borrowed: run() holds the reference. It is set before registration, so the startup hook can
// already add windows, and cleared before the reference is dropped.
GtkApplication* current = nullptr;  // main thread

struct State {
  Hooks hooks;
};

void on_startup(GApplication*, gpointer data) {
  auto* s = static_cast<State*>(data);
  if (s->hooks.startup) s->hooks.startup();
}

// Runs in the first instance for later launches too, where the remote flag is true. The arguments
// are copied because the array is freed before the hook runs; the hook's result becomes the
// launch's exit status.
int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
  auto* s = static_cast<State*>(data);
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  if (!s->hooks.command_line) return 0;
  return s->hooks.command_line(args, g_application_command_line_get_is_remote(line) != FALSE);
}

void on_shutdown(GApplication*, gpointer data) {
  auto* s = static_cast<State*>(data);
  if (s->hooks.shutdown) s->hooks.shutdown();
}

// One per watched signal: GLib hands on_signal() a single pointer, and the hook needs both the
// state and the signal number.
struct SignalWatch {
  State* state;
  int signal;
};

gboolean on_signal(gpointer data) {
  auto* watch = static_cast<SignalWatch*>(data);
  if (watch->state->hooks.quit_signal) watch->state->hooks.quit_signal(watch->signal);
  // Keeping the source lets a repeated signal reach the hook again, and keeps the source id valid
  // for the g_source_remove() in run().
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run(const std::string& app_id, int argc, char** argv, Hooks hooks, std::string& bus_error) {
  // GApplication without a session bus runs on as a second, unconnected
  // instance: the bus is reached first, so its absence ends the start.
  GError* bus_failure = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_failure);
  if (bus == nullptr) {
    bus_error = bus_failure != nullptr ? bus_failure->message : "unknown error";
    if (bus_failure != nullptr) g_error_free(bus_failure);
    return 1;
  }
  g_object_unref(bus);
  // Has to outlive the application, whose signal handlers hold its address.
  State state{std::move(hooks)};
  GtkApplication* app = gtk_application_new(app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app, "startup", G_CALLBACK(on_startup), &state);
  g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), &state);
  g_signal_connect(app, "shutdown", G_CALLBACK(on_shutdown), &state);
  // Registering runs the startup hook in the first instance.
  current = app;
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
    bus_error = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    current = nullptr;
    g_object_unref(app);
    return 1;
  }
  std::vector<guint> sources;
  // Held by pointer so that the addresses given to GLib stay put when the vector grows.
  std::vector<std::unique_ptr<SignalWatch>> watches;
  if (state.hooks.quit_signal) {
    // GLib dispatches these from the main loop, so the hook is not bound by the limits of a signal
    // handler. Without a hook the signals keep their existing handling.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      watches.push_back(std::make_unique<SignalWatch>(SignalWatch{&state, signal}));
      sources.push_back(g_unix_signal_add(signal, on_signal, watches.back().get()));
    }
  }
  const int code = g_application_run(G_APPLICATION(app), argc, argv);
  // The sources go before `watches`, which they point into.
  for (const guint source : sources) g_source_remove(source);
  current = nullptr;
  g_object_unref(app);
  return code;
}

// The cast is unchecked, so the pointer must be a GtkWindow. An added window keeps the application
// running until it is closed.
void add_window(void* gtk_window) {
  if (current != nullptr && gtk_window != nullptr) gtk_application_add_window(current, static_cast<GtkWindow*>(gtk_window));
}

void quit() {
  if (current != nullptr) g_application_quit(G_APPLICATION(current));
}

// True means handed to GApplication, not shown to the user. A later notification with the same id
// replaces the earlier one.
bool send_notification(const std::string& id, const std::string& title, const std::string& body) {
  if (current == nullptr) return false;
  GNotification* notification = g_notification_new(title.c_str());
  g_notification_set_body(notification, body.c_str());
  g_application_send_notification(G_APPLICATION(current), id.c_str(), notification);
  g_object_unref(notification);
  return true;
}

namespace {

// The names the session bus answers a call to `method` with (ListNames,
// ListActivatableNames); empty when it cannot be asked.
std::vector<std::string> bus_names(GDBusConnection* bus, const char* method) {
  std::vector<std::string> out;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  if (reply == nullptr) {
    if (error != nullptr) g_error_free(error);
    return out;
  }
  GVariantIter* names = nullptr;
  // The iterator is allocated here and the "&s" strings point into `reply`, so the names are
  // copied before both are released.
  g_variant_get(reply, "(as)", &names);
  const gchar* name = nullptr;
  while (g_variant_iter_next(names, "&s", &name)) out.emplace_back(name);
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return out;
}

}  // namespace

bool notification_server_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  bool present = false;
  // Names in use are asked for first; the second list adds services the bus can start on demand,
  // and is fetched just when the first has no match.
  for (const char* method : {"ListNames", "ListActivatableNames"}) {
    for (const auto& name : bus_names(bus, method)) {
      if (name == "org.gtk.Notifications" || name == "org.freedesktop.Notifications") present = true;
    }
    if (present) break;
  }
  g_object_unref(bus);
  return present;
}

}  // namespace corvane_platform_linux::application
