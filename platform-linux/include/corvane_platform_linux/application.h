// The program's GtkApplication: one instance per session bus, named by its
// application id. A second launch hands its arguments to the first over the
// bus and exits with the first's answer; the first gets them through
// on_command_line with `remote` set.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace corvane_platform_linux::application {

struct Hooks {
  std::function<void()> startup;  // in the first instance, once, before any command line
  // Each launch's arguments (the first instance's own with remote false);
  // the launch's exit code.
  std::function<int(const std::vector<std::string>& args, bool remote)> command_line;
  std::function<void()> shutdown;  // the main loop has ended
  // SIGINT, SIGTERM or SIGHUP arrived (delivered on the main loop, for as
  // long as it runs); the signal's number. Unset: the signals keep their
  // default action.
  std::function<void(int signal)> quit_signal;
};

// Registers on the session bus and runs the main loop to its end; the exit
// code. Without a bus: nothing runs, `bus_error` holds the reason and the
// code is 1.
int run(const std::string& app_id, int argc, char** argv, Hooks hooks, std::string& bus_error);

// Keeps the application running while `gtk_window` (a GtkWindow*) exists.
void add_window(void* gtk_window);

// Ends the main loop.
void quit();

// Shows a desktop notification through GNotification (the notification
// service on the session bus); a later one with the same id replaces it.
// False when no application runs.
bool send_notification(const std::string& id, const std::string& title, const std::string& body);
// Whether the session bus has a notification server to take a notification:
// one owns (or the bus can start one for) org.gtk.Notifications or
// org.freedesktop.Notifications. False without a session bus. Asks the bus
// and waits for its answer (at most 1 s).
bool notification_server_present();

}  // namespace corvane_platform_linux::application
