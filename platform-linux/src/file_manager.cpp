#include "corvane_platform_linux/file_manager.h"

#include <gio/gio.h>

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "corvane_core/logging.h"
#include "corvane_core/process.h"
#include "corvane_core/thread.h"

namespace corvane_platform_linux::file_manager {

namespace {
constexpr std::string_view LOG_TARGET = "corvane_platform_linux::file_manager";
constexpr int CALL_TIMEOUT_MS = 5000;
}  // namespace

bool show_items(const std::filesystem::path& file, const std::string& bus_address) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
  if (uri == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GDBusConnection* bus = nullptr;
  if (bus_address.empty()) {
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  } else {
    bus = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  }
  bool shown = false;
  if (bus != nullptr) {
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr,
        &error);
    if (reply != nullptr) {
      shown = true;
      g_variant_unref(reply);
    }
    g_object_unref(bus);
  }
  if (error != nullptr) {
    corvane_core::logging::debug(LOG_TARGET, "the file manager did not answer ShowItems",
                                 {{"error", std::string(error->message)}});
    g_clear_error(&error);
  }
  g_free(uri);
  return shown;
}

namespace {

// Reaps the openers: they hand a folder to the desktop and end. One thread,
// started with the first opener, looks for their exits a few times a second
// and gives up on one after ten minutes; it is stopped and joined when this
// object goes at exit, and the openers it still waits for are left running.
class OpenerReaper {
 public:
  ~OpenerReaper() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void watch(int pid) {
    std::lock_guard lock(mu_);
    pending_.push_back({pid, std::chrono::steady_clock::now() + GIVE_UP});
    if (thread_.joinable() || stopping_) return;
    if (auto thread = corvane_core::thread::spawn("cv-reveal-reap", [this] { run(); })) thread_ = std::move(*thread);
  }

 private:
  static constexpr auto GIVE_UP = std::chrono::minutes(10);
  static constexpr auto POLL = std::chrono::milliseconds(250);
  struct Opener {
    int pid;
    std::chrono::steady_clock::time_point give_up;
  };

  void run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      const auto now = std::chrono::steady_clock::now();
      std::erase_if(pending_, [&](const Opener& o) {
        int status = 0;
        const pid_t got = ::waitpid(o.pid, &status, WNOHANG);
        return got != 0 || now >= o.give_up;  // ended, not ours any more, or waited for long enough
      });
      cv_.wait_for(lock, POLL, [&] { return stopping_; });
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Opener> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

OpenerReaper& opener_reaper() {
  static OpenerReaper reaper;
  return reaper;
}

}  // namespace

std::expected<void, std::string> reveal(const std::filesystem::path& path, bool folder, const RevealWays& ways) {
  if (!folder && show_items(path, ways.bus_address)) return {};
  const std::filesystem::path target = folder ? path : path.parent_path();
  // The opener is not this process's to end: it is left running when the
  // process quits, and reaped by the reaper while the process lives.
  auto& reaper = opener_reaper();
  auto pid = corvane_core::process::spawn_detached(std::vector<std::string>{ways.opener, target.string()});
  if (!pid) return std::unexpected(pid.error().message);
  reaper.watch(*pid);
  return {};
}

}  // namespace corvane_platform_linux::file_manager
