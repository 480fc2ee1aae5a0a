// The tailnet discovery line protocol (the protocol library's, which the
// viewer's probe speaks too), under the host's name.
#pragma once

#include "corvane_proto/tailnet_discovery.h"

namespace corvane_host_core::tailnet_discovery {
using namespace corvane_proto::tailnet_discovery;
}  // namespace corvane_host_core::tailnet_discovery
