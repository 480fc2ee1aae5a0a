// The program's status item in the desktop's tray, and the PNG pictures its
// icons are made from.
//
// A status item is a StatusNotifierItem on the session bus with a menu
// exported over com.canonical.dbusmenu; a tray host (the panel) finds it
// through the StatusNotifierWatcher. Backends in order of preference:
//   "ayatana"  libayatana-appindicator3 (an AppIndicator with a GtkMenu).
// CORVANE_TRAY_BACKEND names one instead. The choice and each refusal are
// logged.
//
// AppIndicator takes icons by name from a folder, not as pixels: the caller
// writes each icon as <name>.png into the item's icon folder and sets it by
// name. Every call of an item, and each of its callbacks, runs on the GTK
// main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_platform_linux/backend.h"

namespace corvane_platform_linux::tray {

inline constexpr std::string_view LOG_TARGET = "corvane_platform_linux::tray";
inline constexpr std::string_view TRAY_BACKEND_ENV = "CORVANE_TRAY_BACKEND";

// One entry of the item's menu; an empty id is a separator. The id is the
// menu item's widget name and what on_activate reports.
struct MenuEntry {
  std::string id;
  std::string label;
  bool enabled = true;
};

struct ItemSettings {
  std::string id;                     // the item's id on the bus
  std::filesystem::path icon_folder;  // where its <icon>.png files are
  std::string icon;                   // the first icon's name
  std::string title;
  std::vector<MenuEntry> menu;
  // An enabled menu entry was chosen: its id (a click on a disabled one,
  // which a bus client can send, is dropped).
  std::function<void(const std::string& id)> on_activate;
  // The item was taken up by a StatusNotifierWatcher (true) or has none
  // (false): reported when it first knows, then at each change.
  std::function<void(bool connected)> on_connection;
};

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  // The label and the enabled state of the menu entry `id` (an unknown id
  // changes nothing).
  virtual void set_label(std::string_view id, std::string_view label) = 0;
  virtual void set_enabled(std::string_view id, bool enabled) = 0;
  // Shows the icon <name>.png of the icon folder.
  virtual void set_icon(std::string_view name) = 0;
  // The item's Title (the hosts' tooltip).
  virtual void set_title(std::string_view title) = 0;
};

using TrayCapability = backend::Capability<StatusItem, ItemSettings>;

// The backends in order of preference. A backend is unavailable without a
// display or a session bus.
TrayCapability tray_backends();

// The item from the first backend that comes up (the override read from
// `env`), or null when none does. Main thread, after gtk_init.
std::unique_ptr<StatusItem> make_status_item(ItemSettings settings,
                                             const backend::Environment& env = backend::process_environment);

// A picture as RGBA bytes, rows of width × 4 bytes without padding.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Decodes PNG bytes with gdk-pixbuf (a picture without alpha gets alpha
// 255); the loader's error text on failure.
std::expected<Picture, std::string> decode_png(std::span<const std::uint8_t> png);

// Encodes a picture as PNG with gdk-pixbuf; the error text on failure
// (also when the bytes do not match the size).
std::expected<std::string, std::string> encode_png(const Picture& picture);

}  // namespace corvane_platform_linux::tray
