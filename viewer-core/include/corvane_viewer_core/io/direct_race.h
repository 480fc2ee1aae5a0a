// The direct-first race over the network: every direct URL is probed at
// once inside the caller's coroutine, and the decision rule (DirectRace,
// endpoint_plan.h) says which one the first attempt uses.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/wait_traits.hpp>

#include "corvane_core/io/run_on.h"
#include "corvane_viewer_core/endpoint_plan.h"

namespace corvane_viewer_core::endpoint_plan {

// The probe the race runs on every URL at once: the LAN client's direct
// probe in the product. It must honour per-operation cancellation (the race
// cancels the probes it no longer needs) and may throw, which counts as Failed.
using Probe = std::function<boost::asio::awaitable<ProbeOutcome>(std::string url)>;

namespace detail {

// One probe as the race sees it: its index and outcome, or none when it was
// cancelled before it had one.
using TimedProbeResult = std::pair<std::size_t, std::optional<ProbeOutcome>>;

// The probe with every exception but a cancellation read as Failed.
inline boost::asio::awaitable<ProbeOutcome> guarded_probe(const Probe& probe, std::string url) {
  std::exception_ptr error;
  try {
    co_return co_await probe(std::move(url));
  } catch (...) {
    error = std::current_exception();
  }
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) std::rethrow_exception(error);
  co_return ProbeOutcome::Failed;
}

// The probe raced against its own timer: the timer firing first is TimedOut.
template <class Clock, class WaitTraits>
boost::asio::awaitable<TimedProbeResult> timed_probe(const Probe& probe, std::size_t index, std::string url,
                                                     typename Clock::duration timeout) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::basic_waitable_timer<Clock, WaitTraits, asio::any_io_executor> timer(ex, timeout);
  auto [order, probe_error, outcome, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, guarded_probe(probe, std::move(url)), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0 && !probe_error) co_return TimedProbeResult{index, outcome};
  if (order[0] == 1 && !timer_error) co_return TimedProbeResult{index, ProbeOutcome::TimedOut};
  co_return TimedProbeResult{index, std::nullopt};
}

}  // namespace detail

namespace detail {

// The race itself, on the strand it runs on: the probes are spawned on that
// same strand, so the race's cancellations reach them at once.
template <class Clock, class WaitTraits>
boost::asio::awaitable<DirectIndexSelection> race_on_strand(std::vector<std::string> urls,
                                                            typename Clock::duration timeout, Probe probe) {
  namespace asio = boost::asio;
  const auto strand = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(strand, timed_probe<Clock, WaitTraits>(probe, 0, std::string(), timeout),
                                     asio::deferred));
  std::vector<Op> ops;
  ops.reserve(urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    ops.push_back(
        asio::co_spawn(strand, timed_probe<Clock, WaitTraits>(probe, i, std::move(urls[i]), timeout), asio::deferred));
  }

  auto race = std::make_shared<std::pair<std::mutex, DirectRace>>(std::piecewise_construct, std::forward_as_tuple(),
                                                                 std::forward_as_tuple(ops.size()));
  auto condition = [race](std::exception_ptr, TimedProbeResult r) -> asio::cancellation_type_t {
    std::lock_guard lock(race->first);
    if (r.second) race->second.record(r.first, *r.second);
    return race->second.ended() ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  };
  co_await asio::experimental::make_parallel_group(std::move(ops)).async_wait(condition, asio::use_awaitable);

  std::lock_guard lock(race->first);
  co_return race->second.result();
}

}  // namespace detail

// Probes every URL at once, each against its own timer of `per_url_timeout`,
// and returns as soon as the race has ended (DirectRace); the probes still
// running are cancelled. Cancelling the caller cancels every probe. The
// probes run on one strand of the caller's executor. `Clock` and
// `WaitTraits` choose the timers (tests run them on a virtual clock).
template <class Clock = std::chrono::steady_clock, class WaitTraits = boost::asio::wait_traits<Clock>>
boost::asio::awaitable<DirectIndexSelection> select_direct_index(std::vector<std::string> urls,
                                                                 std::chrono::nanoseconds per_url_timeout,
                                                                 Probe probe) {
  namespace asio = boost::asio;
  if (urls.empty()) co_return DirectIndexSelection{};
  const asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
  const auto timeout = std::chrono::duration_cast<typename Clock::duration>(per_url_timeout);
  auto racing = detail::race_on_strand<Clock, WaitTraits>(std::move(urls), timeout, std::move(probe));
  co_return co_await corvane_core::task::run_on(strand, std::move(racing));
}

// `select_direct_index` over the candidates' URLs, mapped back to the candidates.
template <class Clock = std::chrono::steady_clock, class WaitTraits = boost::asio::wait_traits<Clock>>
boost::asio::awaitable<DirectSelection> select_direct_endpoint_kinded(std::vector<DirectCandidate> candidates,
                                                                      std::chrono::nanoseconds per_url_timeout,
                                                                      Probe probe) {
  std::vector<std::string> urls;
  urls.reserve(candidates.size());
  for (const auto& c : candidates) urls.push_back(c.url);
  auto selection = co_await select_direct_index<Clock, WaitTraits>(std::move(urls), per_url_timeout, std::move(probe));
  co_return map_selection(candidates, selection);
}

}  // namespace corvane_viewer_core::endpoint_plan
