/*
 * Tracks one remote session as a state machine that performs nothing itself. Backend events, clock
 * ticks and the user's certificate decision go in; each call updates the state and returns the
 * actions to carry out, in order. A certificate has to be approved, by a matching pin or by the
 * user, before a password is requested. The trust flag, the pin and the time the desktop became
 * ready carry over between calls.
 */
#include "corvane_desktop/rdp/session.h"

#include <utility>

#include "corvane_desktop/rdp/rdp_copy.h"

namespace corvane_desktop::rdp::session {

namespace ev = backend::event;

std::string_view phase_word(UxState state) noexcept {
  switch (state) {
    case UxState::Idle: return "idle";
    case UxState::Connecting: return "connecting";
    case UxState::AwaitingCertificateDecision: return "awaiting_certificate_decision";
    case UxState::Authenticating: return "authenticating";
    case UxState::WaitingForDesktop: return "waiting_for_desktop";
    case UxState::Connected: return "connected";
    case UxState::Failed: return "failed";
    case UxState::Disconnected: return "disconnected";
  }
  return "idle";
}

std::string failure_copy(const FailureReason& reason) {
  if (std::holds_alternative<reason::FingerprintMismatch>(reason)) {
    return rdp_copy::end_reason_copy("fingerprint-mismatch");
  }
  if (std::holds_alternative<reason::Cancelled>(reason)) return "Disconnected.";
  if (const auto* a = std::get_if<reason::AuthFailed>(&reason)) return a->text;
  // Ended is the one alternative left here; std::get throws if the variant gains another that is
  // not handled above.
  return std::get<reason::Ended>(reason).text;
}

// Compares ASCII letters and digits only, ignoring case, so "AB:12" equals "ab12". Two empty
// fingerprints do not count as equal, so a blank pin matches nothing.
bool fingerprints_equal(std::string_view a, std::string_view b) {
  auto reduce = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c >= 'A' && c <= 'Z') {
        out.push_back(static_cast<char>(c - 'A' + 'a'));
      } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        out.push_back(c);
      }
    }
    return out;
  };
  const std::string ra = reduce(a);
  return !ra.empty() && ra == reduce(b);
}

std::vector<UxAction> RdpSession::fail(FailureReason reason, bool cancel, UxState state) {
  state_ = state;
  // Copied here because the reason is moved into the action below.
  failure_ = reason;
  std::vector<UxAction> out;
  if (cancel) out.emplace_back(action::Cancel{});
  out.emplace_back(action::RecordFailure{std::move(reason)});
  return out;
}

std::vector<UxAction> RdpSession::on_event(const backend::BackendEvent& event, std::chrono::milliseconds now) {
  std::vector<UxAction> out;
  if (const auto* cert = std::get_if<ev::Certificate>(&event)) {
    const std::string presented = cert->facts.sha256_hex();
    // Without a pin the session waits, and trust is not granted until accept_certificate runs.
    if (!pinned_) {
      state_ = UxState::AwaitingCertificateDecision;
      out.emplace_back(action::ShowCertificate{cert->facts});
    } else if (fingerprints_equal(*pinned_, presented)) {
      trusted_ = true;
      out.emplace_back(action::ApproveCertificate{});
    } else {
      return fail(reason::FingerprintMismatch{*pinned_, presented}, true);
    }
  } else if (std::holds_alternative<ev::CredentialsRequested>(event)) {
    // Refuses to hand over a password while no certificate has been approved, and cancels the
    // connection instead.
    if (!trusted_) return fail(reason::Ended{PASSWORD_BEFORE_TRUST}, true);
    state_ = UxState::Authenticating;
    out.emplace_back(action::RequestPassword{});
    out.emplace_back(action::SupplyPassword{});
  } else if (const auto* ready = std::get_if<ev::DesktopReady>(&event)) {
    state_ = UxState::Connected;
    ready_at_ = now;
    logon_hint_shown_ = false;
    out.emplace_back(action::DesktopShown{ready->width, ready->height});
  } else if (std::holds_alternative<ev::DesktopResized>(event)) {
    // A resize restarts the hint delay and hides a visible hint, which tick may show again later.
    ready_at_ = now;
    if (logon_hint_shown_) {
      logon_hint_shown_ = false;
      out.emplace_back(action::HideLogonHint{});
    }
  } else if (const auto* auth = std::get_if<ev::AuthFailed>(&event)) {
    return fail(reason::AuthFailed{auth->text}, false);
  } else if (const auto* end = std::get_if<ev::Ended>(&event)) {
    // The old state is read before fail overwrites it: an end after the desktop appeared is a
    // disconnect, an earlier one a failure.
    return fail(reason::Ended{end->text}, false,
                state_ == UxState::Connected ? UxState::Disconnected : UxState::Failed);
  }
  return out;
}

std::vector<UxAction> RdpSession::tick(std::chrono::milliseconds now) {
  std::vector<UxAction> out;
  // The hint shows once per wait. Comparing now with the ready time first keeps an earlier clock
  // value from giving a negative delay.
  if (state_ == UxState::Connected && !logon_hint_shown_ && security_ != profile::SecurityMode::NlaRequired &&
      ready_at_ && now >= *ready_at_ && now - *ready_at_ >= LOGON_HINT_AFTER) {
    logon_hint_shown_ = true;
    out.emplace_back(action::ShowLogonHint{});
  }
  return out;
}

std::vector<UxAction> RdpSession::accept_certificate(const std::string& fingerprint) {
  std::vector<UxAction> out;
  // A repeated or late acceptance returns no actions and leaves the pin alone.
  if (state_ != UxState::AwaitingCertificateDecision) return out;
  state_ = UxState::Connecting;
  trusted_ = true;
  pinned_ = fingerprint;
  // The pin action precedes the approval, so a caller working in order handles the pin before the
  // connection continues.
  out.emplace_back(action::PinCertificate{fingerprint});
  out.emplace_back(action::ApproveCertificate{});
  return out;
}

std::vector<UxAction> RdpSession::reject_certificate() { return fail(reason::Cancelled{}, true); }

}  // namespace corvane_desktop::rdp::session
