// Waiting in a test for something another thread or process does.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace corvane_testkit {

// Asks `done` every 20 ms until it answers true or `within` has passed;
// its last answer.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds within = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace corvane_testkit
