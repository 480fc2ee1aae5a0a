// A coroutine's wait on a Clock (corvane_core/clock.h):
//
//   co_await clock_wait::wait_until(*clock, deadline);
//   co_await clock_wait::wait_for(*clock, 1s);
//
// On the steady clock it is a timer of the coroutine's executor; on another
// clock (a test's virtual one) it ends once that clock has reached the
// deadline. Run it on a serial executor (a strand, as runtime::spawn gives,
// or a context one thread runs). Cancelling the coroutine ends the wait with
// operation_aborted, as a timer's does.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "corvane_core/clock.h"

namespace corvane_core::clock_wait {

boost::asio::awaitable<void> wait_until(const clock::Clock& clock, clock::Instant deadline);

template <class Rep, class Period>
boost::asio::awaitable<void> wait_for(const clock::Clock& clock, std::chrono::duration<Rep, Period> d) {
  return wait_until(clock, clock.now() + std::chrono::ceil<clock::Instant::duration>(d));
}

}  // namespace corvane_core::clock_wait
