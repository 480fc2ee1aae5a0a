// The event loop: one select over the inputs, one input served at a time,
// and the handling of inbound frames, the embedding channels and the media
// channels.
#include <algorithm>
#include <array>

#include "corvane_core/exception_text.h"
#include "corvane_core/io/select.h"
#include "corvane_core/logging.h"
#include "corvane_core/visit.h"
#include "corvane_host_core/control.h"
#include "corvane_proto/acct.h"
#include "corvane_proto/control.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "loop_state.h"

namespace corvane_host_runtime::host_runtime {

namespace {

namespace logging = corvane_core::logging;
namespace mt = corvane_proto::msg_type;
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
  d.set(BRANCH_DRIVER_DEADLINE, !s.driver->next_deadline());
  // The duties that wait for work: a timer of theirs runs only while there
  // is some, so an idle host's loop sleeps.
  d.set(BRANCH_TIMER_10MS, !files_pump_due(s));
  d.set(BRANCH_TIMER_25MS, !s.audio_recovery.waiting());
  return d;
}

// While paused, a session's opening (a viewer's AUTH_REQUEST or
// SESSION_REQUEST on the LAN, the relay's SESSION_READY) is answered at once
// with the not-accepting SESSION_END, so the viewer can say so instead of
// waiting; every other frame is dropped.
sd::Actions refuse_while_paused(LoopState& s, const sd::Source& source, const Frame& bytes, Instant now) {
  if (bytes.size() < corvane_proto::FRAME_HEADER_LEN) return {};
  const std::uint8_t type = bytes[0];
  std::optional<std::string> session_id;
  if (source.is_lan() && (type == mt::AUTH_REQUEST || type == mt::SESSION_REQUEST)) {
    session_id = std::string();
  } else if (source.is_relay() && type == mt::SESSION_READY) {
    const corvane_proto::ByteView body(bytes.data() + corvane_proto::FRAME_HEADER_LEN,
                                       bytes.size() - corvane_proto::FRAME_HEADER_LEN);
    if (auto ready = corvane_host_core::control::parse_agent_session_ready(body)) session_id = ready->session_id;
  }
  if (!session_id) return {};
  limited_line(s.peer_lines, now, logging::Level::Info,
               "[CV-HOST] paused — a session's opening refused as not accepting");
  return {sd::Action::Send{source, corvane_proto::control::build_session_end_not_accepting(*session_id)}};
}

// An inbound frame's batch: refused by the filter, refused or dropped while
// paused, or the engine's answer.
sd::Actions inbound_frame_batch(LoopState& s, const sd::Source& source, const Frame& bytes, Instant now) {
  if (s.config.inbound_filter && s.config.inbound_filter(bytes)) {
    limited_line(s.peer_lines, now, logging::Level::Warn, "[CV-HOST] inbound frame refused by the host's filter");
    return {};
  }
  if (!HOST_ACCEPTING.load()) {
    const bool relay_control =
        !bytes.empty() && (bytes[0] == kAgentStatus || bytes[0] == kWolForward || bytes[0] == kUnpairNotify);
    if (!relay_control) return refuse_while_paused(s, source, bytes, now);
  }
  return dispatch_inbound_frame(s, source, bytes, now);
}

void on_relay_up(LoopState& s, Instant now) {
  {
    auto guard = status();
    guard->relay = RelayState::Connected;
    guard->relay_unreachable.reset();
  }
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
      "timer_1s_wake",    "timer_1s_media",  "timer_25ms",  "timer_700ms", "timer_10ms", "timer_100ms", "timer_250ms",
      "driver_deadline"};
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
  // The memos that count from the loop's start.
  const auto started = std::chrono::steady_clock::now();
  s.cadence.window_start = started;
  s.route_trace_emitted = started;
  s.advertised_generation = s.display_changes_seen;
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
  // Due at the driver's next deadline, off while it has none (the period
  // is never used: every pass sets the next due instant).
  const std::size_t driver_deadline = sel.timer(5s, guarded(s, BRANCH_DRIVER_DEADLINE, on_driver_deadline));
  // No driver tick before this instant (see the follow-up below).
  Instant driver_not_before = started;
  for (;;) {
    if (const auto due = s.driver->next_deadline()) sel.reschedule(driver_deadline, std::max(*due, driver_not_before));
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
      const auto resumed = std::chrono::steady_clock::now();
      sel.reschedule(timer_5s, resumed + 5s);
      driver_not_before = resumed + 5s;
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
  // Every kind of inbound item has its handler (checked when this compiles).
  corvane_core::visit_each(item->value, corvane_core::Ignoring<>{},
                           corvane_core::Overloaded{
                               [&](transport::HostInbound::LanFrame& lan) {
                                 batch = inbound_frame_batch(s, sd::Source::lan(lan.conn_id), lan.bytes, now);
                               },
                               [&](transport::HostInbound::RelayFrame& relay) {
                                 batch = inbound_frame_batch(s, sd::Source::relay(), relay.bytes, now);
                               },
                               [&](transport::HostInbound::LanClosed& closed) {
                                 batch = s.driver->lan_closed(closed.conn_id);
                               },
                               [&](transport::HostInbound::RelayClosed&) {
                                 status()->relay = RelayState::Connecting;
                                 batch = s.driver->relay_closed();
                               },
                               [&](transport::HostInbound::RelayUp&) { on_relay_up(s, now); },
                           });
  // A codeless tailnet confirm waits for the Tailscale daemon first.
  if (defer_tailnet_batch(s, batch)) return;
  const bool ended = carry_out(s, std::move(batch), now);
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
  carry_out(s, std::move(batch), now);
}

void on_video(LoopState& s, std::optional<corvane_host_core::traits::EncodedPacket> packet, Instant now) {
  if (!packet) {
    s.closed_input = "video";
    return;
  }
  // Without an established session the packet is dropped, counted nowhere.
  if (!session_established(s)) return;
  auto* noise = s.driver->media_session();
  const auto source = s.driver->session_source();
  if (noise == nullptr || !source) return;
  auto frames = s.frame_sender.build_video(*noise, *packet);
  if (!frames) {
    logging::warn(LOG_TARGET, "seal failed", {{"error", frames.error().message()}});
    return;
  }
  // A payload too large to send asks the encoder for a keyframe.
  if (s.frame_sender.take_keyframe_request()) s.media->keyframe_requested.store(true);

  std::uint64_t wire_bytes = 0;
  for (const auto& f : *frames) wire_bytes += f.size();
  const std::uint64_t messages = frames->size();
  std::vector<std::uint16_t> counters;
  std::uint64_t route_us = 0;
  Instant route_started{};
  if (s.media_trace) {
    for (const auto& f : *frames) {
      const auto desc = corvane_proto::acct::ByteTally::describe(f);
      if (desc.frame_class == corvane_proto::acct::FrameClass::Video && desc.counter) counters.push_back(*desc.counter);
    }
    route_started = std::chrono::steady_clock::now();
    route_us = host_trace_mach_us();
  }

  bool sent = true;
  if (source->is_relay()) {
    sent = s.relay->send_video_batch(std::move(*frames));
  } else {
    for (auto& f : *frames) sent = route_frame(s, *source, std::move(f)) && sent;
  }

  if (s.media_trace) {
    if (sent) {
      const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                              route_started);
      s.route_trace.note_routed(route_us, packet->timestamp_us, static_cast<std::uint64_t>(took.count()), wire_bytes,
                                messages, counters);
    } else {
      s.route_trace.note_rejected();
    }
    if (now - s.route_trace_emitted >= 1s) {
      flush_host_route_trace(s.route_trace);
      s.route_trace_emitted = now;
    }
  }
  if (s.abr && s.abr->frames_sent != UINT32_MAX) ++s.abr->frames_sent;
  const std::uint64_t bytes = packet->payload.size() + (packet->codec_config ? packet->codec_config->size() : 0);
  const std::uint64_t video_sent = s.media->video_bytes_sent.fetch_add(bytes) + bytes;
  // The file service's video estimate follows every packet, also while its
  // pump sleeps between transfers.
  if (s.file_service) s.file_service->note_video_sent(video_sent, now);

  // The send cadence, logged once a second.
  auto& c = s.cadence;
  if (c.last_packet) {
    const double gap_ms = std::chrono::duration<double, std::milli>(now - *c.last_packet).count();
    c.interval_sum_ms += gap_ms;
    c.interval_max_ms = std::max(c.interval_max_ms, gap_ms);
  }
  c.last_packet = now;
  ++c.packets;
  c.bytes += bytes;
  c.msgs_max = std::max(c.msgs_max, messages);
  if (now - c.window_start >= 1s) {
    const double avg = c.interval_sum_ms / static_cast<double>(std::max<std::uint64_t>(c.packets, 2) - 1);
    logging::info(LOG_TARGET, "[CV-HOST-SEND] route cadence",
                  {{"frames", c.packets},
                   {"inter_avg_ms", avg},
                   {"inter_max_ms", c.interval_max_ms},
                   {"bytes_avg", c.bytes / std::max<std::uint64_t>(c.packets, 1)},
                   {"msgs_max", c.msgs_max}});
    const auto last = c.last_packet;
    c = {};
    c.window_start = now;
    c.last_packet = last;
  }
}

void on_audio(LoopState& s, std::optional<corvane_host_core::audio::EncodedAudio> packet, Instant) {
  if (!packet) {
    // The audio thread ended: video goes on, the branch stays off.
    s.audio_live = false;
    s.audio_rx = {};
    return;
  }
  if (s.media->audio_muted.load()) return;
  if (!session_established(s)) return;
  auto* noise = s.driver->media_session();
  const auto source = s.driver->session_source();
  if (noise == nullptr || !source) return;
  auto frames = s.frame_sender.build_audio(*noise, *packet);
  if (!frames) {
    logging::warn(LOG_TARGET, "audio seal failed", {{"error", frames.error().message()}});
    return;
  }
  for (auto& f : *frames) (void)route_frame(s, *source, std::move(f));
}

void follow_input_geometry(LoopState& s) {
  const std::uint32_t d = s.media->selected_display.load();
  auto& remap = s.injector->remapping();
  if (d == 0 || remap.geometry_display() == d || !s.displays) return;
  const auto g = s.displays->display_geometry(d, 0, 0);
  const auto extent = capture_extent(g.width, g.height);
  remap.set_geometry({static_cast<double>(extent.width), static_cast<double>(extent.height), g.width, g.height,
                      g.origin_x, g.origin_y},
                     d);
  logging::info(LOG_TARGET, "[CV-HOST] input geometry followed the display switch",
                {{"display_id", d}, {"origin_x", g.origin_x}, {"origin_y", g.origin_y}});
}

}  // namespace corvane_host_runtime::host_runtime
