// Clearing a sensitive clipboard item again after a delay.
//
// After this program wrote an item its source marked as concealed to the
// clipboard, it schedules a wipe: once the delay has passed, the wipe
// target clears the clipboard, but only when it still holds that very item
// (its change token is unchanged). Any later write changes the token, so an
// older wipe never clears newer content.
//
// The wipes of a process run one at a time on one worker thread
// (WIPE_THREAD_NAME); a check waits at most its target's own time-out. The
// worker is stopped and joined when its scheduler goes: wipes not yet due
// are dropped then (the process is ending and its clipboard items go with
// it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "corvane_core/serial_worker.h"
#include "corvane_proto/clipboard_sensitive.h"

namespace corvane_platform_linux::clipboard_wipe {

using corvane_proto::clipboard_sensitive::WIPE_THREAD_NAME;
using corvane_proto::clipboard_sensitive::WipeOutcome;
using corvane_proto::clipboard_sensitive::WipeTarget;

class WipeScheduler {
 public:
  using Done = std::function<void(WipeOutcome)>;

  WipeScheduler();
  ~WipeScheduler();
  WipeScheduler(const WipeScheduler&) = delete;
  WipeScheduler& operator=(const WipeScheduler&) = delete;

  // Calls `target->wipe_if_token(token)` on the worker once `delay` has
  // passed, then `done` with its outcome (also on the worker). Returns at
  // once; false, with nothing scheduled, once the scheduler stopped.
  bool schedule(std::shared_ptr<WipeTarget> target, std::int64_t token, std::chrono::milliseconds delay,
                Done done = {});

  // Drops the wipes not yet due and joins the worker; idempotent.
  void stop();

 private:
  corvane_core::worker::SerialWorker worker_;
};

// The process's scheduler, made on first use and stopped when statics are
// destroyed at exit.
WipeScheduler& process_wipes();

}  // namespace corvane_platform_linux::clipboard_wipe
