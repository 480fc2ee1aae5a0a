/*
 * Lets Sleep end early once a chosen descriptor has something to read. A Guard puts the descriptor
 * in a thread-local slot and Sleep polls it until the time is up; on a thread without one, Sleep
 * passes to winpr's own. Early ends are tallied in one counter shared by the threads.
 */
#include "corvane_rdp/io/connect_wait.h"

#include <dlfcn.h>
#include <poll.h>
#include <winpr/synch.h>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace corvane_rdp::session::connect_wait {
namespace {

thread_local int t_stream = -1;
std::atomic<unsigned long> g_cut_short{0};

using SleepFn = VOID (*)(DWORD);

// winpr's own Sleep: the next definition after this program's.
SleepFn winpr_sleep() {
  static const auto fn = reinterpret_cast<SleepFn>(::dlsym(RTLD_NEXT, "Sleep"));
  return fn;
}

}  // namespace

// Keeping the earlier descriptor lets Guards nest, provided they end in reverse order on the
// thread that made them.
Guard::Guard(int fd) noexcept : previous_(t_stream) { t_stream = fd; }
Guard::~Guard() { t_stream = previous_; }

unsigned long cut_short() noexcept { return g_cut_short.load(std::memory_order_relaxed); }

}  // namespace corvane_rdp::session::connect_wait

// Replaces winpr's Sleep for the whole program (see connect_wait.h).
VOID Sleep(DWORD dwMilliseconds) {
  namespace cw = corvane_rdp::session::connect_wait;
  const int fd = cw::t_stream;
  if (fd < 0) {
    if (const auto fn = cw::winpr_sleep()) {
      fn(dwMilliseconds);
    } else {
      const timespec ts{static_cast<time_t>(dwMilliseconds / 1000), static_cast<long>(dwMilliseconds % 1000) * 1000000L};
      ::nanosleep(&ts, nullptr);
    }
    return;
  }
  const int saved_errno = errno;  // the engine reads errno after freerdp_connect
  using Clock = std::chrono::steady_clock;
  const auto due = Clock::now() + std::chrono::milliseconds(dwMilliseconds);
  for (;;) {
    // Rounded up, so 0.4 ms left polls for 1 ms instead of ending the sleep early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    // Also true on hang-up or error, so a closed stream ends the sleep too.
    if (ready > 0) {
      cw::g_cut_short.fetch_add(1, std::memory_order_relaxed);
      break;
    }
    if (ready == 0 || errno != EINTR) break;
  }
  errno = saved_errno;
}
