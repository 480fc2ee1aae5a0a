// The desktop's backend for one live RDP session, owned by the session's pump
// thread: starts the engine from the session's parameters (directly or over
// a parked SSH tunnel), joins the engine's certificate review and password
// request to the user's sheets, turns the engine's status into events for
// the session's state machine, and serves the clipboard synchroniser.
//
// The review and the password source run on the engine thread and block it
// until an answer arrives on their channels; cancel() answers both before it
// drops the engine handle, so dropping it never waits on a blocked engine.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_core/channel_sync.h"
#include "corvane_core/clock.h"
#include "corvane_desktop/rdp/backend.h"
#include "corvane_desktop/rdp/clipboard_sync.h"
#include "corvane_rdp/audio.h"
#include "corvane_rdp/clipboard_payload.h"
#include "corvane_rdp/config.h"
#include "corvane_rdp/credentials.h"
#include "corvane_rdp/error.h"
#include "corvane_rdp/telemetry.h"
#include "corvane_ssh_tunnel/io/openssh.h"
#include "corvane_viewer_core/platform/tile_sink.h"
#include "corvane_viewer_core/rdp_backend.h"

namespace corvane_desktop::rdp::live_backend {

inline constexpr const char* ALREADY_CONNECTED = "Corvane is already connected to a computer by address.";
inline constexpr const char* ALREADY_ENDED = "That connection has already ended.";
inline constexpr const char* CREDENTIALS_LABEL = "desktop-sheet";

// The real engine: its thread "corvane-rdp" (RdpSession::spawn_with_review_and_transport).
backend::EngineFactory engine_factory();

// The sentence of an engine error: the end sentence of its kind's label.
backend::BackendError backend_error(corvane_rdp::error::RdpError error);
// "auth-failed": AuthFailed with its sentence; any other label: Ended with
// the label's sentence.
backend::BackendEvent end_event_for_label(std::string_view label);

// The engine settings begin starts with: the parameters' size raised to at
// least 640 x 480 per side, or with local screens their layout's size, each
// side rounded down to even; then validated. A refusal is the sentence of
// the engine error.
std::expected<corvane_rdp::config::ConnectConfig, backend::BackendError> connect_config(
    const backend::ConnectParams& params);

// What refresh_telemetry copies: the engine's telemetry and the size the
// last successful begin asked for.
struct TelemetrySnapshot {
  std::optional<corvane_rdp::telemetry::SessionTelemetry> engine;
  std::uint16_t requested_width = 0;
  std::uint16_t requested_height = 0;
};

class LiveRdpBackend final : public clipboard_sync::ClipboardLink {
 public:
  // Idle: no engine, no answer channels, no tunnel. begin starts the engine
  // through `engine`; an ended tunnelled session waits for ssh on `clock`.
  LiveRdpBackend(std::shared_ptr<corvane_viewer_core::tile_sink::TileSink> tile_sink, bool swap_red_blue,
                 backend::EngineFactory engine = engine_factory(),
                 corvane_core::clock::ClockPtr clock = corvane_core::clock::steady());
  // cancel().
  ~LiveRdpBackend() override;
  LiveRdpBackend(const LiveRdpBackend&) = delete;
  LiveRdpBackend& operator=(const LiveRdpBackend&) = delete;

  // A parked tunnel for the next begin; `required`: the connect request named
  // an SSH jump host (begin refuses to connect directly then).
  void set_tunnel(std::optional<corvane_ssh_tunnel::openssh::TunnelGuard> tunnel, bool required);

  // Starts the engine session. Refused while one exists.
  std::expected<void, backend::BackendError> begin(backend::ConnectParams params);
  // Hands the password to the engine's (waiting or later) request; nothing
  // here keeps it.
  std::expected<void, backend::BackendError> supply_credentials(corvane_rdp::credentials::Secret password);
  // The user's certificate decision for the engine's waiting review.
  std::expected<void, backend::BackendError> answer_certificate(bool trusted);
  // Ends whatever begin started (the tunnel and queues too); safe when idle.
  void cancel();
  void refresh_telemetry();

  // The next event for the state machine, oldest first: queued ones, then
  // the password request, then what one pump of the engine gives. Nothing
  // when none is at hand.
  std::optional<backend::BackendEvent> next_event();

  // The engine adapter (input, resize) while a session exists.
  corvane_viewer_core::rdp_backend::RdpTileBackend* session() { return session_.get(); }
  const TelemetrySnapshot& telemetry() const { return telemetry_; }
  std::pair<std::uint16_t, std::uint16_t> requested_size() const { return requested_size_; }
  // The last desktop size the engine reported (0 until known).
  std::pair<std::uint16_t, std::uint16_t> desktop_size() const { return {width_, height_}; }
  const std::string& host_name() const { return host_name_; }
  const std::shared_ptr<corvane_rdp::audio::AudioQueue>& audio_queue() const { return audio_queue_; }
  const std::shared_ptr<corvane_rdp::clipboard_payload::ClipboardQueue>& clipboard_queue() const {
    return clipboard_queue_;
  }
  bool has_tunnel() const { return tunnel_.has_value(); }

  // ClipboardLink.
  bool send_image(std::vector<std::uint8_t> png) override;
  bool send_files(std::vector<corvane_rdp::clipboard_payload::ClipboardFile> files) override;
  std::vector<corvane_rdp::clipboard_payload::ClipboardPayload> take_payloads() override;
  void set_enabled(bool enabled) override;
  void send_text(std::string text) override;
  std::vector<std::string> take_remote() override;

 private:
  void translate(std::vector<corvane_viewer_core::rdp_backend::RdpStatus> statuses);
  backend::BackendEvent end_event(std::string_view label);

  corvane_core::channel::Sender<backend::BackendEvent> event_sender_;
  corvane_core::channel::Receiver<backend::BackendEvent> event_receiver_;
  std::optional<corvane_core::channel::Sender<bool>> certificate_answer_;
  std::optional<corvane_core::channel::Sender<std::optional<corvane_rdp::credentials::Secret>>> password_answer_;
  std::unique_ptr<corvane_viewer_core::rdp_backend::RdpTileBackend> session_;
  std::deque<backend::BackendEvent> pending_;
  std::string host_name_;
  std::optional<corvane_ssh_tunnel::openssh::TunnelGuard> tunnel_;
  bool tunnel_required_ = false;
  std::shared_ptr<corvane_rdp::audio::AudioQueue> audio_queue_;
  std::shared_ptr<corvane_rdp::clipboard_payload::ClipboardQueue> clipboard_queue_;
  std::shared_ptr<corvane_viewer_core::tile_sink::TileSink> tile_sink_;
  bool swap_red_blue_ = false;
  backend::EngineFactory engine_;
  corvane_core::clock::ClockPtr clock_;
  std::pair<std::uint16_t, std::uint16_t> requested_size_{0, 0};
  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;
  TelemetrySnapshot telemetry_;
};

}  // namespace corvane_desktop::rdp::live_backend
