// The desktop's stored settings.
#include "corvane_desktop/settings_commands.h"

#include "corvane_core/storage.h"

namespace corvane_desktop::settings_commands {

// A read that yields no value, or any text other than exactly "1", counts as off.
bool load_remote_login_enabled() {
  auto value = corvane_core::storage::read_state("remote-login-enabled");
  return value && *value == "1";
}

}  // namespace corvane_desktop::settings_commands
