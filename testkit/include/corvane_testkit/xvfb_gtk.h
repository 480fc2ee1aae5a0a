// A real X server for GTK tests: Xvfb started by the test process (once,
// on a display number it holds by its lock file, x_display.h; "-noreset"
// so clipboard owners survive their clients leaving; "-r", no key repeat,
// so that a key a loaded machine holds down between xdotool's press and
// release is still pressed once), GTK initialised on the main thread
// against it, and a way to run a test's steps on a worker thread while the
// main thread runs the GTK main loop, as the program does. Header-only; for tests that link GTK 3.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/glib_main_loop.h"
#include "corvane_testkit/x_display.h"

namespace corvane_testkit {

class XvfbGtk {
 public:
  // Starts Xvfb on a free display and initialises GTK on it; the display
  // name ("" when either failed). Call on the main thread. The first call
  // decides the screen's size, so a test program's tests share one size
  // (1920x1080, room for every window they open) unless they all ask for
  // another.
  static const std::string& display(int width = 1920, int height = 1080) {
    static XvfbGtk instance(width, height);
    return instance.display_;
  }

  // GTK on the X server $DISPLAY names, for a child program a test or a
  // benchmark started on a server of its own; false when GTK did not start.
  // Call on the main thread.
  static bool init_on_display_from_environment() { return gtk_init_check(nullptr, nullptr) != FALSE; }

  // Runs the main loop on this thread until `done` answers true or
  // `timeout` has passed; `done`'s last answer.
  template <class Done>
  static bool pump_until(Done done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }

  // For tests of GTK's file and folder choosers, before the first chooser:
  // no session bus and no accessibility bridge. The chooser reaches for the
  // session bus (bookmarks, portal, accessibility); without one D-Bus would
  // start a bus tied to the test's X server, which ends with that server when
  // the process exits, and GLib answers a closed session bus by raising
  // SIGTERM in the process. The chooser works without one.
  static void without_session_bus() {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-no-session-bus", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }

  // The file chooser dialog shown now, or null.
  static GtkWidget* visible_file_chooser() {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w != nullptr; w = w->next) {
      auto* widget = GTK_WIDGET(w->data);
      if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_visible(widget)) found = widget;
    }
    g_list_free(all);
    return found;
  }

  // Runs the main loop until a file chooser dialog shows (10 s at most);
  // that dialog, or null.
  static GtkWidget* shown_file_chooser() {
    pump_until([] { return visible_file_chooser() != nullptr; });
    return visible_file_chooser();
  }

  // What a user's pick does in a shown chooser: `path` selected, then
  // "Open". False when the chooser never showed it selected.
  static bool pick_in_file_chooser(GtkWidget* dialog, const std::string& path) {
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    if (gtk_file_chooser_set_filename(chooser, path.c_str()) == FALSE) return false;
    const bool selected = pump_until([&] {
      gchar* name = gtk_file_chooser_get_filename(chooser);
      const bool there = name != nullptr && path == name;
      g_free(name);
      return there;
    });
    if (selected) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    return selected;
  }

  // A shown chooser dismissed by its close button or by "Cancel".
  static void dismiss_file_chooser(GtkWidget* dialog, bool close_button) {
    if (close_button) {
      gtk_window_close(GTK_WINDOW(dialog));
    } else {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    }
  }

  // Runs `steps` on a new thread while this thread runs the main loop;
  // returns when the steps are done.
  static void run_on_worker(const std::function<void()>& steps) { run_main_loop_while(steps); }

 private:
  XvfbGtk(int width, int height) {
    auto started = start_locked_x_server({"/usr/bin/Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-r",
                                          "-screen", "0",
                                          std::to_string(width) + "x" + std::to_string(height) + "x24"},
                                         std::chrono::seconds(20));
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().c_str());
      return;
    }
    server_ = std::move(*started);
    ::setenv("DISPLAY", server_->display.c_str(), 1);
    if (gtk_init_check(nullptr, nullptr) == FALSE) return;
    display_ = server_->display;
  }

  std::optional<LockedXServer> server_;
  std::string display_;
};

}  // namespace corvane_testkit
