// Runs a program's or a test's steps on a worker thread while the calling
// thread runs the GLib main loop, as the application's main thread does;
// returns once the steps are done and the loop has stopped. Header-only, for
// code that links GLib.
#pragma once

#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <functional>
#include <thread>

namespace corvane_testkit {

// A GLib source callback that stops the main loop `loop` points to.
inline gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

inline void run_main_loop_while(const std::function<void()>& steps) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread worker([&] {
    steps();
    g_idle_add(quit_loop, loop);
  });
  g_main_loop_run(loop);
  worker.join();
  g_main_loop_unref(loop);
}

// A child program's main thread: runs the GLib main loop while `start`
// runs on a worker thread, until SIGTERM arrives or `start` answers false;
// returns once the worker is joined and the loop has stopped.
inline void run_main_loop_until_sigterm(const std::function<bool()>& start) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  const guint watch = g_unix_signal_add(SIGTERM, quit_loop, loop);
  std::thread worker([&] {
    if (start()) return;
    g_idle_add(quit_loop, loop);
  });
  g_main_loop_run(loop);
  worker.join();
  if (GSource* source = g_main_context_find_source_by_id(nullptr, watch)) g_source_destroy(source);
  g_main_loop_unref(loop);
}

}  // namespace corvane_testkit
