/*
 * Watches logind for sleep and resume on a thread of its own and calls the host back around each.
 * spawn starts the thread, and observe reports back once the notices are set up. Notices holds a
 * delay inhibitor while the machine is awake, lets it go after on_sleep has had its time, and
 * takes a new one on resume. The sleep-cycle state is shared by the whole process under EDGES_MU,
 * while a Stopper shared with the thread carries the stop request and the sign that the thread is
 * done.
 */
#include "corvane_host_linux/power.h"

#include <atomic>
#include <mutex>

#include "corvane_core/env.h"
#include "corvane_core/exception_text.h"
#include "corvane_core/logging.h"
#include "corvane_host_core/power.h"
#include "corvane_host_linux/display_wake.h"
#include "corvane_host_linux/notifier_thread.h"
#include "corvane_platform_linux/logind.h"

namespace corvane_host_linux::power {

namespace edges = corvane_host_core::power;
namespace logind = corvane_platform_linux::logind;

// Held through shared_ptr by both sides, so a detached thread can still use it after its
// PowerNotifier is gone. The loop lives on the thread's stack, so its pointer is set, used and
// cleared under mu.
struct PowerNotifier::Stopper {
  std::mutex mu;
  logind::ThreadLoop* loop = nullptr;  // the thread's loop while it runs
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> exited{false};

  void stop() {
    // A second stop does nothing. The flag is set before the loop is looked at: if the loop is not
    // published yet there is nothing to wake, and the thread finds the flag before its first wait.
    if (stop_requested.exchange(true)) return;
    std::lock_guard lock(mu);
    if (loop) loop->wakeup();
  }
};

namespace power_notifier {
namespace {

namespace logging = corvane_core::logging;
constexpr std::string_view TARGET = "corvane_host_linux::power";
constexpr std::chrono::milliseconds ARM_TIMEOUT{5000};
constexpr std::chrono::milliseconds STOP_GRACE{3000};

using Armed = notifier_thread::ArmedSender<std::shared_ptr<PowerNotifier::Stopper>>;

// The sleep-cycle bookkeeping is the machine's, not one notifier's: a
// notifier spawned again after hosting restarts goes on with it.
std::mutex EDGES_MU;
// Callers must hold EDGES_MU for as long as they use the reference.
edges::PowerEdges& process_edges() {
  static edges::PowerEdges e;
  return e;
}

std::optional<std::string> promotion_env() {
  const auto v = corvane_core::env::text(edges::DARK_WAKE_PROMOTION_ENV);
  if (!v) return std::nullopt;
  return std::string(*v);
}

void promote(std::string_view path) {
  auto declared = display_wake::declare_user_activity();
  if (declared) {
    logging::info(TARGET, "[CV-HOST-POWER] promoted dark wake to full wake (declared user activity)",
                  {{"path", path}});
  } else {
    logging::warn(TARGET,
                  "[CV-HOST-POWER] user-activity declaration failed — machine will return to sleep when the "
                  "dark-wake window closes",
                  {{"path", path}, {"rc", declared.error()}});
  }
}

struct Notices {
  PowerNotifier::Callback on_sleep;
  PowerNotifier::Callback on_full_wake;
  logind::Connection* bus = nullptr;
  logind::Inhibitor delay;

  // A failure only costs the hold on the next sleep; the notices themselves go on, so it is logged
  // and not treated as fatal.
  void take_delay() {
    auto inhibitor = bus->inhibit("sleep", "Corvane", "Corvane host announces sleep to the relay", "delay");
    if (inhibitor) {
      delay = std::move(*inhibitor);
    } else {
      logging::warn(TARGET, "[CV-HOST-POWER] sleep delay inhibitor not taken — the next sleep is not held back",
                    {{"error", inhibitor.error()}});
    }
  }

  // The lock is not held across on_sleep or the wait, so neither can block another user of the
  // shared state.
  void will_sleep() {
    {
      std::lock_guard lock(EDGES_MU);
      process_edges().will_sleep(std::chrono::steady_clock::now());
    }
    on_sleep();
    // Gives what on_sleep started time to finish while the inhibitor holds the sleep back. The
    // notifier thread handles nothing else meanwhile.
    std::this_thread::sleep_for(edges::SLEEP_HOLD);
    delay.release();  // lets the sleep go
    std::lock_guard lock(EDGES_MU);
    // Records 0 capabilities for the time asleep, so that OBSERVED_CAPS in resumed counts as a
    // change. The returned step is not used.
    process_edges().capabilities_changed(std::chrono::steady_clock::now(), 0, edges::WakeReason::unavailable(),
                                         promotion_env());
  }

  void resumed() {
    // Taken first, so that a sleep following soon after the resume is held back as well.
    take_delay();
    const auto env = promotion_env();
    edges::Step on, caps;
    {
      std::lock_guard lock(EDGES_MU);
      on = process_edges().powered_on(edges::WakeReason::unavailable(), env);
      caps = process_edges().capabilities_changed(std::chrono::steady_clock::now(), edges::OBSERVED_CAPS,
                                                  edges::WakeReason::unavailable(), env);
    }
    // The steps are decided under the lock but carried out after it, since promoting and the
    // callback run code outside this bookkeeping.
    if (on.promote) promote(*on.promote);
    if (caps.promote) promote(*caps.promote);
    if (caps.call_on_full_wake) on_full_wake();
  }

  void notice(bool starting) {
    // An exception from a callback ends here, so the thread lives on to handle the next notice.
    try {
      if (starting) {
        will_sleep();
      } else {
        resumed();
      }
    } catch (...) {
      logging::error(TARGET, "[PANIC] power notice handling panicked",
                     {{"thread", "cv-power-notify"}, {"error", corvane_core::exception_text(std::current_exception())}});
    }
  }
};

// Reports through armed exactly once, with an error or with the stopper, then runs the loop until
// a stop is requested.
void observe(PowerNotifier::Callback on_sleep, PowerNotifier::Callback on_full_wake,
             Armed& armed,
             const std::shared_ptr<PowerNotifier::Stopper>& stopper, logind::ThreadLoop& loop,
             logind::Connection& bus) {
  Notices notices{std::move(on_sleep), std::move(on_full_wake), &bus, {}};
  // Without the first inhibitor the spawn fails, whereas take_delay only warns about a later one.
  auto first = bus.inhibit("sleep", "Corvane", "Corvane host announces sleep to the relay", "delay");
  if (!first) {
    armed.send(std::unexpected("logind sleep notices unavailable: " + first.error()));
    return;
  }
  notices.delay = std::move(*first);
  // The lambda refers to the local notices, so the loop must not deliver anything after this
  // function returns; run lets go of the connection before iterating again.
  if (auto sub = bus.on_prepare_for_sleep([&notices](bool starting) { notices.notice(starting); }); !sub) {
    armed.send(std::unexpected("logind sleep notices unavailable: " + sub.error()));
    return;
  }
  logging::warn(TARGET,
                "[CV-HOST-POWER] logind reports no dark wakes — dark wakes will not be promoted; a remote wake will "
                "fall back to sleep");
  {
    // Published before arming, so a stop that comes as soon as spawn returns can wake the loop.
    std::lock_guard lock(stopper->mu);
    stopper->loop = &loop;
  }
  // A spawner that gave up refuses the report: tear down without observing.
  if (!armed.send(stopper)) {
    return;
  }
  {
    std::lock_guard lock(EDGES_MU);
    // Sets the starting state as awake. The step is dropped and no promotion setting is given, so
    // starting up promotes nothing.
    process_edges().capabilities_changed(std::chrono::steady_clock::now(), edges::OBSERVED_CAPS,
                                         edges::WakeReason::unavailable(), std::nullopt);
  }
  logging::info(TARGET, "[CV-HOST-POWER] observing system power transitions (logind)");
  while (!stopper->stop_requested.load()) loop.iterate(true);
}

void run(PowerNotifier::Callback on_sleep, PowerNotifier::Callback on_full_wake,
         Armed armed, const std::shared_ptr<PowerNotifier::Stopper>& stopper) {
  // Declared before the connection and so destroyed after it.
  logind::ThreadLoop loop;
  auto bus = logind::Connection::open();
  if (!bus) {
    armed.send(std::unexpected("logind sleep notices unavailable: " + bus.error()));
    return;
  }
  observe(std::move(on_sleep), std::move(on_full_wake), armed, stopper, loop, **bus);
  {
    // Cleared before the loop goes out of scope, or a late stop would wake a destroyed object.
    std::lock_guard lock(stopper->mu);
    stopper->loop = nullptr;
  }
  bus->reset();
  // What closing the connection left for the loop (the subscription's
  // clean-up) runs before the loop goes.
  while (loop.iterate(false)) {
  }
}

}  // namespace
}  // namespace power_notifier

PowerNotifier::PowerNotifier(std::shared_ptr<Stopper> stopper, std::thread thread)
    : stopper_(std::move(stopper)), thread_(std::move(thread)) {}

std::expected<PowerNotifier, std::string> PowerNotifier::spawn(Callback on_sleep, Callback on_full_wake) {
  return spawn(std::move(on_sleep), std::move(on_full_wake), power_notifier::ARM_TIMEOUT);
}

std::expected<PowerNotifier, std::string> PowerNotifier::spawn(Callback on_sleep, Callback on_full_wake,
                                                               std::chrono::milliseconds arm_timeout) {
  using namespace power_notifier;
  auto stopper = std::make_shared<Stopper>();
  auto started = notifier_thread::spawn<std::shared_ptr<Stopper>>(
      "cv-power-notify", "power notifier", "power-notifier", TARGET, arm_timeout,
      [on_sleep = std::move(on_sleep), on_full_wake = std::move(on_full_wake),
       stopper](notifier_thread::ArmedSender<std::shared_ptr<Stopper>> armed) mutable {
        // Set as the thread's very last step, also when the body throws.
        struct Exited {
          Stopper& s;
          ~Exited() { s.exited.store(true); }
        } exited{*stopper};
        run(std::move(on_sleep), std::move(on_full_wake), std::move(armed), stopper);
      },
      [stopper] { stopper->stop(); });
  if (!started) return std::unexpected(std::move(started.error()));
  // The pair holds the thread first and the stopper that observe sent second, the reverse of the
  // constructor's order.
  return PowerNotifier(std::move(started->second), std::move(started->first));
}

PowerNotifier& PowerNotifier::operator=(PowerNotifier&& other) noexcept {
  if (this != &other) {
    // The present thread must end first: assigning over a joinable std::thread terminates the
    // program.
    shut_down();
    stopper_ = std::move(other.stopper_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

PowerNotifier::~PowerNotifier() { shut_down(); }

void PowerNotifier::shut_down() {
  using namespace power_notifier;
  auto stopper = std::move(stopper_);
  // A moved-from optional still counts as full, so members are reset by hand; a second call then
  // returns early.
  stopper_.reset();
  auto thread = std::move(thread_);
  thread_.reset();
  if (!thread || !thread->joinable()) return;
  if (!stopper) {
    thread->join();
    return;
  }
  stopper->stop();
  const auto deadline = std::chrono::steady_clock::now() + STOP_GRACE;
  // std::thread has no join with a time limit, so the flag is polled every 2 ms for up to 3000 ms.
  while (!stopper->exited.load()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      logging::warn(TARGET,
                    "[CV-HOST-POWER] notifier thread did not stop within the grace period — detaching it instead of "
                    "blocking teardown",
                    {{"grace_ms", STOP_GRACE.count()}});
      thread->detach();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  thread->join();
}

}  // namespace corvane_host_linux::power
