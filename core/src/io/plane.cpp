#include "corvane_core/io/plane.h"

#include "corvane_core/clock.h"

namespace corvane_core::plane {

void DropWarning::note() { note_at(clock::unix_now_ms()); }

void DropWarning::note_at(std::uint64_t now_unix_ms) {
  // The wall clock as an instant of the limiter's own.
  const auto now = clock::Instant{} + std::chrono::milliseconds(now_unix_ms);
  const auto count = limiter_.admit(now);
  if (!count) return;
  logging::warn(target_, std::string(message_), {{"dropped", count->suppressed + 1}});
}

}  // namespace corvane_core::plane
