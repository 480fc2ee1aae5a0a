// The media control record's running switch.
#include "corvane_core/logging.h"
#include "corvane_host_runtime/host_runtime.h"

namespace corvane_host_runtime::host_runtime {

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

void MediaCtl::set_running(bool value, MediaReason why) {
  reason.store(static_cast<std::uint8_t>(why));
  const bool was = running.exchange(value);
  if (was != value) {
    corvane_core::logging::info("CV-MEDIA-CTL", "media running changed",
                                {{"running", value}, {"reason", media_reason_word(why)}});
  }
}

}  // namespace corvane_host_runtime::host_runtime
