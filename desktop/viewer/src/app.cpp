/*
 * Holds the application object and the process-wide pointer to it. Work from other threads reaches
 * the main thread through run_on_main_thread, and request_exit takes the same route when no exit
 * handler is set. The handler and the current App each have their own mutex, so they can be set
 * and read from different threads.
 */
#include "corvane_desktop/app.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "corvane_core/files.h"
#include "corvane_core/storage.h"

namespace corvane_desktop::app {

namespace fs = std::filesystem;

App::App(std::shared_ptr<main_loop::MainThread> main, fs::path app_data_dir)
    : main_(std::move(main)), app_data_dir_(std::move(app_data_dir)) {}

// False means the closure was dropped without running, either because posting is closed or because
// there is no main thread. The caller must then do the work itself or give it up.
bool App::run_on_main_thread(std::move_only_function<void()> closure) {
  if (!accepting_.load() || !main_) return false;
  main_->post(std::move(closure));
  return true;
}

void App::request_exit(int code) {
  std::function<void(int)> handler;
  {
    // The handler is copied under the lock and called after its release, so a handler that calls
    // set_exit_handler does not deadlock.
    std::lock_guard lock(exit_mu_);
    handler = exit_handler_;
  }
  if (handler) {
    handler(code);
    return;
  }
  if (!run_on_main_thread([code] { std::exit(code); })) std::exit(code);
}

void App::set_exit_handler(std::function<void(int)> handler) {
  std::lock_guard lock(exit_mu_);
  exit_handler_ = std::move(handler);
}

bool App::is_main_thread() const { return main_ && main_->is_current(); }

std::expected<fs::path, corvane_core::IoError> App::app_data_dir() const {
  if (auto made = corvane_core::files::create_private_dirs(app_data_dir_); !made) {
    return std::unexpected(made.error());
  }
  // A folder that existed keeps its mode through create_private_dirs: it is
  // tightened here.
  if (::chmod(app_data_dir_.c_str(), corvane_core::files::PRIVATE_DIR_MODE) != 0) {
    return std::unexpected(corvane_core::IoError::from_errno(errno, "chmod " + app_data_dir_.string()));
  }
  return app_data_dir_;
}

fs::path default_app_data_dir() { return corvane_core::storage::data_dir() / "corvane-desktop"; }

std::shared_ptr<App> make_gtk_app() {
  return std::make_shared<App>(main_loop::glib_main_thread(), default_app_data_dir());
}

namespace {
std::mutex g_app_mu;
std::shared_ptr<App> g_app;
}  // namespace

void set_current(std::shared_ptr<App> app) {
  std::lock_guard lock(g_app_mu);
  g_app = std::move(app);
}

std::shared_ptr<App> current() {
  std::lock_guard lock(g_app_mu);
  return g_app;
}

}  // namespace corvane_desktop::app
