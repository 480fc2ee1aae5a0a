// The host's power notifier: watches sleep and wake on the thread
// "cv-power-notify" while hosting runs, through logind.
//
// - Before the system sleeps (PrepareForSleep true) it calls on_sleep and
//   holds the sleep back 1.5 s with a "delay" inhibitor, so the host can
//   tell the relay before the network goes; then it lets the sleep go.
// - On resume (PrepareForSleep false) it takes the inhibitor again and, once
//   per announced sleep, calls on_full_wake (the host registers again).
// logind reports no dark wakes, so a dark wake is never promoted here
// (said once, at arming).
//
// Both callbacks run on the notifier thread. Dropping the notifier stops
// the thread; a thread that does not stop within 3 s is left to finish
// detached so teardown never blocks longer.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace corvane_host_linux::power {

class PowerNotifier {
 public:
  using Callback = std::function<void()>;

  // Starts the thread and waits for it to arm. Errors: the thread's set-up
  // failure ("logind sleep notices unavailable: ..."), "power notifier did
  // not arm within 5s: ..." when it does not report in time, or "spawning
  // power-notifier thread: ..." when the system refuses the thread.
  static std::expected<PowerNotifier, std::string> spawn(Callback on_sleep, Callback on_full_wake);
  // The same with another arming time-out.
  static std::expected<PowerNotifier, std::string> spawn(Callback on_sleep, Callback on_full_wake,
                                                         std::chrono::milliseconds arm_timeout);

  PowerNotifier(PowerNotifier&&) noexcept = default;
  PowerNotifier& operator=(PowerNotifier&& other) noexcept;
  ~PowerNotifier();

  struct Stopper;

 private:
  PowerNotifier(std::shared_ptr<Stopper> stopper, std::thread thread);
  void shut_down();

  std::shared_ptr<Stopper> stopper_;
  std::optional<std::thread> thread_;
};

}  // namespace corvane_host_linux::power
