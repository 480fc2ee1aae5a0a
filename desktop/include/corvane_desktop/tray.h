// The tray icon: its item on the session bus, its menu and its refresh.
//
// The start-up calls init() once, on the main thread; shown() tells the
// window lifecycle whether a tray host shows the icon now (closing the main
// window hides it then, else it is iconified).
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "corvane_desktop/app.h"

namespace corvane_desktop::tray {

// Builds the tray; the error is logged and the program runs without one.
std::expected<void, std::string> init(std::shared_ptr<app::App> app);

// Whether a tray host shows the icon now.
bool shown();

}  // namespace corvane_desktop::tray
