// The engine's one error type: every failed session ends in exactly one
// RdpError, delivered last in its end event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane_rdp::error {

// The fifteen kinds, in their fixed order (the order is the kind number).
enum class RdpErrorKind : std::uint8_t {
  Dns,
  Tcp,
  Tls,
  FingerprintUnknown,
  FingerprintMismatch,
  FingerprintMalformed,
  SecurityDowngrade,
  AuthFailed,
  LicensingFailed,
  Negotiation,
  Transport,
  ReactivationFailed,
  ServerDisconnected,
  LocalDisconnect,
  Other,
};

inline constexpr std::size_t KIND_COUNT = 15;

// The short label the telemetry and the viewer adapter report for a kind:
// "dns", "tcp", ..., "local-disconnect", "other".
std::string_view label(RdpErrorKind kind) noexcept;

struct RdpError {
  RdpErrorKind kind = RdpErrorKind::Other;
  // The carried text; empty for the kinds that carry nothing.
  std::string text;
  // The second text of the two fingerprint kinds; empty otherwise.
  std::string second;

  static RdpError dns(std::string text) { return {RdpErrorKind::Dns, std::move(text), {}}; }
  static RdpError tcp(std::string text) { return {RdpErrorKind::Tcp, std::move(text), {}}; }
  static RdpError tls(std::string text) { return {RdpErrorKind::Tls, std::move(text), {}}; }
  static RdpError fingerprint_unknown(std::string first, std::string second) {
    return {RdpErrorKind::FingerprintUnknown, std::move(first), std::move(second)};
  }
  static RdpError fingerprint_mismatch(std::string first, std::string second) {
    return {RdpErrorKind::FingerprintMismatch, std::move(first), std::move(second)};
  }
  static RdpError fingerprint_malformed() { return {RdpErrorKind::FingerprintMalformed, {}, {}}; }
  static RdpError security_downgrade(std::string text) {
    return {RdpErrorKind::SecurityDowngrade, std::move(text), {}};
  }
  static RdpError auth_failed() { return {RdpErrorKind::AuthFailed, {}, {}}; }
  static RdpError licensing_failed() { return {RdpErrorKind::LicensingFailed, {}, {}}; }
  static RdpError negotiation(std::string text) { return {RdpErrorKind::Negotiation, std::move(text), {}}; }
  static RdpError transport(std::string text) { return {RdpErrorKind::Transport, std::move(text), {}}; }
  static RdpError reactivation_failed(std::string text) {
    return {RdpErrorKind::ReactivationFailed, std::move(text), {}};
  }
  static RdpError server_disconnected(std::string text) {
    return {RdpErrorKind::ServerDisconnected, std::move(text), {}};
  }
  static RdpError local_disconnect() { return {RdpErrorKind::LocalDisconnect, {}, {}}; }
  static RdpError other(std::string text) { return {RdpErrorKind::Other, std::move(text), {}}; }

  // The user-facing message: "cannot resolve {}", "authentication failed", ...
  std::string display() const;
  std::string_view label() const noexcept { return error::label(kind); }

  friend bool operator==(const RdpError&, const RdpError&) = default;
};

// Maps a free-form error text of the protocol library to a kind by fixed
// substrings of its lower-cased form; the text itself is not kept. Never
// fails.
RdpError classify(std::string_view text);

// The name of an operating-system error number as an I/O error kind
// ("ConnectionRefused", "TimedOut", "BrokenPipe", ...; "Other" for a number
// without a kind of its own, 0 included).
std::string_view io_kind_name(int os_errno) noexcept;

// The error of a failed FreeRDP connection or session, from the library's
// last error code, the server's error info (0 or 0xFFFFFFFF: none) and the
// errno of a failed socket step (0 when none was recorded). The library's
// own codes decide first, then the server's error info, then the text of the
// last error through classify.
RdpError from_freerdp(std::uint32_t last_error, std::uint32_t error_info, int os_errno = 0);

}  // namespace corvane_rdp::error
