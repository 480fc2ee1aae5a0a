// The Tailscale local-API client: core's I/O library's (both roles ask the
// local API), under the host's name.
#pragma once

#include "corvane_core/io/tailscale_whois.h"
#include "corvane_host_core/tailscale_whois.h"
