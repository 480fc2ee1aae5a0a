#include "corvane_desktop/tray.h"

namespace corvane_desktop::tray {

// No tray item yet: the program runs as without a tray host.
std::expected<void, std::string> init(std::shared_ptr<app::App>) { return {}; }

bool shown() { return false; }

}  // namespace corvane_desktop::tray
