// A monotonic clock that moves only when the test says so.
#pragma once

#include <chrono>
#include <cstdint>

namespace corvane_testkit {

class VirtualClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // Starts well away from the epoch so that "now - 30 s" never underflows.
  explicit VirtualClock(time_point start = time_point{} + std::chrono::hours(1000)) : now_(start) {}

  time_point now() const { return now_; }

  template <class Rep, class Period>
  time_point advance(std::chrono::duration<Rep, Period> d) {
    now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    return now_;
  }

 private:
  time_point now_;
};

}  // namespace corvane_testkit
