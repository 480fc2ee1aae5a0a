/*
 * Pairs timers with select branches by index: timers[i] belongs to branch branch_of[i], and a
 * branch set in disabled has its timer paused and left out of the due time. Where the vectors
 * differ in length, the longer one's tail is ignored.
 */
#include "corvane_core/select_plan.h"

namespace corvane_core::select {

void pause_disabled(std::vector<IntervalTimer>& timers, const std::vector<std::size_t>& branch_of,
                    const Disabled& disabled, Ticks now) {
  for (std::size_t i = 0; i < timers.size() && i < branch_of.size(); ++i) {
    timers[i].set_paused(disabled.test(branch_of[i]), now);
  }
}

std::optional<Ticks> earliest_due(const std::vector<IntervalTimer>& timers, const std::vector<std::size_t>& branch_of,
                                  const Disabled& disabled) {
  std::optional<Ticks> out;
  for (std::size_t i = 0; i < timers.size() && i < branch_of.size(); ++i) {
    if (disabled.test(branch_of[i])) continue;
    if (!out || timers[i].next_due < *out) out = timers[i].next_due;
  }
  // Empty when there is no timer on an enabled branch.
  return out;
}

std::uint64_t random_seed() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace corvane_core::select
