// Tailscale's local API answers and the verdicts on them: core's
// tailscale_whois (both roles ask the local API), under the host's name.
#pragma once

#include "corvane_core/tailscale_whois.h"

namespace corvane_host_core {
namespace tailscale_whois = corvane_core::tailscale_whois;
}  // namespace corvane_host_core
