// The backends of the capabilities both roles share, listed once: the
// host's and the viewer's factories take these lists as they are.
#pragma once

#include <string_view>

#include "corvane_core/platform/clipboard.h"
#include "corvane_platform_linux/backend.h"

namespace corvane_platform_linux::shared_backends {

inline constexpr std::string_view CLIPBOARD_BACKEND_ENV = "CORVANE_CLIPBOARD_BACKEND";

using ClipboardCapability = backend::Capability<corvane_core::platform::ClipboardProvider>;

// The desktop clipboard's backends in order of preference: GTK's CLIPBOARD
// selection ("gtk").
ClipboardCapability clipboard();

}  // namespace corvane_platform_linux::shared_backends
