// The session supervisor: waits on the live session, reconnects it with a
// bounded backoff and moves it back from the relay to a direct path.
#include "corvane_desktop/viewer_supervisor.h"

#include <algorithm>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane_core/env.h"
#include "corvane_core/logging.h"
#include "corvane_core/settings.h"
#include "corvane_core/tailnet.h"
#include "corvane_core/text.h"
#include "corvane_core/trusted_direct.h"
#include "corvane_desktop/mdns_browse.h"
#include "corvane_desktop/viewer_files.h"
#include "corvane_viewer_core/io/direct_race.h"
#include "corvane_viewer_core/io/lan.h"

namespace corvane_desktop::viewer_commands {

namespace net = boost::asio;
namespace logging = corvane_core::logging;
namespace storage = corvane_core::storage;
namespace lr = corvane_viewer_core::lan_repromotion;
using corvane_viewer_core::reconnect::ReconnectPolicy;
using corvane_viewer_core::reconnect::ReconnectStep;

// Decides from the variable's text alone, so it can be checked without touching the environment.
// Unset, empty or blank text leaves the trigger on, and so does a lone "0", with or without spaces
// around it. Anything else turns it off: "1", "00" and even "false" all return true.
bool tailnet_repromotion_disabled_by(std::optional<std::string_view> value) noexcept {
  if (!value) return false;
  const std::string_view trimmed = corvane_core::text::trim_unicode_whitespace(*value);
  if (trimmed.empty()) return false;
  if (trimmed.size() == 1) return trimmed != "0";
  return true;
}

// Asked anew on each call and not kept: run() asks once for its warning, and tailnet_front_seen()
// asks again at each check.
bool tailnet_repromotion_disabled() {
  return tailnet_repromotion_disabled_by(corvane_core::env::text(DISABLE_TAILNET_REPROMOTION_ENV));
}

// Private to this file (a named namespace: the unity build joins sources).
namespace supervision {

// The result points into the given string, so that string must outlive the view and stay unchanged
// while it is used.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// Tailscale paths may be used: the stored policy allows them and
// tailscale-direct is on.
bool tailscale_allowed() {
  // The setting is also an input to the policy lookup, so it is loaded once and both tests see the
  // same value.
  const bool tailscale_direct = storage::load_tailscale_direct_enabled();
  return tailscale_direct && stored_path_policy(tailscale_direct) != PathPolicy::no_tailscale;
}

// classify() and terminal() put this in front of the status text, and mark_trail_failed() takes it
// off again. All three must share one constant or the trail would repeat the prefix.
constexpr std::string_view ENDED_PREFIX = "session ended: ";
constexpr std::string_view HINT_TERMINAL = "Check the host is paired + online, then retry";
// Shown when a running session has dropped and no attempt is left; HINT_UNREACHABLE is for the
// other way to run out, a rebuild that failed on the last attempt.
constexpr std::string_view HINT_DROPPING = "The connection kept dropping \u2014 retry when the host is reachable";
constexpr std::string_view HINT_UNREACHABLE = "The host stayed unreachable \u2014 retry later";

// Rounds down, so 59.9 s counts as 59. Zero and negative durations give 0, since a negative count
// cast to unsigned would turn into a huge dwell time.
std::uint64_t whole_secs(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// How one wait on the live session ended.
struct WaitOutcome {
  enum class Kind : std::uint8_t { Exited, Cancelled, Failed, Move };
  // The default matters: a join that neither returned a value nor failed leaves this untouched,
  // and run() then exits as it does for a user disconnect.
  Kind kind = Kind::Cancelled;
  std::optional<ConsumerExit> exit;  // Exited
  std::string error;                 // Failed
  endpoint_plan::Plan plan;          // Move: the new plan
  lr::Trigger trigger = lr::Trigger::LanPresence;
};

// Runs one viewer session from its first consumer to a final exit. run() alternates between
// waiting on the live consumer and rebuilding it, and the outcome of each wait sets reason_, the
// cursor and the stay flag that steer the rebuild. The members are changed by this one coroutine
// chain without a lock. State shared with the rest of the viewer, such as VIEWER_STARTED and
// VIEWER_GENERATION, can change at any suspension, so it is read again after waits.
class Supervisor {
 public:
  Supervisor(std::shared_ptr<app::App> app, SupervisorOps ops, SupervisorTiming timing, std::string host,
             endpoint_plan::Plan plan, std::shared_ptr<ConsumerTask> consumer, std::uint64_t generation)
      : app_(std::move(app)),
        ops_(std::move(ops)),
        timing_(timing),
        host_(std::move(host)),
        plan_(std::move(plan)),
        consumer_(std::move(consumer)),
        generation_(generation) {}

  net::awaitable<void> run() {
    if (tailnet_repromotion_disabled()) {
      logging::warn(VIEWER_LOG_TARGET,
                    "[CV-VIEW] TEST SEAM ACTIVE: the Tailscale trigger of the move back is off "
                    "(CORVANE_TEST_DISABLE_TAILNET_REPROMOTION)",
                    {{"host_device_id", host_}});
    }
    for (;;) {
      WaitOutcome outcome = co_await await_consumer_or_repromote();
      // Whether the rebuild keeps the current candidate. False, the value a Failed outcome leaves
      // in place, lets the cursor move on from it.
      bool stay = false;
      switch (outcome.kind) {
        case WaitOutcome::Kind::Cancelled:
          logging::info(LOG_TARGET, "viewer consumer cancelled (user disconnect) \u2014 supervisor exiting");
          co_return;
        case WaitOutcome::Kind::Failed:
          reason_ = "session task error: " + outcome.error;
          break;
        // The old session is still alive here, unlike in the other cases, so its consumer is
        // aborted first. The new plan starts at cursor 0 with all its attempts, and stay is true
        // so that the rebuild tries that first entry and does not step past it.
        case WaitOutcome::Kind::Move:
          if (consumer_) consumer_->abort();
          plan_ = std::move(outcome.plan);
          cursor_ = 0;
          reconnect_.attempt = 0;
          reason_ = outcome.trigger == lr::Trigger::LanPresence
                        ? "upgrading to a better path (LAN is reachable again)"
                        : "upgrading to a better path (Tailscale is reachable again)";
          stay = true;
          break;
        case WaitOutcome::Kind::Exited: {
          const auto classified = classify(*outcome.exit);
          // An empty result means classify() has already shown the failure to the user, so nothing
          // more is reported here.
          if (!classified) co_return;  // terminal
          stay = *classified;
          break;
        }
      }
      // Must come before next(), so that attempts given back count for this very drop, and before
      // the teardown inside back_off_and_rebuild(), while the streaming time of the dropped
      // session is still to be read.
      refresh_budget();
      // A move to a better path takes a step too, so it goes through the same delay and status
      // update as a reconnect.
      auto step = reconnect_.next();
      if (!step) {
        surface_terminal_failure(app_, reason_, std::string(HINT_DROPPING));
        logging::warn(LOG_TARGET, "viewer auto-reconnect budget exhausted \u2014 surfaced Failed + reset latch");
        co_return;
      }
      const bool live = co_await back_off_and_rebuild(*step, stay);
      if (!live) co_return;
    }
  }

 private:
  // Step 1: the session's end, or a move decided on one of the 10 s ticks.
  net::awaitable<WaitOutcome> await_consumer_or_repromote() {
    for (;;) {
      // Both operations are deferred: nothing starts until the parallel group launches them
      // together. Their order in the group fixes the indexes used below, 0 for the join and 1 for
      // the tick.
      auto executor = co_await net::this_coro::executor;
      auto join = net::co_spawn(executor, consumer_->join(), net::deferred);
      auto tick = net::co_spawn(executor, ops_.sleep(timing_.tick), net::deferred);
      // The loser is cancelled; a cancelled join takes nothing, so the next
      // round joins the same task again.
      auto raced = co_await net::experimental::make_parallel_group(std::move(join), std::move(tick))
                       .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
      // Cancelling the supervisor also ends the group. This test comes before the results are
      // read, so that a join cut short that way is not taken for the end of the session.
      auto state = co_await net::this_coro::cancellation_state;
      if (state.cancelled() != net::cancellation_type::none) {
        throw boost::system::system_error(net::error::operation_aborted);
      }
      const auto& order = std::get<0>(raced);
      // order lists the operations by completion, so order[0] is the winner. The rest of the tuple
      // holds the join's exception, the join's result and the tick's exception, in that order.
      // Only the winner's exception is looked at, because the loser's may just report its own
      // cancellation.
      if (order[0] == 0) {
        if (auto error = std::get<1>(raced)) std::rethrow_exception(error);
        auto end = std::get<2>(std::move(raced));
        WaitOutcome out;
        if (end.returned() && end.value) {
          out.kind = WaitOutcome::Kind::Exited;
          out.exit = std::move(*end.value);
        } else if (end.failed()) {
          out.kind = WaitOutcome::Kind::Failed;
          out.error = std::move(end.error);
        }
        co_return out;
      }
      if (auto error = std::get<3>(raced)) std::rethrow_exception(error);
      // Runs with no join pending. A session that ends during the check is noticed by the join of
      // the next round, or replaced if the check decides on a move.
      auto move = co_await repromotion_check();
      if (move) co_return std::move(*move);
    }
  }

  // Step 2: whether to move to a better path now.
  net::awaitable<std::optional<WaitOutcome>> repromotion_check() {
    // No value means nothing is streaming yet, which is kept apart from a stream younger than one
    // second: both give 0 seconds, but only the second is established.
    const auto dwell = ops_.streaming_for();
    const bool established = dwell.has_value();
    const std::uint64_t dwell_secs = dwell ? whole_secs(*dwell) : 0;
    std::vector<lr::UpgradeTarget> targets;
    // First of two gates. The targets are not known yet, so the worse path is assumed, and the
    // lookups below are skipped when the policy needs no trigger even then. In that case targets
    // stays empty and the facts further down say on_worse_path is false.
    if (policy_.needs_trigger(true, established, dwell_secs)) {
      std::optional<EndpointCandidate> current;
      if (cursor_ < plan_.size()) current = plan_[cursor_];
      const UpgradeFacts facts = out_of_plan_upgrade_facts(host_, current, ops_.lan_url_of);
      targets = lr::upgrade_targets(plan_, cursor_, view(facts.lan_url), view(facts.tailnet_url));
    }
    std::optional<lr::UpgradeTarget> chosen;
    // Second gate, now with the real answer, because the Tailscale test below may have to read the
    // state of the tailnet.
    if (policy_.needs_trigger(!targets.empty(), established, dwell_secs)) {
      // Targets are tried in list order and the first one seen wins. A LAN target that is not seen
      // does not end the search; the next target still gets its turn.
      for (const auto& target : targets) {
        if (target.trigger == lr::Trigger::LanPresence) {
          // Any discovered LAN URL for the host counts as presence; it is not compared with the
          // URL in the target.
          if (ops_.lan_url_of(host_).has_value()) {
            chosen = target;
            break;
          }
          continue;
        }
        auto seeing = tailnet_front_seen(target.candidate.url.value_or(""));
        const bool seen = co_await std::move(seeing);
        if (seen) {
          chosen = target;
          break;
        }
      }
    }
    lr::RepromotionFacts facts;
    facts.dwell_secs = dwell_secs;
    facts.on_worse_path = !targets.empty();
    facts.established = established;
    facts.target_seen = chosen.has_value();
    // Read after the awaits above, so that a transfer started during the tailnet reading is still
    // taken into account.
    facts.transfer_active = viewer_files::TRANSFER_ACTIVE.load();
    // evaluate() gives the reason to decline, so an empty result means go ahead. Only a running
    // transfer is logged at info level; the other reasons can recur on each tick and stay at
    // debug.
    if (const auto why = policy_.evaluate(facts)) {
      if (*why == lr::Decline::TransferActive) {
        logging::info(LOG_TARGET, "[CV-VIEW] re-promotion deferred: a transfer is running", {{"cursor", cursor_}});
      } else {
        logging::debug(LOG_TARGET, "[CV-VIEW] re-promotion declined",
                       {{"cursor", cursor_}, {"why", lr::decline_name(*why)}});
      }
      co_return std::nullopt;
    }
    // chosen is dereferenced below, so this guard keeps that valid whatever evaluate() answered.
    if (!chosen) {
      logging::debug(LOG_TARGET, "[CV-VIEW] re-promotion declined: no target chosen", {{"cursor", cursor_}});
      co_return std::nullopt;
    }
    // Counted when the move is decided, not when the new session is up: a move whose rebuild fails
    // has still used one. Declined checks return earlier and cost nothing.
    policy_.record_repromotion();
    WaitOutcome out;
    out.kind = WaitOutcome::Kind::Move;
    // Built from the old plan, which run() replaces only after this outcome has been returned.
    out.plan = lr::epoch_plan(chosen->candidate, plan_);
    out.trigger = chosen->trigger;
    logging::info(LOG_TARGET, "[CV-VIEW] re-promotion: the better path is back \u2014 upgrading off the fallback path",
                  {{"cursor", cursor_},
                   {"trigger", lr::trigger_token(chosen->trigger)},
                   {"target", chosen->candidate.kind.token()},
                   {"epoch_plan", endpoint_plan::plan_kinds_token(out.plan)},
                   {"epochs_used", policy_.count()},
                   {"streamed_secs", dwell_secs}});
    co_return out;
  }

  // The Tailscale trigger: the target's peer is online in this computer's
  // tailnet.
  net::awaitable<bool> tailnet_front_seen(std::string url) {
    // The tests run from cheap to costly: the switch, then the stored settings, and only then the
    // reading of the local Tailscale state.
    if (tailnet_repromotion_disabled()) {
      logging::info(VIEWER_LOG_TARGET,
                    fmt::format("[CV-VIEW] tailnet re-promotion trigger DISABLED by {} (rig control arm)",
                                DISABLE_TAILNET_REPROMOTION_ENV));
      co_return false;
    }
    if (!tailscale_allowed()) co_return false;
    auto reading_now = ops_.read_tailnet();
    const TailnetReading reading = co_await std::move(reading_now);
    if (reading.local != LocalTailscale::Running) co_return false;
    const auto ip = corvane_core::tailnet::tailnet_ip_of_url(url);
    // Only an IPv4 tailnet address can match; a URL without a tailnet address or with an IPv6 one
    // counts as not seen.
    if (!ip || !ip->is_v4()) co_return false;
    for (const auto& peer : reading.peers) {
      // The first peer with this address decides. An unknown online state counts as offline, so
      // the session is not moved on a guess.
      if (peer.first == *ip) co_return peer.second.value_or(false);
    }
    co_return false;
  }

  // Step 3 for a ConsumerExit: whether to stay on the candidate, or none
  // when the exit was terminal (and has been surfaced).
  std::optional<bool> classify(const ConsumerExit& exit) {
    using Exit = ConsumerExit;
    // A closed transport is retried in both cases. If the session had been established, the
    // candidate has proved itself and is kept, and its trail entry is not marked failed. Otherwise
    // the entry is marked and the cursor moves on.
    if (const auto* closed = std::get_if<Exit::Closed>(&exit.value)) {
      reason_ = std::string(ENDED_PREFIX) + describe_transport_close(closed->cause);
      const bool stay = closed->established;
      if (!stay) mark_trail_failed();
      return stay;
    }
    if (const auto* failed = std::get_if<Exit::HandshakeFailed>(&exit.value)) {
      // Tested before refused, so a failure with both flags set is retried and not surfaced.
      if (failed->recoverable) {
        reason_ = std::string(ENDED_PREFIX) + failed->reason;
        mark_trail_failed();
        return false;
      }
      if (failed->refused) {
        refused(failed->reason, failed->hint);
        return std::nullopt;
      }
      terminal(failed->reason);
      return std::nullopt;
    }
    // The last alternative left after the two tests above; std::get would throw for any other one.
    const auto& ended = std::get<Exit::HostEnded>(exit.value);
    if (ended.recoverable) {
      reason_ = "session ended by the host";
      mark_trail_failed();
      return false;
    }
    terminal("the host ended the session");
    return std::nullopt;
  }

  // Takes its text from reason_, so callers set that first. "session ended: timed out" is recorded
  // as "timed out", while "session ended by the host" lacks the exact prefix and is recorded
  // whole.
  void mark_trail_failed() {
    std::string_view detail = reason_;
    if (detail.starts_with(ENDED_PREFIX)) detail.remove_prefix(ENDED_PREFIX.size());
    resolve_last_trail_failure(detail);
  }

  // The host refused before the session began: its sentence, as it is.
  void refused(const std::string& text, const std::string& hint) {
    resolve_last_trail_failure(text);
    surface_terminal_failure(app_, text, hint);
    logging::warn(LOG_TARGET, "viewer session refused by the host \u2014 Failed, no reconnect", {{"reason", text}});
  }

  // The trail gets the bare text and the status gets it with the prefix. refused() differs in
  // showing the host's own text and hint unchanged.
  void terminal(const std::string& text) {
    resolve_last_trail_failure(text);
    surface_terminal_failure(app_, std::string(ENDED_PREFIX) + text, std::string(HINT_TERMINAL));
    logging::warn(LOG_TARGET, "viewer consumer exited non-recoverably \u2014 Failed + latch reset", {{"reason", text}});
  }

  // Step 4: a drop after long streaming gives the attempts back.
  void refresh_budget() {
    const auto streaming = ops_.streaming_for();
    const std::uint64_t streamed = streaming ? whole_secs(*streaming) : 0;
    // Compared with whole seconds that were rounded down: if 60 are needed, a stream of 59.9 s
    // counts as 59 and gives nothing back.
    const auto needed = static_cast<std::uint64_t>(timing_.budget_refresh_streamed.count());
    // With attempt at 0 there is nothing to give back, so no refresh is spent. The cap keeps a
    // path that streams for a while and drops, over and over, from reconnecting without end.
    if (reconnect_.attempt != 0 && streamed >= needed && refreshes_used_ < timing_.max_budget_refreshes) {
      ++refreshes_used_;
      reconnect_.attempt = 0;
      logging::info(LOG_TARGET,
                    "[CV-VIEW] reconnect budget refreshed \u2014 the attempt that just dropped had been streaming",
                    {{"streamed_secs", streamed}, {"refreshes_used", refreshes_used_}});
    }
  }

  // Steps 5 to 9: tear down, pick the candidate, advertise, sleep and
  // rebuild, again after each failed rebuild while attempts are left.
  // Whether a new live session runs.
  net::awaitable<bool> back_off_and_rebuild(ReconnectStep step, bool stay) {
    bool built_something = true;  // the dropped session is still to be torn down
    for (;;) {
      // Skipped after a failed build, which left no new session to tear down.
      if (built_something) ops_.teardown();
      // Each failed rebuild clears stay, so the next round moves on from the candidate that has
      // just failed.
      cursor_ = endpoint_plan::next_cursor_after_exit(cursor_, plan_.size(), stay);
      std::optional<EndpointCandidate> next;
      // With an empty plan next stays empty and build() is called without a URL. Otherwise the
      // cursor must be below plan_.size(), as the index is not checked here.
      if (!plan_.empty()) next = plan_[cursor_];
      // A relay retry first looks for a direct path, but not once the user has disconnected, as
      // the probe would only delay the exit. The swap changes next for this try alone; plan_ and
      // cursor_ keep the relay entry.
      if (next && next->kind == CandidateKind::relay && VIEWER_STARTED.load()) {
        auto probing = trusted_endpoint_for_relay_retry();
        auto trusted = co_await std::move(probing);
        if (trusted) next = EndpointCandidate{trusted->url, trusted->kind};
      }
      // Comes before the sleep so that the user sees the coming retry during the delay, and after
      // the probe so that the status names the candidate that will really be tried.
      if (!advertise_retry(step, next)) co_return false;
      auto backoff = ops_.sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(step.delay));
      co_await std::move(backoff);
      // Must come before the VIEWER_STARTED test. If this supervisor holds generation 3 and the
      // global is now 4, the shared session and status belong to the newer session, and a teardown
      // or reset from here would hit that one.
      if (VIEWER_GENERATION.load() != generation_) {
        logging::info(LOG_TARGET,
                      "viewer superseded by a newer session during reconnect backoff \u2014 supervisor exiting "
                      "(holder untouched)");
        co_return false;
      }
      // The generation is unchanged, so the state is still this supervisor's own and it may tear
      // it down and set it idle.
      if (!VIEWER_STARTED.load()) {
        logging::info(LOG_TARGET,
                      "viewer disconnected during reconnect backoff \u2014 supervisor exiting (no resurrect)");
        ops_.teardown();
        reset_viewer_status_idle();
        co_return false;
      }
      std::optional<std::string> url;
      if (next) url = next->url;
      auto built = ops_.build(url);
      if (!built) {
        const std::string error = built.error();
        logging::warn(LOG_TARGET, "viewer reconnect rebuild failed \u2014 counts as a strike", {{"error", error}});
        // Settles the trail entry that advertise_retry() opened as connecting for this try.
        resolve_last_trail_failure(error);
        reason_ = "reconnect failed: " + error;
        // A failed build uses up a step like a dropped session does. The loop then advertises and
        // sleeps again with the new step, without going back to run().
        auto again = reconnect_.next();
        if (!again) {
          surface_terminal_failure(app_, reason_, std::string(HINT_UNREACHABLE));
          co_return false;
        }
        step = *again;
        stay = false;
        built_something = false;
        continue;
      }
      // The generation is the same for each reconnect of this supervisor; only a different global
      // value marks it as superseded.
      auto spawning = ops_.spawn(std::move(*built), generation_);
      auto spawned = co_await std::move(spawning);
      if (!spawned) {
        logging::info(LOG_TARGET,
                      "viewer disconnected during reconnect rebuild \u2014 supervisor exiting (no resurrect)");
        co_return false;
      }
      // The next wait in run() joins this consumer in place of the ended one.
      consumer_ = std::move(spawned);
      co_return true;
    }
  }

  // Step 6: a trusted direct URL that answers now replaces a relay retry.
  net::awaitable<std::optional<DirectCandidate>> trusted_endpoint_for_relay_retry() {
    const bool tailscale_direct = storage::load_tailscale_direct_enabled();
    const PathPolicy policy = stored_path_policy(tailscale_direct);
    std::vector<DirectCandidate> cached;
    for (const auto& url : corvane_core::trusted_direct::load(host_)) cached.push_back(DirectCandidate::classify(url));
    auto kept = endpoint_plan::filter_trusted_endpoints(std::move(cached), policy, tailscale_direct);
    // Returns before any probe when a transport is pinned, since a pinned choice must not be
    // swapped, or when the path policy has left no cached endpoint.
    if (transport_pin() != TransportPin::Unset || kept.empty()) co_return std::nullopt;
    auto probing = ops_.probe_direct(std::move(kept), timing_.trusted_probe);
    co_return co_await std::move(probing);
  }

  // Step 7: the status shows the coming retry. False when the user
  // disconnected meanwhile (the slot is then left idle).
  bool advertise_retry(const ReconnectStep& step, const std::optional<EndpointCandidate>& next) {
    // Without this test a disconnect during the relay probe would be overwritten by a Connecting
    // status.
    if (!VIEWER_STARTED.load()) {
      logging::info(LOG_TARGET, "viewer cancelled before the retry was advertised \u2014 supervisor exiting");
      ops_.teardown();
      reset_viewer_status_idle();
      return false;
    }
    {
      // The inner block drops the status handle before the logging below.
      auto status = viewer_status();
      status->connection_state = ViewerConnectionState::Connecting;
      status->clear_session_readings();
      status->reconnect = std::pair{step.attempt, step.total};
      // True only when this retry goes to a LAN candidate; a relay, another direct path or no
      // candidate clears it.
      status->lan_url_known = next && next->kind == CandidateKind::lan;
      // The entry opens as connecting; resolve_last_trail_failure() settles it later if this try
      // fails, so one entry is added per advertised try.
      if (next) {
        connection_diagnostics::append_attempt(
            status->trail,
            connection_diagnostics::ConnectionAttempt{next->kind, next->url,
                                                      connection_diagnostics::AttemptOutcome::connecting()});
      }
    }
    const auto delay_secs = std::chrono::duration_cast<std::chrono::seconds>(step.delay).count();
    logging::info(LOG_TARGET, "viewer auto-reconnect scheduled (reason: " + reason_ + ")",
                  {{"attempt", step.attempt},
                   {"max", step.total},
                   {"delay_secs", delay_secs},
                   {"cursor", cursor_},
                   {"transport", next ? next->kind.token() : std::string_view("relay")}});
    return true;
  }

  std::shared_ptr<app::App> app_;
  SupervisorOps ops_;
  SupervisorTiming timing_;
  std::string host_;
  endpoint_plan::Plan plan_;
  std::shared_ptr<ConsumerTask> consumer_;
  // Fixed at construction and compared with VIEWER_GENERATION after each backoff.
  std::uint64_t generation_;

  ReconnectPolicy reconnect_;
  // Counts over the whole life of the supervisor; a move to a better path resets the attempts but
  // not this.
  std::uint32_t refreshes_used_ = 0;
  // Index into plan_, and valid only for the current plan, so it goes back to 0 when the plan is
  // replaced.
  std::size_t cursor_ = 0;
  // Kept across moves, so its count covers all of them and not just the current plan.
  lr::RepromotionPolicy policy_;
  // Text of the latest drop or failed rebuild. It feeds the retry log, the trail and the final
  // failure, so it is set before any of them is written.
  std::string reason_;
};

net::awaitable<void> sleep_on_steady_clock(std::chrono::nanoseconds d) {
  // The timer lives in the coroutine frame for the whole wait. Cancelling the wait makes it throw,
  // which the race in await_consumer_or_repromote() ignores when the join has won.
  net::steady_timer timer(co_await net::this_coro::executor, d);
  co_await timer.async_wait(net::use_awaitable);
}

net::awaitable<std::optional<DirectCandidate>> probe_direct_now(std::vector<DirectCandidate> candidates,
                                                                std::chrono::nanoseconds limit) {
  // A plain function that returns the awaitable, not a coroutine itself, so its captured limit is
  // read during the call and not after a suspension.
  auto probe = [limit](std::string url) -> net::awaitable<endpoint_plan::ProbeOutcome> {
    return corvane_viewer_core::transport::lan::probe_lan_endpoint(std::move(url), limit);
  };
  auto racing = endpoint_plan::select_direct_endpoint_kinded(std::move(candidates), limit, std::move(probe));
  auto selection = co_await std::move(racing);
  // Empty when no candidate won within the limit; the caller then keeps the relay.
  co_return std::move(selection.winner);
}

}  // namespace supervision

UpgradeFacts out_of_plan_upgrade_facts(std::string_view host_device_id, const std::optional<EndpointCandidate>& current,
                                       const std::function<std::optional<std::string>(std::string_view)>& lan_url_of) {
  UpgradeFacts facts;
  // Only an unpinned session on the relay gets facts; on any other path, or with no current
  // candidate, both URLs stay empty.
  if (!current || current->kind != CandidateKind::relay || transport_pin() != TransportPin::Unset) return facts;
  facts.lan_url = lan_url_of(host_device_id);
  if (supervision::tailscale_allowed()) {
    const auto slots = stored_direct_slots_for(host_device_id);
    // IPv4 is preferred, and the IPv6 slot is used only when there is no IPv4 one.
    facts.tailnet_url = slots.tailnet_v4 ? slots.tailnet_v4 : slots.tailnet_v6;
  }
  return facts;
}

SupervisorOps SupervisorOps::real(std::shared_ptr<app::App> app, std::string host_device_id) {
  SupervisorOps ops;
  ops.teardown = [app] { teardown_viewer_session(app); };
  // The platform is created once, here, and shared by each rebuild. The closures hold their own
  // reference to the app, so it lives as long as these operations do.
  ops.build = [app, platform = default_viewer_platform(),
               host = std::move(host_device_id)](std::optional<std::string> url) {
    return build_viewer_session(app, *platform, host, std::move(url));
  };
  ops.spawn = [app](AssembledSession session, std::uint64_t generation) {
    return spawn_live_session(app, std::move(session), generation);
  };
  ops.streaming_for = []() -> std::optional<std::chrono::nanoseconds> {
    // Qualified to reach the free function and not the member of the same name. The empty result
    // is passed on, as callers tell "not streaming" from a duration of zero.
    const auto d = viewer_commands::streaming_for();
    if (!d) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(*d);
  };
  ops.lan_url_of = [](std::string_view device_id) { return mdns_browse::discovered_lan_url_for(device_id); };
  ops.read_tailnet = [] { return viewer_commands::read_tailnet(); };
  ops.probe_direct = [](std::vector<DirectCandidate> candidates, std::chrono::nanoseconds limit) {
    return supervision::probe_direct_now(std::move(candidates), limit);
  };
  ops.sleep = [](std::chrono::nanoseconds d) { return supervision::sleep_on_steady_clock(d); };
  return ops;
}

net::awaitable<void> supervise(std::shared_ptr<app::App> app, SupervisorOps ops, SupervisorTiming timing,
                               std::string host_device_id, endpoint_plan::Plan plan,
                               std::shared_ptr<ConsumerTask> consumer, std::uint64_t generation) {
  // Held in this coroutine's frame, so the object outlives run() and the member coroutines that
  // use it through this.
  supervision::Supervisor supervisor(std::move(app), std::move(ops), timing, std::move(host_device_id), std::move(plan),
                        std::move(consumer), generation);
  co_await supervisor.run();
}

net::awaitable<void> run_supervisor(std::shared_ptr<app::App> app, std::string host_device_id,
                                    endpoint_plan::Plan plan, std::shared_ptr<ConsumerTask> consumer,
                                    std::uint64_t generation) {
  // Takes copies of app and host_device_id, because both are moved into supervise() right after.
  SupervisorOps ops = SupervisorOps::real(app, host_device_id);
  co_await supervise(std::move(app), std::move(ops), SupervisorTiming{}, std::move(host_device_id), std::move(plan),
                     std::move(consumer), generation);
}

}  // namespace corvane_desktop::viewer_commands
