#include "corvane_platform_linux/shared_backends.h"

namespace corvane_platform_linux::shared_backends {

ClipboardCapability clipboard() { return {"clipboard", CLIPBOARD_BACKEND_ENV, {}}; }

}  // namespace corvane_platform_linux::shared_backends
