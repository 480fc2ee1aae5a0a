/*
 * Drives a session driver step by step with times the caller supplies, with no sockets or event
 * loop. deliver(), tick() and the close calls pass their input to the driver, and apply() then
 * does the runtime's share: it queues outgoing frames, records other actions as effects and
 * answers those that need a reply. Tests read the result from the returned actions, the effects
 * and the queue emptied by the take functions.
 */
#include "corvane_testkit/host_runtime_stub.h"

#include "corvane_host_core/control.h"
#include "corvane_host_core/pairing.h"
#include "corvane_proto/message_type.h"

namespace corvane_testkit {

namespace sd = corvane_host_core::session_driver;
namespace mt = corvane_proto::msg_type;

sd::Actions HostRuntimeStub::deliver(const Source& source, corvane_proto::ByteView frame, Instant now) {
  auto actions = driver_.handle_frame(source, frame, injector_, now);
  apply(actions, now);
  // These are the driver's direct actions. Ones that follow from a tailnet check made inside
  // apply() show up in the effects and the sent queue instead.
  return actions;
}

sd::Actions HostRuntimeStub::tick(Instant now) {
  auto actions = driver_.tick(now);
  apply(actions, now);
  return actions;
}

sd::Actions HostRuntimeStub::lan_closed(std::uint64_t conn_id) {
  auto actions = driver_.lan_closed(conn_id);
  // Closing a connection carries no time of its own, so follow-up work gets a default Instant.
  apply(actions, {});
  return actions;
}

sd::Actions HostRuntimeStub::relay_closed() {
  auto actions = driver_.relay_closed();
  apply(actions, {});
  return actions;
}

void HostRuntimeStub::send(std::optional<sd::RoutedFrame> routed) {
  // The driver's builders return nothing when they have no frame to give; that is passed over here
  // so callers need not check.
  if (routed) sent_.emplace_back(routed->route, std::move(routed->frame));
}

std::optional<sd::Actions> HostRuntimeStub::decide(bool approve, Instant now) {
  // Read before the decision is made, so the callback works from the route that was held when the
  // call began. The verifier is asked only if the driver runs the callback.
  const std::optional<Source> route = driver_.held_route();
  auto actions = driver_.decide_pending_pairing(approve, now, [&] {
    return route ? recheck(*route) : std::nullopt;
  });
  if (actions) apply(*actions, now);
  return actions;
}

std::optional<corvane_host_core::tailscale_whois::VerifyAnswer> HostRuntimeStub::recheck(const Source& route) {
  const auto address = peer_addresses.find(route.conn_id());
  // No answer is given for a relay route, an address that was never registered or a missing
  // verifier; the driver is left to judge the absence.
  if (!verifier || !route.is_lan() || address == peer_addresses.end()) return std::nullopt;
  return verifier->verify_peer(address->second);
}

// The runtime's road for a codeless tailnet confirm: no eligible answer
// ends it; a failed auto-pair pre-check holds the confirm for the operator;
// otherwise a second answer backs the auto-pair's persist-time re-check.
void HostRuntimeStub::verify_tailnet(const Action::TailnetVerifyRequest& request, Instant now) {
  const auto address = peer_addresses.find(request.route.conn_id());
  if (!verifier || address == peer_addresses.end()) return;
  const auto answer = verifier->verify_peer(address->second);
  if (!answer || !answer->peer()) return;
  const auto self = verifier->self_identity();
  if (!self) return;
  const auto pinned = verifier->pinned_identity();
  // A value here is the reason not to pair automatically. This path asks the verifier about the
  // peer once, the automatic one twice, which matters when its answers are scripted.
  if (corvane_host_core::pairing::tailnet_auto_pair_verdict(*answer, *self, pinned, request.confirm.claim)) {
    apply(driver_.begin_tailnet_hold(request, *answer, *self, now), now);
    return;
  }
  apply(driver_.complete_tailnet_auto_pair(request, *answer, *self, pinned, verifier->verify_peer(address->second),
                                           now),
        now);
}

// May call itself through verify_tailnet(), whose follow-up actions are applied in full before the
// next action of the outer list.
void HostRuntimeStub::apply(const Actions& actions, Instant now) {
  for (const Action& a : actions) {
    if (const auto* s = a.get_if<Action::Send>()) {
      sent_.emplace_back(s->route, s->frame);
      // Sends go to the queue alone and are left out of the effects.
      continue;
    }
    effects.push_back(a);
    if (const auto* e = a.get_if<Action::SessionEstablished>()) {
      established.push_back(e->session_id);
    } else if (a.is<Action::SessionEnded>() || a.is<Action::ReleaseHeldInput>()) {
      (void)injector_.release_held_input();
      (void)injector_.input_release_evidence();
    } else if (a.is<Action::InputInjected>()) {
      ++inputs_counted;
    } else if (const auto* p = a.get_if<Action::E2ePing>()) {
      send(driver_.build_e2e_pong_send(p->body));
    } else if (a.is<Action::SendHostDirectPaths>()) {
      send(driver_.build_host_direct_paths_send(direct_paths));
    } else if (a.is<Action::SendVirtualDisplayStatus>()) {
      send(driver_.virtual_display_status(std::nullopt, corvane_host_core::control::viewer_added_slots()));
    } else if (const auto* r = a.get_if<Action::FsRefused>()) {
      send(driver_.build_fs_send(mt::FS_ERROR, r->body));
    } else if (const auto* v = a.get_if<Action::TailnetVerifyRequest>()) {
      verify_tailnet(*v, now);
    }
  }
}

std::vector<corvane_proto::Bytes> HostRuntimeStub::take_sent(const Source& route) {
  std::vector<corvane_proto::Bytes> out;
  std::vector<std::pair<Source, corvane_proto::Bytes>> rest;
  // Splits the queue by route and keeps the order on both sides, so frames for other routes can
  // still be taken later.
  for (auto& [r, f] : sent_) {
    if (r == route) {
      out.push_back(std::move(f));
    } else {
      rest.emplace_back(r, std::move(f));
    }
  }
  sent_ = std::move(rest);
  return out;
}

std::vector<std::pair<sd::Source, corvane_proto::Bytes>> HostRuntimeStub::take_all_sent() {
  return std::exchange(sent_, {});
}

}  // namespace corvane_testkit
