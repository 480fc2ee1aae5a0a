// The host platform of this machine: the host runtime's HostPlatform over
// the Linux backends (the platform factory's media, input, clipboard, file,
// display and network backends; logind, RandR and X11 for the system
// services; /proc, /sys and the tools for wake and host facts).
#pragma once

#include <memory>

#include "corvane_host_core/host_platform.h"

namespace corvane_host_linux {

// Assembles the platform and logs which system services it runs on; every
// media, input or display factory logs its own choice when called.
std::shared_ptr<corvane_host_core::host_platform::HostPlatform> make_host_platform();

}  // namespace corvane_host_linux
