// Codeless pairing over the tailnet: the Tailscale daemon's verdicts on a
// confirm (asked on the blocking pool, each request bounded), the re-check
// of a held tailnet peer, and the operator's decision on a held confirm.
// While the loop waits here it serves nothing else.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane_core/io/clock_wait.h"
#include "corvane_core/io/runtime.h"
#include "corvane_core/ip_address_asio.h"
#include "corvane_core/logging.h"
#include "loop_state.h"

namespace corvane_host_runtime::host_runtime {

namespace {

namespace logging = corvane_core::logging;
namespace rt = corvane_core::runtime;
namespace tw = corvane_host_core::tailscale_whois;
using corvane_core::clock::Clock;

// The verdict used when the deadline wins the race in within. Its detail is not empty, so
// log_declined prints a detail field for it.
tw::WhoisError timed_out() { return tw::WhoisError{tw::WhoisError::Kind::Transport, "timed out", 0}; }

// The verdict for a host that has no verifier at all. The empty detail makes log_declined leave
// that field out.
tw::WhoisError unsupported() { return tw::WhoisError{tw::WhoisError::Kind::Unsupported, {}, 0}; }

// Writes the log line only. In resolve_one the callers return right after it, so the request
// leaves the batch with no action in its place.
void log_declined(std::string_view client_device_id, const tw::WhoisError& error) {
  constexpr std::string_view kDeclined = "[CV-HOST] tailnet verify declined — the pairing code is still the way in";
  if (error.detail.empty()) {
    logging::info(LOG_TARGET, std::string(kDeclined),
                  {{"client_device_id", client_device_id}, {"reason", error.reason_text()}});
  } else {
    logging::info(LOG_TARGET, std::string(kDeclined),
                  {{"client_device_id", client_device_id}, {"reason", error.reason_text()}, {"detail", error.detail}});
  }
}

// `work` on the blocking pool, or nothing once `clock` reached `deadline`
// first; the work then ends on its own and its answer is dropped.
template <class Work>
net::awaitable<std::optional<std::invoke_result_t<Work&>>> within(const Clock& clock, Instant deadline, Work work) {
  using namespace net::experimental::awaitable_operators;
  using T = std::invoke_result_t<Work&>;
  // Named awaitables: g++ 12 mishandles temporaries inside co_await.
  auto call = rt::spawn_blocking(rt::shared().blocking_executor(), std::move(work));
  // The wait runs on the same clock the deadline was computed from, so a virtual clock can drive
  // the timeout.
  auto expiry = corvane_core::clock_wait::wait_until(clock, deadline);
  // Index 0 is the work's result and index 1 the expiry. Work that already runs on the pool can't
  // be interrupted, so it may outlive this coroutine and its closure has to own what it touches.
  auto first = co_await (std::move(call) || std::move(expiry));
  if (first.index() == 0) co_return std::optional<T>(std::move(std::get<0>(first)));
  co_return std::nullopt;
}

// tailnet_recheck's answer, or nothing when the verifier did not answer
// before `clock` reached `deadline`.
net::awaitable<std::optional<tw::VerifyAnswer>> recheck_by(const sd::Source& source,
                                                           const transport::lan::LanServer& lan,
                                                           const std::shared_ptr<tw::TailnetVerifier>& verifier,
                                                           const Clock& clock, Instant deadline) {
  // A relayed source has no socket address to look up, so it gets an error at once. The outer
  // optional is filled, because an empty one means a timeout to the callers.
  if (source.is_relay()) co_return tw::VerifyAnswer(std::unexpected(tw::WhoisError{}));
  // The address is read from the live connection on each call and not remembered from the first
  // check, so a connection that has closed since then is noticed.
  const auto peer = lan.peer_sock_addr(source.conn_id());
  if (!peer) {
    co_return tw::VerifyAnswer(std::unexpected(
        tw::WhoisError{tw::WhoisError::Kind::Transport, "the connection closed before the approval", 0}));
  }
  if (!verifier) co_return tw::VerifyAnswer(std::unexpected(unsupported()));
  // Converted here on the loop, so the blocking work holds a plain copy of the address and does
  // not touch the LAN server from a pool thread.
  const auto address = corvane_core::ip::from_asio(*peer);
  // Named work and awaitable: g++ 12 destroys a lambda temporary inside a
  // co_await expression twice.
  auto work = [verifier, address] { return verifier->verify_peer(address); };
  auto asked = within(clock, deadline, std::move(work));
  co_return co_await std::move(asked);
}

// One request's replacement, appended to `out`.
net::awaitable<void> resolve_one(const sd::Action::TailnetVerifyRequest& request, sd::SessionDriver& driver,
                                 const transport::lan::LanServer& lan,
                                 const std::shared_ptr<tw::TailnetVerifier>& verifier, const Clock& clock,
                                 std::chrono::milliseconds bound, sd::Actions& out) {
  // A reference into the request, which has to outlive each wait below. It does, as
  // resolve_tailnet_verifications keeps the batch in its own frame while it awaits this.
  const std::string& client = request.confirm.client_device_id;
  // The relay gives no address to judge.
  if (request.route.is_relay()) co_return;
  const auto peer = lan.peer_sock_addr(request.route.conn_id());
  if (!peer) {
    logging::warn(LOG_TARGET, "[CV-HOST] tailnet verify: the connection closed before the daemon could be asked",
                  {{"client_device_id", client}});
    co_return;
  }
  if (!verifier) {
    log_declined(client, unsupported());
    co_return;
  }
  // One deadline covers the whois, the own identities and the re-check together. With a bound of 3
  // s and a whois that takes 2 s, the two later steps share the last second.
  const auto deadline = clock.now() + bound;
  const auto address = corvane_core::ip::from_asio(*peer);
  auto whois = [verifier, address] { return verifier->verify_peer(address); };
  auto asked = within(clock, deadline, std::move(whois));
  auto answer = co_await std::move(asked);
  // Three layers are peeled off in turn: an empty optional is a timeout, an error inside it is a
  // failed whois, and a good answer may still hold no eligible peer.
  if (!answer) {
    log_declined(client, timed_out());
    co_return;
  }
  if (!*answer) {
    log_declined(client, answer->error());
    co_return;
  }
  if (!(*answer)->peer()) {
    logging::info(LOG_TARGET, "[CV-HOST] tailnet verify: the daemon answered and the peer is not eligible",
                  {{"client_device_id", client}});
    co_return;
  }
  // Both of the host's own identities come back from one blocking job. Only self can carry an
  // error; pinned is merely empty when there is none.
  struct Own {
    std::expected<tw::SelfIdentity, tw::WhoisError> self;
    std::optional<tw::PinnedIdentity> pinned;
  };
  auto identities = [verifier] { return Own{verifier->self_identity(), verifier->pinned_identity()}; };
  auto asked_own = within(clock, deadline, std::move(identities));
  auto own = co_await std::move(asked_own);
  if (!own) {
    log_declined(client, timed_out());
    co_return;
  }
  if (!own->self) {
    logging::warn(LOG_TARGET, "[CV-HOST] tailnet verify: the daemon stopped answering between the whois and the card",
                  {{"client_device_id", client}, {"reason", own->self.error().reason_text()}});
    co_return;
  }
  // The verdict names a reason to refuse, so an empty result is what lets the automatic pairing go
  // on.
  const auto refusal = corvane_host_core::pairing::tailnet_auto_pair_verdict(*answer, *own->self, own->pinned,
                                                                               request.confirm.claim);
  if (refusal) {
    logging::info(LOG_TARGET, "[CV-HOST] tailnet verify: not same-login verified on both ends — the operator decides",
                  {{"client_device_id", client}, {"why", tw::reason_text(*refusal)}});
    // A refusal here does not end the request. The driver starts a hold, and the operator's answer
    // arrives later through decide_pending_pairing.
    for (auto& a : driver.begin_tailnet_hold(request, **answer, *own->self, clock.now())) out.push_back(std::move(a));
    co_return;
  }
  // The peer is asked about a second time because the identities step was another wait in which
  // the connection could close. Only a timeout stops here; an error inside the answer is handed to
  // the driver with the rest.
  auto recheck = co_await recheck_by(request.route, lan, verifier, clock, deadline);
  if (!recheck) {
    log_declined(client, timed_out());
    co_return;
  }
  // The time is read again, since the waits above have moved the clock past the value the deadline
  // was built from.
  for (auto& a : driver.complete_tailnet_auto_pair(request, **answer, *own->self, own->pinned, *recheck, clock.now())) {
    out.push_back(std::move(a));
  }
}

// Runs as the loop's follow-up and keeps a reference to the loop state across the wait, so that
// state must outlive it.
net::awaitable<void> resolve_then_finish(LoopState& s, sd::Actions batch) {
  auto resolved = co_await resolve_tailnet_verifications(std::move(batch), *s.driver, *s.lan, s.tailnet_verifier,
                                                         TAILNET_WAIT_BOUND, s.clock);
  // The time is taken after the wait, so the actions are carried out at the moment they run and
  // not when the batch was put aside.
  const bool ended = carry_out(s, std::move(resolved), s.clock->now());
  follow_input_geometry(s);
  flush_route_trace_after(s, ended);
}

// The last step of a decision, with or without a re-check. The reply goes out on both paths, and
// success is reported only after the batch has run.
void finish_decision(LoopState& s, bool approve, std::optional<tw::VerifyAnswer> verdict,
                     corvane_core::channel::OneshotSender<std::expected<void, std::string>> reply) {
  const auto now = s.clock->now();
  auto decided = decide_held_pairing(*s.driver, approve, now, std::move(verdict));
  if (!decided) {
    (void)reply.send(std::unexpected(std::move(decided.error())));
    return;
  }
  run_batch(s, std::move(*decided), now);
  (void)reply.send(std::expected<void, std::string>());
}

net::awaitable<void> decide_after_recheck(LoopState& s, UiCmd::DecidePendingPairing cmd) {
  // With no held route this falls back to the relay source, for which recheck_by returns an error
  // without asking the daemon.
  const sd::Source source = s.driver->held_route().value_or(sd::Source::relay());
  // Copied before the wait, so the log line below does not depend on what the driver still holds
  // afterwards.
  const std::string client = s.driver->held_confirm() ? s.driver->held_confirm()->client_device_id : std::string();
  auto answer = co_await recheck_by(source, *s.lan, s.tailnet_verifier, *s.clock, s.clock->now() + TAILNET_WAIT_BOUND);
  // A timeout becomes an error verdict and the decision still goes through the driver, so the
  // waiting caller gets its reply.
  if (!answer) {
    log_declined(client, timed_out());
    answer = tw::VerifyAnswer(std::unexpected(timed_out()));
  }
  // Approval is fixed to true because decide_pending_pairing sends only approvals down this path.
  finish_decision(s, true, std::move(*answer), std::move(cmd.reply));
}

}  // namespace

std::expected<sd::Actions, std::string> decide_held_pairing(sd::SessionDriver& driver, bool approve,
                                                            Instant now, std::optional<tw::VerifyAnswer> verdict) {
  // The driver takes the verdict through a callable. It is already known here, so the lambda just
  // returns a copy and never waits.
  auto decided =
      driver.decide_pending_pairing(approve, now, [&verdict]() -> std::optional<tw::VerifyAnswer> { return verdict; });
  // Cleared before the result is looked at, so the status stops showing a pending pairing even
  // when the driver had none to decide.
  status()->pending_pairing.reset();
  if (!decided) return std::unexpected(std::string(NO_PAIRING_TO_DECIDE));
  return std::move(*decided);
}

// Source, verifier and clock are taken by value, so they live in this coroutine's frame while
// recheck_by works with references to them.
net::awaitable<tw::VerifyAnswer> tailnet_recheck(sd::Source source, const transport::lan::LanServer& lan,
                                                 std::shared_ptr<tw::TailnetVerifier> verifier,
                                                 std::chrono::milliseconds bound, corvane_core::clock::ClockPtr clock) {
  auto answer = co_await recheck_by(source, lan, verifier, *clock, clock->now() + bound);
  if (!answer) co_return tw::VerifyAnswer(std::unexpected(timed_out()));
  co_return std::move(*answer);
}

// Keeps the order of the batch: A, request, B becomes A, the request's replacements, B, or just A,
// B when it was declined. Requests are resolved one after another, each with its own bound, so two
// of them can take twice the bound.
net::awaitable<sd::Actions> resolve_tailnet_verifications(sd::Actions batch, sd::SessionDriver& driver,
                                                          const transport::lan::LanServer& lan,
                                                          std::shared_ptr<tw::TailnetVerifier> verifier,
                                                          std::chrono::milliseconds bound,
                                                          corvane_core::clock::ClockPtr clock) {
  sd::Actions out;
  out.reserve(batch.size());
  for (auto& action : batch) {
    const auto* request = action.get_if<sd::Action::TailnetVerifyRequest>();
    if (!request) {
      out.push_back(std::move(action));
      continue;
    }
    co_await resolve_one(*request, driver, lan, verifier, *clock, bound, out);
  }
  co_return out;
}

// On true the batch has been moved out and the caller must not run it; on false it is untouched.
// The whole batch waits, including actions ahead of the request, so their order holds.
bool defer_tailnet_batch(LoopState& s, sd::Actions& batch) {
  const bool asks = std::any_of(batch.begin(), batch.end(),
                                [](const sd::Action& a) { return a.is<sd::Action::TailnetVerifyRequest>(); });
  if (!asks) return false;
  // The follow-up may be called once only, as the call moves the batch out of the shared holder.
  s.follow_up = [&s, held = std::make_shared<sd::Actions>(std::move(batch))] {
    return resolve_then_finish(s, std::move(*held));
  };
  return true;
}

// Only the approval of a held tailnet confirm waits for a re-check. A rejection, another pairing
// mode or no hold at all is decided at once, with no verdict.
void decide_pending_pairing(LoopState& s, UiCmd::DecidePendingPairing cmd) {
  const auto& held = s.driver->held_confirm();
  if (cmd.approve && held && held->mode == corvane_host_core::pairing::PairingMode::Tailnet) {
    // A waiting point: the peer is verified again before it is stored.
    s.follow_up = [&s, c = std::make_shared<UiCmd::DecidePendingPairing>(std::move(cmd))] {
      // The command is moved into the coroutine's frame, which keeps its reply channel alive
      // through the wait.
      return decide_after_recheck(s, std::move(*c));
    };
    return;
  }
  finish_decision(s, cmd.approve, std::nullopt, std::move(cmd.reply));
}

}  // namespace corvane_host_runtime::host_runtime
