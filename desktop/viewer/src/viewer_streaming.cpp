// A streaming viewer session: inbound dispatch, sealed sends, the input
// drain and the receiver report.
#include "corvane_desktop/viewer_streaming.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "corvane_core/logging.h"
#include "corvane_core/tailnet.h"
#include "corvane_core/trusted_direct.h"
#include "corvane_core/visit.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_desktop/viewer_connect.h"
#include "corvane_desktop/viewer_host_busy.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/host_info.h"
#include "corvane_proto/media_trace.h"
#include "corvane_proto/message_type.h"
#include "corvane_viewer_core/control.h"
#include "corvane_viewer_core/io/evidence.h"
#include "corvane_viewer_core/io/transport.h"
#include "corvane_viewer_linux/display.h"

namespace corvane_desktop::viewer_runtime {

namespace logging = corvane_core::logging;
namespace mt = corvane_proto::msg_type;
namespace rx = corvane_viewer_core::receive;
namespace vcontrol = corvane_viewer_core::control;
namespace vc = corvane_desktop::viewer_commands;
namespace blob = corvane_proto::blob;
using corvane_viewer_linux::display::trace_uptime_raw_micros;

namespace {

// Clamps where a plain cast would wrap: 0x1'0000'0005 becomes 0xFFFF'FFFF and not 5, so a huge
// value cannot pass for a tiny one.
std::uint32_t saturate_u32(std::uint64_t v) noexcept {
  return v > 0xFFFF'FFFFull ? 0xFFFF'FFFFu : static_cast<std::uint32_t>(v);
}

// Most significant byte first, so the bytes 00 00 00 00 00 00 01 2C give 300. It reads eight bytes
// without a length check; callers test the size first.
std::uint64_t read_be64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// Reversed or equal instants give 0. A negative count cast to unsigned would turn into an enormous
// delay.
std::uint64_t elapsed_us(Instant from, Instant to) noexcept {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

std::string one_decimal(double v) { return fmt::format("{:.1f}", v); }

}  // namespace

// The values are placed by position, so their order must match the field order of HostFeatures.
HostFeatures host_features_of(const driver::ConnectionDriver& driver) {
  return HostFeatures{driver.host_flag_5(), driver.host_flag_6(), driver.host_flag_10()};
}

// The provider is tested first, which keeps a missing one from being dereferenced; the switch
// comes next, so the provider is not asked at all while syncing is off.
bool images_allowed(const corvane_core::platform::ClipboardProvider* provider, bool auto_sync) {
  return provider != nullptr && auto_sync && const_cast<corvane_core::platform::ClipboardProvider*>(provider)->supports_images();
}

// Counts events at one stage of the video path and remembers the longest gap between two of them.
// The first event sets only the reference: 1000, 18000, 19000 µs give gaps of 17000 and 1000, so
// the second event's frame is kept. The counter stops at its maximum and does not wrap.
void StageTracker::note(std::uint64_t stage_us, std::uint64_t frame) noexcept {
  if (count != std::numeric_limits<std::uint64_t>::max()) ++count;
  if (previous_us) {
    // A timestamp that runs backwards counts as no gap, yet it still becomes the reference for the
    // next one.
    const std::uint64_t gap = stage_us >= *previous_us ? stage_us - *previous_us : 0;
    // Strictly greater, so among equal gaps the earliest keeps its frame and time.
    if (gap > max_gap_us) {
      max_gap_us = gap;
      max_gap_frame = frame;
      max_gap_event_us = stage_us;
    }
  }
  previous_us = stage_us;
}

Streaming::Streaming(StreamingInit init)
    : transport_(init.transport),
      source_(init.source),
      stats_(init.arrival_bytes),
      clipboard_blobs_(std::make_unique<blob_clipboard::ClipboardBlobs>(init.session_id, false)),
      host_device_id_(std::move(init.host_device_id)),
      host_key_(std::move(init.host_key)),
      noise_(std::move(init.noise)),
      epoch_(init.epoch),
      reassembler_(init.reassembler_seed),
      plane_drops_baseline_(init.plane_drops_baseline),
      displayed_baseline_(init.displayed_baseline),
      features_(init.features),
      host_file_caps_(init.host_file_caps) {
  // Moved in the body because the initializer of clipboard_blobs_ reads init.session_id. The body
  // runs after all the initializers, whatever order the members are declared in.
  session_id_ = std::move(init.session_id);
  // The trackers exist only when tracing was asked for; elsewhere the optional itself serves as
  // the "tracing on" test.
  if (init.media_trace) media_trace_.emplace();
}
Streaming::Streaming(Streaming&&) noexcept = default;
Streaming& Streaming::operator=(Streaming&&) noexcept = default;
Streaming::~Streaming() = default;

// Milliseconds since this session's epoch, or 0 before it. Pings carry this value, so a pong can
// be compared only against the same epoch.
std::uint64_t Streaming::session_ms(Instant now) const noexcept {
  if (now <= epoch_) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - epoch_).count());
}

// ---------------------------------------------------------------- inbound

std::optional<HostEnd> Streaming::on_media(const Bytes& frame, corvane_viewer_core::pump::AuSender& pump,
                                           corvane_viewer_core::traits::AudioOutput* audio,
                                           corvane_core::platform::ClipboardProvider* clipboard,
                                           corvane_viewer_core::traits::VideoDisplaySink* display,
                                           const SharedF64& capture_w, const SharedF64& capture_h, Instant arrival,
                                           Instant now) {
  // A frame whose header does not parse is dropped, and the session goes on; only a returned
  // HostEnd stops it.
  const auto wire = driver::parse_wire(frame);
  if (!wire) return std::nullopt;
  // Residency is noted from the header alone, before the body is opened, so a video frame counts
  // here even if the dispatch then yields no picture.
  if (wire->header.msg_type == mt::VIDEO_FRAME) {
    stats_.note_plane_residency(arrival, now);
    if (media_trace_) {
      const std::uint64_t raw = trace_uptime_raw_micros();
      // The arrival instant and the trace use different clocks, so the arrival is found on the
      // trace clock by subtracting the time spent queued: 5,000,000 µs now with 1,200 queued gives
      // 4,998,800. Too small a reading falls back to 0.
      const std::uint64_t queued = elapsed_us(arrival, now);
      media_trace_->arrival.note(raw >= queued ? raw - queued : 0, wire->header.counter);
    }
  }
  auto output = rx::dispatch(wire->header, wire->body, noise_, reassembler_, stats_, now);
  // Stays empty unless on_control meets a SESSION_END and fills it in.
  std::optional<HostEnd> end;
  // Every kind the dispatch can give is handled here or listed as ignored:
  // a new kind does not compile until it is one or the other.
  corvane_core::visit_each(
      output, corvane_core::Ignoring<rx::Ignore>{},
      corvane_core::Overloaded{
          [&](rx::Video& out) {
            const Instant at = now;
            // A frame without a timestamp travels on with none and adds nothing to the one-way
            // delay; in the trace it appears as frame 0.
            const std::optional<std::uint64_t> ts =
                out.has_timestamp ? std::optional<std::uint64_t>(out.timestamp) : std::nullopt;
            if (media_trace_) media_trace_->dispatch.note(trace_uptime_raw_micros(), ts.value_or(0));
            stats_.note_video_arrival(at);
            if (ts) stats_.note_video_owd(at, *ts);
            if (video_frames_received_ != std::numeric_limits<std::uint64_t>::max()) ++video_frames_received_;
            // Logged before the send, which moves the data out and would leave a size of 0 here.
            logging::debug(LOG_TARGET, "consumer: Frame \u2192 pump",
                           {{"bytes", out.data.size()}, {"is_keyframe", out.keyframe}});
            const bool accepted =
                pump.send(corvane_viewer_core::pump::Au{ts, std::move(out.data), at, out.keyframe, false});
            // Noted only for accepted frames, so a lower count here than at the dispatch stage
            // means that the pump refused some.
            if (accepted && media_trace_) media_trace_->pump.note(trace_uptime_raw_micros(), ts.value_or(0));
          },
          [&](rx::VideoConfig& out) {
            // Configuration takes the same pump as the frames, which keeps it in order with the
            // pictures that depend on it. It carries no timestamp or arrival time, and the last
            // flag marks it as configuration.
            logging::debug(LOG_TARGET, "consumer: CodecConfig \u2192 pump", {{"bytes", out.data.size()}});
            (void)pump.send(
                corvane_viewer_core::pump::Au{std::nullopt, std::move(out.data), std::nullopt, false, true});
          },
          [&](rx::Audio& out) {
            if (audio) audio->play(out.data);
          },
          [&](rx::AudioConfig& out) {
            if (!audio) return;
            // A refused audio configuration is only logged, so video and input carry on without
            // it.
            if (auto r = audio->configure(out.data); !r) {
              logging::warn(LOG_TARGET, "audio configure failed", {{"error", r.error()}});
            }
          },
          [&](rx::VideoGap&) { send_request_keyframe(now); },
          [&](rx::ControlFrame& out) {
            on_control(out.msg_type, out.body, files(), capture_w, capture_h, now, end);
          },
          [&](rx::VirtualDisplayStatus& out) {
            vc::set_virtual_display_removal_state(out.status.removal_supported, out.status.slots);
            vc::set_virtual_display_removal_feedback(out.status.detail);
          },
          [&](rx::Clipboard& out) {
            // Text that arrives while syncing is off is dropped and not kept for later. The
            // sensitive mark is passed along with what is written.
            if (!vc::VIEWER_CLIPBOARD_AUTO_SYNC.load() || !clipboard) return;
            clipboard->write_text_marked(out.text, out.sensitive);
            logging::info(LOG_TARGET, "[CV-VIEW] clipboard applied (inbound)",
                          {{"bytes", out.text.size()}, {"sensitive", out.sensitive}});
          },
          [&](rx::E2ePong& out) { on_e2e_pong(out.payload, arrival, now); },
          [&](rx::E2ePing& out) { send_e2e_pong(out.payload); },
          [&](rx::Blob& out) { on_blob(out.message, clipboard, now); },
          [&](rx::Fs& out) {
            if (!files_) return;
            // Handling one message may produce several replies; they are sealed in the order
            // given.
            for (auto& [type, body] : files_->on_fs_frame(out.message)) seal_and_send(type, body);
          },
          [&](rx::CursorSync& out) { on_cursor(out.x, out.y, display, capture_w, capture_h, now); },
          [&](rx::HostDirectPaths& out) { on_direct_paths(out.paths); },
      });
  return end;
}

// Handles the control messages that arrive within the stream. Only SESSION_END sets end; a message
// that cannot be parsed is otherwise ignored, leaving earlier state as it was.
void Streaming::on_control(std::uint8_t msg_type, const Bytes& body, viewer_files::ViewerFsState* files,
                           const SharedF64& capture_w, const SharedF64& capture_h, Instant now,
                           std::optional<HostEnd>& end) {
  switch (msg_type) {
    case mt::SESSION_END: {
      // Defaults for a body that cannot be parsed: the session still ends, under its own id and as
      // not retryable.
      std::string id = session_id_;
      bool wire_flag = false;
      std::optional<std::string> cause;
      if (auto parsed = vcontrol::parse_session_end_full(body)) {
        id = parsed->session_id;
        wire_flag = parsed->retryable;
        cause = parsed->reason;
      } else {
        logging::warn(LOG_TARGET, "viewer received an unparseable SESSION_END \u2014 ending anyway");
      }
      // Either the flag or this exact text is enough, so retryable = false with "Host
      // disconnected" counts as recoverable, while "host disconnected" does not.
      const bool recoverable = wire_flag || (cause && *cause == "Host disconnected");
      logging::info(LOG_TARGET, "[CV-VIEW] host ended the session \u2014 tearing down",
                    {{"session_id", id},
                     {"recoverable", recoverable},
                     {"wire_flag", wire_flag},
                     {"cause", cause.value_or("<none>")}});
      // The id is moved last because the log call above still reads it.
      end = HostEnd{std::move(id), recoverable};
      return;
    }
    case mt::DISPLAY_INFO: {
      auto info = vcontrol::parse_display_info(body);
      if (!info) return;
      std::vector<std::string> labels;
      labels.reserve(info->displays.size());
      for (const auto& d : info->displays) labels.push_back(d.name);
      // Counted before the labels are moved away, since the log below needs the number.
      const std::size_t count = labels.size();
      vc::set_viewer_displays(std::move(labels), info->current);
      // A message with a zero side still updates the display list but keeps the old extent,
      // because on_cursor divides by these values.
      if (info->width != 0 && info->height != 0) {
        capture_w->store(static_cast<double>(info->width));
        capture_h->store(static_cast<double>(info->height));
        logging::info(LOG_TARGET, "[CV-VIEW] host re-advertised its capture extent",
                      {{"cap_w", info->width}, {"cap_h", info->height}, {"displays", count}, {"selected", info->current}});
      }
      return;
    }
    case mt::MSG_CAPABILITIES: {
      auto caps = vcontrol::parse_capabilities(body);
      if (!caps) {
        logging::warn(LOG_TARGET, "[CV-VIEW] unparseable mid-session MSG_CAPABILITIES \u2014 ignoring",
                      {{"bytes", body.size()}});
        return;
      }
      // Repeats of the same capabilities stop here, so the file state is told only about real
      // changes.
      if (caps->file_caps == host_file_caps_) return;
      const std::uint8_t old = host_file_caps_;
      host_file_caps_ = caps->file_caps;
      if (files) files->on_host_caps(host_file_caps_);
      // This global feeds transfer_available in the status snapshot. It is written only while a
      // transfer session is live; going from 0x02 to 0x06 then turns transfers on in the UI.
      if (viewer_files::SESSION_LIVE.load()) viewer_files::PEER_CAPS.store(host_file_caps_);
      logging::info(LOG_TARGET, "[CV-VIEW-FS] host re-advertised file-transfer capability mid-session",
                    {{"old_blob_caps", old},
                     {"new_blob_caps", host_file_caps_},
                     {"fs_browse", (host_file_caps_ & 0x04) != 0},
                     {"file", (host_file_caps_ & 0x02) != 0}});
      return;
    }
    case mt::HOST_DESKTOP_STATE: {
      auto state = corvane_proto::HostDesktopState::decode(body);
      if (!state) {
        logging::warn(LOG_TARGET, "[CV-VIEW] unparseable HOST_DESKTOP_STATE \u2014 ignoring", {{"bytes", body.size()}});
        return;
      }
      // The guard is a temporary and is gone at the end of this statement, before the log call.
      vc::viewer_status()->desktop_state = state->state;
      logging::info(LOG_TARGET, "[CV-VIEW] host desktop state", {{"state", state->state}, {"detail", state->detail}});
      return;
    }
    case mt::RELAY_PONG: {
      if (body.size() != 8) return;
      const std::uint64_t ts = read_be64(body.data());
      const std::uint64_t now_ms = session_ms(now);
      // The pong returns the session time that send_relay_ping wrote: sent at 12000 and back at
      // 12045 gives 45 ms. A value ahead of our clock cannot be a valid sample, so it is ignored
      // and the last reading stays.
      if (now_ms >= ts) {
        const std::uint32_t rtt = saturate_u32(now_ms - ts);
        vc::viewer_status()->last_relay_rtt_ms = rtt;
        logging::debug(LOG_TARGET, "[RELAY-RTT] viewer\u2194relay one hop", {{"rtt_ms", rtt}});
      } else {
        logging::debug(LOG_TARGET, "relay pong from the future ignored", {{"ts", ts}, {"now_ms", now_ms}});
      }
      return;
    }
    case mt::HOST_BUSY:
      viewer_host_busy::on_control_payload(body);
      return;
    default:
      logging::debug(LOG_TARGET, "viewer received in-stream control frame", {{"msg_type", msg_type}});
      return;
  }
}

// Accepts two payload forms. The four-timestamp trace form is tried first, and whatever does not
// decode as that must be exactly eight bytes holding a session time.
void Streaming::on_e2e_pong(const Bytes& payload, Instant arrival, Instant now) {
  namespace mtr = corvane_proto::media_trace;
  if (auto pong = mtr::ClockTracePong::decode(payload)) {
    const std::uint64_t raw = trace_uptime_raw_micros();
    const std::uint64_t queued = elapsed_us(arrival, now);
    // Uses the time of arrival and not of handling, so waiting in the local queue does not
    // lengthen the measured round trip.
    const std::uint64_t t4 = raw >= queued ? raw - queued : 0;
    if (auto sample = mtr::ClockSample::from_pong(*pong, t4)) {
      // The fraction is kept here for the delay detector, while the status holds whole
      // milliseconds: 1750 µs gives 1.75 here and 1 there.
      last_e2e_rtt_ms_ = static_cast<double>(sample->rtt_us) / 1000.0;
      vc::viewer_status()->last_e2e_rtt_ms = saturate_u32(sample->rtt_us / 1000);
      logging::info(LOG_TARGET, "[CV-TRACE-CLOCK-VIEWER] four-timestamp sample",
                    {{"t1_mac_us", pong->t1},
                     {"t2_host_us", pong->t2},
                     {"t3_host_us", pong->t3},
                     {"t4_mac_us", t4},
                     {"rtt_us", sample->rtt_us},
                     {"host_minus_mac_us", sample->offset_us}});
    } else {
      logging::warn(LOG_TARGET, "[CV-TRACE-CLOCK-VIEWER] invalid four-timestamp sample",
                    {{"t1_mac_us", pong->t1}, {"t2_host_us", pong->t2}, {"t3_host_us", pong->t3}, {"t4_mac_us", t4}});
    }
    return;
  }
  if (payload.size() != 8) {
    logging::debug(LOG_TARGET, "malformed e2e pong ignored", {{"bytes", payload.size()}});
    return;
  }
  const std::uint64_t sent = read_be64(payload.data());
  const std::uint64_t now_ms = session_ms(now);
  // Measured up to now, so unlike the trace form it includes time spent queued. A send time ahead
  // of the clock gives 0, whereas the relay pong is ignored in that case.
  const std::uint64_t rtt = now_ms >= sent ? now_ms - sent : 0;
  last_e2e_rtt_ms_ = static_cast<double>(rtt);
  vc::viewer_status()->last_e2e_rtt_ms = saturate_u32(rtt);
  logging::info(LOG_TARGET, "[E2E-RTT] viewer\u2194host round-trip", {{"rtt_ms", rtt}});
}

void Streaming::on_blob(const corvane_viewer_core::blob_frame::BlobFrame& frame,
                        corvane_core::platform::ClipboardProvider* clipboard, Instant now) {
  // File transfer gets first claim on a blob frame. Only frames it does not claim reach the
  // clipboard, so neither side sees the other's transfers.
  if (files_ && files_->routes_blob(frame)) {
    for (auto& [type, body] : files_->on_blob_frame(frame, now)) seal_and_send(type, body);
    return;
  }
  // Set again before each frame, because the sync switch may have changed in the middle of a
  // transfer.
  clipboard_blobs_->set_enabled(images_allowed(clipboard, vc::VIEWER_CLIPBOARD_AUTO_SYNC.load()));
  auto result = clipboard_blobs_->on_frame(frame, now);
  // Replies go out whether or not an image is complete, as the exchange may need several rounds.
  for (auto& [type, body] : result.out) seal_and_send(type, body);
  if (result.png && clipboard) {
    const bool sensitive = clipboard_blobs_->last_received_sensitive();
    clipboard->write_image_png_marked(*result.png, sensitive);
    logging::info(LOG_TARGET, "[CV-VIEW] clipboard image applied (inbound)",
                  {{"bytes", result.png->size()}, {"sensitive", sensitive}});
  }
}

void Streaming::on_cursor(double x, double y, corvane_viewer_core::traits::VideoDisplaySink* display,
                          const SharedF64& capture_w, const SharedF64& capture_h, Instant now) {
  // Without this feature the host's cursor position is never drawn.
  if (!features_.remote_cursor) return;
  if (last_local_pointer_ms_) {
    const std::uint64_t ms = session_ms(now);
    const std::uint64_t since = ms >= *last_local_pointer_ms_ ? ms - *last_local_pointer_ms_ : 0;
    // Local movement hides the host's cursor for one second. After a move at 5000 ms, an update at
    // 5800 is suppressed, while one at 6000 is 1000 ms later and is shown.
    if (since < 1000) {
      // The flag ensures the sink is told once to hide the cursor and not again with each
      // suppressed update.
      if (remote_cursor_shown_) {
        if (display) display->set_remote_cursor(std::nullopt);
        remote_cursor_shown_ = false;
      }
      return;
    }
  }
  const double w = capture_w->load();
  const double h = capture_h->load();
  // Written as a negation so that NaN is rejected along with zero and negative sizes; there is
  // nothing to scale by until an extent is known.
  if (!(w > 0) || !(h > 0)) return;
  // Scaled to 0..1 of the capture, so the sink needs no host pixels: x = 960 of 1920 gives 0.5,
  // and 2000 is clamped to 1.0.
  const double nx = std::clamp(x / w, 0.0, 1.0);
  const double ny = std::clamp(y / h, 0.0, 1.0);
  // std::clamp returns a NaN unchanged, because its comparisons are false, so this needs a test of
  // its own.
  if (std::isnan(nx) || std::isnan(ny)) return;
  if (display) display->set_remote_cursor(std::pair{nx, ny});
  remote_cursor_shown_ = true;
}

// Hands the advertised addresses to the pairing record first; only an accepted result, changed or
// not, lets them into the direct-connection cache.
void Streaming::on_direct_paths(const corvane_proto::HostDirectPaths& paths) {
  const std::string outcome = vc::learn_host_direct_paths(host_device_id_, paths);
  if (outcome == "updated" || outcome == "unchanged") {
    for (const auto* url : {&paths.tailnet_v4_url, &paths.tailnet_v6_url}) {
      // Skips an address that is absent or whose host is not a Tailscale one. Each is handled on
      // its own, so one failing does not stop the other.
      if (!*url || !corvane_core::tailnet::url_host_is_tailscale(**url)) continue;
      auto r = corvane_core::trusted_direct::remember_authenticated(host_device_id_, host_key_, **url);
      if (!r) {
        logging::warn(LOG_TARGET, "authenticated direct advertisement cache failed", {{"error", r.error().to_string()}});
      }
    }
  }
  logging::info(LOG_TARGET, "[CV-VIEW] host direct paths (0x5F)",
                {{"v4", paths.tailnet_v4_url.has_value()},
                 {"v6", paths.tailnet_v6_url.has_value()},
                 {"outcome", outcome}});
}

// ---------------------------------------------------------------- sealed sends

bool Streaming::seal_frame(std::uint8_t msg_type, const Bytes& body, std::string_view failure, bool with_type) {
  // Sealed behind room for the frame header: the frame is the sealed buffer.
  auto sealed = noise_.encrypt_v2(body, corvane_proto::FRAME_HEADER_LEN);
  // On failure nothing is sent and the caller gets false, which the senders below use to log
  // "sent" only for frames handed to the transport.
  if (!sealed) {
    if (with_type) {
      logging::warn(LOG_TARGET, std::string(failure),
                    {{"error", sealed.error()}, {"msg_type", msg_type}});
    } else {
      logging::warn(LOG_TARGET, std::string(failure), {{"error", sealed.error()}});
    }
    return false;
  }
  // Written into the room reserved ahead of the sealed bytes, so no second buffer is needed. It
  // must come before the send, which moves the buffer away.
  corvane_proto::put_frame_header(*sealed, msg_type, corvane_proto::FLAGS_SEALED, 0);
  transport_->send(source_, std::move(*sealed));
  return true;
}

void Streaming::seal_and_send(std::uint8_t msg_type, const Bytes& body) {
  seal_frame(msg_type, body, "seal outbound frame failed", true);
}

void Streaming::send_e2e_ping(Instant now) {
  const std::uint64_t ms = session_ms(now);
  // The raw clock is read only when tracing; otherwise t1 is 0 and the session time is what
  // measures the round trip.
  const std::uint64_t t1 = media_trace_ ? trace_uptime_raw_micros() : 0;
  const Bytes body = corvane_proto::media_trace::viewer_clock_ping_payload(media_trace_.has_value(), ms, t1);
  seal_frame(mt::E2E_PING, body, "e2e ping seal failed");
}

void Streaming::send_e2e_pong(const Bytes& payload) {
  // The payload goes back unchanged, since the host measures against the value it put there.
  seal_frame(mt::E2E_PONG, payload, "e2e pong seal failed \u2014 host RTT sample dropped");
}

void Streaming::send_request_sas() {
  if (seal_frame(mt::REQUEST_SAS, {}, "seal REQUEST_SAS failed")) {
    logging::info(LOG_TARGET, "[CV-VIEW] Ctrl+Alt+Del (SAS) request sent to host");
  }
}

namespace {
// The control builders return a complete frame, but seal_frame writes a header of its own, so
// theirs is cut off first. Otherwise the host would find a header inside the body. A frame no
// longer than a header gives an empty body.
Bytes body_of(const Bytes& frame) {
  if (frame.size() <= corvane_proto::FRAME_HEADER_LEN) return {};
  return Bytes(frame.begin() + corvane_proto::FRAME_HEADER_LEN, frame.end());
}
}  // namespace

void Streaming::send_select_display(std::uint32_t index) {
  if (seal_frame(mt::SELECT_DISPLAY, body_of(vcontrol::build_select_display(index)), "seal SELECT_DISPLAY failed")) {
    logging::info(LOG_TARGET, "[CV-VIEW] monitor pick sent to host", {{"index", index}});
  }
}

void Streaming::send_request_keyframe(Instant now) {
  // A request held back by the gate is dropped and not queued, so a burst of gaps does not become
  // a burst of requests; a later gap asks again.
  if (!keyframe_gate_.should_send(now)) {
    logging::debug(LOG_TARGET, "[CV-VIEW] REQUEST_KEYFRAME suppressed by rate gate");
    return;
  }
  seal_frame(mt::REQUEST_KEYFRAME, body_of(vcontrol::build_request_keyframe(session_id_)),
             "seal REQUEST_KEYFRAME failed");
}

void Streaming::send_add_virtual_display(std::uint32_t width, std::uint32_t height, std::uint32_t refresh_hz) {
  if (seal_frame(mt::ADD_VIRTUAL_DISPLAY, body_of(vcontrol::build_add_virtual_display(width, height, refresh_hz)),
                 "seal ADD_VIRTUAL_DISPLAY failed")) {
    logging::info(LOG_TARGET, "[CV-VIEW] add-virtual-display sent to host",
                  {{"width", width}, {"height", height}, {"refresh_hz", refresh_hz}});
  }
}

void Streaming::send_remove_virtual_display(std::uint32_t slot) {
  seal_frame(mt::REMOVE_VIRTUAL_DISPLAY, body_of(vcontrol::build_remove_virtual_display(slot)),
             "seal REMOVE_VIRTUAL_DISPLAY failed");
}

void Streaming::send_control_state(bool view_only) {
  // The whole body is one byte, 0xc3 for view-only and 0xc2 otherwise.
  const Bytes body{static_cast<std::uint8_t>(view_only ? 0xc3 : 0xc2)};
  if (seal_frame(mt::CONTROL_STATE, body, "seal CONTROL_STATE failed")) {
    logging::info(LOG_TARGET, "[CV-VIEW] control-state sent to host", {{"view_only", view_only}});
  }
}

void Streaming::send_relay_ping(Instant now) {
  const std::uint64_t ms = session_ms(now);
  Bytes body(8);
  // Most significant byte first, the order read_be64 expects: the shift runs from 56 down to 0, so
  // 300 ends in 01 2C.
  for (int i = 0; i < 8; ++i) body[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ms >> (56 - 8 * i));
  // Goes out unsealed and always by way of the relay, whatever source the session uses, because it
  // measures only that hop.
  transport_->send(Source::Relay, corvane_proto::build_raw_message(mt::RELAY_PING, 0, 0, body));
}

// ---------------------------------------------------------------- input drain and receiver report

void Streaming::drain_and_seal_input(corvane_viewer_core::mailbox::InputMailbox& mailbox,
                                     corvane_viewer_core::traits::VideoDisplaySink* display, Instant now) {
  namespace mb = corvane_viewer_core::mailbox;
  // Events are sealed in the order the mailbox gives them, so a key press stays ahead of its
  // release.
  for (auto& event : mailbox.drain()) {
    std::uint8_t type = 0;
    Bytes body;
    if (auto* mouse = std::get_if<corvane_proto::MouseEvent>(&event)) {
      // Starts the one-second quiet period that on_cursor checks.
      last_local_pointer_ms_ = session_ms(now);
      // Hides the host's cursor at once, without waiting for the next cursor update from the host.
      if (remote_cursor_shown_) {
        if (display) display->set_remote_cursor(std::nullopt);
        remote_cursor_shown_ = false;
      }
      type = mt::MOUSE_INPUT;
      body = mouse->encode();
    } else if (auto* key = std::get_if<corvane_proto::KeyEvent>(&event)) {
      type = mt::KEY_INPUT;
      body = key->encode();
    } else if (auto* text = std::get_if<mb::ClipboardText>(&event)) {
      type = mt::CLIPBOARD;
      body = std::move(text->body);
    } else if (auto* out = std::get_if<mb::Outbound>(&event)) {
      // This kind names its own message type, so other code can queue a prepared body without a
      // new branch here.
      type = out->msg_type;
      body = std::move(out->body);
    }
    // An event that cannot be sealed is logged and lost; the loop goes on with the rest.
    seal_frame(type, body, "seal input event failed");
  }
}

// Closes one measuring window: it takes the counters, records a local tick, feeds the delay
// detector and reports to the host. Taking the counters moves their baselines, so a second call
// would start a new window and not repeat this one.
WindowSummary Streaming::send_receiver_report(std::uint64_t displayed_now,
                                              std::chrono::steady_clock::duration elapsed) {
  // The floor of one millisecond keeps the rates below from dividing by zero.
  const double secs = std::max(std::chrono::duration<double>(elapsed).count(), 0.001);
  // With a baseline of 1000, a count of 1120 and two seconds elapsed, 120 frames were shown, which
  // is 60 per second. A counter that went backwards counts as 0, and its new value becomes the
  // baseline.
  const std::uint64_t shown = displayed_now >= displayed_baseline_ ? displayed_now - displayed_baseline_ : 0;
  displayed_baseline_ = displayed_now;
  const std::uint64_t bytes = stats_.take_bytes_since_last(corvane_viewer_core::transport::ARRIVAL_BYTES.load());
  const double fps = static_cast<double>(shown) / secs;
  const double bps = static_cast<double>(bytes) / secs;

  const std::uint64_t drops = corvane_viewer_core::transport::plane_drops_snapshot();
  // The flag has to be set before the window is taken and lowered right after, so that a drop
  // marks only the window in which it was noticed.
  if (drops > plane_drops_baseline_) {
    stats_.plane_dropped = true;
    plane_drops_baseline_ = drops;
  }
  const auto v2 = stats_.take_v2_window();
  stats_.plane_dropped = false;
  logging::debug(LOG_TARGET, "[CV-VIEWER-HOP] plane residency",
                 {{"hop_max_ms", one_decimal(v2.max_residency_ms)},
                  {"hop_mean_ms", one_decimal(v2.mean_residency_ms)},
                  {"hop_p95_ms", one_decimal(v2.p95_residency_ms)},
                  {"hop_frames", v2.residency_samples},
                  {"max_gap_ms", v2.max_gap_ms},
                  {"plane_drops", drops}});
  const auto v3 = stats_.take_v3_window();
  // Frames received but not yet shown, from running totals and not from this window: 1130 received
  // and 1120 displayed gives 10.
  const std::uint32_t depth =
      saturate_u32(video_frames_received_ >= displayed_now ? video_frames_received_ - displayed_now : 0);

  std::optional<std::uint32_t> e2e_rtt, relay_rtt;
  {
    // Both values are copied in a scope of their own, so the status guard is released before the
    // evidence lock is taken.
    auto status = vc::viewer_status();
    e2e_rtt = status->last_e2e_rtt_ms;
    relay_rtt = status->last_relay_rtt_ms;
  }
  {
    namespace ev = corvane_viewer_core::evidence;
    ev::ViewerTick tick;
    tick.unix_ms = ev::unix_now_ms();
    tick.window_ms = secs * 1000.0;
    tick.received_fps = fps;
    tick.throughput_bps = bps;
    tick.skips = v2.nonce_skips;
    tick.jitter_ms = v2.jitter_ms;
    tick.depth = depth;
    tick.decode_fps = fps;
    tick.max_gap_ms = v2.max_gap_ms;
    // The delay part is filled in only when the window has delay figures; otherwise it stays empty
    // and is not reported as zero.
    if (v3) tick.owd = ev::ViewerTick::Owd{v3->min_owd_ms, v3->trend_ms_per_s, saturate_u32(v3->samples)};
    tick.rtt_ms = e2e_rtt;
    tick.relay_leg_rtt_ms = relay_rtt;
    tick.bytes_rx = bytes;
    ev::global_viewer().lock()->note_tick(tick);
  }
  // Takes the sample and empties the slot, so one pong counts for one window only. The status
  // keeps its last value, which the tick above may therefore repeat.
  const auto rtt = std::exchange(last_e2e_rtt_ms_, std::nullopt);
  // The detector comes first so that it sees each window. With the feature test in front, the
  // short circuit would leave it without history when the host lacks the feature.
  if (delay_.note_window(rtt.has_value(), rtt.value_or(0.0)) && features_.congestion_signal) {
    seal_and_send(mt::MSG_CONGESTION, {});
    logging::info(LOG_TARGET, "[VIEWER-DELAY] congestion emitted");
  }

  corvane_proto::ReceiverReport report;
  report.session_id = session_id_;
  report.received_fps = fps;
  report.received_bytes_per_s = bps;
  report.frames = corvane_proto::ReceiverReport::FrameStats{v2.nonce_skips, v2.jitter_ms, depth, fps, v2.max_gap_ms};
  if (v3) {
    report.delay = corvane_proto::ReceiverReport::DelayStats{v3->min_owd_ms, v3->trend_ms_per_s, saturate_u32(v3->samples)};
  }
  seal_frame(mt::RECEIVER_REPORT, body_of(vcontrol::build_receiver_report_v2(report)), "seal RECEIVER_REPORT failed");
  // Converting a double too large for 64 bits is undefined, so it is capped first; 1.8e19 lies
  // just under 2^64, about 1.845e19. Only the log uses the capped value.
  const double whole_bps = bps >= 1.8e19 ? 1.8e19 : bps;
  logging::debug(LOG_TARGET, fmt::format("[REPORT-VIEWER] recv_fps={:.1f} throughput_bps={} frames_delta={} skips={} "
                                         "jitter_ms={:.1f} depth={} max_gap_ms={}",
                                         fps, static_cast<std::uint64_t>(whole_bps), shown, v2.nonce_skips,
                                         v2.jitter_ms, depth, v2.max_gap_ms));
  return WindowSummary{fps, bps, v2.nonce_skips, v2.jitter_ms, v2.max_gap_ms, depth};
}

}  // namespace corvane_desktop::viewer_runtime
