// The connector settings written into FreeRDP's settings.
#pragma once

#include "corvane_rdp/config.h"

struct rdp_settings;

namespace corvane_rdp::session {

// Every field of `s` into its FreeRDP setting, with the engine's fixed
// choices besides (external certificate check, TCP time limit, graphics
// pipeline versions and codecs, display control, no auto-reconnect).
void write_connector_settings(rdp_settings* settings, const config::ConnectorSettings& s);

}  // namespace corvane_rdp::session
