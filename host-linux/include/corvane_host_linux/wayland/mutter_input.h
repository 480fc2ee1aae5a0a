// Input injection on GNOME: remote_input.h's poster over Mutter's
// RemoteDesktop session, the one the screen capture streams from
// (mutter::shared_session). Absolute motion lands on the stream of the
// monitor under the pointer, in that monitor's pixels.
#pragma once

#include <memory>

#include "corvane_host_linux/input.h"
#include "corvane_host_linux/wayland/remote_input.h"

namespace corvane_host_linux::wayland::mutter {

// The shared session, opened on first use and again after the compositor
// closed it; nothing when it cannot be opened.
SessionSource shared_input_session();

// An injector on the shared session.
std::unique_ptr<input::XTestInjector> make_injector();

}  // namespace corvane_host_linux::wayland::mutter
