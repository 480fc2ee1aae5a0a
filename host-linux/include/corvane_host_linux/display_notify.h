// The host's display-change notifier: tells the host that the set or the
// arrangement of monitors changed (an output connected or gone, a mode, a
// position), from the RandR notices of its own X connection, on the thread
// "cv-display-ntfy". The host's callback runs on that thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace corvane_host_linux::display_notify {

class DisplayNotifier {
 public:
  using Callback = std::function<void()>;

  // Starts the thread and waits for it to report that it listens. Errors:
  // the thread's "RandR select_input: ..." when the display cannot be
  // watched, "display notifier did not arm within 5s: ..." when it does not
  // report in time, "spawning display-notifier thread: ..." when the system
  // refuses the thread.
  static std::expected<DisplayNotifier, std::string> spawn(Callback on_change);

  struct Options {
    std::optional<std::string> display;  // DISPLAY when absent
    std::chrono::milliseconds arm_timeout{5000};
  };
  static std::expected<DisplayNotifier, std::string> spawn(Callback on_change, Options options);

  DisplayNotifier(DisplayNotifier&&) noexcept = default;
  DisplayNotifier& operator=(DisplayNotifier&& other) noexcept;
  // Stops the thread and joins it (within about 0.25 s).
  ~DisplayNotifier();

 private:
  DisplayNotifier(std::shared_ptr<std::atomic<bool>> stop, std::thread thread);
  void shut_down();

  std::shared_ptr<std::atomic<bool>> stop_;
  std::optional<std::thread> thread_;
};

}  // namespace corvane_host_linux::display_notify
