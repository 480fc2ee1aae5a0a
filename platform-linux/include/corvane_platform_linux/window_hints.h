// Window-manager hints of the program's own toplevel windows.
#pragma once

#include <string_view>

namespace corvane_platform_linux::window_hints {

// Keeps every toplevel GTK window whose role is `role` out of the task bar
// and the pager (hidden) or lets it back. Call on the GTK main thread.
void set_taskbar_hidden(std::string_view role, bool hidden);

}  // namespace corvane_platform_linux::window_hints
