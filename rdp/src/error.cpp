/*
 * Maps FreeRDP codes, socket errors and message text onto one error type, and turns that type into
 * a label or a sentence for display. from_freerdp() tries the last-error code first, then the
 * server's error info, and falls back to classify() on FreeRDP's message text. That last-error
 * text is only searched for known words and never copied into the result, whereas the error info
 * string is passed on as the reason for the disconnect.
 */
#include "corvane_rdp/error.h"

#include <freerdp/error.h>
#include <freerdp/freerdp.h>

#include <array>
#include <cerrno>

#include "corvane_core/text.h"

namespace corvane_rdp::error {

std::string_view label(RdpErrorKind kind) noexcept {
  // Indexed by the numeric value of the kind, so the order here must follow RdpErrorKind. A new
  // kind needs its label at the same position.
  static constexpr std::array<std::string_view, KIND_COUNT> LABELS = {
      "dns",         "tcp",       "tls",
      "fingerprint-unknown",      "fingerprint-mismatch",
      "fingerprint-malformed",    "security-downgrade-refused",
      "auth-failed", "licensing-failed",
      "negotiation", "transport", "reactivation-failed",
      "server-disconnected",      "local-disconnect",
      "other",
  };
  auto index = static_cast<std::size_t>(kind);
  return index < LABELS.size() ? LABELS[index] : "other";
}

// The kind decides which field is shown: FingerprintUnknown uses second, some kinds use text, and
// the rest ignore both.
std::string RdpError::display() const {
  switch (kind) {
    case RdpErrorKind::Dns: return "cannot resolve " + text;
    case RdpErrorKind::Tcp: return "cannot reach the host (" + text + ")";
    case RdpErrorKind::Tls: return "TLS failed (" + text + ")";
    case RdpErrorKind::FingerprintUnknown: return "server certificate is not trusted yet (" + second + ")";
    case RdpErrorKind::FingerprintMismatch: return "server certificate does not match the pinned fingerprint";
    case RdpErrorKind::FingerprintMalformed: return "the supplied fingerprint is not a SHA-256 digest";
    case RdpErrorKind::SecurityDowngrade: return "server selected legacy RDP security; refused (" + text + ")";
    case RdpErrorKind::AuthFailed: return "authentication failed";
    case RdpErrorKind::LicensingFailed: return "RDP licensing refused the connection";
    case RdpErrorKind::Negotiation: return "RDP negotiation failed (" + text + ")";
    case RdpErrorKind::Transport: return "the connection dropped (" + text + ")";
    case RdpErrorKind::ReactivationFailed: return "the session could not reactivate (" + text + ")";
    case RdpErrorKind::ServerDisconnected: return "the server disconnected: " + text;
    case RdpErrorKind::LocalDisconnect: return "disconnected";
    case RdpErrorKind::Other: return text;
  }
  // Reached only when kind holds a value that has no case above.
  return text;
}

namespace {

// A plain substring search, so a needle also matches inside a longer word. The needles must be
// lowercase, because classify() lowers the text first.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// The order of the tests decides when several words occur: "credential refused" is an
// authentication failure, not a transport one. Text that matches nothing, empty text included,
// becomes "protocol error".
RdpError classify(std::string_view text) {
  const std::string lower = corvane_core::text::lower_ascii(text);
  if (contains_any(lower, {"server selected", "standard rdp security"})) {
    return RdpError::security_downgrade("server selected standard RDP security");
  }
  if (contains_any(lower, {"logon", "credential", "authentication", "credssp", "access denied", "sspi", "password"})) {
    return RdpError::auth_failed();
  }
  if (contains_any(lower, {"license"})) return RdpError::licensing_failed();
  if (contains_any(lower, {"refused", "reset", "broken pipe"})) return RdpError::transport("connection reset");
  return RdpError::other("protocol error");
}

// Names the cause without the system's own message text. EPERM and EACCES share one name, and a
// value not listed, such as 0, gives "Other".
std::string_view io_kind_name(int os_errno) noexcept {
  switch (os_errno) {
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case ETIMEDOUT: return "TimedOut";
    case EHOSTUNREACH: return "HostUnreachable";
    case ENETUNREACH: return "NetworkUnreachable";
    case ENETDOWN: return "NetworkDown";
    case EPIPE: return "BrokenPipe";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EADDRINUSE: return "AddrInUse";
    case ENOTCONN: return "NotConnected";
    case EAGAIN: return "WouldBlock";
    case EINTR: return "Interrupted";
    case EPERM:
    case EACCES: return "PermissionDenied";
    case EINVAL: return "InvalidInput";
    case ENOMEM: return "OutOfMemory";
    default: return "Other";
  }
}

namespace {

bool is_auth_code(std::uint32_t code) {
  switch (code) {
    case FREERDP_ERROR_AUTHENTICATION_FAILED:
    case FREERDP_ERROR_CONNECT_LOGON_FAILURE:
    case FREERDP_ERROR_CONNECT_WRONG_PASSWORD:
    case FREERDP_ERROR_CONNECT_ACCESS_DENIED:
    case FREERDP_ERROR_CONNECT_ACCOUNT_DISABLED:
    case FREERDP_ERROR_CONNECT_ACCOUNT_RESTRICTION:
    case FREERDP_ERROR_CONNECT_ACCOUNT_LOCKED_OUT:
    case FREERDP_ERROR_CONNECT_ACCOUNT_EXPIRED:
    case FREERDP_ERROR_CONNECT_PASSWORD_EXPIRED:
    case FREERDP_ERROR_CONNECT_PASSWORD_MUST_CHANGE:
    case FREERDP_ERROR_CONNECT_PASSWORD_CERTAINLY_EXPIRED:
    case FREERDP_ERROR_CONNECT_NO_OR_MISSING_CREDENTIALS: return true;
    default: return false;
  }
}

const char* text_or_empty(const char* text) { return text ? text : ""; }

}  // namespace

RdpError from_freerdp(std::uint32_t last_error, std::uint32_t error_info, int os_errno) {
  switch (last_error) {
    case FREERDP_ERROR_DNS_NAME_NOT_FOUND:
    // This function is given no host name, so the sentence shows a fixed marker instead.
    case FREERDP_ERROR_DNS_ERROR: return RdpError::dns("<redacted>");
    // os_errno is read only for this case and the next; ECONNREFUSED ends up as "cannot reach the
    // host (ConnectionRefused)".
    case FREERDP_ERROR_CONNECT_FAILED: return RdpError::tcp(std::string(io_kind_name(os_errno)));
    case FREERDP_ERROR_TLS_CONNECT_FAILED: return RdpError::tls(std::string(io_kind_name(os_errno)));
    case FREERDP_ERROR_SECURITY_NEGO_CONNECT_FAILED: return RdpError::negotiation("security negotiation failed");
    case FREERDP_ERROR_CONNECT_CANCELLED: return RdpError::local_disconnect();
    default: break;
  }
  // Tested before the error info, so a rejected logon is not reported as a mere server disconnect.
  if (is_auth_code(last_error)) return RdpError::auth_failed();
  if (error_info != ERRINFO_SUCCESS && error_info != ERRINFO_NONE) {
    // Relies on the licensing codes lying in one unbroken range; both ends count.
    if (error_info >= ERRINFO_LICENSE_INTERNAL && error_info <= ERRINFO_LICENSE_NO_REMOTE_CONNECTIONS) {
      return RdpError::licensing_failed();
    }
    if (error_info == ERRINFO_RPC_INITIATED_DISCONNECT_BY_USER) {
      return RdpError::server_disconnected("user initiated disconnect");
    }
    if (error_info == ERRINFO_RPC_INITIATED_DISCONNECT) {
      return RdpError::server_disconnected("server initiated disconnect");
    }
    return RdpError::server_disconnected(text_or_empty(freerdp_get_error_info_string(error_info)));
  }
  // Tested after the error info, so a reason given by the server wins over the dropped transport.
  if (last_error == FREERDP_ERROR_CONNECT_TRANSPORT_FAILED) return RdpError::transport("connection reset");
  return classify(text_or_empty(freerdp_get_last_error_string(last_error)));
}

}  // namespace corvane_rdp::error
