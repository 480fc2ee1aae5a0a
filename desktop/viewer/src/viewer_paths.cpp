// The connect road's path knowledge: the path context, the direct probe,
// the refusal facts, the candidate plan, the path receipt and the learnt
// tailnet paths.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane_core/clock.h"
#include "corvane_core/logging.h"
#include "corvane_core/rosters.h"
#include "corvane_core/settings.h"
#include "corvane_core/tailnet.h"
#include "corvane_core/text.h"
#include "corvane_core/trusted_direct.h"
#include "corvane_desktop/mdns_browse.h"
#include "corvane_desktop/relay_control.h"
#include "corvane_desktop/viewer_connect.h"
#include "corvane_viewer_core/direct_paths.h"
#include "corvane_viewer_core/io/direct_race.h"
#include "corvane_viewer_core/io/evidence.h"
#include "corvane_viewer_core/io/lan.h"

namespace corvane_desktop::viewer_commands {

namespace net = boost::asio;
namespace logging = corvane_core::logging;
namespace storage = corvane_core::storage;
namespace tw = corvane_core::tailscale_whois;
namespace vev = corvane_viewer_core::evidence;
using corvane_core::text::trim_unicode_whitespace;

// Works out how the viewer reaches a host: it gathers stored, announced and mDNS addresses, probes
// the direct ones, and turns the result into an ordered plan or a refusal with a message.
// path_context_for collects the policy and the tailnet address, refusal_facts_for adds what
// Tailscale and the relay report, and plan_candidates_with_pin reads the result, so a specific
// refusal needs them in that order. A transport pin replaces the stored policy in planning. The
// globals below carry the one-time relay permission and the connect timing between calls.
// learn_host_direct_paths writes announced addresses back to the paired-host records that later
// contexts read.
Locked<std::optional<std::string>> RELAY_ONCE;
Locked<std::optional<std::chrono::steady_clock::time_point>> VIEWER_CONNECT_T0;
// Goes back to false at the start of a connect, in begin_connect_instrument, so that the first
// frame of the new attempt can be told from that of the last.
std::atomic<bool> VIEWER_FIRST_FRAME_STAMPED{false};
std::atomic<std::uint64_t> VIEWER_HISTORY_OPEN_SINCE{0};

// There is a single slot, so arming a second host replaces the first. The permission lasts until
// path_context_for uses it up for the same host id or disarm_relay_once clears it.
void arm_relay_once(std::string_view host_device_id) {
  std::lock_guard lock(RELAY_ONCE.mu);
  RELAY_ONCE.value = std::string(host_device_id);
}

// Clears the slot whichever host it was armed for; an empty slot stays empty.
void disarm_relay_once() {
  std::lock_guard lock(RELAY_ONCE.mu);
  RELAY_ONCE.value.reset();
}

// The start time is written before the flag is cleared, so code that sees the flag fall from true
// to false already finds the new start time and not the previous attempt's.
std::chrono::steady_clock::time_point begin_connect_instrument() {
  const auto now = corvane_core::clock::steady()->now();
  {
    std::lock_guard lock(VIEWER_CONNECT_T0.mu);
    VIEWER_CONNECT_T0.value = now;
  }
  VIEWER_FIRST_FRAME_STAMPED.store(false);
  return now;
}

// Shows the device id as the host name, because no record has been looked up at this point. The
// transport is cleared so that the status does not keep showing the one of an earlier session.
void mark_connecting_early(std::string_view host_device_id) {
  auto status = viewer_status();
  status->connection_state = ViewerConnectionState::Connecting;
  status->host_name = std::string(host_device_id);
  status->transport.reset();
}

namespace {

// A missing text and one made of whitespace alone count the same, so callers may dereference
// whenever this returns false.
bool path_text_blank(std::optional<std::string_view> text) { return !text || trim_unicode_whitespace(*text).empty(); }
bool path_text_blank(const std::optional<std::string>& text) {
  return !text || trim_unicode_whitespace(*text).empty();
}

// The returned view points into the argument, so the optional must outlive it. Pass a named value
// that stays in scope, not a temporary.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Brackets around the host mark an IPv6 literal in a URL. The test is case-sensitive and expects a
// lower-case scheme.
bool bracketed(std::string_view url) { return url.starts_with("ws://[") || url.starts_with("wss://["); }

// Truncates, so 1.9 ms reads as 1. The duration must not be negative, since the cast to unsigned
// would turn it into a huge number.
std::uint64_t path_elapsed_ms(std::chrono::steady_clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

TransportPin transport_pin() { return viewer_settings().transport_pin; }

// A fallback that was not stored is passed on as null, which leaves its meaning to from_stored.
PathPolicy stored_path_policy(bool tailscale_direct) {
  const auto fallback = storage::load_relay_fallback();
  return PathPolicy::from_stored(tailscale_direct, view(fallback));
}

// Fills three slots from two sources: the trusted direct cache first, then the paired-host record
// for whatever is still empty. The first URL found for a slot wins. With two LAN URLs in the cache
// and no tailnet one, the first LAN URL is kept and both tailnet slots come from the record.
StoredDirectSlots stored_direct_slots_for(std::string_view host_device_id) {
  StoredDirectSlots slots;
  for (const auto& url : corvane_core::trusted_direct::load(host_device_id)) {
    const bool tailnet = corvane_core::tailnet::url_host_is_tailscale(url);
    // A URL whose host is not a Tailscale address lands in the LAN slot; there is no further check
    // that it is on the local network.
    if (!tailnet) {
      if (!slots.lan) slots.lan = url;
    } else if (bracketed(url)) {
      if (!slots.tailnet_v6) slots.tailnet_v6 = url;
    } else if (!slots.tailnet_v4) {
      slots.tailnet_v4 = url;
    }
  }
  for (const auto& record : storage::load_paired_hosts()) {
    // Inactive and blocked records are passed over, so their addresses do not fill a slot.
    if (record.user_id != host_device_id || record.status != "active" || record.blocked) continue;
    if (!slots.lan) slots.lan = record.lan_url;
    if (!slots.tailnet_v4) slots.tailnet_v4 = record.tailscale_url;
    if (!slots.tailnet_v6) slots.tailnet_v6 = record.tailscale_url_v6;
    // Stops at the first matching record even if it left slots empty; a later duplicate for the
    // same host is not consulted.
    break;
  }
  return slots;
}

// Has a side effect: it uses up a relay permission armed for this host, so call it once per
// connect attempt. The facts about the local Tailscale, the peer and the relay are not gathered
// here; refusal_facts_for adds them.
PathContext path_context_for(std::string_view host_device_id, std::optional<std::string_view> endpoint) {
  PathContext context;
  const auto slots = stored_direct_slots_for(host_device_id);
  PathPolicy policy = stored_path_policy(storage::load_tailscale_direct_enabled());
  {
    std::lock_guard lock(RELAY_ONCE.mu);
    // The comparison and the reset share one lock, so two connects running at once cannot both
    // take the permission. A connect to another host leaves it armed.
    if (RELAY_ONCE.value && *RELAY_ONCE.value == host_device_id) {
      RELAY_ONCE.value.reset();
      // The permission is spent in either case, but it changes the policy just when that was
      // never_relay. Under another policy relay_once stays false, so the receipt shows no
      // override.
      if (policy == PathPolicy::never_relay) {
        policy = PathPolicy::automatic;
        context.relay_once = true;
      }
    }
  }
  context.policy = policy;
  context.tailscale_direct = storage::load_tailscale_direct_enabled();
  if (context.tailscale_direct && policy != PathPolicy::no_tailscale) {
    // The endpoint of this attempt comes first, then the stored IPv4 and IPv6 addresses. If the
    // endpoint is a LAN URL and both stored addresses exist, the kind check skips the endpoint and
    // the IPv4 address is taken.
    for (const auto candidate : {endpoint, view(slots.tailnet_v4), view(slots.tailnet_v6)}) {
      if (path_text_blank(candidate)) continue;
      if (CandidateKind::of_direct_url(*candidate) != CandidateKind::tailscale) continue;
      context.tailnet_url = std::string(trim_unicode_whitespace(*candidate));
      break;
    }
  }
  // This is also false when Tailscale is off or excluded by the policy, because no address is
  // looked for in that case.
  context.tailnet_url_known = context.tailnet_url.has_value();
  // The id is the fallback name. A non-blank nickname replaces it, and failing that a non-blank
  // record name.
  context.display_name = std::string(host_device_id);
  for (const auto& record : storage::load_paired_hosts()) {
    // Unlike the address lookup, this accepts a blocked record, as it supplies nothing but a name.
    if (record.user_id != host_device_id || record.status != "active") continue;
    if (!path_text_blank(record.nickname)) {
      context.display_name = *record.nickname;
    } else if (!path_text_blank(std::optional<std::string_view>(record.name))) {
      context.display_name = record.name;
    }
    break;
  }
  return context;
}

// Reads the stored policy afresh and does not look at the one-time relay permission, so arming
// that permission neither changes the probe list nor is used up here.
std::vector<DirectCandidate> direct_first_inputs(std::string_view host_device_id,
                                                 std::optional<std::string_view> endpoint,
                                                 std::optional<std::string_view> mdns_lan_url) {
  const auto slots = stored_direct_slots_for(host_device_id);
  const bool tailscale_direct = storage::load_tailscale_direct_enabled();
  const PathPolicy policy = stored_path_policy(tailscale_direct);
  return endpoint_plan::policy_direct_candidates(policy, tailscale_direct, mdns_lan_url, endpoint, view(slots.lan),
                                                 view(slots.tailnet_v4), view(slots.tailnet_v6));
}

// True means that mDNS discovery holds a LAN URL for the host. Nothing is contacted, so it does
// not show that the host would accept a connection.
bool host_visible_on_lan(std::string_view host_device_id) {
  return mdns_browse::discovered_lan_url_for(host_device_id).has_value();
}

// Gives null both when there was nothing to probe and when no candidate won; the log tells the two
// apart. The candidates are taken by value so that the coroutine owns them while it is suspended.
net::awaitable<std::optional<std::string>> direct_first_endpoint(std::vector<DirectCandidate> candidates,
                                                                 std::chrono::nanoseconds timeout) {
  if (candidates.empty()) {
    logging::info(VIEWER_LOG_TARGET, "[CV-VIEW] direct probe skipped (no direct candidate) \u2192 relay",
                  {{"candidates", 0}});
    co_return std::nullopt;
  }
  const auto& clock = *corvane_core::clock::steady();
  const auto start = clock.now();
  // Counted now because the vector is moved into the selection below, before the log line needs
  // the number.
  const std::size_t count = candidates.size();
  // The captures of a lambda coroutine live in the lambda object, not in the coroutine's own
  // frame. Keeping it as a named local holds `timeout` alive until the awaited selection is done;
  // the URL is passed by value for the same reason.
  auto probe = [timeout](std::string url) -> net::awaitable<endpoint_plan::ProbeOutcome> {
    co_return co_await corvane_viewer_core::transport::lan::probe_lan_endpoint(std::move(url), timeout);
  };
  // The same timeout goes to the selection as a whole and to a single probe inside it.
  auto selection = co_await endpoint_plan::select_direct_endpoint_kinded(std::move(candidates), timeout, probe);
  const std::string winner = selection.winner ? selection.winner->url : std::string("none");
  const std::string winner_kind = selection.winner ? std::string(selection.winner->kind.token()) : "none";
  logging::info(VIEWER_LOG_TARGET, "[CV-VIEW] direct probe",
                {{"candidates", count},
                 {"winner", winner},
                 {"winner_kind", winner_kind},
                 {"failed", selection.failed.size()},
                 {"timed_out", selection.timed_out.size()},
                 {"store", "unchanged"},
                 {"elapsed_ms", path_elapsed_ms(clock.now() - start)}});
  if (!selection.winner) co_return std::nullopt;
  co_return std::string(trim_unicode_whitespace(selection.winner->url));
}

// Probes only when no pin is set. Under a pin it returns an address without testing it, and
// plan_candidates_for_pin decides later whether that address is usable.
net::awaitable<std::optional<std::string>> resolve_direct_first_endpoint(std::string host_device_id,
                                                                         std::optional<std::string> endpoint) {
  const auto mdns_url = mdns_browse::discovered_lan_url_for(host_device_id);
  const auto pin = transport_pin();
  // Clears what an earlier connect staged, so that the pinned branches, which stage nothing, do
  // not carry old attempts along.
  vev::stage_path_attempts({});
  switch (pin.value) {
    case TransportPin::Unset: {
      auto candidates = direct_first_inputs(host_device_id, view(endpoint), view(mdns_url));
      const bool tailscale_direct = storage::load_tailscale_direct_enabled();
      const PathPolicy policy = stored_path_policy(tailscale_direct);
      std::vector<EndpointCandidate> planned;
      planned.reserve(candidates.size());
      // Copies the candidates because the originals are moved into the probe. The skipped attempts
      // are staged before the probe starts, so they are in place whatever its result.
      for (const auto& c : candidates) planned.push_back(EndpointCandidate{c.url, c.kind});
      vev::stage_path_attempts(vev::planned_skip_attempts(policy, tailscale_direct, planned));
      co_return co_await direct_first_endpoint(std::move(candidates), endpoint_plan::PER_URL_PROBE_TIMEOUT);
    }
    case TransportPin::Tailscale:
      // A Tailscale endpoint is kept as it is. Otherwise the stored IPv4 tailnet address is used,
      // which may be null; the IPv6 slot is not tried under this pin.
      if (endpoint && CandidateKind::of_direct_url(*endpoint) == CandidateKind::tailscale) co_return endpoint;
      co_return stored_direct_slots_for(host_device_id).tailnet_v4;
    // Lan, Relay and Invalid pass the endpoint through. The plan drops it for Relay and turns
    // Invalid into an error.
    default:
      co_return endpoint;
  }
}

TailnetReading tailnet_reading_from(const TailnetStatusResult& status) {
  TailnetReading reading;
  if (!status) {
    // Only NotDetected counts as not running. Another error becomes Unknown, so a failed query
    // does not lead to the message that Tailscale isn't connected on this computer.
    reading.local = status.error().kind == tw::WhoisError::Kind::NotDetected ? LocalTailscale::NotRunning
                                                                              : LocalTailscale::Unknown;
    return reading;
  }
  reading.local = LocalTailscale::Running;
  for (const auto& device : status->second) {
    // Devices without an IPv4 address are left out, which fits the lookup in refusal_facts_for, as
    // that compares IPv4 addresses alone.
    if (device.ipv4) reading.peers.emplace_back(*device.ipv4, device.online);
  }
  return reading;
}

net::awaitable<TailnetReading> read_tailnet() {
  using namespace net::experimental::awaitable_operators;
  net::steady_timer timer(co_await net::this_coro::executor, TAILNET_READ_TIMEOUT);
  // The first of the two to finish wins and the other is cancelled. Index 1 is the timer, and then
  // a default reading with no peers is returned, so a stuck query delays the refusal by no more
  // than TAILNET_READ_TIMEOUT.
  auto raced = co_await (tw::status_snapshot() || timer.async_wait(net::use_awaitable));
  if (raced.index() == 1) co_return TailnetReading{};
  co_return tailnet_reading_from(std::get<0>(raced));
}

namespace {
std::string debug_flag(std::optional<bool> flag) {
  // Keeps unknown apart from a known false in the log, since policy_refusal_code treats the two
  // differently.
  if (!flag) return "None";
  return *flag ? "Some(true)" : "Some(false)";
}
}  // namespace

// The context is held by reference across an await, so the caller must keep it alive until this
// finishes. Call it before planning; otherwise the refusal falls back on whatever the context
// held.
net::awaitable<void> refusal_facts_for(std::string host_device_id, PathContext& context) {
  const auto reading = co_await read_tailnet();
  std::optional<bool> relay_online;
  // No presence entry leaves the value empty, meaning unknown rather than offline.
  if (auto entry = relay_control::presence_for(host_device_id)) relay_online = entry->online;
  const bool recently_up = relay_control::host_recently_up(host_device_id);
  std::optional<bool> peer_online;
  // The peer's state can be found only with a running local Tailscale and an IPv4 tailnet URL.
  // With an IPv6 URL, or a peer not in the list, it stays empty and the refusal cannot be one of
  // the codes 3 to 5.
  if (reading.local == LocalTailscale::Running && context.tailnet_url) {
    if (auto ip = corvane_core::tailnet::tailnet_ip_of_url(*context.tailnet_url); ip && ip->is_v4()) {
      for (const auto& [address, online] : reading.peers) {
        if (address == *ip) {
          peer_online = online;
          break;
        }
      }
    }
  }
  logging::info(VIEWER_LOG_TARGET, "[CV-VIEW] path refusal facts local=" +
                                       std::string(endpoint_plan::local_tailscale_name(reading.local)) +
                                       " peer_online=" + debug_flag(peer_online) +
                                       " relay_online=" + debug_flag(relay_online) +
                                       " recently_up=" + (recently_up ? "true" : "false"));
  context.local_tailscale = reading.local;
  context.peer_online = peer_online;
  context.relay_online = relay_online;
  context.recently_up = recently_up;
}

// ---------------------------------------------------------------- the plan

std::string_view refusal_token(std::uint8_t code) noexcept {
  // These numbers are shared with refusal_message and policy_refusal_code, so a new code must be
  // added to all three. A number outside 0 to 6 reads as a pin refusal.
  switch (code) {
    case 0: return "local_tailscale_down";
    case 1: return "tailscale_off";
    case 2: return "no_tailnet_address";
    case 3: return "host_starting";
    case 4: return "host_tailnet_offline";
    case 5: return "host_offline";
    case 6: return "no_direct_answer";
    default: return "pin";
  }
}

// Only codes 3, 4 and 5 use the display name. Code 6 has no case of its own and takes the default
// text.
std::string refusal_message(std::uint8_t code, std::string_view display_name) {
  const std::string name(display_name);
  switch (code) {
    case 0: return "Tailscale isn't connected on this computer.";
    case 1: return "Verify with Tailscale first.";
    case 2:
      return "Corvane doesn't know this computer's Tailscale address yet. Connect once over Tailscale from the "
             "Tailscale list, or allow the relay.";
    case 3: return name + " is still starting up. Try again in a moment.";
    case 4:
      return name +
             " is on, but its Tailscale is disconnected. On Windows this happens when nobody is signed in and Run "
             "unattended is off.";
    case 5: return name + " looks switched off or asleep.";
    default:
      return "Corvane did not answer on that device. It must be running, hosting, and verified with Tailscale.";
  }
}

namespace {

// Looks at the finished plan and not at the URL passed in, since the planner may have left that
// URL out.
bool has_lan(const endpoint_plan::Plan& plan) {
  for (const auto& c : plan) {
    if (c.kind == CandidateKind::lan) return true;
  }
  return false;
}

// The message of a policy refusal, chosen from the context's facts.
std::uint8_t policy_refusal_code(std::uint8_t planner_code, const PathContext& context) {
  // The first match wins, and the local state is tested first: with Tailscale down on this
  // computer, an offline reading for the host would say nothing about the host.
  if (context.local_tailscale == LocalTailscale::NotRunning) return 0;
  if (planner_code == endpoint_plan::REFUSAL_TAILSCALE_NOT_ALLOWED) return 1;
  if (!context.tailnet_url_known) return 2;
  // Needs both facts known and the peer offline. Relay online and recently up gives 3, relay
  // online but not recently up gives 4, relay offline gives 5. If either fact is missing, or the
  // peer is online, the result is 6.
  if (context.relay_online && context.peer_online && !*context.peer_online) {
    if (*context.relay_online) return context.recently_up ? 3 : 4;
    return 5;
  }
  return 6;
}

}  // namespace

std::expected<PlannedCandidates, std::string> plan_candidates_for_pin(TransportPin pin,
                                                                      std::optional<std::string_view> url) {
  endpoint_plan::Plan plan;
  switch (pin.value) {
    // The last argument admits the relay. Lan passes false so that a failed LAN attempt cannot
    // fall back to it, while Relay passes true with no direct URL at all.
    case TransportPin::Lan: plan = endpoint_plan::plan_viewer_candidates(url, std::nullopt, false); break;
    case TransportPin::Relay: plan = endpoint_plan::plan_viewer_candidates(std::nullopt, std::nullopt, true); break;
    case TransportPin::Tailscale: plan = endpoint_plan::plan_tailscale_pinned(url); break;
    // An unrecognized value is an error and is not treated as unset, so a misspelt pin cannot
    // quietly run over a different transport.
    case TransportPin::Invalid:
      return std::unexpected(std::string(
          "CORVANE_TEST_FORCE_TRANSPORT is set to an unrecognized value (expected `lan`, `relay` or `tailscale`)"));
    case TransportPin::Unset: plan = endpoint_plan::plan_viewer_candidates(url, std::nullopt, true); break;
  }
  // Turning an empty plan into an error guarantees at least one entry on success;
  // pinned_probe_endpoint relies on this when it calls front().
  if (plan.empty()) {
    return std::unexpected("CORVANE_TEST_FORCE_TRANSPORT=" + std::string(pin.name()) +
                           " but no usable candidate for this host");
  }
  // Must be worked out before the plan is moved into the result on the next line.
  const bool lan = has_lan(plan);
  return PlannedCandidates{std::move(plan), lan};
}

std::expected<std::optional<std::string>, std::string> pinned_probe_endpoint(TransportPin pin,
                                                                             std::optional<std::string_view> url) {
  auto planned = plan_candidates_for_pin(pin, url);
  if (!planned) return std::unexpected(std::move(planned.error()));
  return planned->plan.front().url;
}

// Besides returning the plan it logs the receipt and publishes policy and refusal in the viewer
// status, so a call is visible to the user. The context matters for the plan only when no pin is
// set.
std::expected<PlannedCandidates, PlanRefusal> plan_candidates_with_pin(std::optional<std::string_view> direct_url,
                                                                       const PathContext& context) {
  const auto pin = transport_pin();
  const bool pinned = pin != TransportPin::Unset;
  // A placeholder, since std::expected needs a value here; both branches below overwrite it.
  std::expected<PlannedCandidates, PlanRefusal> result = std::unexpected(PlanRefusal{});
  // Mirrors the result in the form path_receipt wants. An error with no code inside stands for a
  // pin refusal, so the failing pinned branch leaves this as it is.
  PlanOutcome outcome = std::unexpected(std::nullopt);
  if (pinned) {
    auto planned = plan_candidates_for_pin(pin, direct_url);
    if (planned) {
      // The plan is copied here before the next line moves it away.
      outcome = planned->plan;
      result = std::move(*planned);
    } else {
      result = std::unexpected(PlanRefusal{std::move(planned.error()), std::string(PIN_REFUSAL_HINT), PIN_REFUSAL_CODE});
    }
  } else {
    auto planned =
        endpoint_plan::plan_with_policy(context.policy, context.tailscale_direct, context.local_tailscale, direct_url);
    if (planned) {
      outcome = *planned;
      const bool lan = has_lan(*planned);
      result = PlannedCandidates{std::move(*planned), lan};
    } else {
      // The planner's code is an input, not the answer: it is combined with the context's facts
      // into the code that picks the message and the status token.
      const std::uint8_t code = policy_refusal_code(planned.error(), context);
      outcome = std::unexpected(std::optional<std::uint8_t>(code));
      result = std::unexpected(PlanRefusal{refusal_message(code, context.display_name), std::nullopt, code});
    }
  }
  const std::size_t plan_len = result ? result->plan.size() : 0;
  logging::info(VIEWER_LOG_TARGET, "[CV-VIEW] viewer candidate plan " + std::string(pinned ? "PINNED" : "INERT") +
                                       " CORVANE_TEST_FORCE_TRANSPORT=" + std::string(pin.name()) +
                                       " plan_len=" + std::to_string(plan_len));
  logging::info(VIEWER_LOG_TARGET, path_receipt(pinned, context.relay_once, context.policy, outcome));
  {
    auto status = viewer_status();
    if (pinned) {
      status->path_policy.reset();
    } else if (context.relay_once) {
      // context.policy was already switched to automatic by the permission, so the stored policy
      // is named here by hand.
      status->path_policy = "never_relay";
    } else {
      status->path_policy = std::string(context.policy.token());
    }
    // A pin refusal leaves the reason empty; its text and hint travel in the returned error alone.
    // A successful plan clears the reason of an earlier refusal.
    if (!result && result.error().code != PIN_REFUSAL_CODE) {
      status->refusal_reason = std::string(refusal_token(result.error().code));
    } else {
      status->refusal_reason.reset();
    }
    status->tailnet_url_known = context.tailnet_url_known;
  }
  return result;
}

// ---------------------------------------------------------------- receipt and learning

std::string path_receipt(bool pinned, bool relay_once, PathPolicy policy, const PlanOutcome& result) {
  // Builds a single log line. With relay_once set and a refusal of code 5 it ends in
  // "policy=never_relay override=relay_once plan= outcome=refused:host_offline". A pinned run
  // hides both the policy and the override.
  std::string policy_part;
  std::string override_part;
  if (pinned) {
    policy_part = "pinned";
  } else if (relay_once) {
    policy_part = "never_relay";
    override_part = " override=relay_once";
  } else {
    policy_part = std::string(policy.token());
  }
  if (result) {
    const std::string first = result->empty() ? std::string("none") : std::string(result->front().kind.token());
    return "[CV-VIEW] path policy=" + policy_part + override_part + " plan=" + endpoint_plan::plan_kinds_token(*result) +
           " outcome=" + first;
  }
  const std::string_view token = result.error() ? refusal_token(*result.error()) : std::string_view("pin");
  return "[CV-VIEW] path policy=" + policy_part + override_part + " plan= outcome=refused:" + std::string(token);
}

// Returns a short token for the outcome instead of an error. The checks run from cheap to costly,
// and nothing is written until plan_learn has found a difference from the stored record.
std::string learn_host_direct_paths(std::string_view host_device_id, const corvane_proto::HostDirectPaths& announced) {
  if (host_device_id.empty()) return "no_host";
  const bool tailscale_direct = storage::load_tailscale_direct_enabled();
  if (!tailscale_direct || stored_path_policy(tailscale_direct) == PathPolicy::no_tailscale) return "tailscale_not_allowed";
  std::optional<storage::PairedClient> record;
  for (auto& r : storage::load_paired_hosts()) {
    if (r.user_id == host_device_id && r.status == "active") {
      // Moving out of the loaded list is fine because the list is a temporary that is thrown away
      // after the loop.
      record = std::move(r);
      break;
    }
  }
  if (!record) return "no_record";
  namespace dp = corvane_viewer_core::direct_paths;
  const auto writes = dp::plan_learn(announced, view(record->tailscale_url), view(record->tailscale_url_v6));
  if (writes.v4.kind == dp::LearnDecision::Unchanged && writes.v6.kind == dp::LearnDecision::Unchanged) {
    return "unchanged";
  }
  bool failed = false;
  const std::pair<storage::TailnetFamily, const dp::LearnDecision*> families[] = {
      {storage::TailnetFamily::V4, &writes.v4}, {storage::TailnetFamily::V6, &writes.v6}};
  for (const auto& [family, decision] : families) {
    if (decision->kind == dp::LearnDecision::Unchanged) continue;
    // A null URL is what the store receives for a decision that is neither Unchanged nor Update,
    // so the old address is not kept by accident.
    std::optional<std::string_view> url;
    if (decision->kind == dp::LearnDecision::Update) url = decision->url;
    auto written = storage::set_paired_host_tailscale_url(host_device_id, family, url);
    if (!written) {
      // One failed family does not stop the other, so "write_failed" can still mean that one of
      // the two addresses was stored.
      failed = true;
      logging::warn(LOG_TARGET, "[CV-VIEW] host direct paths: store write failed",
                    {{"error", written.error().to_string()}, {"family", storage::tailnet_family_name(family)}});
    }
  }
  return failed ? "write_failed" : "updated";
}

}  // namespace corvane_desktop::viewer_commands
