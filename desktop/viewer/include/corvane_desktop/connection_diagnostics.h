// What the viewer slot's status means in words: the connection trail (the
// paths the current attempt tried and how each ended), a one-line reason
// and a multi-line diagnostics text a user can paste into a support request.
// Everything here is computed from the values passed in; nothing is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_core/json.h"
#include "corvane_viewer_core/endpoint_candidate.h"

namespace corvane_desktop::viewer_commands {
// idle, connecting, streaming, failed (defined with the viewer status).
enum class ViewerConnectionState : std::uint8_t;
}  // namespace corvane_desktop::viewer_commands

namespace corvane_desktop::connection_diagnostics {

using corvane_viewer_core::endpoint_plan::CandidateKind;
using Json = corvane_core::json::Json;

struct AttemptOutcome {
  enum class Kind : std::uint8_t { Established, Failed, Connecting };
  Kind kind = Kind::Connecting;
  std::string detail;  // why a failed attempt failed; may be empty

  static AttemptOutcome established() { return {Kind::Established, {}}; }
  static AttemptOutcome failed(std::string detail) { return {Kind::Failed, std::move(detail)}; }
  static AttemptOutcome connecting() { return {Kind::Connecting, {}}; }
  friend bool operator==(const AttemptOutcome&, const AttemptOutcome&) = default;
};

// One path attempt of the current connect attempt.
struct ConnectionAttempt {
  CandidateKind kind;
  std::optional<std::string> url;
  AttemptOutcome outcome;
  friend bool operator==(const ConnectionAttempt&, const ConnectionAttempt&) = default;
};

// A trail keeps the newest this many attempts.
inline constexpr std::size_t MAX_TRAIL = 8;

// Appends `attempt`, dropping the oldest ones beyond MAX_TRAIL.
void append_attempt(std::vector<ConnectionAttempt>& trail, ConnectionAttempt attempt);

// The JSON form of one attempt.
struct ConnectionAttemptView {
  std::string kind;                   // "lan", "tailscale", "relay"
  std::optional<std::string> url;     // null when absent or empty
  std::string outcome;                // "established", "connecting", "failed"
  std::optional<std::string> detail;  // a failed attempt's detail when not empty
  // {kind, url, outcome, detail}.
  Json to_json() const;
  friend bool operator==(const ConnectionAttemptView&, const ConnectionAttemptView&) = default;
};

std::vector<ConnectionAttemptView> attempt_views(std::span<const ConnectionAttempt> trail);

struct ReasonInputs {
  viewer_commands::ViewerConnectionState state{};
  std::optional<std::string> transport;
  std::optional<std::string> last_error;  // the message of the error shown
  std::optional<std::pair<std::uint32_t, std::uint32_t>> reconnect;  // attempt, limit
  bool lan_url_known = false;
  bool tailnet_url_known = false;
  // The kind of the last trail attempt while it is still connecting.
  std::optional<CandidateKind> in_flight;
};

// The one-line reason ("Not connected", "Connecting over LAN…", "Connected
// via relay — LAN not reachable", "Couldn't connect — …").
std::string reason_summary(const ReasonInputs& inputs);

struct DiagnosticsInputs {
  std::optional<std::string> host;
  std::optional<std::string> permissions;
  std::optional<std::string> paired_hosts;
  std::optional<std::string> release;
  std::string app_version;
  std::span<const ConnectionAttempt> trail;
  ReasonInputs reason;
  std::uint32_t recv_fps = 0;
  std::uint32_t throughput_kbps = 0;
  bool view_only = false;
};

// The diagnostics lines joined by line feeds, without a trailing one.
std::string diagnostics_text(const DiagnosticsInputs& inputs);

// "999 kbps", "1.0 Mbps".
std::string throughput_text(std::uint32_t kbps);

}  // namespace corvane_desktop::connection_diagnostics
