// The session's message loop in its parts: the state the loop owns, one
// named handler per branch, the establishment, the end, and the select over
// them on any clock. run_consumer (viewer_runtime.h) runs it on the steady
// clock; tests run it on a virtual one (corvane_testkit/asio_virtual_clock.h)
// through run_consumer_on.
//
// Only the loop's task touches a ConsumerState. The handlers take the
// instant the select read, as the session's Instant.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/wait_traits.hpp>

#include "corvane_core/io/select.h"
#include "corvane_desktop/viewer_runtime.h"
#include "corvane_desktop/viewer_streaming.h"

namespace corvane_desktop::viewer_runtime {

// The loop's branches, in the order they are added.
enum ConsumerBranch : std::size_t {
  CONSUMER_DEADLINE,
  CONSUMER_INBOUND,
  CONSUMER_TICK_4MS,
  CONSUMER_TICK_1S,
  CONSUMER_TICK_10MS,
  CONSUMER_TICK_700MS,
  CONSUMER_SILENCE,
  CONSUMER_BRANCH_COUNT,
};

struct ConsumerState {
  // The loop starts at `start` (its timers are first due then).
  ConsumerState(ConsumerDeps deps, Source source, EstablishedHook on_established, Instant start);
  ConsumerState(const ConsumerState&) = delete;
  ConsumerState& operator=(const ConsumerState&) = delete;
  // Runs finish() when the loop did not (its task aborted while it waited).
  ~ConsumerState();

  ConsumerDeps deps;
  const Source source;
  const EstablishedHook on_established;
  const Bytes pinned_key;
  const std::chrono::milliseconds budget;
  const Instant start;
  Instant previous_1s;
  // From the establishment on.
  std::optional<Streaming> streaming;
  ViewerEvidenceSession evidence;
  // Set by the handler that ends the loop.
  std::optional<ConsumerExit> exit;
  // The silence branch is next due here: set by a handler, moved by the
  // loop once the handler has returned.
  std::optional<Instant> silence_due;
  std::optional<std::string> shown_image_label;
  bool streaming_state_ended = false;
  bool finished = false;
};

// ---- the branches
// The establish deadline: an attempt not established by now ends.
void on_deadline(ConsumerState& s, Instant now);
// One item of the inbound plane; nothing once every sender is gone.
void on_inbound(ConsumerState& s, std::optional<vt::ViewerInbound> item, Instant now);
// The display, control and input requests of the window and the commands.
void on_tick_4ms(ConsumerState& s, Instant now);
// The receiver report, the pings and the media-trace line.
void on_tick_1s(ConsumerState& s, Instant now);
// The clipboard-image and file engines' ticks.
void on_tick_10ms(ConsumerState& s, Instant now);
// The clipboard: the capability byte and the local change sent out.
void on_tick_700ms(ConsumerState& s, Instant now);
// An established session that heard nothing from the host for the bound.
void on_silence(ConsumerState& s, Instant now);

// The handshake ended with an authenticated host: the streaming state, the
// file session, the evidence record and what the window and the status
// show.
void establish(ConsumerState& s, HandshakeOutcome::Established done, Instant now);
// Every end of the loop, once: the session's transfers, clipboard images
// and evidence record, the streaming state and the inbound channel.
void finish(ConsumerState& s);

// The loop over `s` on `Clock` until a handler sets the exit.
template <class Clock = std::chrono::steady_clock, class WaitTraits = boost::asio::wait_traits<Clock>>
boost::asio::awaitable<ConsumerExit> consume(ConsumerState& s) {
  using TimePoint = typename Clock::time_point;
  const auto clock_at = [](Instant at) {
    return TimePoint(std::chrono::duration_cast<typename Clock::duration>(at.time_since_epoch()));
  };
  const auto instant = [](TimePoint at) {
    return Instant(std::chrono::duration_cast<Instant::duration>(at.time_since_epoch()));
  };
  corvane_core::select::Select<Clock, WaitTraits> sel(corvane_core::select::random_seed(), clock_at(s.start));
  // The deadline, due once at start + budget (its later ticks never come:
  // the branch is disabled or the loop has ended by then).
  sel.timer(s.budget, [&](TimePoint now) { on_deadline(s, instant(now)); });
  sel.channel(s.deps.inbound,
              [&](std::optional<vt::ViewerInbound> item, TimePoint now) { on_inbound(s, std::move(item), instant(now)); });
  sel.timer(std::chrono::milliseconds(4), [&](TimePoint now) { on_tick_4ms(s, instant(now)); });
  sel.timer(std::chrono::seconds(1), [&](TimePoint now) { on_tick_1s(s, instant(now)); });
  sel.timer(std::chrono::milliseconds(10), [&](TimePoint now) { on_tick_10ms(s, instant(now)); });
  sel.timer(std::chrono::milliseconds(700), [&](TimePoint now) { on_tick_700ms(s, instant(now)); });
  // Every frame from the host moves this branch on by the bound.
  sel.timer(HOST_SILENCE_BOUND, [&](TimePoint now) { on_silence(s, instant(now)); });
  sel.reschedule(CONSUMER_DEADLINE, clock_at(s.start + s.budget));
  sel.reschedule(CONSUMER_SILENCE, clock_at(s.start + HOST_SILENCE_BOUND));

  corvane_core::select::Disabled disabled(CONSUMER_BRANCH_COUNT);
  while (!s.exit) {
    if (s.streaming) disabled.set(CONSUMER_DEADLINE);
    co_await sel.next(disabled);
    if (auto due = std::exchange(s.silence_due, std::nullopt)) sel.reschedule(CONSUMER_SILENCE, clock_at(*due));
  }
  finish(s);
  co_return std::move(*s.exit);
}

// The session's message loop on `Clock`, from now on that clock.
template <class Clock, class WaitTraits = boost::asio::wait_traits<Clock>>
boost::asio::awaitable<ConsumerExit> run_consumer_on(ConsumerDeps deps, Source source,
                                                     EstablishedHook on_established = {}) {
  const Instant start(std::chrono::duration_cast<Instant::duration>(Clock::now().time_since_epoch()));
  ConsumerState state(std::move(deps), source, std::move(on_established), start);
  co_return co_await consume<Clock, WaitTraits>(state);
}

}  // namespace corvane_desktop::viewer_runtime
