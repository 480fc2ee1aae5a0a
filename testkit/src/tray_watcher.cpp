/*
 * Examines a tray icon over D-Bus by running gdbus and picking values out of the text it prints.
 * TrayWatcher starts a python-dbusmock service in the role of the status notifier watcher and
 * reads back the registrations it logged. TrayItemClient finds the bus connection that belongs to
 * a process, then queries its properties and menu or sends clicks. Requests go through gdbus_call,
 * which throws on failure, so the parsing here depends on the output format of gdbus.
 */
#include "corvane_testkit/tray_watcher.h"

#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>

namespace corvane_testkit {

namespace {

constexpr const char* GDBUS = "/usr/bin/gdbus";
constexpr const char* MOCK = "org.freedesktop.DBus.Mock";

// The text between the first pair of single quotes from `from`.
std::string quoted(const std::string& text, std::size_t from = 0) {
  const auto open = text.find('\'', from);
  const auto close = open == std::string::npos ? std::string::npos : text.find('\'', open + 1);
  // Catches a missing opening quote as well as a missing closing one; either gives an empty
  // result.
  if (close == std::string::npos) return {};
  return text.substr(open + 1, close - open - 1);
}

}  // namespace

// Returns the output as printed: a tuple in GVariant text form with a newline, such as "(uint32
// 1234,)\n". Callers parse that text themselves.
std::string gdbus_call(const std::string& address, const std::string& destination, const std::string& path,
                       const std::string& method, const std::vector<std::string>& args) {
  std::vector<std::string> argv{GDBUS, "call", "--address", address, "--dest", destination, "--object-path", path,
                                "--method", method};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildOptions options;
  options.timeout = std::chrono::seconds(10);
  // A fixed locale keeps the text that the callers parse from varying with the machine's settings.
  options.env["LC_ALL"] = "C.UTF-8";
  const auto r = run_child(argv, options);
  if (r.exit_code != 0) throw std::runtime_error("gdbus " + method + " failed: " + r.err);
  return r.out;
}

std::unique_ptr<TrayWatcher> TrayWatcher::start(const std::string& bus_address) {
  std::unique_ptr<TrayWatcher> w(new TrayWatcher());
  w->address_ = bus_address;
  ChildOptions options;
  options.env["DBUS_SESSION_BUS_ADDRESS"] = bus_address;
  w->mock_ = std::make_unique<BackgroundChild>(
      std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
                               source_path("testkit/scripts/status_notifier_watcher.py").string()},
      options);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    try {
      // Asking for the logged calls doubles as a readiness check, since it fails until the mock
      // answers under its name. It registers nothing itself.
      gdbus_call(bus_address, NAME, PATH, std::string(MOCK) + ".GetMethodCalls", {"RegisterStatusNotifierItem"});
      break;
    } catch (const std::runtime_error&) {
      // The time is checked only after a failed attempt, so the mock is asked at least once;
      // failures before the deadline lead to another try 50 ms later.
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the watcher mock did not come up");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return w;
}

TrayWatcher::~TrayWatcher() { mock_.reset(); }

std::vector<std::string> TrayWatcher::registered_items() const {
  // ([(uint64 1797579204, ['/org/ayatana/NotificationItem/corvane_tray'])],)
  const std::string calls =
      gdbus_call(address_, NAME, PATH, std::string(MOCK) + ".GetMethodCalls", {"RegisterStatusNotifierItem"});
  std::vector<std::string> out;
  // Matches an argument list of one string, with or without the angle brackets of a variant:
  // ['/a'] and [<'/a'>] both yield /a.
  static const std::regex kArgument(R"(\[<?'([^']*)'>?\])");
  for (auto it = std::sregex_iterator(calls.begin(), calls.end(), kArgument); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// Asks the bus for the pid behind each connection and takes the first that matches, or returns
// nullopt if none does. The path is stored as given, without a check that an object exists there.
std::optional<TrayItemClient> TrayItemClient::of_process(const std::string& address, int pid, const std::string& path) {
  const std::string names = gdbus_call(address, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus.ListNames");
  // Only unique names such as :1.42 are tried. Every connection has one, while well-known names
  // are aliases that would repeat the same owners.
  static const std::regex kUnique(R"('(:[0-9]+\.[0-9]+)')");
  for (auto it = std::sregex_iterator(names.begin(), names.end(), kUnique); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1];
    try {
      const std::string owner_pid = gdbus_call(address, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus.GetConnectionUnixProcessID", {name});
      // The whole reply is compared, comma included, so pid 12 does not match a reply for 123.
      if (owner_pid == "(uint32 " + std::to_string(pid) + ",)\n") {
        TrayItemClient c;
        c.address_ = address;
        c.owner_ = name;
        c.path_ = path;
        return c;
      }
    } catch (const std::runtime_error&) {
      // A name that left between the two calls.
    }
  }
  return std::nullopt;
}

std::string TrayItemClient::property(const std::string& name) const {
  // (<'Corvane'>,)
  const std::string r = gdbus_call(address_, owner_, path_, "org.freedesktop.DBus.Properties.Get", {ITEM_INTERFACE, name});
  // Searching from the first < to the last > keeps nested variants whole. String values keep their
  // quotes, which is why menu() and click() pass the path through quoted(). A reply without
  // brackets is returned unchanged.
  const auto open = r.find('<');
  const auto close = r.rfind('>');
  if (open == std::string::npos || close == std::string::npos || close < open) return r;
  return r.substr(open + 1, close - open - 1);
}

std::vector<TrayItemClient::MenuRow> TrayItemClient::menu() const {
  const std::string menu_path = property("Menu");  // objectpath '/org/.../Menu'
  // The arguments ask for the root item, unlimited depth and all properties. The -- keeps gdbus
  // from reading -1 as an option.
  const std::string layout = gdbus_call(address_, owner_, quoted(menu_path), "com.canonical.dbusmenu.GetLayout",
                                        {"--", "0", "-1", "[]"});
  // Each top-level child reads <(id, {properties}, @av [])>.
  std::vector<MenuRow> rows;
  // Only rows with an empty child list match, so an item that opens a submenu gives no row, though
  // its childless entries do. For example, <(3, {'label': <'Quit'>}, @av [])> gives id 3 and the
  // label Quit.
  static const std::regex kChild(R"(<\((\d+), \{([^}]*)\}, (?:@av )?\[\]\)>)");
  // Steps over backslash pairs, so an escaped quote does not end the label; the backslashes stay
  // in the result.
  static const std::regex kLabel(R"('label': <'((?:[^'\\]|\\.)*)'>)");
  for (auto it = std::sregex_iterator(layout.begin(), layout.end(), kChild); it != std::sregex_iterator(); ++it) {
    MenuRow row;
    row.id = std::stoi((*it)[1]);
    const std::string props = (*it)[2];
    std::smatch label;
    if (std::regex_search(props, label, kLabel)) row.label = label[1];
    // The menu protocol lets an item omit properties that have their default value, so a missing
    // enabled means enabled, and a missing type means an ordinary item.
    row.enabled = props.find("'enabled': <false>") == std::string::npos;
    row.separator = props.find("'type': <'separator'>") != std::string::npos;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Takes an id as reported by menu() and sends the event a menu host would send. A failed call
// throws from gdbus_call.
void TrayItemClient::click(int id) const {
  const std::string menu_path = property("Menu");
  gdbus_call(address_, owner_, quoted(menu_path), "com.canonical.dbusmenu.Event",
             {std::to_string(id), "clicked", "<int32 0>", "0"});
}

}  // namespace corvane_testkit
