// The host's clipboard is the one clipboard interface both roles share
// (corvane_core/platform/clipboard.h), under the host's names. The host
// runtime owns one provider for its whole life and calls it from its event
// loop: it polls for local changes to send to the viewer and writes what
// arrives from the viewer.
#pragma once

#include "corvane_core/platform/clipboard.h"

namespace corvane_host_core::traits {

using corvane_core::platform::ClipboardImage;
using corvane_core::platform::ClipboardItem;
using corvane_core::platform::ClipboardProvider;
using corvane_core::platform::ClipboardText;
using corvane_core::platform::MarkedItem;

}  // namespace corvane_host_core::traits
