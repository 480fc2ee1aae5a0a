// The real corvane-desktop window beside a test, driven by WebKitWebDriver
// through testkit/scripts/shell_driver.py (python3-selenium).
//
//   corvane_testkit::ShellUi ui;                       // Xvfb, openbox, bus, driver, program
//   ui.find("#rail", 10s);                             // waits for the page
//   auto v = ui.async_script("const [done] = arguments;"
//                            "__CORVANE__.invoke('get_status').then(done, e => done(e.message));");
//   ui.screenshot("main-page", "shell-light");         // build/ui-screens/main-page/shell-light.png
//
// Each ShellUi starts its own Xvfb (a locked display number, the size
// given), openbox, a private session bus, fresh HOME and XDG folders below
// a temporary root, and WebKitWebDriver on a free loopback port, which
// starts the program with "--automation" and the options' arguments. The
// program's environment: those folders, DISPLAY, DBUS_SESSION_BUS_ADDRESS,
// NO_AT_BRIDGE=1 and the options' variables (GTK_THEME=Adwaita:dark for the
// dark screenshots). Everything ends with the object: the session is
// quit (which ends the program), then the driver, openbox, bus and X server.
//
// Commands are shell_driver.py's (its header lists them); call() sends one
// and gives its "ok" value, or throws std::runtime_error with its error.
// `prepare` runs once the folders exist and before the program first starts
// (to seed its state); restart() ends the program and opens a new session
// on the same folders, X server and bus, as a person starting it again.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvane_core/json.h"

namespace corvane_testkit {

class BackgroundChild;
class PrivateBus;
class ShellUi;
class TempDir;
class XServer;

struct ShellUiOptions {
  int width = 1280;
  int height = 800;
  std::vector<std::string> x_args;         // more Xvfb options
  std::map<std::string, std::string> env;  // added to the program's environment
  std::vector<std::string> args;           // after "--automation"
  std::filesystem::path binary;            // empty: the build's corvane-desktop
  std::function<void(const ShellUi&)> prepare;  // before the first start
};

class ShellUi {
 public:
  using Json = corvane_core::json::Json;

  // Throws std::runtime_error when a piece does not start; a session the
  // driver cannot open is not an error here: see ready().
  explicit ShellUi(ShellUiOptions options = {});
  ~ShellUi();
  ShellUi(const ShellUi&) = delete;
  ShellUi& operator=(const ShellUi&) = delete;

  // Whether the driver holds a session; else session_error() says why.
  bool ready() const { return ready_; }
  const std::string& session_error() const { return session_error_; }

  Json call(Json command, std::chrono::milliseconds timeout = std::chrono::seconds(60));

  int find(const std::string& css, std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  void click(const std::string& css);
  void keys(const std::vector<std::string>& keys, const std::string& css = {});
  std::string text(const std::string& css);
  Json script(const std::string& source, Json args = Json::array());
  Json async_script(const std::string& source, Json args = Json::array());
  // The page's invoke(cmd, args): {"ok": value} or {"error": message}.
  Json invoke(const std::string& cmd, Json args = Json::object());
  void set_window_size(int width, int height);
  Json rect(const std::string& css = {});
  // build/ui-screens/<test>/<name>.png; its path.
  std::filesystem::path screenshot(const std::string& test, const std::string& name);
  // Ends the session and waits for the program to exit.
  void quit();
  // quit(), then the program again on the same folders; ready() tells.
  void restart();

  const std::string& display() const;
  const std::string& bus_address() const;
  std::filesystem::path home() const;
  std::filesystem::path state_home() const;  // XDG_STATE_HOME
  std::filesystem::path data_home() const;   // XDG_DATA_HOME
  std::filesystem::path config_home() const; // XDG_CONFIG_HOME
  std::filesystem::path app_dir() const;     // the program's application-data folder
  std::filesystem::path log_file() const;    // the program's log
  std::string log() const;
  // What WebKitWebDriver and the program wrote on standard error so far.
  std::string program_stderr() const;

  // The build's corvane-desktop and the folder of screenshots.
  static std::filesystem::path program();
  static std::filesystem::path screens_dir();

 private:
  void open_session();

  ShellUiOptions options_;
  std::map<std::string, std::string> env_;  // the program's whole environment
  int port_ = 0;                            // WebKitWebDriver's
  std::unique_ptr<TempDir> root_;
  std::unique_ptr<XServer> x_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<BackgroundChild> wm_;
  std::unique_ptr<BackgroundChild> webdriver_;
  std::unique_ptr<BackgroundChild> driver_;
  bool ready_ = false;
  bool quit_ = false;
  std::string session_error_;
  int next_id_ = 1;
};

}  // namespace corvane_testkit
