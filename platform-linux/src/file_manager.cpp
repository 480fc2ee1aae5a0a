#include "corvane_platform_linux/file_manager.h"

#include <gio/gio.h>

#include <chrono>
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

std::expected<void, std::string> reveal(const std::filesystem::path& path, bool folder, const RevealWays& ways) {
  if (!folder && show_items(path, ways.bus_address)) return {};
  const std::filesystem::path target = folder ? path : path.parent_path();
  auto child = corvane_core::process::Child::spawn(std::vector<std::string>{ways.opener, target.string()});
  if (!child) return std::unexpected(child.error().message);
  // The opener hands the folder to the desktop and ends; a thread of its
  // own reaps it so the caller does not wait.
  if (auto thread = corvane_core::thread::spawn(
          "cv-reveal-reap", [child = std::move(*child)]() mutable { (void)child.wait(std::chrono::minutes(10)); })) {
    thread->detach();
  }
  return {};
}

}  // namespace corvane_platform_linux::file_manager
