// The event loop: one select over the inputs, one input served at a time,
// and the handling of inbound frames, the embedding channels and the media
// channels.
#include <array>

#include "corvane_core/exception_text.h"
#include "corvane_core/io/select.h"
#include "corvane_core/logging.h"
#include "corvane_host_core/control.h"
#include "loop_state.h"

namespace corvane_host_runtime::host_runtime {

namespace {

namespace logging = corvane_core::logging;
using namespace std::chrono_literals;

// Message types a paused host still hands to the engine (relay control).
constexpr std::uint8_t kAgentStatus = 10;
constexpr std::uint8_t kWolForward = 13;
constexpr std::uint8_t kUnpairNotify = 20;

void log_input_failed(std::size_t branch, const std::exception_ptr& error) {
  logging::error(LOG_TARGET, "[CV-HOST] loop input failed — dropped",
                 {{"branch", branch_name(branch)}, {"error", corvane_core::exception_text(error)}});
}

// A handler whose exception drops its input and leaves the loop running.
template <class Handler>
auto guarded(LoopState& s, std::size_t branch, Handler handler) {
  return [&s, branch, handler](auto&&... args) {
    try {
      handler(s, std::forward<decltype(args)>(args)...);
    } catch (...) {
      log_input_failed(branch, std::current_exception());
    }
  };
}

corvane_core::select::Disabled disabled_branches(const LoopState& s) {
  corvane_core::select::Disabled d(BRANCH_COUNT);
  d.set(BRANCH_EXTERNAL_CONTROL, !s.external_control_live);
  d.set(BRANCH_APPROVED_FRAMES, !s.approved_live);
  const auto source = s.driver->session_source();
  const bool relayed = source && source->is_relay() && session_established(s);
  d.set(BRANCH_VIDEO, s.relay->video_handoff_paused(relayed));
  d.set(BRANCH_AUDIO, !s.audio_live);
  return d;
}

// An inbound frame's batch: refused by the filter, dropped while paused,
// or the engine's answer.
sd::Actions inbound_frame_batch(LoopState& s, const sd::Source& source, const Frame& bytes, Instant now) {
  if (s.config.inbound_filter && s.config.inbound_filter(bytes)) {
    logging::warn(LOG_TARGET, "[CV-HOST] inbound frame refused by the host's filter");
    return {};
  }
  if (!HOST_ACCEPTING.load()) {
    const bool relay_control =
        !bytes.empty() && (bytes[0] == kAgentStatus || bytes[0] == kWolForward || bytes[0] == kUnpairNotify);
    if (!relay_control) return {};
  }
  return dispatch_inbound_frame(s, source, bytes, now);
}

void on_relay_up(LoopState& s, Instant now) {
  status()->relay = RelayState::Connected;
  clear_transient_error();
  push_paired_client_roster(*s.relay);
  if (s.pairing_round && !s.pairing_round->expired(now)) {
    (void)s.relay->send(corvane_host_core::control::build_pairing_init_relay(
        s.identity.device_id, s.identity.host_name, s.identity.platform, s.identity.noise_public_key,
        s.pairing_round->code));
  }
}

}  // namespace

std::string_view branch_name(std::size_t branch) noexcept {
  static constexpr std::array<std::string_view, BRANCH_COUNT> kBranchNames = {
      "external_control", "approved_frames", "inbound",     "commands",   "video",       "audio",       "timer_5s",
      "timer_1s_wake",    "timer_1s_media",  "timer_25ms",  "timer_700ms", "timer_10ms", "timer_100ms", "timer_250ms"};
  return branch < kBranchNames.size() ? kBranchNames[branch] : "unknown";
}

bool session_established(const LoopState& s) {
  return s.driver->session_source().has_value() && s.driver->session_phase() == sd::SessionDriver::Phase::Established;
}

bool desktop_locked(LoopState& s) {
  if (s.config.desktop_state) return s.config.desktop_state();
  return s.platform->screen_locked().value_or(false);
}

net::awaitable<void> run_loop(LoopState& s) {
  corvane_core::select::Select<> sel(corvane_core::select::random_seed());
  // The branches in their fixed order (BRANCH_*).
  sel.channel(s.external_control_rx, guarded(s, BRANCH_EXTERNAL_CONTROL, on_external_control));
  sel.channel(s.approved_rx, guarded(s, BRANCH_APPROVED_FRAMES, on_approved_frame));
  sel.channel(s.inbound_rx, guarded(s, BRANCH_INBOUND, on_inbound));
  sel.channel(s.commands_rx, guarded(s, BRANCH_COMMANDS, on_command));
  sel.channel(s.video_rx, guarded(s, BRANCH_VIDEO, on_video));
  sel.channel(s.audio_rx, guarded(s, BRANCH_AUDIO, on_audio));
  const std::size_t timer_5s = sel.timer(5s, guarded(s, BRANCH_TIMER_5S, on_timer_5s));
  sel.timer(1s, guarded(s, BRANCH_TIMER_1S_WAKE, on_timer_1s_wake));
  sel.timer(1s, guarded(s, BRANCH_TIMER_1S_MEDIA, on_timer_1s_media));
  sel.timer(25ms, guarded(s, BRANCH_TIMER_25MS, on_timer_25ms));
  sel.timer(700ms, guarded(s, BRANCH_TIMER_700MS, on_timer_700ms));
  sel.timer(10ms, guarded(s, BRANCH_TIMER_10MS, on_timer_10ms));
  sel.timer(100ms, guarded(s, BRANCH_TIMER_100MS, on_timer_100ms));
  sel.timer(250ms, guarded(s, BRANCH_TIMER_250MS, on_timer_250ms));
  for (;;) {
    const std::size_t branch = co_await sel.next(disabled_branches(s));
    // Waiting the handling needs (teardown's end of the accept task, for
    // one): no other input is served meanwhile.
    if (auto follow_up = std::exchange(s.follow_up, {})) {
      try {
        co_await follow_up();
      } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) throw;
        log_input_failed(branch, std::current_exception());
      } catch (...) {
        log_input_failed(branch, std::current_exception());
      }
      // The ticks the wait missed are not made up: the frames queued
      // meanwhile reach the engine before it next judges silence.
      sel.reschedule(timer_5s, std::chrono::steady_clock::now() + 5s);
    }
    if (s.teardown_requested || s.closed_input) co_return;
  }
}

void on_inbound(LoopState& s, std::optional<transport::HostInbound> item, Instant now) {
  if (!item) {
    s.closed_input = "inbound";
    return;
  }
  sd::Actions batch;
  if (auto* lan = std::get_if<transport::HostInbound::LanFrame>(&item->value)) {
    batch = inbound_frame_batch(s, sd::Source::lan(lan->conn_id), lan->bytes, now);
  } else if (auto* relay = std::get_if<transport::HostInbound::RelayFrame>(&item->value)) {
    batch = inbound_frame_batch(s, sd::Source::relay(), relay->bytes, now);
  } else if (auto* closed = std::get_if<transport::HostInbound::LanClosed>(&item->value)) {
    batch = s.driver->lan_closed(closed->conn_id);
  } else if (item->is<transport::HostInbound::RelayClosed>()) {
    status()->relay = RelayState::Connecting;
    batch = s.driver->relay_closed();
  } else {
    on_relay_up(s, now);
  }
  // A codeless tailnet confirm waits for the Tailscale daemon first.
  if (defer_tailnet_batch(s, batch)) return;
  const bool ended = carry_out(s, std::move(batch));
  follow_input_geometry(s);
  flush_route_trace_after(s, ended);
}

void on_external_control(LoopState& s, std::optional<Frame> frame, Instant) {
  if (!frame) {
    s.external_control_live = false;
    return;
  }
  if (!session_established(s)) {
    logging::debug(LOG_TARGET, "external control frame dropped — no streaming session");
    return;
  }
  const bool sent = route_frame(s, *s.driver->session_source(), std::move(*frame));
  logging::info(LOG_TARGET, "[CV-HOST] routed an external plaintext control frame", {{"sent", sent}});
}

void on_approved_frame(LoopState& s, std::optional<Frame> frame, Instant now) {
  if (!frame) {
    s.approved_live = false;
    return;
  }
  logging::info(LOG_TARGET, "[CV-HOST] re-entering an operator-approved inbound frame", {{"len", frame->size()}});
  auto batch = s.driver->handle_operator_approved_frame(sd::Source::relay(), *frame, *s.injector, now);
  carry_out(s, std::move(batch));
}

void on_video(LoopState& s, std::optional<corvane_host_core::traits::EncodedPacket> packet, Instant) {
  if (!packet) {
    s.closed_input = "video";
    return;
  }
  // Sealing and sending video are not carried out yet: every packet is
  // dropped, as one without an established session is.
}

void on_audio(LoopState& s, std::optional<corvane_host_core::audio::EncodedAudio> packet, Instant) {
  if (!packet) {
    // The audio thread ended: video goes on, the branch stays off.
    s.audio_live = false;
    s.audio_rx = {};
    return;
  }
  if (s.media->audio_muted.load()) return;
  // Sealing and sending audio are not carried out yet.
}

void follow_input_geometry(LoopState& s) {
  const std::uint32_t d = s.media->selected_display.load();
  if (d == 0 || s.input_geometry.display_id == d || !s.displays) return;
  const auto g = s.displays->display_geometry(d, 0, 0);
  s.input_geometry = {d, capture_extent(g.width, g.height), g.width, g.height, g.origin_x, g.origin_y};
  logging::info(LOG_TARGET, "[CV-HOST] input geometry followed the display switch",
                {{"display_id", d}, {"origin_x", g.origin_x}, {"origin_y", g.origin_y}});
}

}  // namespace corvane_host_runtime::host_runtime
