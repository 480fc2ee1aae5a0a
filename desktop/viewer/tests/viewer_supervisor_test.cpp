// The session supervisor on a virtual clock against a scripted host: each
// session the supervisor builds is scripted to stream, drop, be refused or
// stall, and the supervisor's backoff, budget, candidate cursor, moves back
// from the relay, relay retries over a trusted direct URL, its ends and the
// history record they leave are read from the status, the log and the
// builds it asked for.
#include <array>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "corvane_core/clock.h"
#include "corvane_core/io/runtime.h"
#include "corvane_core/rosters.h"
#include "corvane_core/session_history.h"
#include "corvane_core/settings.h"
#include "corvane_core/trusted_direct.h"
#include "corvane_desktop/viewer_files.h"
#include "corvane_desktop/viewer_runtime.h"
#include "corvane_desktop/viewer_supervisor.h"
#include "corvane_proto/control.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/asio_virtual_clock.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/viewer_slot.h"

namespace viewer_supervisor_test {
namespace {

using namespace corvane_desktop::viewer_commands;
using namespace std::chrono_literals;
namespace net = boost::asio;
namespace storage = corvane_core::storage;
namespace runtime = corvane_core::runtime;
namespace cd = corvane_desktop::connection_diagnostics;
namespace vt = corvane_viewer_core::transport;
namespace vr = corvane_desktop::viewer_runtime;
using corvane_testkit::AsioVirtualClock;
using corvane_testkit::AsioVirtualWaitTraits;
using Nanos = std::chrono::nanoseconds;
using Exit = ConsumerExit;

constexpr std::string_view HOST = "host-7";
constexpr std::string_view KEY = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string LAN_A = "ws://192.168.7.10:9000/ws";
const std::string LAN_B = "ws://192.168.7.11:9000/ws";
const std::string MDNS_URL = "ws://192.168.7.20:9000/ws";
const std::string TAILNET_URL = "ws://100.101.102.103:9000/ws";
// The relay candidate has no URL, so an empty URL in a recorded build or trail entry below stands
// for the relay.
const EndpointCandidate RELAY{std::nullopt, CandidateKind::relay};
// The text the supervisor makes of a StreamEnded close. Status, log and history are all compared
// with it, so a change of wording shows up in several cases.
const std::string DROPPED = "session ended: connection closed \u2014 stream ended without a close frame";

// Suspends on the virtual clock: no real time passes, and the timer fires once the test driver has
// moved the clock past d. A coroutine waiting here makes no progress unless run_virtual is
// running.
net::awaitable<void> virtual_sleep(Nanos d) {
  net::basic_waitable_timer<AsioVirtualClock, AsioVirtualWaitTraits> timer(co_await net::this_coro::executor, d);
  co_await timer.async_wait(net::use_awaitable);
}

// How the host treats one session: it starts streaming `streams_after` the
// spawn (never when none) and ends the session with `exit` `ends_after` the
// spawn (never when none).
struct Session {
  std::optional<Nanos> streams_after;
  std::optional<Nanos> ends_after;
  // The boolean says whether the session had been established. With true the supervisor retries
  // the same candidate; with false it moves on to the next one in the plan.
  Exit exit = Exit::Closed{vt::CloseCause::StreamEnded{}, true};
  // When set, ends_after is the moment of the throw, the exit is not used, and the status is never
  // promoted to streaming.
  bool throws = false;  // the session's task fails instead of ending
};
// The build of the next session fails with this text.
struct BuildError {
  std::string text;
};
using Step = std::variant<Session, BuildError>;

Session streams_then_drops(Nanos streamed) { return Session{0s, streamed, Exit::Closed{vt::CloseCause::StreamEnded{}, true}}; }
Session refused() {
  return Session{std::nullopt, 300ms, Exit::Closed{vt::CloseCause::ConnectFailed{"connection refused"}, false}};
}
// Connected, but the host never answers: the establish budget ends it.
Session stalled() {
  return Session{std::nullopt, 15s, Exit::Closed{vt::CloseCause::HostSilent{15000}, false}};
}
Session streams_forever() { return Session{0s, std::nullopt}; }

// Plays one session in virtual time. The script is taken by value so that the coroutine frame owns
// it; a reference could dangle after the first suspension.
net::awaitable<Exit> scripted_session(Session s) {
  if (s.throws) {
    co_await virtual_sleep(s.ends_after.value_or(Nanos(0)));
    throw std::runtime_error("dispatch blew up");
  }
  if (s.streams_after) {
    co_await virtual_sleep(*s.streams_after);
    {
      auto status = viewer_status();
      promote_to_streaming(*status, corvane_core::clock::unix_now_secs());
      // Any non-zero count would do. It lets a later build show that the supervisor cleared the
      // counter before asking for a new session.
      status->keyframe_requests = 7;  // the session asked for some
    }
    if (s.ends_after) {
      // Both times count from the spawn, so just the rest is waited: streaming at 1 s and ending
      // at 30 s leaves 29 s. An end at or before the start of streaming is clamped to no wait.
      co_await virtual_sleep(*s.ends_after > *s.streams_after ? *s.ends_after - *s.streams_after : Nanos(0));
      co_return s.exit;
    }
  } else if (s.ends_after) {
    co_await virtual_sleep(*s.ends_after);
    co_return s.exit;
  }
  // Far longer than the longest limit a case runs for (10 h), so in practice such a session ends
  // by being aborted.
  co_await virtual_sleep(Nanos(std::chrono::hours(1000)));
  co_return s.exit;
}

// What the supervisor asked for.
struct Build {
  std::optional<std::string> url;
  AsioVirtualClock::duration at;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> reconnect;  // as the status showed it
  bool lan_url_known = false;
  std::uint64_t keyframe_requests = 0;
};

// The host's side of the script and the supervisor's operations on it.
class ScriptedHost {
 public:
  explicit ScriptedHost(net::io_context& io) : io_(io) {}

  // One step per build, taken from the front. The first session of a case is not among them:
  // start() spawns it directly.
  std::deque<Step> steps;
  std::vector<Build> builds;
  std::vector<std::vector<std::string>> probes;  // the URLs of each trusted probe
  std::optional<std::string> probe_winner;        // the URL that answers
  std::optional<std::string> mdns;                // the host's URL in the mDNS table
  TailnetReading tailnet;
  int teardowns = 0;
  // Only teardown clears the live mark, so this also catches a supervisor that rebuilds after a
  // session ended by itself without tearing it down first.
  bool overlap = false;  // a session was spawned while another was live

  // Shared by start() and the spawn operation, so the first session and the rebuilt ones are
  // tracked alike. It notes the virtual time and the script, from which streaming_for later works
  // out how long the session has streamed.
  std::shared_ptr<ConsumerTask> spawn_now(Session s) {
    if (live_) overlap = true;
    live_ = true;
    spawned_at_ = AsioVirtualClock::elapsed();
    current_ = s;
    consumer_ = std::make_shared<ConsumerTask>(
        runtime::spawn(io_.get_executor(), "viewer_supervisor_test", "scripted session", scripted_session(s)));
    return consumer_;
  }
  const std::shared_ptr<ConsumerTask>& consumer() const { return consumer_; }

  SupervisorOps ops() {
    SupervisorOps o;
    // Counts each call, even when the session has already ended by itself. Cases use the count to
    // show who cleaned up: a rebuild that failed leaves nothing to tear down.
    o.teardown = [this] {
      ++teardowns;
      live_ = false;
      if (consumer_) consumer_->abort();
    };
    o.build = [this](std::optional<std::string> url) -> std::expected<AssembledSession, std::string> {
      {
        // The build is recorded before the script is consulted, so attempts that end in a
        // BuildError are in builds too. The block gives up the status handle before the step is
        // handled.
        auto status = viewer_status();
        builds.push_back(Build{url, AsioVirtualClock::elapsed(), status->reconnect, status->lan_url_known,
                               status->keyframe_requests});
      }
      // Once the script has run out, further sessions stream without end. A case can therefore
      // stop after its first interesting rebuild without scripting what follows.
      if (steps.empty()) {
        pending_ = streams_forever();
        return AssembledSession();
      }
      Step step = std::move(steps.front());
      steps.pop_front();
      // A failed build returns before pending_ is set, so the previous script stays there unused
      // and no session is spawned for this attempt.
      if (auto* e = std::get_if<BuildError>(&step)) return std::unexpected(e->text);
      pending_ = std::get<Session>(step);
      return AssembledSession();
    };
    // The assembled session is an empty shell here; what actually runs is the script that build
    // left in pending_. That works because a spawn belongs to the build just before it.
    o.spawn = [this](AssembledSession, std::uint64_t) -> net::awaitable<std::shared_ptr<ConsumerTask>> {
      co_return spawn_now(pending_);
    };
    // Computed from the script and the virtual clock, not from the status. For a session spawned
    // at 0 that starts streaming after 1 s, the answer at the 60 s tick is 59 s. Before streaming,
    // after a teardown, or for a session scripted never to stream, there is none.
    o.streaming_for = [this]() -> std::optional<Nanos> {
      if (!live_ || !current_.streams_after) return std::nullopt;
      const auto since = spawned_at_ + *current_.streams_after;
      const auto now = AsioVirtualClock::elapsed();
      if (now < since) return std::nullopt;
      return now - since;
    };
    o.lan_url_of = [this](std::string_view device) -> std::optional<std::string> {
      if (device != HOST) return std::nullopt;
      return mdns;
    };
    o.read_tailnet = [this]() -> net::awaitable<TailnetReading> { co_return tailnet; };
    // The closure is itself a coroutine, so its captured pointer lives in the closure object and
    // not in the coroutine frame. The operations must therefore stay alive until the probe has
    // finished.
    o.probe_direct = [this](std::vector<DirectCandidate> candidates,
                            Nanos limit) -> net::awaitable<std::optional<DirectCandidate>> {
      std::vector<std::string> urls;
      for (const auto& c : candidates) urls.push_back(c.url);
      probes.push_back(urls);
      EXPECT_EQ(limit, Nanos(1500ms));
      // The winner answers without using any virtual time, wherever it stands in the list. With no
      // winner the probe uses up the full 1.5 s, as real silent hosts would.
      for (const auto& c : candidates) {
        if (probe_winner && c.url == *probe_winner) co_return c;
      }
      co_await virtual_sleep(limit);  // the rest never answer
      co_return std::nullopt;
    };
    o.sleep = [](Nanos d) { return virtual_sleep(d); };
    return o;
  }

 private:
  net::io_context& io_;
  bool live_ = false;
  AsioVirtualClock::duration spawned_at_{};
  Session current_;
  // Holds the script between build and spawn. current_ is the one already running, so a build in
  // progress does not disturb streaming_for.
  Session pending_;
  std::shared_ptr<ConsumerTask> consumer_;
};

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  // The tasks are stopped before the state directory is removed, because a supervisor still
  // running could write its history record there.
  void TearDown() override {
    clear();
    state_.reset();
  }
  // Ends what a case left and starts over with an empty state directory
  // holding the paired host.
  void fresh() {
    // This must come first: the old supervisor holds operations that point into the old host, and
    // its tasks use the clock and the state directory replaced below. Cases that loop call fresh()
    // again for each entry, so that no log record, roster or build carries over.
    clear();
    state_.reset();
    state_.emplace();
    AsioVirtualClock::reset();
    host_ = std::make_unique<ScriptedHost>(io_);
    logs_.clear();
    ASSERT_TRUE(storage::add_paired_host_with_origin(HOST, KEY, "Studio", storage::PairingOrigin::Code));
  }
  void clear() {
    supervisor_ = {};
    if (host_ && host_->consumer()) host_->consumer()->abort();
    // Aborting merely requests cancellation; polling lets the coroutines that are ready unwind
    // while the host they refer to still exists. A context that runs out of work counts as stopped
    // and would run nothing in the next case, hence the restart after it.
    io_.poll();
    io_.restart();
    // This value, the transfer flag and the environment variable belong to the process, so
    // anything a case left in them would change the next one.
    VIEWER_HISTORY_OPEN_SINCE = 0;
    corvane_desktop::viewer_files::TRANSFER_ACTIVE = false;
    // The constant is a string view, which promises no terminating zero, so it is copied into a
    // string for the C call.
    unsetenv(std::string(DISABLE_TAILNET_REPROMOTION_ENV).c_str());
    pin_.reset();
    corvane_testkit::reset_viewer_slot();
  }

  // What the connect command leaves: the slot taken by generation 1, the
  // status connecting with the first candidate in the trail, the history
  // entry open, and the first session spawned on plan[0]; then the
  // supervisor.
  void start(endpoint_plan::Plan plan, Session first) {
    VIEWER_STARTED = true;
    // Has to match the generation passed to supervise() below. The supervisor compares the two to
    // find out whether a newer connect has taken the slot.
    VIEWER_GENERATION = 1;
    {
      auto status = viewer_status();
      status->connection_state = ViewerConnectionState::Connecting;
      status->host_name = std::string(HOST);
      status->trail.clear();
      // Reads plan.front() here, before the plan is moved into the supervisor.
      cd::append_attempt(status->trail, cd::ConnectionAttempt{plan.front().kind, plan.front().url,
                                                              cd::AttemptOutcome::connecting()});
    }
    VIEWER_HISTORY_OPEN_SINCE = corvane_core::clock::unix_now_secs();
    // Spawned without going through the build operation, so builds lists just what the supervisor
    // itself asked for and an empty list means it never reconnected.
    auto consumer = host_->spawn_now(first);
    supervisor_ = runtime::spawn(io_.get_executor(), "viewer_supervisor_test", "supervisor",
                                 supervise(nullptr, host_->ops(), SupervisorTiming{}, std::string(HOST),
                                           std::move(plan), std::move(consumer), 1));
  }

  // Runs in virtual time until `done` holds or the supervisor ended.
  template <class Done>
  bool run_until(Done done, Nanos limit = std::chrono::hours(2)) {
    return corvane_testkit::run_virtual(io_, 100ms, [&] { return done() || supervisor_.finished(); }, limit) &&
           done();
  }
  bool run_to_end(Nanos limit = std::chrono::hours(2)) {
    return corvane_testkit::run_virtual(io_, 100ms, [&] { return supervisor_.finished(); }, limit);
  }
  // Runs `d` more of virtual time.
  void run_for(Nanos d) {
    // The condition is never met, so it is the time limit that ends the run, whether or not the
    // supervisor is still there.
    corvane_testkit::run_virtual(io_, 100ms, [] { return false; }, d);
  }

  // Matches by prefix, since several messages carry a reason or an explanation after their fixed
  // opening. A record without the field yields "-" rather than being skipped, so the list keeps
  // one entry per record.
  std::vector<std::string> field_of(std::string_view message, std::string_view field) const {
    std::vector<std::string> out;
    for (const auto& r : logs_.records()) {
      if (r.message.starts_with(message)) {
        const auto* v = r.field(field);
        out.push_back(v ? *v : "-");
      }
    }
    return out;
  }
  std::vector<std::optional<std::string>> build_urls() const {
    std::vector<std::optional<std::string>> out;
    for (const auto& b : host_->builds) out.push_back(b.url);
    return out;
  }

  std::optional<corvane_testkit::TempStateDir> state_;
  corvane_testkit::LogCapture logs_;
  // Members are destroyed in reverse order, so the supervisor handle and the host go before the
  // context their tasks run on. Keep the context above both.
  net::io_context io_;
  std::unique_ptr<ScriptedHost> host_;
  runtime::TaskHandle<runtime::Unit> supervisor_;
  // The transport pin a case sets (none: the process's).
  std::optional<corvane_testkit::PinnedTransport> pin_;
};

using Delays = std::vector<std::string>;

TEST_F(SupervisorTest, DropsBackOffOneTwoFiveTenThenFail) {
  // Four scripted sessions and the first one make five drops: four are answered with a retry and
  // the fifth finds the budget empty.
  for (int i = 0; i < 4; ++i) host_->steps.push_back(streams_then_drops(30s));
  start({EndpointCandidate{LAN_A, CandidateKind::lan}, RELAY}, streams_then_drops(30s));
  ASSERT_TRUE(run_to_end());

  // Four rebuilds on the same candidate, each after its delay.
  EXPECT_EQ(field_of("viewer auto-reconnect scheduled", "delay_secs"), (Delays{"1", "2", "5", "10"}));
  ASSERT_EQ(host_->builds.size(), 4u);
  // The expected times build on each other. The first drop at 30 s is rebuilt at 31 s, the next at
  // 61 s is rebuilt at 63 s, then 93 s leads to 98 s and 128 s to 138 s.
  AsioVirtualClock::duration dropped = 30s;
  const std::uint32_t delays[] = {1, 2, 5, 10};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& b = host_->builds[i];
    EXPECT_EQ(b.url, LAN_A);
    EXPECT_EQ(b.at, dropped + std::chrono::seconds(delays[i])) << i;
    EXPECT_EQ(b.reconnect, (std::pair<std::uint32_t, std::uint32_t>{static_cast<std::uint32_t>(i + 1), 4u}));
    EXPECT_TRUE(b.lan_url_known);
    EXPECT_EQ(b.keyframe_requests, 0u) << "the retry starts its count afresh";
    dropped = b.at + 30s;
  }
  EXPECT_FALSE(host_->overlap);
  // None of the sessions streamed for the 120 s that would give attempts back, so the four
  // attempts run straight through.
  EXPECT_FALSE(logs_.contains("[CV-VIEW] reconnect budget refreshed \u2014 the attempt that just dropped had been streaming"));

  // The fifth drop: failed with the drop's reason.
  const auto status = get_viewer_status();
  EXPECT_EQ(status.connection_state, ViewerConnectionState::Failed);
  ASSERT_TRUE(status.last_error);
  EXPECT_EQ(status.last_error->kind, ViewerErrorKind::Runtime);
  EXPECT_EQ(status.last_error->message, DROPPED);
  EXPECT_EQ(status.last_error->hint, "The connection kept dropping \u2014 retry when the host is reachable");
  EXPECT_EQ(status.host_name, std::string(HOST));
  // Releasing the latch is what lets the user connect again after the failure.
  EXPECT_FALSE(VIEWER_STARTED.load());
  EXPECT_TRUE(logs_.contains("viewer auto-reconnect budget exhausted \u2014 surfaced Failed + reset latch"));
  EXPECT_EQ(logs_.count("viewer auto-reconnect scheduled (reason: " + DROPPED + ")"), 4u);

  // One history record for the whole connect.
  const auto history = storage::load_session_history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].outcome, "streamed");
  EXPECT_EQ(history[0].transport, "lan");
  EXPECT_EQ(history[0].end_reason, DROPPED);
  EXPECT_EQ(history[0].client_name, "Studio");
}

TEST_F(SupervisorTest, LongStreamingGivesTheBudgetBackAtMostEightTimes) {
  // Two short drops (attempts 1 and 2), then one after 150 s: the budget
  // comes back and the next delay is 1 s.
  host_->steps = {streams_then_drops(30s), streams_then_drops(150s)};
  // More steps than the run can take: it makes 13 rebuilds and there are 22 steps. The end
  // therefore comes from the budget and not from the script, whose sessions all streamed long
  // enough to earn another refresh.
  for (int i = 0; i < 20; ++i) host_->steps.push_back(streams_then_drops(150s));
  start({EndpointCandidate{LAN_A, CandidateKind::lan}, RELAY}, streams_then_drops(30s));
  ASSERT_TRUE(run_to_end(std::chrono::hours(10)));

  const auto delays = field_of("viewer auto-reconnect scheduled", "delay_secs");
  // 1, 2 for the short drops; 1 after each of the 8 refreshes; then 2, 5, 10
  // and the budget is spent.
  EXPECT_EQ(delays, (Delays{"1", "2", "1", "1", "1", "1", "1", "1", "1", "1", "2", "5", "10"}));
  EXPECT_EQ(field_of("[CV-VIEW] reconnect budget refreshed", "refreshes_used"),
            (Delays{"1", "2", "3", "4", "5", "6", "7", "8"}));
  EXPECT_EQ(field_of("[CV-VIEW] reconnect budget refreshed", "streamed_secs").front(), "150");
  EXPECT_EQ(get_viewer_status().connection_state, ViewerConnectionState::Failed);
  EXPECT_EQ(storage::load_session_history().size(), 1u);
}

// The refresh boundary: 119 s of streaming keeps the attempts counted,
// 120 s gives them back.
TEST_F(SupervisorTest, TheBudgetComesBackAtOneHundredTwentySeconds) {
  // Traced through: the 30 s drop waits 1 s and the 119 s drop 2 s. The 120 s drop resets the
  // count and waits 1 s, then three 30 s drops wait 2, 5 and 10 s. The last drop fails.
  host_->steps = {streams_then_drops(119s), streams_then_drops(120s)};
  for (int i = 0; i < 4; ++i) host_->steps.push_back(streams_then_drops(30s));
  start({EndpointCandidate{LAN_A, CandidateKind::lan}, RELAY}, streams_then_drops(30s));
  ASSERT_TRUE(run_to_end(std::chrono::hours(1)));
  EXPECT_EQ(field_of("viewer auto-reconnect scheduled", "delay_secs"), (Delays{"1", "2", "1", "2", "5", "10"}));
  EXPECT_EQ(field_of("[CV-VIEW] reconnect budget refreshed", "streamed_secs"), (Delays{"120"}));
}

TEST_F(SupervisorTest, ClosedBeforeEstablishmentAdvancesAndStaysOnTheLast) {
  // The plan has three entries and the first session uses index 0. Each close before establishment
  // moves the cursor on, to 1 and then 2, where it stays because there is no further candidate.
  // The stalled session is the third attempt, so its different text is expected at index 2 of the
  // trail.
  host_->steps = {refused(), stalled(), refused(), refused()};
  start({EndpointCandidate{LAN_A, CandidateKind::lan}, EndpointCandidate{LAN_B, CandidateKind::lan}, RELAY},
        refused());
  const auto far_future = corvane_core::clock::unix_now_secs() + 100000;
  // Set after start(), which writes the current time. With the opening 100000 s ahead, the
  // record's end would lie before its start, so the end is raised to the start; the opening time
  // is also part of the record's id.
  VIEWER_HISTORY_OPEN_SINCE = far_future;  // the wall clock went back meanwhile
  ASSERT_TRUE(run_to_end());

  EXPECT_EQ(build_urls(), (std::vector<std::optional<std::string>>{LAN_B, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(field_of("viewer auto-reconnect scheduled", "transport"), (Delays{"lan", "relay", "relay", "relay"}));
  EXPECT_EQ(field_of("viewer auto-reconnect scheduled", "cursor"), (Delays{"1", "2", "2", "2"}));
  // Every attempt of the trail failed with the close, without the prefix.
  const std::string detail = "connection closed \u2014 connect failed: connection refused";
  const auto status = get_viewer_status();
  ASSERT_EQ(status.trail.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(status.trail[i].outcome,
              cd::AttemptOutcome::failed(i == 2 ? "connection closed \u2014 connected but the host did not answer "
                                                  "within 15000ms"
                                                : detail))
        << i;
  }
  EXPECT_EQ(status.trail[1].url, LAN_B);
  EXPECT_EQ(status.trail[4].kind, CandidateKind::relay);
  // The user-facing message carries the "session ended: " prefix, while the trail and the history
  // record keep the bare detail.
  EXPECT_EQ(status.last_error->message, "session ended: " + detail);

  // Never established: the newest failed attempt's detail is the end
  // reason; the record does not end before it started.
  const auto history = storage::load_session_history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].id, "viewer-" + std::to_string(far_future) + "-host-7");
  EXPECT_EQ(history[0].outcome, "failed");
  EXPECT_EQ(history[0].transport, "relay");
  EXPECT_EQ(history[0].end_reason, detail);
  EXPECT_EQ(history[0].start_unix, static_cast<std::int64_t>(far_future));
  EXPECT_EQ(history[0].end_unix, history[0].start_unix);
}

TEST_F(SupervisorTest, TerminalAndRecoverableExits) {
  struct Case {
    const char* name;
    Exit exit;
    std::optional<std::string> terminal_message;  // none: reconnects
    std::string trail_detail;
  };
  // Each row gives the exit, the message if it is final, and the text left in the trail. The first
  // flag of HandshakeFailed permits a reconnect, and the second marks a refusal, whose message is
  // shown without the "session ended: " prefix and with the host's own hint.
  const std::vector<Case> cases = {
      {"handshake failed", Exit::HandshakeFailed{"host key mismatch", false, false, {}}, "session ended: host key mismatch",
       "host key mismatch"},
      {"host ended", Exit::HostEnded{"s-1", false}, "session ended: the host ended the session",
       "the host ended the session"},
      {"recoverable handshake", Exit::HandshakeFailed{"auth timed out", true, false, {}}, std::nullopt, "auth timed out"},
      {"recoverable host end", Exit::HostEnded{"s-1", true}, std::nullopt, "session ended by the host"},
      // A host that refuses (not accepting, offline) is said as it is, at
      // once, with no reconnect.
      {"refused by the host", Exit::HandshakeFailed{"The host is not accepting.", false, true, "hint"},
       "The host is not accepting.", "The host is not accepting."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // The session does stream for 5 s, yet a recoverable exit of these kinds still moves on to the
    // relay. What counts is the kind of exit and not the streaming seen before it.
    start({EndpointCandidate{LAN_A, CandidateKind::lan}, RELAY}, Session{0s, 5s, c.exit});
    if (c.terminal_message) {
      ASSERT_TRUE(run_to_end());
      const auto status = get_viewer_status();
      EXPECT_EQ(status.connection_state, ViewerConnectionState::Failed);
      EXPECT_EQ(status.last_error->message, *c.terminal_message);
      const auto* handshake = std::get_if<Exit::HandshakeFailed>(&c.exit.value);
      const bool refused = handshake && handshake->refused;
      EXPECT_EQ(status.last_error->hint, refused ? std::optional<std::string>("hint")
                                                 : std::optional<std::string>("Check the host is paired + online, then retry"));
      EXPECT_EQ(status.trail.back().outcome, cd::AttemptOutcome::failed(c.trail_detail));
      EXPECT_FALSE(VIEWER_STARTED.load());
      EXPECT_TRUE(host_->builds.empty());
      EXPECT_TRUE(logs_.contains(refused ? "viewer session refused by the host \u2014 Failed, no reconnect"
                                         : "viewer consumer exited non-recoverably \u2014 Failed + latch reset"));
      EXPECT_EQ(storage::load_session_history().size(), 1u);
    } else {
      ASSERT_TRUE(run_until([&] { return !host_->builds.empty(); }));
      // Not established as far as the exit goes: the next candidate.
      EXPECT_EQ(host_->builds[0].url, std::nullopt);
      EXPECT_EQ(get_viewer_status().trail.front().outcome, cd::AttemptOutcome::failed(c.trail_detail));
      EXPECT_FALSE(supervisor_.finished());
    }
  }
}

TEST_F(SupervisorTest, AFailedLastRebuildGivesUp) {
  // A failed rebuild uses up an attempt just as a dropped session does. The drop waits 1 s, the
  // first three failures lead to waits of 2, 5 and 10 s, and the fourth ends the supervisor with
  // the build's error as the message instead of the original drop.
  for (int i = 0; i < 4; ++i) host_->steps.push_back(BuildError{"no active pairing for host host-7"});
  start({EndpointCandidate{LAN_A, CandidateKind::lan}, RELAY}, streams_then_drops(30s));
  ASSERT_TRUE(run_to_end());
  EXPECT_EQ(field_of("viewer auto-reconnect scheduled", "delay_secs"), (Delays{"1", "2", "5", "10"}));
  EXPECT_EQ(logs_.count("viewer reconnect rebuild failed \u2014 counts as a strike"), 4u);
  EXPECT_EQ(host_->teardowns, 1);  // only the dropped session
  const auto status = get_viewer_status();
  EXPECT_EQ(status.connection_state, ViewerConnectionState::Failed);
  EXPECT_EQ(status.last_error->message, "reconnect failed: no active pairing for host host-7");
  EXPECT_EQ(status.last_error->hint, "The host stayed unreachable \u2014 retry later");
  EXPECT_EQ(status.trail.back().outcome, cd::AttemptOutcome::failed("no active pairing for host host-7"));
}

TEST_F(SupervisorTest, MovesBackToTheLanAfterSixtySecondsAtMostTwice) {
  // The plan holds the relay alone, so the LAN address can come only from the mDNS table. That
  // makes the supervisor run with a new plan, "lan,relay", in which a refusal on the LAN falls
  // back to the relay by the usual cursor step.
  host_->mdns = MDNS_URL;
  // After the first move: the LAN session is refused, the relay streams
  // again, the second move, refused again, and the relay streams on.
  host_->steps = {refused(), Session{1s, std::nullopt}, refused(), Session{1s, std::nullopt}};
  start({RELAY}, Session{1s, std::nullopt});

  // Ticks at 10, 20, … s; at 60 s the session has streamed 59 s.
  run_for(60s + 50ms);
  EXPECT_TRUE(host_->builds.empty());
  EXPECT_FALSE(logs_.contains("[CV-VIEW] re-promotion: the better path is back \u2014 upgrading off the fallback path"));
  ASSERT_TRUE(run_until([&] { return !host_->builds.empty(); }));
  EXPECT_EQ(host_->builds[0].url, MDNS_URL);
  EXPECT_EQ(host_->builds[0].at, AsioVirtualClock::duration(71s));  // the 70 s tick, then 1 s
  EXPECT_EQ(host_->builds[0].reconnect, (std::pair<std::uint32_t, std::uint32_t>{1, 4}));
  const auto moved = logs_.find("[CV-VIEW] re-promotion: the better path is back \u2014 upgrading off the fallback path");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved->field("trigger"), "lan_presence");
  EXPECT_EQ(*moved->field("target"), "lan");
  EXPECT_EQ(*moved->field("epoch_plan"), "lan,relay");
  EXPECT_EQ(*moved->field("epochs_used"), "1");
  // The tick at 70 s less the 1 s the session took to start streaming.
  EXPECT_EQ(*moved->field("streamed_secs"), "69");
  EXPECT_TRUE(logs_.contains("viewer auto-reconnect scheduled (reason: upgrading to a better path (LAN is reachable "
                             "again))"));

  // Refused on the LAN, back on the relay, moved again after 60 s more.
  run_for(std::chrono::minutes(10));
  EXPECT_EQ(build_urls(),
            (std::vector<std::optional<std::string>>{MDNS_URL, std::nullopt, MDNS_URL, std::nullopt}));
  EXPECT_EQ(field_of("[CV-VIEW] re-promotion: the better path is back", "epochs_used"), (Delays{"1", "2"}));
  // Two moves made: the relay session stays.
  EXPECT_EQ(host_->builds.size(), 4u);
  EXPECT_EQ(field_of("[CV-VIEW] re-promotion declined", "why").back(), "AlreadyBest");
  EXPECT_FALSE(supervisor_.finished());
  EXPECT_FALSE(host_->overlap);
}

TEST_F(SupervisorTest, AMoveWaitsForARunningTransfer) {
  host_->mdns = MDNS_URL;
  corvane_desktop::viewer_files::TRANSFER_ACTIVE = true;
  start({RELAY}, Session{1s, std::nullopt});
  // The session has streamed long enough from the 70 s tick on, so the ticks at 70, 80 and 90 s
  // each log a deferral. The flag is cleared just after the last of them, the tick at 100 s makes
  // the move, and the rebuild follows 1 s later, at 101 s.
  run_for(90s + 50ms);
  EXPECT_TRUE(host_->builds.empty());
  EXPECT_EQ(field_of("[CV-VIEW] re-promotion deferred: a transfer is running", "cursor"), (Delays{"0", "0", "0"}));
  corvane_desktop::viewer_files::TRANSFER_ACTIVE = false;
  ASSERT_TRUE(run_until([&] { return !host_->builds.empty(); }));
  EXPECT_EQ(host_->builds[0].at, AsioVirtualClock::duration(101s));
  EXPECT_EQ(host_->builds[0].url, MDNS_URL);
}

TEST_F(SupervisorTest, TheTailscaleMoveAndItsTestSwitch) {
  ASSERT_TRUE(storage::save_tailscale_direct_enabled(true));
  // The move over the tailnet is set up from several sides: the setting is on, the roster has a
  // tailnet URL for the host, Tailscale runs locally, and the peer with that URL's address is
  // online. No mDNS address is given, so the LAN can't be the trigger.
  auto roster = storage::load_paired_hosts();
  roster.front().tailscale_url = TAILNET_URL;
  ASSERT_TRUE(storage::save_paired_hosts(roster));
  host_->tailnet.local = corvane_viewer_core::endpoint_plan::LocalTailscale::Running;
  host_->tailnet.peers.push_back({*corvane_core::ip::Address::parse("100.101.102.103"), true});

  struct Case {
    const char* value;  // nullptr: unset
    bool disabled;
  };
  // The value is trimmed, and unset, empty and "0" leave the trigger on. The comparison is with
  // the text and not the number, so "00" switches it off just as "1" and "yes" do.
  const Case cases[] = {{nullptr, false}, {"0", false}, {" 0 ", false}, {"", false},
                        {"1", true},      {"yes", true}, {"00", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    EXPECT_EQ(tailnet_repromotion_disabled_by(c.value ? std::optional<std::string_view>(c.value) : std::nullopt),
              c.disabled);
  }

  // Enabled ("0"): moved over the tailnet.
  setenv(std::string(DISABLE_TAILNET_REPROMOTION_ENV).c_str(), "0", 1);
  start({RELAY}, Session{1s, std::nullopt});
  ASSERT_TRUE(run_until([&] { return !host_->builds.empty(); }, 5min));
  EXPECT_EQ(host_->builds[0].url, TAILNET_URL);
  const auto moved = logs_.find("[CV-VIEW] re-promotion: the better path is back \u2014 upgrading off the fallback path");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved->field("trigger"), "tailnet_peer_online");
  EXPECT_EQ(*moved->field("target"), "tailscale");
  EXPECT_TRUE(logs_.contains(
      "viewer auto-reconnect scheduled (reason: upgrading to a better path (Tailscale is reachable again))"));
  EXPECT_FALSE(logs_.contains("[CV-VIEW] TEST SEAM ACTIVE: the Tailscale trigger of the move back is off "
                              "(CORVANE_TEST_DISABLE_TAILNET_REPROMOTION)"));

  // Disabled ("yes"): no move, the seam is loud.
  const auto tailnet = host_->tailnet;
  fresh();
  ASSERT_TRUE(storage::save_tailscale_direct_enabled(true));
  ASSERT_TRUE(storage::save_paired_hosts(roster));
  host_->tailnet = tailnet;
  setenv(std::string(DISABLE_TAILNET_REPROMOTION_ENV).c_str(), "yes", 1);
  start({RELAY}, Session{1s, std::nullopt});
  // Well past the 70 s tick at which the enabled run could move, so an empty build list means the
  // trigger was off and not that the run was too short.
  run_for(5min);
  EXPECT_TRUE(host_->builds.empty());
  const auto seam = logs_.find("[CV-VIEW] TEST SEAM ACTIVE: the Tailscale trigger of the move back is off "
                               "(CORVANE_TEST_DISABLE_TAILNET_REPROMOTION)");
  ASSERT_TRUE(seam);
  EXPECT_EQ(seam->level, corvane_core::logging::Level::Warn);
  const auto off = logs_.find("[CV-VIEW] tailnet re-promotion trigger DISABLED by "
                              "CORVANE_TEST_DISABLE_TAILNET_REPROMOTION (rig control arm)");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->target, VIEWER_LOG_TARGET);
  EXPECT_EQ(field_of("[CV-VIEW] re-promotion declined", "why").back(), "TargetNotSeen");
}

TEST_F(SupervisorTest, ATrustedLanUrlReplacesARelayRetryUnlessPinned) {
  std::array<std::uint8_t, 32> key{};  // KEY decodes to 32 zero bytes
  // The order of these three calls is part of the test, because the probe list runs from the most
  // recently remembered URL backwards. Each call must both succeed and report true; value_or turns
  // an error into a failed check as well.
  ASSERT_TRUE(corvane_core::trusted_direct::remember_authenticated(HOST, key, TAILNET_URL).value_or(false));
  ASSERT_TRUE(corvane_core::trusted_direct::remember_authenticated(HOST, key, LAN_A).value_or(false));
  ASSERT_TRUE(corvane_core::trusted_direct::remember_authenticated(HOST, key, LAN_B).value_or(false));
  // Deliberately not the first URL in the probe list: the rebuild has to follow the one that
  // answered and not the list order.
  host_->probe_winner = LAN_A;
  host_->steps.push_back(streams_forever());
  start({RELAY}, streams_then_drops(30s));
  ASSERT_TRUE(run_until([&] { return !host_->builds.empty(); }));
  ASSERT_EQ(host_->probes.size(), 1u);
  // Most recent first; the tailnet URL only with tailscale-direct on.
  EXPECT_EQ(host_->probes[0], (std::vector<std::string>{LAN_B, LAN_A}));
  EXPECT_EQ(host_->builds[0].url, LAN_A);
  EXPECT_TRUE(host_->builds[0].lan_url_known);
  EXPECT_EQ(field_of("viewer auto-reconnect scheduled", "transport"), (Delays{"lan"}));

  // Pinned to the relay: no probe, the relay again.
  fresh();
  ASSERT_TRUE(corvane_core::trusted_direct::remember_authenticated(HOST, key, LAN_A).value_or(false));
  host_->probe_winner = LAN_A;
  // Set after fresh(), which drops any pin through clear(). The trusted URL and a willing probe
  // winner are in place again, so the pin is the one thing that keeps the supervisor on the relay.
  pin_.emplace("relay");
  start({RELAY}, streams_then_drops(30s));
  ASSERT_TRUE(run_until([&] { return !host_->builds.empty(); }));
  EXPECT_TRUE(host_->probes.empty());
  EXPECT_EQ(host_->builds[0].url, std::nullopt);
}

// Calls the lookup directly, without a supervisor. It offers better paths just for a session on
// the relay: being on the LAN already, having no current candidate, or a pinned transport each
// yield no facts at all, although the addresses are there.
TEST_F(SupervisorTest, BetterPathsOutsideThePlan) {
  const auto lan_of = [](std::string_view device) -> std::optional<std::string> {
    if (device == HOST) return MDNS_URL;
    return std::nullopt;
  };
  // Stored in every case, so the rows show the preference: the IPv4 URL wins when both are
  // present, and this one is used when the IPv4 slot is empty. The brackets keep the address apart
  // from the port.
  const std::string v6 = "ws://[fd7a:115c:a1e0::1]:9000/ws";
  struct Case {
    const char* name;
    std::optional<EndpointCandidate> current;
    const char* pin;  // CORVANE_TEST_FORCE_TRANSPORT, nullptr: unset
    bool tailscale_direct;
    bool v4_stored;
    UpgradeFacts want;
  };
  const std::vector<Case> cases = {
      {"on the relay", RELAY, nullptr, true, true, {MDNS_URL, TAILNET_URL}},
      {"the IPv6 slot without an IPv4 one", RELAY, nullptr, true, false, {MDNS_URL, v6}},
      {"tailscale-direct off", RELAY, nullptr, false, true, {MDNS_URL, std::nullopt}},
      {"on the LAN", EndpointCandidate{LAN_A, CandidateKind::lan}, nullptr, true, true, {}},
      {"no candidate", std::nullopt, nullptr, true, true, {}},
      {"a transport pin", RELAY, "relay", true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto roster = storage::load_paired_hosts();
    // Written either way, as the roster is carried from one case to the next and an earlier URL
    // would otherwise remain.
    roster.front().tailscale_url = c.v4_stored ? std::optional<std::string>(TAILNET_URL) : std::nullopt;
    roster.front().tailscale_url_v6 = v6;
    ASSERT_TRUE(storage::save_paired_hosts(roster));
    ASSERT_TRUE(storage::save_tailscale_direct_enabled(c.tailscale_direct));
    // Lives for one pass of the loop, so a pin set for one case is gone before the next.
    corvane_testkit::PinnedTransport pinned(c.pin);
    EXPECT_EQ(out_of_plan_upgrade_facts(HOST, c.current, lan_of), c.want);
  }
}

TEST_F(SupervisorTest, TheEndsOfTheBackoff) {
  struct Case {
    const char* name;
    bool newer_connect;  // else a disconnect
  };
  for (const Case c : {Case{"disconnect", false}, Case{"newer connect", true}}) {
    SCOPED_TRACE(c.name);
    fresh();
    start({EndpointCandidate{LAN_A, CandidateKind::lan}, RELAY}, streams_then_drops(30s));
    // The session drops; during the 1 s backoff:
    ASSERT_TRUE(run_until([&] { return logs_.contains("viewer auto-reconnect scheduled (reason: " + DROPPED + ")"); }));
    if (c.newer_connect) {
      // With generation 2 in the slot, the supervisor started as generation 1 no longer owns it.
      // It must leave the latch, the status and the newer session alone; its single teardown was
      // for its own dropped session, before the wait.
      VIEWER_GENERATION = 2;  // the newer attempt holds the slot
      viewer_status()->host_name = "other-host";
    } else {
      disconnect_viewer(nullptr);
    }
    ASSERT_TRUE(run_to_end());
    EXPECT_TRUE(host_->builds.empty());
    const auto status = get_viewer_status();
    if (c.newer_connect) {
      EXPECT_TRUE(logs_.contains("viewer superseded by a newer session during reconnect backoff \u2014 supervisor "
                                 "exiting (holder untouched)"));
      EXPECT_EQ(status.host_name, "other-host");
      EXPECT_EQ(status.connection_state, ViewerConnectionState::Connecting);
      EXPECT_TRUE(VIEWER_STARTED.load());
      EXPECT_EQ(host_->teardowns, 1);
    } else {
      EXPECT_TRUE(logs_.contains(
          "viewer disconnected during reconnect backoff \u2014 supervisor exiting (no resurrect)"));
      EXPECT_EQ(status.connection_state, ViewerConnectionState::Idle);
      EXPECT_EQ(status.reconnect, std::nullopt);
      const auto history = storage::load_session_history();
      ASSERT_EQ(history.size(), 1u);
      // The history record is closed by the disconnect, and the supervisor leaving afterwards must
      // not add a second one.
      EXPECT_EQ(history[0].end_reason, "disconnected by user");
    }
  }
}

TEST_F(SupervisorTest, ACancelledOrFailedSessionTask) {
  // A task that failed: its error is the reason, and the next candidate.
  start({EndpointCandidate{LAN_A, CandidateKind::lan}, RELAY}, Session{0s, 20s, Exit::Closed{vt::CloseCause::StreamEnded{}, true}, true});
  ASSERT_TRUE(run_until([&] { return !host_->builds.empty(); }));
  EXPECT_EQ(host_->builds[0].url, std::nullopt);
  EXPECT_TRUE(logs_.contains("viewer auto-reconnect scheduled (reason: session task error: dispatch blew up)"));
  // (A task error marks no attempt of the trail.)
  EXPECT_EQ(get_viewer_status().trail.front().outcome.kind, cd::AttemptOutcome::Kind::Connecting);

  fresh();
  // A user disconnect aborts the message loop: the supervisor leaves
  // everything to the disconnect.
  start({EndpointCandidate{LAN_A, CandidateKind::lan}, RELAY}, streams_forever());
  run_for(15s);
  // Just the abort, without the rest of a disconnect. Whatever the status and the latch show
  // afterwards is thus the supervisor's doing, and the checks below want both unchanged and no
  // teardown.
  host_->consumer()->abort();
  ASSERT_TRUE(run_to_end());
  EXPECT_TRUE(logs_.contains("viewer consumer cancelled (user disconnect) \u2014 supervisor exiting"));
  EXPECT_TRUE(host_->builds.empty());
  EXPECT_EQ(host_->teardowns, 0);
  // Status and slot are the disconnect's.
  EXPECT_EQ(get_viewer_status().connection_state, ViewerConnectionState::Streaming);
  EXPECT_TRUE(VIEWER_STARTED.load());
}

}  // namespace
// What a SESSION_END before the session began means: the host's not
// accepting and the relay's offline are refusals said in a sentence; any
// other end keeps its reason and the host's retry flag.
TEST(HandshakeSessionEnd, RefusalsAreSentencesAndOtherEndsKeepTheirReason) {
  namespace pc = corvane_proto::control;
  using V = corvane_proto::Value;
  // The builders return whole frames while handshake_session_end takes the body alone, so the
  // fixed-length header is cut off.
  const auto body = [](const corvane_proto::Bytes& frame) {
    return corvane_proto::Bytes(frame.begin() + corvane_proto::FRAME_HEADER_LEN, frame.end());
  };
  // Builds a SESSION_END from raw items, in the order session id, retry flag, reason. This allows
  // shapes that the regular builder would not make, such as one with the last two left out.
  const auto end_with = [&](std::vector<V> items) { return body(pc::wire(corvane_proto::msg_type::SESSION_END, V::array(std::move(items)))); };
  struct Case {
    const char* what;
    corvane_proto::Bytes body;
    Exit::HandshakeFailed want;
  } cases[] = {
      {"paused host", body(pc::build_session_end_not_accepting("s-1")),
       {std::string(vr::HOST_NOT_ACCEPTING_TEXT), false, true, std::string(vr::HOST_NOT_ACCEPTING_HINT)}},
      {"offline at the relay", end_with({V::str(""), V::boolean(false), V::str("host offline")}),
       {std::string(vr::HOST_OFFLINE_TEXT), false, true, std::string(vr::HOST_OFFLINE_HINT)}},
      {"relay ended, retryable", end_with({V::str("s-2"), V::boolean(true), V::str("host went away")}),
       {"host went away", true, false, {}}},
      {"bare end", end_with({V::str("s-3")}), {"the host ended the session before it began", false, false, {}}},
      {"unparseable", corvane_proto::Bytes{0xc1}, {"the host ended the session before it began", false, false, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vr::handshake_session_end(c.body), c.want);
  }
}

}  // namespace viewer_supervisor_test
