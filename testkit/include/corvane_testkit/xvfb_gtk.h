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
