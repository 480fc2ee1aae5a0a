// The direct-first race with scripted probes on a virtual clock.
#include "corvane_viewer_core/io/direct_race.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <gtest/gtest.h>

#include "corvane_testkit/asio_virtual_clock.h"

namespace direct_race_test {
namespace {
namespace asio = boost::asio;
namespace ep = corvane_viewer_core::endpoint_plan;
using corvane_testkit::AsioVirtualClock;
using corvane_testkit::AsioVirtualWaitTraits;
using ep::ProbeOutcome;
using namespace std::chrono_literals;

constexpr auto R = ProbeOutcome::Reachable;
constexpr auto F = ProbeOutcome::Failed;

using VirtualTimer = asio::basic_waitable_timer<AsioVirtualClock, AsioVirtualWaitTraits>;

// A probe that answers each URL after a scripted virtual delay.
struct ScriptedProbe {
  // What one URL does: wait for the delay, then answer, throw, or stay silent.
  struct Script {
    std::chrono::milliseconds after;
    std::optional<ProbeOutcome> outcome;  // none: never answers
    // When set, the probe throws after the delay and the outcome is not looked at.
    bool throws = false;
  };
  std::map<std::string, Script> scripts;
  // Filled as each probe begins, before any wait, so its size shows how many the race launched.
  std::vector<std::string> started;
  std::vector<std::string> cancelled;

  asio::awaitable<ProbeOutcome> run(std::string url) {
    started.push_back(url);
    // A URL without a script makes at() throw, which the race would treat as a failed probe rather
    // than as a mistake in the test.
    const Script s = scripts.at(url);
    // One hour stands for never, far past the 1500 ms limit for a URL. A throwing script has no
    // outcome either, so it is tested separately to keep its own short delay.
    VirtualTimer timer(co_await asio::this_coro::executor, s.outcome || s.throws ? s.after : 1h);
    boost::system::error_code ec;
    // Cancellation arrives in ec instead of as an exception, so the URL can be recorded before the
    // error is thrown on.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      cancelled.push_back(url);
      throw boost::system::system_error(ec);
    }
    if (s.throws) throw std::runtime_error("probe failed to start");
    co_return s.outcome.value_or(R);
  }
  ep::Probe probe() {
    // The returned function holds this object's address, so the ScriptedProbe must outlive the
    // race. The URL is passed by value, which keeps it alive in the coroutine across its wait.
    return [this](std::string url) { return run(std::move(url)); };
  }
};

struct RaceRun {
  std::optional<ep::DirectIndexSelection> result;
  // -1 means not decided yet. 0 has to count as decided, because an empty list ends at 0 ms.
  std::chrono::milliseconds decided_at{-1};
};

// Runs one race on its own io_context and reports the result with the virtual time of the
// decision. With a signal given, it also cancels the race once cancel_at is reached.
RaceRun run_race(ScriptedProbe& probe, std::vector<std::string> urls, asio::cancellation_signal* cancel = nullptr,
                 std::chrono::milliseconds cancel_at = 0ms) {
  // The virtual clock is shared by all races in the process, so it must go back to zero for
  // decided_at to count from this start.
  AsioVirtualClock::reset();
  asio::io_context io;
  RaceRun run;
  auto on_done = [&](std::exception_ptr e, ep::DirectIndexSelection r) {
    // After an exception the result stays empty, which callers check, but the time is still set so
    // that the loop below ends.
    if (!e) run.result = std::move(r);
    run.decided_at = std::chrono::duration_cast<std::chrono::milliseconds>(AsioVirtualClock::elapsed());
  };
  auto race = ep::select_direct_index<AsioVirtualClock, AsioVirtualWaitTraits>(std::move(urls),
                                                                               ep::PER_URL_PROBE_TIMEOUT,
                                                                               probe.probe());
  if (cancel) {
    // Binding the slot lets an emit on the caller's signal reach the race coroutine. The signal
    // must outlive the run.
    asio::co_spawn(io, std::move(race), asio::bind_cancellation_slot(cancel->slot(), on_done));
  } else {
    asio::co_spawn(io, std::move(race), on_done);
  }
  bool cancelled = false;
  corvane_testkit::run_virtual(
      io, 1ms,
      [&] {
        // The finish check also serves as the trigger for cancelling. The flag keeps the signal
        // from being emitted again on later checks.
        if (cancel && !cancelled && AsioVirtualClock::elapsed() >= cancel_at) {
          cancelled = true;
          cancel->emit(asio::cancellation_type::terminal);
          // Runs the handlers made ready by the emit before time moves on, so the decision is
          // stamped with the moment of cancelling.
          io.poll();
          // A poll that runs out of work leaves the context stopped, and later calls would then do
          // nothing without a restart.
          io.restart();
        }
        return run.decided_at.count() >= 0;
      },
      1h);
  // Let every cancelled probe finish unwinding before the context goes.
  io.poll();
  return run;
}

// List order decides, not speed: a later URL wins only after every earlier one has failed or timed
// out. In the first case B answers at 100 ms but has to wait until A runs out at 1500 ms.
TEST(DirectRace, OrderedWinnerOnVirtualClock) {
  const std::string A = "ws://192.168.1.10:7000/ws";
  const std::string B = "ws://192.168.1.11:7000/ws";
  const std::string C = "ws://100.64.0.3:7000/ws";
  using Script = ScriptedProbe::Script;
  struct Case {
    const char* name;
    std::map<std::string, Script> scripts;
    std::vector<std::string> urls;
    std::chrono::milliseconds decided_at;
    // Winner index, failed indexes, timed-out indexes. A timeout appears in both lists, so {1,
    // {0}, {0}} means B won after A timed out. URLs that had not failed when the race ended are in
    // neither.
    ep::DirectIndexSelection result;
    std::vector<std::string> cancelled;  // probes stopped by their own timer or by the end of the race
  } cases[] = {
      {"B answers first but waits for A to time out",
       {{A, {0ms, std::nullopt}}, {B, {100ms, R}}, {C, {200ms, R}}},
       {A, B, C},
       1500ms,
       {1, {0}, {0}},
       {A}},
      {"A answering at 1.4 s beats B; B and C are in no list",
       {{A, {1400ms, R}}, {B, {100ms, R}}, {C, {0ms, std::nullopt}}},
       {A, B, C},
       1400ms,
       {0, {}, {}},
       {C}},
      {"A failing at 0.2 s hands the win to B at once",
       {{A, {200ms, F}}, {B, {100ms, R}}},
       {A, B},
       200ms,
       {1, {0}, {}},
       {}},
      {"A reachable after 1.2 s wins over B reachable after 0.1 s",
       {{A, {1200ms, R}}, {B, {100ms, R}}},
       {A, B},
       1200ms,
       {0, {}, {}},
       {}},
      {"all three time out together",
       {{A, {0ms, std::nullopt}}, {B, {0ms, std::nullopt}}, {C, {0ms, std::nullopt}}},
       {A, B, C},
       1500ms,
       {std::nullopt, {0, 1, 2}, {0, 1, 2}},
       {A, B, C}},
      {"a probe that throws counts as failed",
       {{A, {50ms, std::nullopt, true}}, {B, {300ms, R}}},
       {A, B},
       300ms,
       {1, {0}, {}},
       {}},
      {"a first answer ends the race and cancels the rest",
       {{A, {10ms, R}}, {B, {0ms, std::nullopt}}, {C, {1000ms, R}}},
       {A, B, C},
       10ms,
       {0, {}, {}},
       {B, C}},
      {"no urls: no winner at once", {}, {}, 0ms, {}, {}},
  };
  for (auto& c : cases) {
    // A new probe for each case, so the started and cancelled lists begin empty.
    ScriptedProbe probe{c.scripts, {}, {}};
    const auto run = run_race(probe, c.urls);
    ASSERT_TRUE(run.result.has_value()) << c.name;
    EXPECT_EQ(run.decided_at, c.decided_at) << c.name;
    EXPECT_EQ(run.result->winner, c.result.winner) << c.name;
    EXPECT_EQ(run.result->failed, c.result.failed) << c.name;
    EXPECT_EQ(run.result->timed_out, c.result.timed_out) << c.name;
    EXPECT_EQ(probe.started.size(), c.urls.size()) << c.name << ": every probe starts at once";
    auto cancelled = probe.cancelled;
    // Both sides are sorted because the order in which cancelled probes unwind does not matter,
    // only which ones were stopped.
    std::sort(cancelled.begin(), cancelled.end());
    auto expected = c.cancelled;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(cancelled, expected) << c.name;
  }
}

TEST(DirectRace, CancellingTheCallerCancelsEveryProbe) {
  const std::string A = "ws://192.168.1.10:7000/ws";
  const std::string B = "ws://192.168.1.11:7000/ws";
  // Neither probe has answered by 400 ms, so both are still waiting when the signal comes.
  ScriptedProbe probe{{{A, {1000ms, R}}, {B, {0ms, std::nullopt}}}, {}, {}};
  asio::cancellation_signal cancel;
  const auto run = run_race(probe, {A, B}, &cancel, 400ms);
  EXPECT_EQ(run.decided_at, 400ms);
  EXPECT_EQ(probe.cancelled.size(), 2u);
  // A cancelled race still returns a selection instead of throwing. It has no winner, and the
  // stopped probes are not counted as failed.
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->winner, std::nullopt);
  EXPECT_TRUE(run.result->failed.empty());
}

TEST(DirectRace, SteadyClockRaceEndsWithoutWaitingForTimers) {
  // Probes that answer at once: the race over real timers ends as soon as it
  // is decided, cancelling the 1.5 s timers it no longer needs.
  asio::io_context io;
  std::optional<ep::DirectIndexSelection> result;
  ep::Probe probe = [](std::string url) -> asio::awaitable<ProbeOutcome> {
    co_return url == "ws://192.168.1.1:7000/ws" ? F : R;
  };
  asio::co_spawn(io,
                 ep::select_direct_index(
                     {"ws://192.168.1.1:7000/ws", "ws://192.168.1.2:7000/ws", "ws://192.168.1.3:7000/ws"},
                     ep::PER_URL_PROBE_TIMEOUT, probe),
                 [&](std::exception_ptr e, ep::DirectIndexSelection r) {
                   // A failed assertion here only leaves this handler. The result then stays
                   // empty, and the check after run() stops the test.
                   ASSERT_FALSE(e);
                   result = std::move(r);
                 });
  // run() returns once no work is left, so a timer still pending would hold it here.
  io.run();
  ASSERT_TRUE(result.has_value());
  // The third URL also answers reachable, yet it is in no list because the second one comes
  // earlier.
  EXPECT_EQ(*result, (ep::DirectIndexSelection{1, {0}, {}}));
}

TEST(DirectRace, KindedSelectionMapsBackToCandidates) {
  const std::vector<ep::DirectCandidate> candidates = {
      ep::DirectCandidate::classify("ws://192.168.1.10:7000/ws"),
      ep::DirectCandidate::classify("ws://100.64.0.3:7000/ws"),
      ep::DirectCandidate::classify("ws://[fd7a:115c:a1e0::3]:7000/ws"),
  };
  // The last candidate answers at 20 ms but has to wait for both before it: the first fails at 300
  // ms, the second runs into the limit at 1500 ms.
  ScriptedProbe probe{{{candidates[0].url, {300ms, F}},
                       {candidates[1].url, {0ms, std::nullopt}},
                       {candidates[2].url, {20ms, R}}},
                      {},
                      {}};
  AsioVirtualClock::reset();
  asio::io_context io;
  std::optional<ep::DirectSelection> selection;
  asio::co_spawn(io,
                 ep::select_direct_endpoint_kinded<AsioVirtualClock, AsioVirtualWaitTraits>(
                     candidates, ep::PER_URL_PROBE_TIMEOUT, probe.probe()),
                 [&](std::exception_ptr e, ep::DirectSelection s) {
                   ASSERT_FALSE(e);
                   selection = std::move(s);
                 });
  // The 10 s limit is virtual time, and makes a race that never decides fail here.
  ASSERT_TRUE(corvane_testkit::run_virtual(io, 1ms, [&] { return selection.has_value(); }, 10s));
  EXPECT_EQ(AsioVirtualClock::elapsed(), 1500ms);
  EXPECT_EQ(selection->winner, candidates[2]);
  EXPECT_EQ(selection->winner->kind, ep::CandidateKind::tailscale);
  // The lists hold whole candidates, not indexes. The second one is in both, since a timeout is
  // also a failure.
  EXPECT_EQ(selection->failed, (std::vector<ep::DirectCandidate>{candidates[0], candidates[1]}));
  EXPECT_EQ(selection->timed_out, (std::vector<ep::DirectCandidate>{candidates[1]}));
}

}  // namespace
}  // namespace direct_race_test
