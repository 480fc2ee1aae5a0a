// The desktop's state machine of one live RDP session: whether the server
// certificate must be shown or is trusted through the profile's pin, when
// the password may be asked for, when the desktop counts as shown, when the
// logon hint comes up, and why the session ended. No I/O: the live session
// feeds it backend events, the user's certificate decision and a tick, and
// carries out the actions each call returns, in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane_desktop/rdp/backend.h"
#include "corvane_desktop/rdp/profile.h"

namespace corvane_desktop::rdp::session {

enum class UxState : std::uint8_t {
  Idle = 0,
  Connecting = 1,
  AwaitingCertificateDecision = 2,
  Authenticating = 3,
  WaitingForDesktop = 4,
  Connected = 5,
  Failed = 6,
  Disconnected = 7,
};

// "idle", "connecting", "awaiting_certificate_decision", "authenticating",
// "waiting_for_desktop", "connected", "failed", "disconnected".
std::string_view phase_word(UxState state) noexcept;

namespace reason {
struct FingerprintMismatch {
  std::string pinned;
  std::string presented;
};
struct Cancelled {};
struct AuthFailed {
  std::string text;
};
struct Ended {
  std::string text;
};
}  // namespace reason

using FailureReason = std::variant<reason::FingerprintMismatch, reason::Cancelled, reason::AuthFailed, reason::Ended>;

// The user's sentence for a failure.
std::string failure_copy(const FailureReason& reason);

namespace action {
struct ShowCertificate {
  corvane_rdp::pin::CertificateFacts facts;
};
struct ApproveCertificate {};
struct PinCertificate {
  std::string fingerprint;
};
struct RequestPassword {};
struct SupplyPassword {};
struct DesktopShown {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};
struct ShowLogonHint {};
struct HideLogonHint {};
struct RecordFailure {
  FailureReason reason;
};
struct Cancel {};
}  // namespace action

using UxAction = std::variant<action::ShowCertificate, action::ApproveCertificate, action::PinCertificate,
                              action::RequestPassword, action::SupplyPassword, action::DesktopShown,
                              action::ShowLogonHint, action::HideLogonHint, action::RecordFailure, action::Cancel>;

// How long a connected session without NLA stays quiet before the logon hint.
inline constexpr std::chrono::milliseconds LOGON_HINT_AFTER{12'000};

inline constexpr const char* PASSWORD_BEFORE_TRUST = "the computer asked for a password before proving its identity";

// Times are durations since the pump loop began.
class RdpSession {
 public:
  // In state Idle; the live session moves it to Connecting before the
  // engine starts (start()).
  RdpSession(std::optional<std::string> pinned, profile::SecurityMode security)
      : pinned_(std::move(pinned)), security_(security) {}

  void start() { state_ = UxState::Connecting; }

  std::vector<UxAction> on_event(const backend::BackendEvent& event, std::chrono::milliseconds now);
  std::vector<UxAction> tick(std::chrono::milliseconds now);
  // `fingerprint`: the lower-case hexadecimal form that was shown.
  std::vector<UxAction> accept_certificate(const std::string& fingerprint);
  std::vector<UxAction> reject_certificate();

  UxState state() const noexcept { return state_; }
  const std::optional<std::string>& pinned() const noexcept { return pinned_; }
  const std::optional<FailureReason>& failure() const noexcept { return failure_; }
  bool trusted() const noexcept { return trusted_; }
  bool logon_hint_shown() const noexcept { return logon_hint_shown_; }

 private:
  std::vector<UxAction> fail(FailureReason reason, bool cancel, UxState state = UxState::Failed);

  std::optional<std::string> pinned_;
  std::optional<FailureReason> failure_;
  std::optional<std::chrono::milliseconds> ready_at_;
  bool trusted_ = false;
  bool logon_hint_shown_ = false;
  profile::SecurityMode security_;
  UxState state_ = UxState::Idle;
};

// Equal when both, reduced to their ASCII letters and digits in lower case,
// are the same and not empty.
bool fingerprints_equal(std::string_view a, std::string_view b);

}  // namespace corvane_desktop::rdp::session
