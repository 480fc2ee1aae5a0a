// The streaming state of a live viewer session: what the message loop holds
// once the host is authenticated, the dispatch of every inbound frame, the
// sealed sends of the viewer's control messages, the input drain and the
// receiver report.
//
// One Streaming record per session, built by the message loop when the
// handshake completes and used only on that loop's task: every seal takes
// the Noise session's next send nonce in the order the loop seals, and goes
// out on the session's transport as its source. Peer data never makes
// on_media throw; frames that do not open, parse or belong here are
// dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "corvane_core/clock.h"
#include "corvane_core/crypto.h"
#include "corvane_core/platform/clipboard.h"
#include "corvane_desktop/blob_clipboard.h"
#include "corvane_desktop/viewer_files.h"
#include "corvane_desktop/viewer_runtime.h"
#include "corvane_media_policy/transport.h"
#include "corvane_media_policy/viewer_delay.h"
#include "corvane_viewer_core/keyframe_gate.h"
#include "corvane_viewer_core/mailbox.h"
#include "corvane_viewer_core/platform/audio_output.h"
#include "corvane_viewer_core/platform/video_display_sink.h"
#include "corvane_viewer_core/pump.h"
#include "corvane_viewer_core/reassembler.h"
#include "corvane_viewer_core/receive.h"

namespace corvane_desktop::viewer_runtime {

using Instant = corvane_core::clock::Instant;

// The host's capability flags this session reads, from MSG_CAPABILITIES:
// element 5 turns clipboard polling on, element 6 the congestion signal,
// element 10 the remote cursor. (Read here and nowhere else.)
struct HostFeatures {
  bool clipboard_poll = false;
  bool congestion_signal = false;
  bool remote_cursor = false;
};
HostFeatures host_features_of(const driver::ConnectionDriver& driver);

// One media-trace stage: a frame count, the previous stage time and the
// largest gap between consecutive frames with the frame (counter or
// sender timestamp) and stage time where it occurred.
struct StageTracker {
  std::uint64_t count = 0;
  std::optional<std::uint64_t> previous_us;
  std::uint64_t max_gap_us = 0;
  std::optional<std::uint64_t> max_gap_frame;
  std::optional<std::uint64_t> max_gap_event_us;

  void note(std::uint64_t stage_us, std::uint64_t frame) noexcept;
};

struct MediaTrace {
  StageTracker arrival;   // the video frame arrived
  StageTracker dispatch;  // after the receive dispatch
  StageTracker pump;      // handed to the decode pump
};

// What the receiver report hands back to the loop.
struct WindowSummary {
  double recv_fps = 0;
  double throughput_bps = 0;  // bytes per second
  std::uint64_t skips = 0;
  double jitter_ms = 0;
  double max_gap_ms = 0;
  std::uint32_t depth = 0;
};

// The host ended the session.
struct HostEnd {
  std::string session_id;
  bool recoverable = false;
  friend bool operator==(const HostEnd&, const HostEnd&) = default;
};

// What a Streaming record is built from at the end of the handshake.
struct StreamingInit {
  // Where the session's frames go out (it outlives the record), and the
  // transport they go out on.
  ViewerTransport* transport = nullptr;
  Source source = Source::Lan;
  corvane_core::crypto::NoiseSession noise;
  std::string session_id;
  std::string host_device_id;
  Bytes host_key;
  HostFeatures features;
  std::uint8_t host_file_caps = 0;
  std::uint64_t plane_drops_baseline = 0;
  std::uint64_t displayed_baseline = 0;
  std::uint64_t arrival_bytes = 0;  // the transports' byte counter now
  bool media_trace = false;
  std::uint64_t reassembler_seed = 0;
  Instant epoch{};
};

// The clipboard provider's part in the image exchange: images are taken
// and sent only while auto-sync is on and the provider can hold images.
bool images_allowed(const corvane_core::platform::ClipboardProvider* provider, bool auto_sync);

// The chunk size of a clipboard image on a path of this class: 16000 bytes
// on a cellular relay, else 64000 (the media policy's blob chunk size).
inline std::uint32_t image_chunk_bytes(corvane_viewer_core::transport_class::TransportClass cls) noexcept {
  return corvane_media_policy::transport::chunk_bytes_for(cls);
}

class Streaming {
 public:
  explicit Streaming(StreamingInit init);
  Streaming(Streaming&&) noexcept;
  Streaming& operator=(Streaming&&) noexcept;
  ~Streaming();

  // One inbound frame (header and body) that arrived at `arrival`; the
  // host's end when it was SESSION_END.
  std::optional<HostEnd> on_media(const Bytes& frame, corvane_viewer_core::pump::AuSender& pump,
                                  corvane_viewer_core::traits::AudioOutput* audio,
                                  corvane_core::platform::ClipboardProvider* clipboard,
                                  corvane_viewer_core::traits::VideoDisplaySink* display, const SharedF64& capture_w,
                                  const SharedF64& capture_h, Instant arrival, Instant now);

  // ---- sealed sends
  void seal_and_send(std::uint8_t msg_type, const Bytes& body);
  void send_e2e_ping(Instant now);
  void send_e2e_pong(const Bytes& payload);
  void send_request_sas();
  void send_select_display(std::uint32_t index);
  void send_request_keyframe(Instant now);
  void send_add_virtual_display(std::uint32_t width, std::uint32_t height, std::uint32_t refresh_hz);
  void send_remove_virtual_display(std::uint32_t slot);
  void send_control_state(bool view_only);
  // RELAY_PING: plain, the session clock's milliseconds, on the relay.
  void send_relay_ping(Instant now);

  // ---- the periodic jobs
  void drain_and_seal_input(corvane_viewer_core::mailbox::InputMailbox& mailbox,
                            corvane_viewer_core::traits::VideoDisplaySink* display, Instant now);
  WindowSummary send_receiver_report(std::uint64_t displayed_now, std::chrono::steady_clock::duration elapsed);

  // The session clock: whole milliseconds since the epoch.
  std::uint64_t session_ms(Instant now) const noexcept;

  // ---- state the loop and tests read
  const std::string& session_id() const noexcept { return session_id_; }
  const HostFeatures& features() const noexcept { return features_; }
  std::uint64_t keyframe_requests() const noexcept { return keyframe_gate_.sent(); }
  std::uint64_t video_frames_received() const noexcept { return video_frames_received_; }
  std::optional<double> last_e2e_rtt_ms() const noexcept { return last_e2e_rtt_ms_; }
  bool remote_cursor_shown() const noexcept { return remote_cursor_shown_; }
  std::uint8_t host_file_caps() const noexcept { return host_file_caps_; }
  MediaTrace* media_trace() noexcept { return media_trace_ ? &*media_trace_ : nullptr; }
  corvane_core::crypto::NoiseSession& noise() noexcept { return noise_; }
  corvane_viewer_core::receive::ReceiveStats& stats() noexcept { return stats_; }

  viewer_files::ViewerFsState* files() noexcept { return files_ ? files_.get() : nullptr; }
  void set_files(std::unique_ptr<viewer_files::ViewerFsState> files) noexcept { files_ = std::move(files); }
  blob_clipboard::ClipboardBlobs& clipboard_blobs() noexcept { return *clipboard_blobs_; }

 private:
  void on_control(std::uint8_t msg_type, const Bytes& body, viewer_files::ViewerFsState* files,
                  const SharedF64& capture_w, const SharedF64& capture_h, Instant now, std::optional<HostEnd>& end);
  void on_e2e_pong(const Bytes& payload, Instant arrival, Instant now);
  void on_blob(const corvane_viewer_core::blob_frame::BlobFrame& frame,
               corvane_core::platform::ClipboardProvider* clipboard, Instant now);
  void on_cursor(double x, double y, corvane_viewer_core::traits::VideoDisplaySink* display,
                 const SharedF64& capture_w, const SharedF64& capture_h, Instant now);
  void on_direct_paths(const corvane_proto::HostDirectPaths& paths);
  // Seals and frames `body` as `msg_type`; false (logged with `failure`)
  // when the seal failed.
  bool seal_frame(std::uint8_t msg_type, const Bytes& body, std::string_view failure, bool with_type = false);

  ViewerTransport* transport_;
  Source source_;
  std::optional<double> last_e2e_rtt_ms_;
  std::unique_ptr<viewer_files::ViewerFsState> files_;
  std::optional<std::uint64_t> last_local_pointer_ms_;
  std::optional<MediaTrace> media_trace_;
  std::string session_id_;
  corvane_viewer_core::receive::ReceiveStats stats_;
  corvane_media_policy::viewer_delay::ViewerDelayCongestion delay_;
  std::unique_ptr<blob_clipboard::ClipboardBlobs> clipboard_blobs_;
  std::string host_device_id_;
  Bytes host_key_;
  corvane_core::crypto::NoiseSession noise_;
  Instant epoch_;
  corvane_viewer_core::keyframe_gate::KeyframeRequestGate keyframe_gate_{
      corvane_viewer_core::keyframe_gate::SESSION_MIN_INTERVAL};
  corvane_viewer_core::reassembler::FragmentReassembler reassembler_{0};
  std::uint64_t plane_drops_baseline_ = 0;
  std::uint64_t displayed_baseline_ = 0;
  std::uint64_t video_frames_received_ = 0;
  HostFeatures features_;
  bool remote_cursor_shown_ = false;
  std::uint8_t host_file_caps_ = 0;
};

}  // namespace corvane_desktop::viewer_runtime
