// The RDP tile backend: joins one running RDP engine session to the viewer's
// drawing and input machinery. Driven by one thread that never blocks in it:
// `pump` drains the engine's events, paints tile batches into the tile sink
// and reports the rest as status items; viewer input becomes engine input
// actions; resize and clipboard requests become engine commands; texts copied
// on the server wait here until taken.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "corvane_rdp/engine.h"
#include "corvane_rdp/error.h"
#include "corvane_rdp/input.h"
#include "corvane_rdp/pin.h"
#include "corvane_rdp/telemetry.h"
#include "corvane_viewer_core/mailbox.h"
#include "corvane_viewer_core/platform/tile_sink.h"

namespace corvane_viewer_core::rdp_backend {

inline constexpr std::size_t MAX_REMOTE_TEXTS = 4;

namespace status {
struct Certificate {
  corvane_rdp::pin::CertificateFacts facts;
};
struct Connected {
  std::string security;  // "nla", "tls" or "none"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct FirstFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct Reactivated {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct LoggedOn {};
struct Ended {
  std::string label;     // the engine error kind's label
  bool network = false;  // "dns", "tcp" or "transport"
};
}  // namespace status

using RdpStatus = std::variant<status::Certificate, status::Connected, status::FirstFrame, status::Reactivated,
                               status::LoggedOn, status::Ended>;

class RdpTileBackend {
 public:
  // `swap_red_blue`: exchange bytes 0 and 2 of every pixel before painting
  // (for an engine that delivers R,G,B,A); either way the sink is given
  // B,G,R,A.
  RdpTileBackend(std::unique_ptr<corvane_rdp::session::RdpEngine> session,
                 std::shared_ptr<tile_sink::TileSink> sink, bool swap_red_blue);

  // The status items of the events taken in this call, in event order. An
  // Ended event destroys the engine handle (joining its thread) and ends the
  // call; without a session the list is empty.
  std::vector<RdpStatus> pump();

  // The event's input actions sent as one Input command. Nothing to send
  // succeeds whether or not a session is left.
  std::expected<void, corvane_rdp::error::RdpError> send_input(const mailbox::InputEvent& event);
  std::expected<void, corvane_rdp::error::RdpError> request_resize(std::uint16_t width, std::uint16_t height);
  std::expected<void, corvane_rdp::error::RdpError> send_clipboard_text(std::string text);
  std::expected<void, corvane_rdp::error::RdpError> set_clipboard_enabled(bool enabled);

  // The texts copied on the server since the last call, oldest first.
  std::vector<std::string> take_remote_clipboard();
  // A copy of the session's telemetry; nothing once it ended.
  std::optional<corvane_rdp::telemetry::SessionTelemetry> telemetry() const;

  bool connected() const noexcept { return session_ != nullptr; }
  std::uint64_t painted() const noexcept { return painted_; }
  std::uint64_t dropped() const noexcept { return dropped_; }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> surface() const noexcept { return surface_; }

  // Move and drag: a move; left and right press or release: a move, then the
  // button; scroll: a wheel turn of the vertical delta (nothing for 0); a key
  // event: the key; anything else: nothing. Coordinates are clamped to
  // 0..65535 and truncated.
  static std::vector<corvane_rdp::input::InputAction> input_actions_for(const mailbox::InputEvent& event);

 private:
  std::expected<void, corvane_rdp::error::RdpError> send(corvane_rdp::session::RdpCommand command);
  void paint(std::vector<corvane_rdp::tiles::TileUpdate>& tiles, std::vector<RdpStatus>& out);

  std::unique_ptr<corvane_rdp::session::RdpEngine> session_;
  std::deque<std::string> remote_texts_;
  std::shared_ptr<tile_sink::TileSink> sink_;
  std::uint64_t painted_ = 0;
  std::uint64_t dropped_ = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> surface_;
  bool swap_red_blue_ = false;
};

}  // namespace corvane_viewer_core::rdp_backend
