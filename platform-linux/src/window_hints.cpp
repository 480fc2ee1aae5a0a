/*
 * Sets or clears the taskbar and pager hints together on each GTK toplevel whose role equals the
 * given one; windows without a role are skipped.
 */
#include "corvane_platform_linux/window_hints.h"

#include <gtk/gtk.h>

namespace corvane_platform_linux::window_hints {

void set_taskbar_hidden(std::string_view role, bool hidden) {
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it != nullptr; it = it->next) {
    auto* window = GTK_WINDOW(it->data);
    const char* window_role = gtk_window_get_role(window);
    if (window_role == nullptr || std::string_view(window_role) != role) continue;
    gtk_window_set_skip_taskbar_hint(window, hidden ? TRUE : FALSE);
    gtk_window_set_skip_pager_hint(window, hidden ? TRUE : FALSE);
  }
  // Frees only the list nodes; the windows in it still belong to GTK.
  g_list_free(windows);
}

}  // namespace corvane_platform_linux::window_hints
