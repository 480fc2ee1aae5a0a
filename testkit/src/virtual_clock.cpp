/*
 * Provides two clocks for tests in which time moves only by request. VirtualClock is shared
 * between threads: sleepers and callbacks register their deadlines under one mutex, and advance_to
 * moves the time, wakes the sleepers and runs the callbacks that are due. SteppedClock takes no
 * lock and blocks nobody: sleeping on it moves its own time forward at once.
 */
#include "corvane_testkit/virtual_clock.h"

#include <algorithm>
#include <iterator>

namespace corvane_testkit {

namespace {

// The two overloads let next_wake use one lambda for both containers, bare time points in
// sleeping_ and deadline-callback pairs in waiting_.
VirtualClock::time_point key_of(VirtualClock::time_point t) { return t; }
template <class V>
VirtualClock::time_point key_of(const std::pair<const VirtualClock::time_point, V>& entry) {
  return entry.first;
}

}  // namespace

VirtualClock::time_point VirtualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

VirtualClock::Wall VirtualClock::wall_now() const {
  std::lock_guard lock(mu_);
  return wall_start_ + std::chrono::duration_cast<Wall::duration>(now_ - start_);
}

void VirtualClock::sleep_until(time_point deadline) const {
  std::unique_lock lock(mu_);
  if (now_ >= deadline) return;
  // The iterator is kept so that a thread erases just its own entry when several sleep until the
  // same deadline.
  auto entry = sleeping_.insert(deadline);
  // Wakes wait_for_sleepers, which shares this condition variable and counts the entry just added.
  changed_.notify_all();
  changed_.wait(lock, [&] { return now_ >= deadline; });
  sleeping_.erase(entry);
}

// A deadline already reached runs the callback at once on the calling thread, outside the lock.
// Otherwise advance_to runs it later on the thread that moves the time.
bool VirtualClock::call_when_reached(time_point deadline, std::function<void()> reached) const {
  {
    std::lock_guard lock(mu_);
    if (now_ < deadline) {
      waiting_.emplace(deadline, std::move(reached));
      changed_.notify_all();
      return true;
    }
  }
  reached();
  return true;
}

VirtualClock::time_point VirtualClock::advance_to(time_point t) {
  std::vector<std::function<void()>> due;
  time_point reading;
  {
    std::lock_guard lock(mu_);
    // Time never goes back: an earlier t leaves now_ as it is, and the current reading is
    // returned.
    if (t > now_) now_ = t;
    reading = now_;
    // upper_bound takes in deadlines equal to now_: with now_ at 10 and deadlines 5, 10 and 12,
    // the first two are due.
    const auto end = waiting_.upper_bound(now_);
    for (auto it = waiting_.begin(); it != end; ++it) due.push_back(std::move(it->second));
    waiting_.erase(waiting_.begin(), end);
  }
  changed_.notify_all();
  // Run in deadline order after the lock is released, so a callback may use the clock again
  // without locking mu_ twice.
  for (auto& call : due) call();
  return reading;
}

std::optional<VirtualClock::time_point> VirtualClock::next_wake() const {
  std::lock_guard lock(mu_);
  std::optional<time_point> first;
  auto consider = [&](const auto& list) {
    // Only deadlines after now_ count. A sleeper already reached stays listed until its thread
    // runs again, and must not be offered as the next wake.
    const auto it = list.upper_bound(now_);
    if (it != list.end() && (!first || key_of(*it) < *first)) first = key_of(*it);
  };
  consider(sleeping_);
  consider(waiting_);
  return first;
}

bool VirtualClock::advance_to_next_wake() {
  const auto next = next_wake();
  if (!next) return false;
  advance_to(*next);
  return true;
}

std::size_t VirtualClock::sleepers() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::distance(sleeping_.upper_bound(now_), sleeping_.end()));
}

bool VirtualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::distance(sleeping_.upper_bound(now_), sleeping_.end())) >= n;
  });
}

SteppedClock::Wall SteppedClock::wall_now() const {
  return wall_start_ + std::chrono::duration_cast<Wall::duration>(now_ - start_);
}

void SteppedClock::sleep_until(time_point deadline) const {
  // A deadline in the past gives a sleep of zero instead of moving time back; on_sleep is still
  // called with that zero.
  const auto slept = std::max(deadline - now_, std::chrono::steady_clock::duration::zero());
  now_ += slept;
  if (on_sleep) on_sleep(slept);
}

bool SteppedClock::call_when_reached(time_point deadline, std::function<void()> reached) const {
  sleep_until(deadline);
  reached();
  return true;
}

}  // namespace corvane_testkit
