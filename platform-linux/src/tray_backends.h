// The tray's backends, for the factory in tray.cpp.
#pragma once

#include <expected>
#include <memory>

#include "corvane_platform_linux/tray.h"

namespace corvane_platform_linux::tray {

// An AppIndicator (libayatana-appindicator3) with a GtkMenu.
std::expected<std::unique_ptr<StatusItem>, backend::Refusal> make_ayatana_item(const ItemSettings& settings);

}  // namespace corvane_platform_linux::tray
