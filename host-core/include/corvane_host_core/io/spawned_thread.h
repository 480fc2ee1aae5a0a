// The host platform's threads (HostPlatform::spawn_thread): a named thread
// started through corvane_core::thread::spawn, joined when its handle goes.
//
//   auto thread = spawned_thread::spawn("corvane-media", [..] { ... }, {kTarget});
//   ... end what the body waits on ...
//   thread->reset();   // joins
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "corvane_core/thread.h"
#include "corvane_host_core/host_platform.h"

namespace corvane_host_core::spawned_thread {

std::expected<std::unique_ptr<host_platform::Thread>, std::string> spawn(std::string name,
                                                                         std::function<void()> body,
                                                                         corvane_core::thread::PanicLine panic = {});

// A handle for a body that was never started (joining it returns at once).
std::unique_ptr<host_platform::Thread> never_started();

}  // namespace corvane_host_core::spawned_thread
