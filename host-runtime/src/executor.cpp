// Carrying out the engine's actions: the executor's frame (strictly in list
// order, no action failing the batch), the bookkeeping before it, routing
// frames to the session's transport, and handing inbound frames to the
// engine.
#include <algorithm>

#include "corvane_core/logging.h"
#include "loop_state.h"

namespace corvane_host_runtime::host_runtime {

namespace {

namespace logging = corvane_core::logging;
using Action = sd::Action;

template <class T>
bool holds(const sd::Actions& actions) {
  return std::any_of(actions.begin(), actions.end(), [](const Action& a) { return a.is<T>(); });
}

// One action carried out. The variants whose effect is not carried out yet
// are accepted and passed over, so a batch still runs to its end.
struct Executor {
  LoopState& s;

  void operator()(Action::Send& send) const { (void)route_frame(s, send.route, std::move(send.frame)); }

  // Pairing, the roster and the direct paths (pairing_actions.cpp).
  void operator()(Action::SendHostDirectPaths&) const { send_host_direct_paths(s); }
  void operator()(Action::Reregister&) const { reregister_with_roster(s); }
  void operator()(Action::Paired& paired) const { on_paired(s, paired); }
  void operator()(Action::HoldPairingConfirm& held) const { hold_pairing_confirm(s, held); }
  void operator()(Action::TailnetVerifyRequest& request) const { drop_unresolved_tailnet_request(request); }
  void operator()(Action::RosterChanged&) const { roster_changed(); }

  // Not carried out yet: session start and end (SessionEstablished,
  // SessionEnded); held input, display and media negotiation, receiver
  // reports and the transport class (ReleaseHeldInput to
  // LocalCursorNegotiated); clipboard, blob and file frames (ClipboardInbound
  // to FsRefused) and the pings and relay side requests (E2ePing to
  // EvidenceRequest).
  template <class Other>
  void operator()(Other&) const {}
};

}  // namespace

bool route(corvane_host_core::transport::lan::LanServer& lan,
           const corvane_host_core::transport::relay::RelayClient& relay, const sd::Source& source, Frame bytes) {
  if (source.is_relay()) return relay.send(std::move(bytes));
  return lan.send_to(source.conn_id(), std::move(bytes));
}

bool route_frame(LoopState& s, const sd::Source& source, Frame bytes) {
  return route(*s.lan, *s.relay, source, std::move(bytes));
}

void post_actions(LoopState& s, sd::Actions& actions) {
  if (holds<Action::Paired>(actions)) {
    s.pairing_round.reset();
    auto rows = load_clients_view();
    auto guard = status();
    guard->pairing.reset();
    guard->last_error.reset();
    guard->paired_clients = std::move(rows);
  }
  if (holds<Action::SessionEstablished>(actions)) {
    // Packets made before the session existed are not its first frames.
    std::size_t drained = 0;
    while (s.video_rx.try_recv()) ++drained;
    if (drained > 0) logging::info(LOG_TARGET, "dropped stale pre-establish media packets", {{"drained", drained}});
  }
}

void apply_actions(LoopState& s, sd::Actions actions) {
  Executor executor{s};
  for (auto& action : actions) std::visit(executor, action.value);
}

sd::Actions dispatch_inbound_frame(LoopState& s, const sd::Source& source, std::span<const std::uint8_t> frame,
                                   Instant now) {
  // The file gate's re-check before a session request is not carried out
  // yet: the gate stays as bring-up left it.
  return s.driver->handle_frame(source, frame, *s.injector, now);
}

bool carry_out(LoopState& s, sd::Actions actions) {
  const bool ended = holds<Action::SessionEnded>(actions);
  post_actions(s, actions);
  apply_actions(s, std::move(actions));
  return ended;
}

void flush_route_trace_after(LoopState& s, bool session_ended) {
  // The route trace is not kept yet, so there is nothing to flush.
  (void)s;
  (void)session_ended;
}

void run_batch(LoopState& s, sd::Actions actions) {
  const bool ended = carry_out(s, std::move(actions));
  flush_route_trace_after(s, ended);
}

}  // namespace corvane_host_runtime::host_runtime
