/*
 * Lists the clipboard backends the program can choose from: GTK when the build has GTK 3,
 * otherwise an entry made by not_built that stands in for it.
 */
#include "corvane_platform_linux/shared_backends.h"

#if HAVE_GTK3
#include "corvane_platform_linux/clipboard.h"
#endif

namespace corvane_platform_linux::shared_backends {

ClipboardCapability clipboard() {
  ClipboardCapability c{"clipboard", CLIPBOARD_BACKEND_ENV, {}};
#if HAVE_GTK3
  c.candidates.push_back({"gtk", [] { return corvane_platform_linux::clipboard::make_gtk_clipboard(); }});
#else
  c.candidates.push_back(backend::not_built<corvane_core::platform::ClipboardProvider>("gtk", "GTK 3"));
#endif
  return c;
}

}  // namespace corvane_platform_linux::shared_backends
