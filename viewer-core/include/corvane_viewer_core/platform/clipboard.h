// The viewer's clipboard is the one clipboard interface both roles share
// (corvane_core/platform/clipboard.h), under the viewer's names. A viewer
// session's loop owns an optional provider (and an RDP session's pump one of
// its own): it writes what arrives from the host and polls for local
// changes to send back.
#pragma once

#include "corvane_core/platform/clipboard.h"

namespace corvane_viewer_core::traits {

using corvane_core::platform::ClipboardImage;
using corvane_core::platform::ClipboardItem;
using corvane_core::platform::ClipboardProvider;
using corvane_core::platform::ClipboardText;
using corvane_core::platform::MarkedItem;

}  // namespace corvane_viewer_core::traits
