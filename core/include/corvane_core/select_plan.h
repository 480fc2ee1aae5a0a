// The decisions of the one select loop of the program (corvane_core/io/
// select.h), as plain code: which branch a pass polls first, the circular
// poll over the branches that are not disabled, and the interval timers.
//
// A pass draws its first branch uniformly among all branches (disabled
// ones included, so the draw does not depend on the disabled set), then
// polls the enabled branches in circular order from there; the first that
// is ready wins. Over many passes with every branch ready each one wins
// about equally often, so a busy input cannot starve the others.
//
// An interval timer is a period and the instant its next tick is due: the
// first is due at the select's start, and each tick moves the due instant
// on by one period. A loop that falls behind finds the timer due again at
// once, so the missed ticks come back to back and the ticks never drift.
// A disabled timer counts no ticks: enabled again, it is due at once, or
// at its due instant when that is still ahead, and goes on a period apart
// from there, so a timer that waits for work never makes up its sleep.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace corvane_core::select {

// A time on the select's clock, as the time since that clock's epoch.
using Ticks = std::chrono::nanoseconds;

struct IntervalTimer {
  Ticks period{0};
  Ticks next_due{0};

  bool paused = false;  // disabled at the last pass

  bool due(Ticks now) const noexcept { return now >= next_due; }
  // Counts one tick: the next is due one period after this one was.
  void fire() noexcept { next_due += period; }
  // Whether the timer's branch is disabled now; a timer enabled again
  // after a pause skips the ticks it missed.
  void set_paused(bool disabled, Ticks now) noexcept {
    if (paused && !disabled && next_due < now) next_due = now;
    paused = disabled;
  }
};

// Branches that a pass skips, by index.
class Disabled {
 public:
  explicit Disabled(std::size_t branches = 0) : bits_(branches, false) {}
  void set(std::size_t branch, bool disabled = true) {
    if (branch >= bits_.size()) bits_.resize(branch + 1, false);
    bits_[branch] = disabled;
  }
  bool test(std::size_t branch) const noexcept { return branch < bits_.size() && bits_[branch]; }

 private:
  std::vector<bool> bits_;
};

class Passes {
 public:
  // `branches` at least 1.
  Passes(std::size_t branches, std::uint64_t seed) : dist_(0, branches == 0 ? 0 : branches - 1) { rng_.seed(seed); }

  std::size_t branches() const noexcept { return dist_.max() + 1; }

  // The first branch of the next pass.
  std::size_t draw_start() { return dist_(rng_); }

  // One pass: `poll(branch)` is asked for the enabled branches in circular
  // order from a freshly drawn start and answers whether that branch was
  // ready (and took its input); the first that was wins. Nothing when none
  // was.
  template <class Poll>
  std::optional<std::size_t> run(const Disabled& disabled, Poll&& poll) {
    const std::size_t n = branches();
    const std::size_t start = draw_start();
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t branch = (start + i) % n;
      if (disabled.test(branch)) continue;
      if (poll(branch)) return branch;
    }
    return std::nullopt;
  }

 private:
  std::mt19937_64 rng_;
  std::uniform_int_distribution<std::size_t> dist_;
};

// Each timer told whether its branch is disabled now (set_paused).
void pause_disabled(std::vector<IntervalTimer>& timers, const std::vector<std::size_t>& branch_of,
                    const Disabled& disabled, Ticks now);

// The earliest due instant among the timers whose branch is enabled.
// `branch_of[i]` is the branch of timers[i].
std::optional<Ticks> earliest_due(const std::vector<IntervalTimer>& timers, const std::vector<std::size_t>& branch_of,
                                  const Disabled& disabled);

// A seed for a select that is not given one.
std::uint64_t random_seed();

}  // namespace corvane_core::select
