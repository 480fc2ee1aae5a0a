/*
 * Keeps the first fault text recorded and ignores later ones; a mutex guards both writing and
 * reading.
 */
#include "corvane_host_linux/stream_fault.h"

namespace corvane_host_linux::capture {

void StreamFault::record(std::string text) {
  std::lock_guard lock(mu_);
  if (!text_) text_ = std::move(text);
}

std::optional<std::string> StreamFault::message() const {
  std::lock_guard lock(mu_);
  return text_;
}

}  // namespace corvane_host_linux::capture
