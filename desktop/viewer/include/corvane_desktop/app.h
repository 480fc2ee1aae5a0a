// The application handle: what every desktop command needs of the running
// program, the main thread to run window and toolkit work on and the
// application-data directory.
//
// The program makes one App over the GTK main loop (make_gtk_app) and
// installs it with set_current(); commands read it with current(). Tests
// install an App over a main thread of their own (corvane_testkit's
// HeadlessMainThread).
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "corvane_core/error.h"
#include "corvane_platform_linux/main_loop.h"

namespace corvane_desktop::app {

namespace main_loop = corvane_platform_linux::main_loop;

class App {
 public:
  App(std::shared_ptr<main_loop::MainThread> main, std::filesystem::path app_data_dir);

  // Queues `closure` on the main thread and returns at once; it never runs
  // inline. False when the main thread takes no more work (the program is
  // ending): the closure is dropped unrun.
  bool run_on_main_thread(std::move_only_function<void()> closure);

  // True on the main thread itself.
  bool is_main_thread() const;

  // The main loop ends: every later run_on_main_thread answers false.
  void stop_accepting() noexcept { accepting_.store(false); }

  // Asks the program to end with exit code `code`, from any thread, and
  // returns: the handler installed with set_exit_handler takes the request
  // through the program's exit path. Without one, the process exits with
  // `code` from the main thread (at once when the main thread takes no
  // more work).
  void request_exit(int code);
  // The program's exit path (the shell installs it); an empty handler
  // removes it.
  void set_exit_handler(std::function<void(int)> handler);

  // The application-data directory, created with its missing parents (each
  // 0700) and set to 0700 on every call.
  std::expected<std::filesystem::path, corvane_core::IoError> app_data_dir() const;

  // The same path, without touching the disk.
  const std::filesystem::path& app_data_path() const noexcept { return app_data_dir_; }

  const std::shared_ptr<main_loop::MainThread>& main_thread() const noexcept { return main_; }

 private:
  std::shared_ptr<main_loop::MainThread> main_;
  std::filesystem::path app_data_dir_;
  std::atomic<bool> accepting_{true};
  mutable std::mutex exit_mu_;
  std::function<void(int)> exit_handler_;
};

// $XDG_DATA_HOME/corvane-desktop, else ~/.local/share/corvane-desktop.
std::filesystem::path default_app_data_dir();

// The program's App: the GTK main loop and the default application-data
// directory.
std::shared_ptr<App> make_gtk_app();

// The process-wide App. set_current replaces it (nullptr removes it);
// current() is nullptr before one is installed.
void set_current(std::shared_ptr<App> app);
std::shared_ptr<App> current();

}  // namespace corvane_desktop::app
