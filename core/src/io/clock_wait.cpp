#include "corvane_core/io/clock_wait.h"

#include <atomic>
#include <memory>
#include <system_error>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane_core::clock_wait {

namespace net = boost::asio;

net::awaitable<void> wait_until(const clock::Clock& clock, clock::Instant deadline) {
  auto executor = co_await net::this_coro::executor;
  // Shared with the clock's call: it may come after this wait was cancelled
  // and its frame is gone.
  struct Wait {
    explicit Wait(const net::any_io_executor& ex) : timer(ex) {}
    net::steady_timer timer;
    std::atomic<bool> reached{false};
  };
  auto wait = std::make_shared<Wait>(executor);
  std::weak_ptr<Wait> weak = wait;
  const bool virtual_time = clock.call_when_reached(deadline, [weak, executor] {
    auto held = weak.lock();
    if (!held) return;
    held->reached.store(true);
    net::post(executor, [weak] {
      if (auto w = weak.lock()) w->timer.cancel();
    });
  });
  if (!virtual_time) {
    wait->timer.expires_at(deadline);
    co_await wait->timer.async_wait(net::use_awaitable);
    co_return;
  }
  wait->timer.expires_at(clock::Instant::max());
  boost::system::error_code ec;
  while (!wait->reached.load()) {
    co_await wait->timer.async_wait(net::redirect_error(net::use_awaitable, ec));
    if (wait->reached.load()) break;
    // Cancelled by the coroutine's owner, not by the clock.
    if (ec) throw boost::system::system_error(ec);
  }
}

}  // namespace corvane_core::clock_wait
