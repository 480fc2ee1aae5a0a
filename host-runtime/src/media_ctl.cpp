// The media control record's running switch.
#include "corvane_core/logging.h"
#include "corvane_host_runtime/host_runtime.h"

namespace corvane_host_runtime::host_runtime {

// There is no default case, so a compiler can warn about a new enumerator without a word. A value
// outside the enumerators also ends up as "unwritten".
std::string_view media_reason_word(MediaReason reason) noexcept {
  switch (reason) {
    case MediaReason::SessionEstablished:
      return "session_established";
    case MediaReason::SessionEnded:
      return "session_ended";
    case MediaReason::StopHost:
      return "stop_host";
    case MediaReason::Teardown:
      return "teardown";
    case MediaReason::Unwritten:
      break;
  }
  return "unwritten";
}

// The reason is stored first, so a thread that sees the new state does not read an older reason.
// It is replaced even if the state stays the same, but only a real change is logged. Waiters are
// not notified here; that takes wake_idle.
void MediaCtl::set_running(bool value, MediaReason why) {
  reason.store(static_cast<std::uint8_t>(why));
  const bool was = running.exchange(value);
  if (was != value) {
    corvane_core::logging::info("CV-MEDIA-CTL", "media running changed",
                                {{"running", value}, {"reason", media_reason_word(why)}});
  }
}

void MediaCtl::wake_idle() {
  // Under the lock, so a waiter between its check and its wait still sees
  // the change.
  { std::lock_guard lock(running_mu_); }
  running_cv_.notify_all();
}

// Returns at once if media is already running, otherwise on a wake or at the limit; false means it
// was still stopped then.
bool MediaCtl::wait_running_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(running_mu_);
  return running_cv_.wait_for(lock, limit, [this] { return running.load(); });
}

}  // namespace corvane_host_runtime::host_runtime
