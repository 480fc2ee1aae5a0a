// Reconnect pacing and the host-busy note with its window title.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_testkit/virtual_clock.h"
#include "corvane_viewer_core/host_busy_note.h"
#include "corvane_viewer_core/reconnect.h"

namespace session_notes_test {
namespace {
using namespace std::chrono_literals;
namespace hb = corvane_viewer_core::host_busy_note;
namespace rc = corvane_viewer_core::reconnect;

// The instant the host-busy cases count from.
constexpr hb::Instant T0{};

TEST(Reconnect, PacingSequenceAndItsEnd) {
  rc::ReconnectPolicy policy;
  std::vector<rc::ReconnectStep> steps;
  for (int i = 0; i < 5; ++i) {
    if (auto step = policy.next()) steps.push_back(*step);
  }
  EXPECT_EQ(steps, (std::vector<rc::ReconnectStep>{{1s, 1, 4}, {2s, 2, 4}, {5s, 3, 4}, {10s, 4, 4}}));
  EXPECT_EQ(policy.next(), std::nullopt);  // stays spent
  EXPECT_EQ(policy.attempt, 4u);

  // A policy that someone left past the end (or a fresh one) behaves sanely.
  rc::ReconnectPolicy beyond{9};
  EXPECT_EQ(beyond.next(), std::nullopt);
  EXPECT_EQ(rc::ReconnectPolicy{}.next(), (rc::ReconnectStep{1s, 1, 4}));
}

TEST(Reconnect, GivesUpEighteenSecondsAfterTheDrop) {
  // Waiting out every delay on a virtual clock: the last attempt starts
  // 1 + 2 + 5 + 10 s after the drop, then the policy is spent.
  corvane_testkit::VirtualClock clock;
  const auto dropped = clock.now();
  rc::ReconnectPolicy policy;
  std::vector<std::chrono::seconds> attempt_times;
  while (auto step = policy.next()) {
    clock.advance(step->delay);
    attempt_times.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - dropped));
  }
  EXPECT_EQ(attempt_times, (std::vector<std::chrono::seconds>{1s, 3s, 8s, 18s}));
}

TEST(HostBusyNote, ActiveForFifteenSeconds) {
  struct Case {
    std::optional<hb::HostBusyNote::Raised> note;
    std::chrono::milliseconds now;  // after T0
    hb::BusyState state;
  } cases[] = {
      {std::nullopt, 0ms, {false, 0}},
      {hb::HostBusyNote::Raised{2, T0 + 1000ms}, 1000ms, {true, 2}},
      {hb::HostBusyNote::Raised{2, T0 + 1000ms}, 15999ms, {true, 2}},
      {hb::HostBusyNote::Raised{2, T0 + 1000ms}, 16000ms, {false, 0}},  // exactly 15 s: inactive
      {hb::HostBusyNote::Raised{0, T0 + 1000ms}, 2000ms, {true, 1}},    // a stored 0 reads as 1
      {hb::HostBusyNote::Raised{1, T0 + 5000ms}, 10ms, {true, 1}},      // an earlier instant: age 0
  };
  for (const auto& c : cases) {
    hb::HostBusyNote note{c.note};
    EXPECT_EQ(note.active(T0 + c.now), c.state) << c.now.count();
  }
  // At the ends of the clock's range.
  EXPECT_EQ((hb::HostBusyNote{hb::HostBusyNote::Raised{1, hb::Instant::max() - 5ms}}.active(hb::Instant::max())),
            (hb::BusyState{true, 1}));
  EXPECT_EQ((hb::HostBusyNote{hb::HostBusyNote::Raised{1, hb::Instant{}}}.active(hb::Instant::max())),
            (hb::BusyState{false, 0}));
}

TEST(HostBusyNote, TitleChangesOncePerState) {
  const std::string base = "Studio Mac";
  const std::string busy = base + " \xc2\xb7 Host busy";
  EXPECT_EQ(hb::BUSY_SUFFIX.size(), 13u);
  EXPECT_EQ(hb::busy_title(base, true), busy);
  EXPECT_EQ(hb::busy_title(busy, true), busy);  // not appended twice
  EXPECT_EQ(hb::busy_title(base, false), base);
  EXPECT_EQ(hb::busy_title("", true), " \xc2\xb7 Host busy");

  hb::BusyTitle title(base);
  EXPECT_EQ(title.update(false), std::nullopt);  // starts not busy
  EXPECT_EQ(title.update(true), busy);
  EXPECT_EQ(title.update(true), std::nullopt);
  EXPECT_EQ(title.update(false), base);
  EXPECT_EQ(title.update(false), std::nullopt);
  EXPECT_EQ(title.update(true), busy);
}

}  // namespace
}  // namespace session_notes_test
