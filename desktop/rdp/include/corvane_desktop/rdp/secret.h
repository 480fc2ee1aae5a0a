// The password type of the RDP client: the engine's wiped Secret, the one
// type a password travels in from the sheet or the keyring to FreeRDP.
#pragma once

#include "corvane_rdp/credentials.h"

namespace corvane_desktop::rdp::secret {

using corvane_rdp::credentials::Secret;

}  // namespace corvane_desktop::rdp::secret
