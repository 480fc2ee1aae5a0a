/*
 * Dials the relay for a short presence check: sign in, fetch the device list, optionally ask for a
 * host to be woken, then hang up. DialMachine holds the protocol and does no I/O; run_control_dial
 * feeds it what the relay client delivers and carries out the step it returns. PresenceStore keeps
 * what such dials learn: the last device list, when hosts came online, wake requests and the wait
 * after a refusal. The store is fed through store_presence_snapshot and
 * note_presence_dial_outcome, not by the runner itself, and the free functions at the end share
 * one process-wide instance.
 */
#include "corvane_desktop/relay_control.h"

#include <algorithm>
#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane_core/channel.h"
#include "corvane_core/clock.h"
#include "corvane_core/io/clock_wait.h"
#include "corvane_core/logging.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_viewer_core/control.h"
#include "corvane_viewer_core/io/dial_guard.h"
#include "corvane_viewer_core/io/relay.h"

namespace corvane_desktop::relay_control {

namespace net = boost::asio;
namespace mt = corvane_proto::msg_type;
namespace logging = corvane_core::logging;
namespace vc = corvane_viewer_core;

// ---------------------------------------------------------------- DialMachine

DialMachine::DialMachine(std::string device_id, std::string client_label, std::optional<std::string> wake_target)
    : device_id_(std::move(device_id)), client_label_(std::move(client_label)), wake_target_(std::move(wake_target)) {}

// Advances the dial by one input and returns the step to carry out. An empty result means the
// input does not matter in the current state; the runner then just reads on, and its deadline
// bounds how long that can last.
std::optional<DialStep> DialMachine::on_input(const DialInput& input) {
  if (const auto* m = input.get_if<DialInput::Message>()) {
    // Honoured in every state, before authentication too.
    if (m->type == mt::UNPAIR_NOTIFY) {
      auto host = vc::control::parse_unpair_notify(m->body);
      if (!host) return std::nullopt;
      // Recorded before the acknowledgement is built, so the host still reaches take_unpaired()
      // when building the frame fails.
      unpaired_.push_back(*host);
      auto ack = corvane_proto::build_message(mt::UNPAIR_ACK, corvane_proto::Value::array({corvane_proto::Value::str(*host)}));
      if (!ack) return std::nullopt;
      return DialStep::Send{std::move(*ack)};
    }
    switch (state_) {
      case DialState::AwaitAuth: {
        // Frames of another type are skipped without leaving the state, so unrelated traffic
        // between request and answer does not fail the dial. The two states below do the same.
        if (m->type != mt::AUTH_RESPONSE) return std::nullopt;
        auto auth = vc::control::parse_auth_response(m->body);
        if (!auth) return finish(DialStep::Fail{std::string(MALFORMED_AUTH)});
        if (!auth->ok) {
          return finish(DialStep::Fail{std::string(AUTH_REFUSED_PREFIX) +
                                       auth->reason_text.value_or(std::string(NO_REASON_GIVEN))});
        }
        state_ = DialState::AwaitDeviceList;
        return DialStep::Send{vc::device_list::build_device_list_request()};
      }
      case DialState::AwaitDeviceList: {
        if (m->type != mt::MSG_DEVICE_LIST) return std::nullopt;
        auto list = vc::device_list::parse_device_list(m->body);
        if (!list) return finish(DialStep::Fail{std::string(MALFORMED_DEVICE_LIST)});
        devices_ = std::move(*list);
        // Takes the target out of the member, so one machine asks for a wake at most once. Without
        // a target the device list is all the dial came for, and it ends here.
        auto target = std::exchange(wake_target_, std::nullopt);
        if (!target) return finish(DialStep::Done{});
        state_ = DialState::AwaitWolStatus;
        return DialStep::Send{vc::device_list::build_wol_request(*target)};
      }
      case DialState::AwaitWolStatus: {
        if (m->type != mt::WOL_STATUS) return std::nullopt;
        // The dial counts as done whatever the parse yields: the device list is already held, and
        // a poor wake answer should not cost the caller that list.
        wol_status_ = vc::device_list::parse_wol_status(m->body);
        return finish(DialStep::Done{});
      }
      default:
        return std::nullopt;
    }
  }
  if (input.is<DialInput::Connected>()) {
    // Only the first Connected sends the auth request; a repeated one finds a later state and is
    // ignored.
    if (state_ != DialState::AwaitConnect) return std::nullopt;
    state_ = DialState::AwaitAuth;
    return DialStep::Send{vc::control::build_auth_request(device_id_, client_label_)};
  }
  if (const auto* c = input.get_if<DialInput::Closed>()) {
    // A close after the end is expected and stays silent. In the other states it means an answer
    // is still owed, so it becomes a failure carrying the cause.
    if (state_ == DialState::Finished) return std::nullopt;
    return finish(DialStep::Fail{std::string(CLOSED_MID_DIAL_PREFIX) + c->cause});
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- the gate

std::optional<std::string> relay_dial_block_reason() {
  // Tells why a control dial may not run now, or nothing when it may. Before the viewer has
  // started nothing blocks. After that, a missing transport reads as an attempt still being made
  // and "relay" as a session on the relay; another transport leaves the relay free for the dial.
  if (!viewer_commands::VIEWER_STARTED.load()) return std::nullopt;
  const std::optional<std::string> transport = viewer_commands::viewer_transport();
  if (!transport) return std::string("a session attempt is in flight");
  if (*transport == "relay") return std::string("a relay session is active");
  return std::nullopt;
}

// ---------------------------------------------------------------- the runner

net::awaitable<std::expected<DialResult, std::string>> run_control_dial(std::string relay_url,
                                                                       std::string viewer_device_id,
                                                                       std::string client_label,
                                                                       std::optional<std::string> wake_target,
                                                                       bool wait_for_slot, DialOptions options,
                                                                       corvane_core::clock::ClockPtr clock) {
  using namespace net::experimental::awaitable_operators;
  namespace dg = vc::dial_guard;
  namespace tr = vc::transport;

  // The permit lives in the coroutine frame, so the slot stays claimed through the close and the
  // tombstoning below. With TryOnly a taken slot ends the call with DIAL_IN_FLIGHT.
  auto permit = co_await dg::claim_control_dial(wait_for_slot ? dg::Claim::Wait : dg::Claim::TryOnly);
  if (!permit) co_return std::unexpected(std::string(DIAL_IN_FLIGHT));
  // Asked after the claim, not before: waiting for the slot can take a while, and a session may
  // have started in the meantime.
  if (auto reason = relay_dial_block_reason()) co_return std::unexpected(std::string(DIAL_GATED_PREFIX) + *reason);

  auto executor = co_await net::this_coro::executor;
  auto [tx, rx] = corvane_core::channel::bounded<tr::ViewerInbound>(tr::DIAL_PLANE_CAPACITY);
  auto client = tr::relay::RelayClient::connect(executor, relay_url, std::move(tx));
  DialMachine machine(std::move(viewer_device_id), std::move(client_label), std::move(wake_target));
  // Counted from here, so time spent waiting for the slot does not shorten the dial itself.
  const auto deadline_at = clock->now() + options.deadline;

  std::optional<std::string> failure;
  bool done = false;
  while (!done && !failure) {
    // Tested on each pass and not only when the wait expires, because a steady run of queued
    // frames would otherwise never reach the wait and could outlast the deadline.
    if (clock->now() >= deadline_at) {
      failure = std::string(DIAL_TIMED_OUT);
      break;
    }
    // Items already queued are handled before any waiting; the coroutine suspends only once the
    // channel is empty. Disconnected means the sending side is gone, so no answer can follow.
    auto item = rx.try_recv();
    if (!item) {
      if (item.error() == corvane_core::channel::RecvError::Disconnected) {
        failure = std::string(DIAL_TRANSPORT_ENDED);
        break;
      }
      // Named awaitables: g++ 12 mishandles temporaries inside co_await.
      auto ready = rx.wait_ready();
      auto expiry = corvane_core::clock_wait::wait_until(*clock, deadline_at);
      // The first of the two to finish wins and the other is cancelled. Index 0 only says that
      // something may be readable, so the loop goes back to try_recv; index 1 is the deadline.
      const auto woke = co_await (std::move(ready) || std::move(expiry));
      if (woke.index() == 1) failure = std::string(DIAL_TIMED_OUT);
      continue;
    }
    std::optional<DialStep> step;
    if (item->is<tr::ViewerInbound::RelayUp>()) {
      step = machine.on_input(DialInput::Connected{});
    } else if (const auto* f = item->get_if<tr::ViewerInbound::RelayFrame>()) {
      if (f->bytes.size() < corvane_proto::FRAME_HEADER_LEN) continue;  // shorter than a header: dropped
      // The first byte is the message type and the body starts after the header. The body is a
      // view into the item, which is valid only for this pass, so the machine has to parse it
      // within the call.
      step = machine.on_input(DialInput::Message{f->bytes[0], ByteView(f->bytes).subspan(corvane_proto::FRAME_HEADER_LEN)});
    } else if (const auto* c = item->get_if<tr::ViewerInbound::RelayClosed>()) {
      step = machine.on_input(DialInput::Closed{c->cause.display()});
    }
    if (!step) continue;
    if (auto* send = step->get_if<DialStep::Send>()) {
      client.send(std::move(send->frame));
    } else if (step->is<DialStep::Done>()) {
      done = true;
    } else if (const auto* fail = step->get_if<DialStep::Fail>()) {
      failure = fail->reason;
    }
  }
  // Reached on success, failure and timeout alike, so the relay connection is closed before the
  // coroutine returns.
  co_await client.close();
  if (failure) co_return std::unexpected(*failure);

  DialResult result{machine.take_devices(), machine.take_unpaired(), machine.take_wol_status()};
  for (const auto& host : result.unpaired) {
    // A tombstone that cannot be written is logged and the loop goes on, so one host's storage
    // error costs neither the remaining hosts nor the dial's result.
    auto changed = viewer_commands::tombstone_unpaired_host(host, corvane_core::clock::unix_now_secs());
    if (changed) {
      logging::info(LOG_TARGET, "[CV-DIAL] host unpaired us \u2014 local pin tombstoned (presence dial)",
                    {{"host", host}, {"found", *changed}});
    } else {
      logging::error(LOG_TARGET, "[CV-DIAL] could not tombstone the unpaired host",
                     {{"error", changed.error().to_string()}, {"host", host}});
    }
  }
  co_return result;
}

// ---------------------------------------------------------------- presence

PresenceEntry PresenceEntry::from(const DevInfo& device) {
  // Copies only what the relay really told: an empty power state, platform or host version is
  // treated like a missing one, and a missing readiness leaves the entry's default.
  PresenceEntry e;
  if (device.readiness) e.readiness = *device.readiness;
  if (device.power_state && !device.power_state->empty()) e.power_state = device.power_state;
  if (!device.platform.empty()) e.platform = device.platform;
  if (device.host_version && !device.host_version->empty()) e.host_version = device.host_version;
  e.inventory = device.inventory;
  e.online = device.online;
  e.wakeable = device.wakeable;
  return e;
}

// Seconds to wait after the given number of refusals: 60 for the first, doubled for each further
// one, at most an hour. Six refusals give 60 << 5 = 1920; seven would give 3840 and are cut to
// 3600. The shift is held at 20 because a count of 64 or more would be undefined for a 64-bit
// value. Zero refusals give 60 as well.
std::uint64_t admission_delay_secs(std::uint32_t refusals) noexcept {
  const std::uint32_t doublings = std::min<std::uint32_t>(refusals == 0 ? 0 : refusals - 1, 20);
  return std::min<std::uint64_t>(60ULL << doublings, 3600);
}

// Names the set of active hosts as one string, used as the key of the admission backoff. Sorting
// makes it independent of roster order: active "b" and "a" give "a,b". With no active host the
// result is empty, which presence_dial_skip_reason takes as nothing to dial for.
std::string active_host_fingerprint(const std::vector<corvane_core::storage::PairedClient>& roster) {
  std::vector<std::string> ids;
  for (const auto& r : roster) {
    if (r.status == "active") ids.push_back(r.user_id);
  }
  std::sort(ids.begin(), ids.end());
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ',';
    out += id;
  }
  return out;
}

PresenceStore::PresenceStore(Clock now) : now_(std::move(now)) {}

// Replaces the whole snapshot and rebuilds the online-since times by comparing the new list with
// the old one. Both mutexes are held so the two change together; presence_mu_ comes first, and
// code that needs both must keep that order.
void PresenceStore::store_presence_snapshot(const std::vector<DevInfo>& devices) {
  std::map<std::string, PresenceEntry> entries;
  // When a device id occurs twice in the list, the later entry wins.
  for (const auto& d : devices) entries.insert_or_assign(d.device_id, PresenceEntry::from(d));
  const std::uint64_t now = now_();
  std::lock_guard presence_lock(presence_mu_);
  std::lock_guard online_lock(online_since_mu_);
  std::map<std::string, std::uint64_t> since;
  // With no earlier snapshot, or an empty one, there is nothing to compare with. Hosts that are
  // online then get no time, as they may have been up for days.
  if (presence_ && !presence_->entries.empty()) {
    for (const auto& [id, entry] : entries) {
      if (!entry.online) continue;
      auto before = presence_->entries.find(id);
      // A device missing from the last snapshot gets no time either: its appearance in the list
      // does not show that it just came up.
      if (before == presence_->entries.end()) continue;
      // Seen offline before and online now, so it came up between the snapshots and gets this
      // one's time. If it was offline at 1000 and online at 1060 the value is 1060, and a snapshot
      // at 1120 that still shows it online keeps 1060. Going offline drops the value, as the map
      // starts empty.
      if (!before->second.online) {
        since[id] = now;
      } else if (online_since_) {
        if (auto kept = online_since_->find(id); kept != online_since_->end()) since[id] = kept->second;
      }
    }
  }
  online_since_ = std::move(since);
  presence_ = PresenceSnapshot{std::move(entries), now};
}

std::optional<PresenceEntry> PresenceStore::presence_for(std::string_view device_id) const {
  const std::uint64_t now = now_();
  std::lock_guard lock(presence_mu_);
  if (!presence_) return std::nullopt;
  // A snapshot stamped later than the present, as after the clock was set back, counts as age 0;
  // the unsigned subtraction would otherwise wrap to a huge age. An age of exactly
  // PRESENCE_FRESH_SECS still passes.
  const std::uint64_t age = presence_->taken_at_unix > now ? 0 : now - presence_->taken_at_unix;
  if (age > PRESENCE_FRESH_SECS) return std::nullopt;
  auto it = presence_->entries.find(std::string(device_id));
  if (it == presence_->entries.end()) return std::nullopt;
  return it->second;
}

// Unlike presence_for this ignores the snapshot's age, since a device's platform does not go stale
// the way its online state does.
std::optional<std::string> PresenceStore::platform_for(std::string_view device_id) const {
  std::lock_guard lock(presence_mu_);
  if (!presence_) return std::nullopt;
  auto it = presence_->entries.find(std::string(device_id));
  if (it == presence_->entries.end()) return std::nullopt;
  return it->second.platform;
}

std::optional<std::uint64_t> PresenceStore::presence_at_unix() const {
  std::lock_guard lock(presence_mu_);
  if (!presence_) return std::nullopt;
  return presence_->taken_at_unix;
}

namespace {
bool within_recent(std::optional<std::uint64_t> at, std::uint64_t now) {
  // A time in the future is not recent. Testing that first also keeps the unsigned subtraction
  // from wrapping.
  return at && *at <= now && now - *at <= RECENTLY_UP_SECS;
}
}  // namespace

std::optional<std::uint64_t> PresenceStore::online_since(std::string_view device_id) const {
  std::lock_guard lock(online_since_mu_);
  if (!online_since_) return std::nullopt;
  auto it = online_since_->find(std::string(device_id));
  if (it == online_since_->end()) return std::nullopt;
  return it->second;
}

// True when the host was seen coming online, or was asked to wake, within RECENTLY_UP_SECS. The
// two locks are taken one after the other, never nested, so there is no lock order to keep here.
bool PresenceStore::host_recently_up(std::string_view device_id) const {
  const std::uint64_t now = now_();
  const std::optional<std::uint64_t> since = online_since(device_id);
  std::optional<std::uint64_t> woken;
  {
    std::lock_guard lock(wake_requested_mu_);
    if (wake_requested_) {
      if (auto it = wake_requested_->find(std::string(device_id)); it != wake_requested_->end()) woken = it->second;
    }
  }
  return within_recent(since, now) || within_recent(woken, now);
}

void PresenceStore::note_wake_requested(std::string_view device_id) {
  const std::uint64_t now = now_();
  std::lock_guard lock(wake_requested_mu_);
  // The map is created on the first request. A repeated request for the same host overwrites the
  // time and so restarts its window.
  if (!wake_requested_) wake_requested_.emplace();
  (*wake_requested_)[std::string(device_id)] = now;
}

std::optional<std::string> PresenceStore::presence_dial_skip_reason(std::string_view fingerprint) const {
  const std::uint64_t now = now_();
  std::lock_guard lock(admission_mu_);
  if (fingerprint.empty()) return std::string(NO_PAIRED_HOSTS);
  // The wait applies only to the roster that was refused; pairing or unpairing a host changes the
  // fingerprint and lets the next dial through at once. With retry_at_unix 1060 and a clock of
  // 1015 the reason ends in "45s".
  if (fingerprint == admission_.key && admission_.refusals != 0 && now < admission_.retry_at_unix) {
    return std::string(NOT_RECOGNISED_PREFIX) + std::to_string(admission_.retry_at_unix - now) + "s";
  }
  return std::nullopt;
}

// Updates the backoff after a dial. Success clears it, a not-paired refusal lengthens it, and
// another failure only renews a wait that is already in force.
void PresenceStore::note_presence_dial_outcome(std::string_view fingerprint, std::optional<std::string_view> failure) {
  const std::uint64_t now = now_();
  auto retry_from = [now](std::uint32_t refusals) {
    const std::uint64_t delay = admission_delay_secs(refusals);
    // Stops at the largest value instead of wrapping, since a wrapped retry time would lie in the
    // past and end the wait at once.
    return now > std::numeric_limits<std::uint64_t>::max() - delay ? std::numeric_limits<std::uint64_t>::max()
                                                                   : now + delay;
  };
  std::lock_guard lock(admission_mu_);
  if (!failure) {
    admission_ = AdmissionBackoff{};
    return;
  }
  if (failure->find(DEVICE_NOT_PAIRED) != std::string_view::npos) {
    // Refusals counted for another roster do not carry over, so a changed one starts again at one.
    // For the same roster, a refusal at 1000 sets the retry to 1060 and a second at 1060 adds 120,
    // giving 1180.
    if (admission_.key != fingerprint) admission_ = AdmissionBackoff{};
    admission_.key = std::string(fingerprint);
    // The count stops at its maximum, because wrapping to zero would read as no refusal at all.
    if (admission_.refusals != std::numeric_limits<std::uint32_t>::max()) ++admission_.refusals;
    admission_.retry_at_unix = retry_from(admission_.refusals);
    return;
  }
  // A timeout or lost connection says nothing about pairing, so on its own it sets no wait. After
  // an earlier refusal the same delay starts anew, without raising the count.
  if (admission_.refusals == 0) return;
  admission_.retry_at_unix = retry_from(admission_.refusals);
}

AdmissionBackoff PresenceStore::admission() const {
  std::lock_guard lock(admission_mu_);
  return admission_;
}

// Empties the four parts under their own locks, one at a time, so another thread may briefly see
// some cleared and others not.
void PresenceStore::reset() {
  {
    std::lock_guard lock(presence_mu_);
    presence_.reset();
  }
  {
    std::lock_guard lock(online_since_mu_);
    online_since_.reset();
  }
  {
    std::lock_guard lock(wake_requested_mu_);
    wake_requested_.reset();
  }
  std::lock_guard lock(admission_mu_);
  admission_ = AdmissionBackoff{};
}

PresenceStore& store() {
  // Built on the first call; C++ makes that initialisation safe when several threads arrive
  // together.
  static PresenceStore process_store([] { return corvane_core::clock::unix_now_secs(); });
  return process_store;
}

void store_presence_snapshot(const std::vector<DevInfo>& devices) { store().store_presence_snapshot(devices); }
std::optional<PresenceEntry> presence_for(std::string_view device_id) { return store().presence_for(device_id); }
std::optional<std::string> platform_for(std::string_view device_id) { return store().platform_for(device_id); }
std::optional<std::uint64_t> presence_at_unix() { return store().presence_at_unix(); }
bool host_recently_up(std::string_view device_id) { return store().host_recently_up(device_id); }
void note_wake_requested(std::string_view device_id) { store().note_wake_requested(device_id); }
std::optional<std::string> presence_dial_skip_reason(std::string_view fingerprint) {
  return store().presence_dial_skip_reason(fingerprint);
}
void note_presence_dial_outcome(std::string_view fingerprint, std::optional<std::string_view> failure) {
  store().note_presence_dial_outcome(fingerprint, failure);
}

}  // namespace corvane_desktop::relay_control
