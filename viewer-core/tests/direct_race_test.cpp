// The decision rule of the direct-first race on its own (the race over the
// network is in io/direct_race_test.cpp).
#include <cstddef>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_viewer_core/endpoint_plan.h"

namespace direct_race_test {
namespace {
namespace ep = corvane_viewer_core::endpoint_plan;
using ep::ProbeOutcome;

constexpr auto R = ProbeOutcome::Reachable;
constexpr auto F = ProbeOutcome::Failed;
constexpr auto T = ProbeOutcome::TimedOut;

// Each case replays outcomes in arrival order, while the index gives the priority: a reachable
// index wins only once every index before it has failed or timed out.
TEST(DirectRace, DecisionRule) {
  struct Event {
    std::size_t index;
    ProbeOutcome outcome;
  };
  struct Case {
    const char* name;
    std::size_t count;
    std::vector<Event> events;
    std::size_t ends_after;  // events consumed when the race ended (events.size() + 1: never)
    ep::DirectIndexSelection result;
  } cases[] = {
      {"no urls", 0, {}, 0, {}},
      {"first answers", 3, {{0, R}}, 1, {0, {}, {}}},
      {"later answer waits for the earlier one", 2, {{1, R}, {0, F}}, 2, {1, {0}, {}}},
      {"earlier answer still wins", 3, {{1, R}, {0, R}}, 2, {0, {}, {}}},
      {"timed out counts as failed", 3, {{2, R}, {0, T}, {1, F}}, 3, {2, {0, 1}, {0}}},
      {"all time out", 3, {{0, T}, {1, T}, {2, T}}, 3, {std::nullopt, {0, 1, 2}, {0, 1, 2}}},
      {"all fail", 2, {{1, F}, {0, F}}, 2, {std::nullopt, {0, 1}, {}}},
      {"pending ones are in no list", 4, {{3, F}, {1, R}, {0, F}}, 3, {1, {0, 3}, {}}},
      {"still waiting", 3, {{1, R}, {2, T}}, 3, {std::nullopt, {2}, {2}}},
      {"repeat and out-of-range ignored", 2, {{0, F}, {0, R}, {9, R}, {1, R}}, 4, {1, {0}, {}}},
  };
  for (const auto& c : cases) {
    ep::DirectRace race(c.count);
    std::size_t consumed = 0;
    // Stops feeding as soon as the race has ended, so that consumed tells which event decided it;
    // with no urls that is before the first event.
    while (!race.ended() && consumed < c.events.size()) {
      race.record(c.events[consumed].index, c.events[consumed].outcome);
      ++consumed;
    }
    // One past the list marks a race that stayed open: "still waiting" has two events and expects
    // 3, because index 0 never reports.
    if (!race.ended()) consumed = c.events.size() + 1;
    EXPECT_EQ(consumed, c.ends_after) << c.name;
    const auto r = race.result();
    EXPECT_EQ(r.winner, c.result.winner) << c.name;
    // The lists are in index order, not arrival order: 3 fails before 0, yet {0, 3} is expected.
    EXPECT_EQ(r.failed, c.result.failed) << c.name;
    EXPECT_EQ(r.timed_out, c.result.timed_out) << c.name;
  }
  // Nothing changes after the end.
  ep::DirectRace race(2);
  // Index 0 has nothing before it, so this ends the race and the failure recorded next must not
  // reach the failed list.
  race.record(0, R);
  race.record(1, F);
  EXPECT_EQ(race.result(), (ep::DirectIndexSelection{0, {}, {}}));
}

}  // namespace
}  // namespace direct_race_test
