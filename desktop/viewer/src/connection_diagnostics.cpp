/*
 * Turns connection state and the trail of connection attempts into the text and JSON shown to the
 * user. append_attempt bounds the trail, attempt_views maps it to serialisable rows, and
 * diagnostics_text builds the multi-line report, taking its Path line from reason_summary. The
 * functions work only on their arguments and share no state, so the caller is responsible for a
 * consistent snapshot of the inputs.
 */
#include "corvane_desktop/connection_diagnostics.h"

#include <fmt/format.h>

#include "corvane_desktop/viewer_commands.h"

namespace corvane_desktop::connection_diagnostics {

namespace vc = viewer_commands;

namespace {

std::string_view outcome_token(const AttemptOutcome& outcome) {
  switch (outcome.kind) {
    case AttemptOutcome::Kind::Established: return "established";
    case AttemptOutcome::Kind::Failed: return "failed";
    case AttemptOutcome::Kind::Connecting: return "connecting";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so the compiler
  // can warn when a new kind is not handled.
  return "connecting";
}

// "LAN", "Tailscale", "relay": the kind as the texts name it.
std::string_view kind_label(CandidateKind kind) {
  switch (kind.value) {
    case CandidateKind::lan: return "LAN";
    case CandidateKind::tailscale: return "Tailscale";
    case CandidateKind::relay: return "relay";
  }
  return "LAN";
}

// A text that is set but empty counts as absent, so no label is printed with nothing behind it and
// the fallback wording is used instead.
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

void append_attempt(std::vector<ConnectionAttempt>& trail, ConnectionAttempt attempt) {
  trail.push_back(std::move(attempt));
  // The oldest entries go first. The size test must come before the iterator arithmetic, since
  // end() - MAX_TRAIL would point before the start of a shorter trail. With a limit of 8, a ninth
  // attempt removes just the first.
  if (trail.size() > MAX_TRAIL) trail.erase(trail.begin(), trail.end() - MAX_TRAIL);
}

Json ConnectionAttemptView::to_json() const {
  Json j = Json::object();
  j["kind"] = kind;
  j["url"] = corvane_core::json::optional_text(url);
  j["outcome"] = outcome;
  j["detail"] = corvane_core::json::optional_text(detail);
  return j;
}

std::vector<ConnectionAttemptView> attempt_views(std::span<const ConnectionAttempt> trail) {
  std::vector<ConnectionAttemptView> views;
  views.reserve(trail.size());
  for (const auto& a : trail) {
    ConnectionAttemptView v;
    v.kind = std::string(a.kind.token());
    if (present(a.url)) v.url = a.url;
    v.outcome = std::string(outcome_token(a.outcome));
    // The detail is taken over for failed attempts only, so text left in an outcome of another
    // kind does not reach the view.
    if (a.outcome.kind == AttemptOutcome::Kind::Failed && !a.outcome.detail.empty()) v.detail = a.outcome.detail;
    views.push_back(std::move(v));
  }
  return views;
}

std::string reason_summary(const ReasonInputs& in) {
  switch (in.state) {
    case vc::ViewerConnectionState::Idle: return "Not connected";
    case vc::ViewerConnectionState::Connecting: {
      // A running reconnect outranks the path being tried: the pair {2, 4} reads "Reconnecting…
      // (2/4)" whatever in_flight holds.
      if (in.reconnect) return fmt::format("Reconnecting\u2026 ({}/{})", in.reconnect->first, in.reconnect->second);
      // The path named is the one in flight. Without one it is a guess from the known URLs, LAN
      // before Tailscale, and relay when neither is known.
      CandidateKind kind = CandidateKind::relay;
      if (in.in_flight) {
        kind = *in.in_flight;
      } else if (in.lan_url_known) {
        kind = CandidateKind::lan;
      } else if (in.tailnet_url_known) {
        kind = CandidateKind::tailscale;
      }
      return fmt::format("Connecting over {}\u2026", kind_label(kind));
    }
    case vc::ViewerConnectionState::Streaming: {
      if (!in.transport) return "Connected";
      const std::string& t = *in.transport;
      if (t == "lan") return "Connected via LAN (direct)";
      if (t == "tailscale") return "Connected via Tailscale (direct)";
      if (t == "relay") {
        // On the relay the text also says why no direct path is in use. LAN is tested first, so a
        // host with both URLs known is reported as LAN not reachable.
        if (in.lan_url_known) return "Connected via relay \u2014 LAN not reachable";
        if (in.tailnet_url_known) return "Connected via relay \u2014 Tailscale did not answer";
        return "Connected via relay \u2014 no direct LAN path to this host";
      }
      // A transport token that matches none of the above is shown as it stands rather than hidden.
      return "Connected via " + t;
    }
    case vc::ViewerConnectionState::Failed:
      if (present(in.last_error)) return "Couldn't connect \u2014 " + *in.last_error;
      return "Couldn't connect";
  }
  return "Not connected";
}

std::string throughput_text(std::uint32_t kbps) {
  // The unit changes at 1000: 999 gives "999 kbps", 1000 gives "1.0 Mbps" and 2500 gives "2.5
  // Mbps".
  if (kbps <= 999) return fmt::format("{} kbps", kbps);
  return fmt::format("{:.1f} Mbps", static_cast<double>(kbps) / 1000.0);
}

std::string diagnostics_text(const DiagnosticsInputs& in) {
  std::vector<std::string> lines;
  lines.emplace_back("Corvane session diagnostics");
  lines.push_back("Host: " + (present(in.host) ? *in.host : std::string("unknown")));
  lines.push_back("Path: " + reason_summary(in.reason));
  lines.push_back("State: " + std::string(vc::state_name(in.reason.state)));
  // Zero is shown as a dash, here and for the throughput, so it reads as no measurement rather
  // than as a measured rate of 0.
  lines.push_back(in.recv_fps == 0 ? std::string("FPS: \u2014") : fmt::format("FPS: {}", in.recv_fps));
  lines.push_back(in.throughput_kbps == 0 ? std::string("Throughput: \u2014")
                                          : "Throughput: " + throughput_text(in.throughput_kbps));
  lines.push_back(std::string("Control: ") + (in.view_only ? "View-only" : "Control"));
  if (in.permissions) lines.push_back("Permissions: " + *in.permissions);
  if (in.paired_hosts) lines.push_back("Paired hosts: " + *in.paired_hosts);
  if (in.release) lines.push_back("Release: " + *in.release);
  if (!in.trail.empty()) {
    lines.emplace_back("Attempts:");
    std::size_t number = 0;
    for (const auto& a : in.trail) {
      ++number;
      std::string url_part;
      // The relay is listed without its URL even when the attempt carries one; direct attempts
      // show theirs in brackets.
      if (a.kind != CandidateKind::relay && present(a.url)) url_part = " (" + *a.url + ")";
      std::string outcome;
      switch (a.outcome.kind) {
        case AttemptOutcome::Kind::Connecting: outcome = "connecting\u2026"; break;
        case AttemptOutcome::Kind::Established: outcome = "established"; break;
        case AttemptOutcome::Kind::Failed:
          outcome = a.outcome.detail.empty() ? std::string("failed") : "failed: " + a.outcome.detail;
          break;
      }
      lines.push_back(fmt::format("  {}. {}{} \u2014 {}", number, kind_label(a.kind), url_part, outcome));
    }
  }
  if (present(in.reason.last_error)) lines.push_back("Last error: " + *in.reason.last_error);
  lines.push_back("App: " + in.app_version);

  std::string text;
  // The newline goes between lines only, so the text ends without one.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

}  // namespace corvane_desktop::connection_diagnostics
