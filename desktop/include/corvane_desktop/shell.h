// The running program: one GtkApplication ("app.corvane.Desktop", one
// instance per session bus), its web context and the hidden main window,
// and the bridge between the pages and the commands.
//
// A second launch hands its arguments to the first instance over the bus
// and exits 0; the first brings its main window forward. A page's command
// message becomes a command_bridge::Call for the installed handler, except
// the window operations ("plugin:window|<op>"), which the shell answers
// itself, for the main window only.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_core/json.h"
#include "corvane_desktop/ui_asset_table.h"

namespace corvane_desktop::shell {

inline constexpr std::string_view LOG_TARGET = "corvane_desktop::shell";
inline constexpr std::string_view APPLICATION_ID = "app.corvane.Desktop";
inline constexpr std::string_view MAIN_LABEL = "main";
inline constexpr std::string_view MAIN_TITLE = "Corvane Desktop";
inline constexpr std::string_view MAIN_PAGE = "index.html";
inline constexpr int MAIN_WIDTH = 1180;
inline constexpr int MAIN_HEIGHT = 700;
inline constexpr int MAIN_MIN_WIDTH = 656;
inline constexpr int MAIN_MIN_HEIGHT = 620;

// The window operations a page of the main window may ask for.
inline constexpr std::string_view WINDOW_OPERATIONS[] = {
    "available_monitors", "primary_monitor", "scale_factor", "inner_size", "outer_size",
    "outer_position",     "set_size",        "set_min_size", "set_position",
};

struct Options {
  bool automation = false;  // the test seam: WebDriver may drive the views
  // The UI files served (nullptr: the program's own table) and whether the
  // command registry answers the pages (test programs install a handler of
  // their own before run).
  const ui_assets::Table* table = nullptr;
  bool registry = true;
  // Whether the set-up hook runs once the main window exists (test programs
  // without it only show the window).
  bool setup = true;
};

// Whether argv and the environment turn the test seam on: `--automation`
// and WEBKIT_INSPECTOR_SERVER a 127.0.0.1 address. Outside the seam every
// WEBKIT_INSPECTOR_* variable is removed from the environment, so no
// inherited variable opens an inspector port.
bool take_test_seam(const std::vector<std::string>& args);

// Runs the application to its end; the process's exit code.
int run(int argc, char** argv, Options options);

// A "plugin:" command of a page in the window `label`.
std::expected<corvane_core::json::Json, std::string> plugin_command(std::string_view label, std::string_view name,
                                                                     const corvane_core::json::Json& args);

}  // namespace corvane_desktop::shell
