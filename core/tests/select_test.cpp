// The select loop in virtual time: a fair random first branch, disabled
// branches that never fire, a closed channel that fires once and is then
// disabled by its handler, interval timers that burst after a stall and
// never drift but make up nothing of a time they were disabled, and the
// loop's task that a dropped handle aborts and a throwing handler ends as a
// logged panic.
#include "corvane_core/io/select.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvane_core/channel.h"
#include "corvane_core/io/runtime.h"
#include "corvane_testkit/asio_virtual_clock.h"
#include "corvane_testkit/log_capture.h"

namespace select_test {
namespace {

namespace net = boost::asio;
namespace channel = corvane_core::channel;
namespace sel = corvane_core::select;
namespace runtime = corvane_core::runtime;
using namespace std::chrono_literals;
using corvane_testkit::AsioVirtualClock;
using corvane_testkit::AsioVirtualWaitTraits;
using VirtualSelect = sel::Select<AsioVirtualClock, AsioVirtualWaitTraits>;
using Ms = std::chrono::milliseconds;

constexpr std::size_t kBranches = 14;

// The host loop's shape: six channels, then eight timers.
struct Loop {
  explicit Loop(std::uint64_t seed) : select(seed) {
    for (std::size_t i = 0; i < 6; ++i) {
      auto [tx, rx] = channel::unbounded<int>();
      senders[i] = std::move(tx);
      receivers[i] = std::move(rx);
      select.channel(receivers[i], [this, i](std::optional<int> item, AsioVirtualClock::time_point) {
        fired.push_back(i);
        if (!item) closed_calls[i]++;
        if (!item && disable_when_closed) disabled.set(i);
      });
    }
    const Ms periods[] = {Ms(5000), Ms(1000), Ms(1000), Ms(25), Ms(700), Ms(10), Ms(100), Ms(250)};
    for (std::size_t t = 0; t < 8; ++t) {
      select.timer(periods[t], [this, t](AsioVirtualClock::time_point now) {
        fired.push_back(6 + t);
        tick_times[t].push_back(now);
      });
    }
  }

  std::array<channel::Sender<int>, 6> senders;
  std::array<channel::Receiver<int>, 6> receivers;
  VirtualSelect select;
  sel::Disabled disabled{kBranches};
  bool disable_when_closed = true;
  std::vector<std::size_t> fired;
  std::array<int, 6> closed_calls{};
  std::array<std::vector<AsioVirtualClock::time_point>, 8> tick_times;
};

// Coroutine bodies take what they use as arguments: a lambda's captures
// would go with the temporary lambda once the coroutine first suspends.
template <class S>
net::awaitable<void> serve_passes(S& select, const sel::Disabled& disabled, std::size_t passes) {
  for (std::size_t i = 0; i < passes; ++i) co_await select.next(disabled);
}

template <class S>
net::awaitable<void> serve_forever(S& select, std::size_t branches) {
  sel::Disabled none(branches);
  for (;;) co_await select.next(none);
}

net::awaitable<void> serve_marked(VirtualSelect& select, std::shared_ptr<std::atomic<bool>> ended) {
  struct Mark {
    std::shared_ptr<std::atomic<bool>> ended;
    ~Mark() { *ended = true; }
  } mark{std::move(ended)};
  sel::Disabled none(1);
  for (;;) co_await select.next(none);
}

// Serves `passes` inputs on the test's own thread (nothing waits: every
// branch polled is ready).
void serve(net::io_context& io, Loop& loop, std::size_t passes) {
  auto task = runtime::spawn(io.get_executor(), "select_test", "passes", serve_passes(loop.select, loop.disabled, passes));
  corvane_testkit::run_virtual(io, 1ms, [&] { return task.finished(); }, 1s);
  ASSERT_TRUE(task.finished());
}

TEST(Select, EveryReadyBranchWinsAboutEquallyOften) {
  for (std::uint64_t seed : {1u, 7u, 2024u}) {
    AsioVirtualClock::reset();
    net::io_context io;
    Loop loop(seed);
    for (auto& tx : loop.senders) {
      for (int k = 0; k < 1400; ++k) tx.send(k);
    }
    // Every timer has hundreds of ticks due (the 5 s one 400).
    AsioVirtualClock::advance(2000s);
    serve(io, loop, 1400);
    ASSERT_EQ(loop.fired.size(), 1400u);
    std::array<int, kBranches> wins{};
    for (auto b : loop.fired) wins[b]++;
    for (std::size_t b = 0; b < kBranches; ++b) {
      EXPECT_GE(wins[b], 60) << "seed " << seed << " branch " << b;
      EXPECT_LE(wins[b], 140) << "seed " << seed << " branch " << b;
    }
  }
}

TEST(Select, TheSameSeedGivesTheSameOrder) {
  std::vector<std::size_t> orders[2];
  for (auto& order : orders) {
    AsioVirtualClock::reset();
    net::io_context io;
    Loop loop(99);
    for (auto& tx : loop.senders) {
      for (int k = 0; k < 100; ++k) tx.send(k);
    }
    AsioVirtualClock::advance(100s);
    serve(io, loop, 300);
    order = loop.fired;
  }
  EXPECT_EQ(orders[0], orders[1]);
}

TEST(Select, DisabledAndAbsentBranchesNeverFire) {
  AsioVirtualClock::reset();
  net::io_context io;
  Loop loop(5);
  // Branches 0 and 1 stand for absent channels: their sending end dropped
  // at once, so they read as closed (ready) on every pass.
  loop.senders[0] = {};
  loop.senders[1] = {};
  loop.disabled.set(0);
  loop.disabled.set(1);
  loop.disabled.set(6 + 5);  // the 10 ms timer
  for (std::size_t i = 2; i < 6; ++i) {
    for (int k = 0; k < 500; ++k) loop.senders[i].send(k);
  }
  AsioVirtualClock::advance(100s);
  serve(io, loop, 1000);
  for (auto b : loop.fired) {
    EXPECT_NE(b, 0u);
    EXPECT_NE(b, 1u);
    EXPECT_NE(b, 11u);
  }
  EXPECT_EQ(loop.closed_calls[0] + loop.closed_calls[1], 0);
}

TEST(Select, AClosedChannelFiresOnceAndOnlyItsBranchStops) {
  AsioVirtualClock::reset();
  net::io_context io;
  Loop loop(11);
  for (int k = 0; k < 3; ++k) loop.senders[5].send(k);
  loop.senders[5] = {};  // the audio thread ended: its items first, then the close
  for (int k = 0; k < 400; ++k) loop.senders[4].send(k);
  for (std::size_t i = 0; i < 4; ++i) loop.disabled.set(i);
  AsioVirtualClock::advance(10s);
  serve(io, loop, 600);
  std::size_t audio = 0;
  for (auto b : loop.fired) audio += b == 5;
  EXPECT_EQ(audio, 4u);  // three items and the close
  EXPECT_EQ(loop.closed_calls[5], 1);
  EXPECT_TRUE(loop.disabled.test(5));
  // Video and the timers went on.
  std::size_t video = 0;
  for (auto b : loop.fired) video += b == 4;
  EXPECT_GT(video, 0u);
  EXPECT_GT(loop.fired.size() - video - audio, 0u);
}

// A loop of one 10 ms timer and one channel whose items stall the loop for
// the given virtual time.
struct TickLoop {
  TickLoop() : select(3) {
    auto [tx, rx] = channel::unbounded<AsioVirtualClock::duration>();
    stall = std::move(tx);
    stalls = std::move(rx);
    select.channel(stalls, [this](std::optional<AsioVirtualClock::duration> d, AsioVirtualClock::time_point) {
      if (!d) return;
      AsioVirtualClock::advance(*d);
      if (skip_missed) select.reschedule(1, AsioVirtualClock::now() + 10ms);
    });
    select.timer(10ms, [this](AsioVirtualClock::time_point now) { ticks.push_back(now); });
  }
  channel::Sender<AsioVirtualClock::duration> stall;
  channel::Receiver<AsioVirtualClock::duration> stalls;
  VirtualSelect select;
  std::vector<AsioVirtualClock::time_point> ticks;
  bool skip_missed = false;  // the stall reschedules the timer past itself
};

TEST(Select, TimersTickFromTheStartWithoutDrift) {
  AsioVirtualClock::reset();
  net::io_context io;
  TickLoop loop;
  const auto start = AsioVirtualClock::now();
  auto task = runtime::spawn(io.get_executor(), "select_test", "ticks", serve_forever(loop.select, 2));
  // Odd steps: the ticks still fall on multiples of 10 ms from the start.
  corvane_testkit::run_virtual(io, 3ms, [&] { return AsioVirtualClock::now() >= start + 10s; }, 11s);
  io.poll();
  EXPECT_EQ(loop.ticks.size(), 1001u);
  ASSERT_FALSE(loop.ticks.empty());
  EXPECT_EQ(loop.ticks.front(), start);
  task.abort();
  io.poll();
}

TEST(Select, AStallIsMadeUpByBackToBackTicks) {
  AsioVirtualClock::reset();
  net::io_context io;
  TickLoop loop;
  const auto start = AsioVirtualClock::now();
  auto task = runtime::spawn(io.get_executor(), "select_test", "ticks", serve_forever(loop.select, 2));
  io.poll();
  io.restart();
  ASSERT_EQ(loop.ticks.size(), 1u);  // the first tick, at the start
  loop.stall.send(1s);
  io.poll();  // no virtual time passes here but the stall's second
  io.restart();
  ASSERT_EQ(loop.ticks.size(), 101u);
  for (std::size_t i = 1; i < loop.ticks.size(); ++i) EXPECT_EQ(loop.ticks[i], start + 1s) << i;
  // Back on the grid: the next tick is due at 1010 ms.
  corvane_testkit::run_virtual(io, 1ms, [&] { return loop.ticks.size() == 102; }, 1s);
  EXPECT_EQ(loop.ticks.back(), start + 1010ms);
  task.abort();
  io.poll();
}

TEST(Select, ARescheduledTimerSkipsTheTicksItMissed) {
  AsioVirtualClock::reset();
  net::io_context io;
  TickLoop loop;
  loop.skip_missed = true;
  const auto start = AsioVirtualClock::now();
  auto task = runtime::spawn(io.get_executor(), "select_test", "ticks", serve_forever(loop.select, 2));
  io.poll();
  io.restart();
  ASSERT_EQ(loop.ticks.size(), 1u);
  loop.stall.send(1s);
  io.poll();
  io.restart();
  EXPECT_EQ(loop.ticks.size(), 1u);  // nothing made up
  // The next tick one period after the stall, then on that new grid.
  corvane_testkit::run_virtual(io, 1ms, [&] { return loop.ticks.size() == 3; }, 1s);
  ASSERT_EQ(loop.ticks.size(), 3u);
  EXPECT_EQ(loop.ticks[1], start + 1010ms);
  EXPECT_EQ(loop.ticks[2], start + 1020ms);
  task.abort();
  io.poll();
}

// A 10 ms timer that waits for work: the channel's items disable (true)
// or enable (false) it.
struct PausedLoop {
  PausedLoop() : select(3) {
    auto [tx, rx] = channel::unbounded<bool>();
    pause = std::move(tx);
    pauses = std::move(rx);
    select.channel(pauses, [this](std::optional<bool> off, AsioVirtualClock::time_point) {
      if (off) disabled.set(1, *off);
    });
    select.timer(10ms, [this](AsioVirtualClock::time_point now) { ticks.push_back(now); });
  }
  channel::Sender<bool> pause;
  channel::Receiver<bool> pauses;
  VirtualSelect select;
  sel::Disabled disabled{2};
  std::vector<AsioVirtualClock::time_point> ticks;
};

net::awaitable<void> serve_with(VirtualSelect& select, const sel::Disabled& disabled) {
  for (;;) co_await select.next(disabled);
}

TEST(Select, ATimerEnabledAgainMakesUpNoneOfItsPause) {
  AsioVirtualClock::reset();
  net::io_context io;
  PausedLoop loop;
  const auto start = AsioVirtualClock::now();
  auto task = runtime::spawn(io.get_executor(), "select_test", "paused", serve_with(loop.select, loop.disabled));
  io.poll();
  io.restart();
  ASSERT_EQ(loop.ticks.size(), 1u);
  loop.pause.send(true);
  corvane_testkit::run_virtual(io, 1ms, [&] { return AsioVirtualClock::now() >= start + 1s; }, 2s);
  EXPECT_EQ(loop.ticks.size(), 1u);  // none while disabled
  // Enabled again: one tick at once, then on a new grid from there.
  loop.pause.send(false);
  io.poll();
  io.restart();
  ASSERT_EQ(loop.ticks.size(), 2u);
  EXPECT_EQ(loop.ticks[1], start + 1s);
  corvane_testkit::run_virtual(io, 1ms, [&] { return loop.ticks.size() == 4; }, 1s);
  ASSERT_EQ(loop.ticks.size(), 4u);
  EXPECT_EQ(loop.ticks[2], start + 1010ms);
  EXPECT_EQ(loop.ticks[3], start + 1020ms);
  // A pause shorter than the period: the next tick keeps its instant.
  loop.pause.send(true);
  corvane_testkit::run_virtual(io, 1ms, [&] { return AsioVirtualClock::now() >= start + 1023ms; }, 1s);
  loop.pause.send(false);
  corvane_testkit::run_virtual(io, 1ms, [&] { return loop.ticks.size() == 5; }, 1s);
  ASSERT_EQ(loop.ticks.size(), 5u);
  EXPECT_EQ(loop.ticks[4], start + 1030ms);
  task.abort();
  io.poll();
}

TEST(Select, ADroppedHandleAbortsTheWaitingLoop) {
  AsioVirtualClock::reset();
  net::io_context io;
  auto [tx, rx] = channel::unbounded<int>();
  VirtualSelect select(1);
  int handled = 0;
  select.channel(rx, [&](std::optional<int>, AsioVirtualClock::time_point) { ++handled; });
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    auto task = runtime::spawn(io.get_executor(), "select_test", "waiting", serve_marked(select, ended));
    io.poll();
    io.restart();
    EXPECT_FALSE(*ended);
  }
  io.poll();
  io.restart();
  EXPECT_TRUE(*ended);
  tx.send(1);
  io.poll();
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(rx.size(), 1u);  // the aborted wait took nothing
}

TEST(Select, AThrowingHandlerEndsTheTaskAsALoggedPanic) {
  corvane_testkit::LogCapture logs;
  AsioVirtualClock::reset();
  net::io_context io;
  VirtualSelect select(1);
  select.timer(10ms, [](AsioVirtualClock::time_point) { throw std::runtime_error("tick failed"); });
  auto task = runtime::spawn(io.get_executor(), "select_test", "throwing", serve_forever(select, 1));
  corvane_testkit::run_virtual(io, 1ms, [&] { return task.finished(); }, 1s);
  auto end = task.join_for(1s);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->failed());
  EXPECT_EQ(end->error, "tick failed");
  auto panic = logs.find("[PANIC] task panicked");
  ASSERT_TRUE(panic) << logs.dump();
  EXPECT_EQ(*panic->field("task"), "throwing");
}

}  // namespace
}  // namespace select_test
