// A tray host's side of the session bus, for the tray's tests:
// python3-dbusmock standing as the StatusNotifierWatcher (a generic mock
// given RegisterStatusNotifierItem, RegisterStatusNotifierHost and the
// watcher's properties), and a client that reads an item's properties and
// its menu over com.canonical.dbusmenu and clicks entries, with gdbus as
// the independent client.
//
//   auto watcher = corvane_testkit::TrayWatcher::start(bus_address);
//   auto item = corvane_testkit::TrayItemClient::of_process(bus_address, ::getpid());
//   for (const auto& row : item->menu()) ...
//   item->click(item->menu()[5].id);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_testkit/child_process.h"

namespace corvane_testkit {

class TrayWatcher {
 public:
  inline static const std::string NAME = "org.kde.StatusNotifierWatcher";
  inline static const std::string PATH = "/StatusNotifierWatcher";

  // Throws when the mock does not own its name within 10 s.
  static std::unique_ptr<TrayWatcher> start(const std::string& bus_address);
  // Ends the mock: its name leaves the bus.
  ~TrayWatcher();
  TrayWatcher(const TrayWatcher&) = delete;
  TrayWatcher& operator=(const TrayWatcher&) = delete;

  // The arguments of every RegisterStatusNotifierItem so far, in order.
  std::vector<std::string> registered_items() const;

 private:
  TrayWatcher() = default;
  std::string address_;
  std::unique_ptr<BackgroundChild> mock_;
};

// gdbus on a bus address: the reply's text; throws with gdbus's error when
// the call fails.
std::string gdbus_call(const std::string& address, const std::string& destination, const std::string& path,
                       const std::string& method, const std::vector<std::string>& args = {});

class TrayItemClient {
 public:
  inline static const std::string ITEM_INTERFACE = "org.kde.StatusNotifierItem";

  // The item that process `pid` exports at `path` (its unique name found
  // through the bus's process ids); none when that process has no name.
  static std::optional<TrayItemClient> of_process(const std::string& address, int pid, const std::string& path);

  // A property of the item as gdbus prints its value: "'Corvane'".
  std::string property(const std::string& name) const;

  struct MenuRow {
    int id = 0;
    std::string label;
    bool enabled = true;
    bool separator = false;
  };
  // The menu's top level in order (GetLayout of the item's Menu).
  std::vector<MenuRow> menu() const;
  // Sends the "clicked" event for the entry `id`.
  void click(int id) const;

  const std::string& owner() const { return owner_; }

 private:
  std::string address_;
  std::string owner_;
  std::string path_;
};

}  // namespace corvane_testkit
