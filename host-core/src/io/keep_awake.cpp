/*
 * Holds a keep-awake assertion for a session on a thread of its own. acquire() and release() only
 * post a flag to a channel, and run() on that thread makes the backend calls, so callers do not
 * wait for the platform. Destroying the owner closes the channel, lets the thread give up its hold
 * and joins it.
 */
#include "corvane_host_core/io/keep_awake.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "corvane_core/logging.h"
#include "corvane_core/thread.h"

namespace corvane_host_core::keep_awake {

namespace keep_awake_owner {
namespace {

namespace logging = corvane_core::logging;
constexpr std::string_view TARGET = "corvane_host_core::keep_awake";

// The requests are not counted: two acquires followed by one release end the hold. The id is
// meaningful only while held is true.
void run(corvane_core::channel::Receiver<bool> rx, std::unique_ptr<traits::KeepAwakeBackend> backend) {
  bool wanted = false;
  bool held = false;
  std::uint32_t id = 0;
  for (;;) {
    auto message = rx.recv();
    if (!message) {
      if (wanted && held) backend->release_hold(id);
      return;
    }
    if (*message) {
      wanted = true;
      // Only a hold that exists is skipped. If create_hold() failed, held is false and the next
      // acquire tries again.
      if (held) continue;
      auto hold = backend->create_hold();
      held = hold.has_value();
      if (held) id = *hold;
      logging::info(TARGET, "[CV-HOST] keep-awake assertion acquired (display + system held for the session)",
                    {{"ok", held}, {"display", true}, {"system", true}});
      continue;
    }
    if (!wanted) continue;
    const bool had = held;
    if (held) backend->release_hold(id);
    held = false;
    wanted = false;
    // A hold that was never taken was not given up.
    if (had) logging::info(TARGET, "[CV-HOST] keep-awake assertion released (display + system)");
  }
}

}  // namespace
}  // namespace keep_awake_owner

KeepAwake::Owner::~Owner() {
  // Replacing the sender drops the old one, which ends recv() in run(). Joining first would wait
  // for a thread that is still waiting for messages.
  tx = corvane_core::channel::Sender<bool>();
  if (thread.joinable()) thread.join();
}

KeepAwake KeepAwake::spawn_with(std::unique_ptr<traits::KeepAwakeBackend> backend) {
  auto [tx, rx] = corvane_core::channel::unbounded<bool>();
  auto thread = corvane_core::thread::spawn(
      "cv-keep-awake",
      [rx = std::move(rx), backend = std::move(backend)]() mutable {
        keep_awake_owner::run(std::move(rx), std::move(backend));
      },
      {keep_awake_owner::TARGET, "[PANIC] keep-awake thread panicked"});
  if (!thread) {
    std::fputs("spawn keep-awake thread\n", stderr);
    std::abort();
  }
  auto owner = std::make_unique<Owner>();
  owner->tx = std::move(tx);
  owner->thread = std::move(*thread);
  return KeepAwake(std::move(owner));
}

void KeepAwake::acquire() {
  // A KeepAwake without an owner ignores the request.
  if (owner_) owner_->tx.send(true);
}
void KeepAwake::release() {
  if (owner_) owner_->tx.send(false);
}

}  // namespace corvane_host_core::keep_awake
