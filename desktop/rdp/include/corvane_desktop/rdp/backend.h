// What the live RDP session and its backend exchange: the parameters a
// session starts with, the events the backend hands the session's state
// machine, and the backend's error.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane_desktop/rdp/profile.h"
#include "corvane_rdp/config.h"
#include "corvane_rdp/credentials.h"
#include "corvane_rdp/display.h"
#include "corvane_rdp/engine.h"
#include "corvane_rdp/error.h"
#include "corvane_rdp/pin.h"

namespace corvane_rdp::transport {
class Transport;
}

namespace corvane_desktop::rdp::backend {

// Built by the live session from the connect request and the chosen local
// screens. Carries no password.
struct ConnectParams {
  std::string host;
  std::string username;
  std::vector<corvane_rdp::display::LocalMonitor> local_screens;
  std::optional<std::string> domain;
  std::uint32_t desktop_scale_factor = 100;  // percent
  std::uint32_t keyboard_layout = 0x409;
  std::uint16_t port = 3389;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  profile::SecurityMode security = profile::SecurityMode::Auto;
};

namespace event {
// The engine presents the server certificate and waits for the review.
struct Certificate {
  corvane_rdp::pin::CertificateFacts facts;
};
// The engine asks for the password and waits for it.
struct CredentialsRequested {};
// The first desktop image was drawn.
struct DesktopReady {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};
struct DesktopResized {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};
// The server (or the SSH jump host) refused the credentials.
struct AuthFailed {
  std::string text;
};
// The session ended; the text is the user's sentence.
struct Ended {
  std::string text;
};
}  // namespace event

using BackendEvent = std::variant<event::Certificate, event::CredentialsRequested, event::DesktopReady,
                                  event::DesktopResized, event::AuthFailed, event::Ended>;

// The error of the backend's operations: a sentence, or none for the
// "unavailable" form.
struct BackendError {
  std::optional<std::string> message;

  static BackendError text(std::string sentence) { return BackendError{std::move(sentence)}; }
  static BackendError unavailable() { return BackendError{}; }
  // The message, or the unavailable sentence.
  std::string display() const;
};

// Starts the engine of one session with the settings, the owner's review and
// credential source and, through a tunnel, the byte stream; the engine's
// error when it does not start.
using EngineFactory =
    std::function<std::expected<std::unique_ptr<corvane_rdp::session::RdpEngine>, corvane_rdp::error::RdpError>(
        corvane_rdp::config::ConnectConfig config, std::unique_ptr<corvane_rdp::credentials::CertificateReview> review,
        std::unique_ptr<corvane_rdp::credentials::CredentialSource> credentials,
        std::unique_ptr<corvane_rdp::transport::Transport> transport)>;

}  // namespace corvane_desktop::rdp::backend
