// What the owner and the engine thread exchange: commands in, events out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane_rdp/error.h"
#include "corvane_rdp/input.h"
#include "corvane_rdp/pin.h"
#include "corvane_rdp/telemetry.h"
#include "corvane_rdp/tiles.h"

namespace corvane_rdp::session {

namespace command {
// The first alternative of RdpCommand, so a default-constructed command is an Input with no
// actions.
struct Input {
  // Order matters: input::operations_for translates a list in sequence, so a press has to stand
  // before its release.
  std::vector<input::InputAction> actions;
};
struct Resize {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};
struct ClipboardText {
  std::string text;
};
struct SetClipboardEnabled {
  bool enabled = false;
};
struct Shutdown {};
}  // namespace command

using RdpCommand =
    std::variant<command::Input, command::Resize, command::ClipboardText, command::SetClipboardEnabled, command::Shutdown>;

namespace event {
struct Connected {
  std::optional<std::string> gfx_capabilities;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool nla = false;
  bool tls = true;
};
// Only reports the facts. No RdpCommand answers it: the decision is the result of
// CertificateReview::review, which runs after this event.
struct Certificate {
  pin::CertificateFacts facts;
};
struct Resized {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};
struct Tiles {
  std::vector<tiles::TileUpdate> tiles;
};
struct FrameDone {};
struct Reactivated {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};
struct LoggedOn {};
struct RemoteClipboardText {
  std::string text;
};
struct Ended {
  error::RdpError error;
  // The unique_ptr makes Ended, and with it the whole RdpEvent variant, move-only, so an event has
  // to be moved from one holder to the next. A default-constructed Ended holds null here.
  std::unique_ptr<telemetry::SessionTelemetry> telemetry;
};
}  // namespace event

using RdpEvent = std::variant<event::Connected, event::Certificate, event::Resized, event::Tiles, event::FrameDone,
                              event::Reactivated, event::LoggedOn, event::RemoteClipboardText, event::Ended>;

}  // namespace corvane_rdp::session
