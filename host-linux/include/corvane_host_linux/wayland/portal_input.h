// Input injection through the desktop portal's RemoteDesktop:
// remote_input.h's poster over the shared portal session (portal.h), the
// one the screen capture streams from: NotifyKeyboardKeycode,
// NotifyPointerButton, NotifyPointerAxisDiscrete, and
// NotifyPointerMotionAbsolute on the session's stream in its own pixels.
//
// Input uses the session the capture started and never starts one itself:
// a start may wait for the user's answer to the portal's dialog, which the
// host's event loop must not. Once used, the injector holds the session, so
// it lasts until the host ends or the portal closes it.
#pragma once

#include <memory>

#include "corvane_host_linux/input.h"
#include "corvane_host_linux/wayland/remote_input.h"

namespace corvane_host_linux::wayland::portal {

// The live shared portal session, when it is a remote desktop; nothing
// while none runs.
SessionSource live_input_session();

// An injector on the shared portal session.
std::unique_ptr<input::XTestInjector> make_injector();

}  // namespace corvane_host_linux::wayland::portal
