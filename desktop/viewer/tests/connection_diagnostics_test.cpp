// The connection trail's view, the one-line reason and the diagnostics
// text, against the exact texts.
#include "corvane_desktop/connection_diagnostics.h"

#include <gtest/gtest.h>

#include "corvane_desktop/viewer_commands.h"

namespace connection_diagnostics_test {
namespace {

using namespace corvane_desktop::connection_diagnostics;
using corvane_desktop::viewer_commands::ViewerConnectionState;

constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";  // U+2026
constexpr std::string_view EM_DASH = "\xE2\x80\x94";   // U+2014

// The unit changes at exactly 1000. Above that the value is divided by 1000 and rounded to one
// decimal: 12345 gives 12.345, shown as 12.3. The last case is the largest 32-bit value,
// 4294967.295, shown as 4294967.3 with no overflow.
TEST(ThroughputText, KbpsUpTo999ThenMbpsWithOneDecimal) {
  EXPECT_EQ(throughput_text(0), "0 kbps");
  EXPECT_EQ(throughput_text(999), "999 kbps");
  EXPECT_EQ(throughput_text(1000), "1.0 Mbps");
  EXPECT_EQ(throughput_text(12345), "12.3 Mbps");
  EXPECT_EQ(throughput_text(4294967295u), "4294967.3 Mbps");
}

// A table of inputs and exact sentences. Several cases set more inputs than the sentence uses,
// which pins the order of precedence: reconnect count, then attempt in flight, then known LAN
// address, then known tailnet address, then relay.
TEST(ReasonSummary, EveryStateAndItsInputs) {
  using S = ViewerConnectionState;
  // Starts from default inputs with only the state set, so each case shows just the fields that
  // matter to it.
  auto in = [](S state) {
    ReasonInputs r;
    r.state = state;
    return r;
  };
  struct Case {
    // Printed when the case fails, since all cases share one assertion line.
    std::string what;
    ReasonInputs inputs;
    std::string reason;
  };
  std::vector<Case> cases;
  cases.push_back({"idle", in(S::Idle), "Not connected"});
  {
    auto r = in(S::Connecting);
    r.reconnect = std::pair<std::uint32_t, std::uint32_t>{2, 4};
    r.in_flight = CandidateKind::lan;  // the reconnect text wins over an attempt in flight
    r.lan_url_known = true;
    cases.push_back({"reconnect pair", r, "Reconnecting\u2026 (2/4)"});
  }
  {
    auto r = in(S::Connecting);
    r.in_flight = CandidateKind::tailscale;
    r.lan_url_known = true;  // the attempt in flight wins over what the plan knew
    cases.push_back({"in flight", r, "Connecting over Tailscale\u2026"});
  }
  {
    auto r = in(S::Connecting);
    r.in_flight = CandidateKind::relay;
    cases.push_back({"relay in flight", r, "Connecting over relay\u2026"});
  }
  {
    auto r = in(S::Connecting);
    r.lan_url_known = true;
    // Both addresses are known here, and LAN is named because it ranks above the tailnet.
    r.tailnet_url_known = true;
    cases.push_back({"LAN known", r, "Connecting over LAN\u2026"});
  }
  {
    auto r = in(S::Connecting);
    r.tailnet_url_known = true;
    cases.push_back({"tailnet known", r, "Connecting over Tailscale\u2026"});
  }
  // With no address known and no attempt in flight, connecting is described as going over the
  // relay.
  cases.push_back({"nothing known", in(S::Connecting), "Connecting over relay\u2026"});
  // Sets the transport in use and the two known-address flags. The flags matter only for the
  // relay, where they choose the explanation of why no direct path is used.
  auto streaming = [&](std::optional<std::string> transport, bool lan, bool tailnet) {
    auto r = in(S::Streaming);
    r.transport = std::move(transport);
    r.lan_url_known = lan;
    r.tailnet_url_known = tailnet;
    return r;
  };
  cases.push_back({"lan", streaming("lan", true, true), "Connected via LAN (direct)"});
  // Neither address is known, yet the path is called direct: for a direct transport the wording
  // follows the transport alone.
  cases.push_back({"tailscale", streaming("tailscale", false, false), "Connected via Tailscale (direct)"});
  // When both addresses are known, the relay explanation mentions LAN only; the tailnet is
  // mentioned in the next case, where LAN is unknown.
  cases.push_back({"relay, LAN known", streaming("relay", true, true), "Connected via relay \u2014 LAN not reachable"});
  cases.push_back({"relay, tailnet known", streaming("relay", false, true),
                   "Connected via relay \u2014 Tailscale did not answer"});
  cases.push_back({"relay, nothing known", streaming("relay", false, false),
                   "Connected via relay \u2014 no direct LAN path to this host"});
  // Transport names match by exact case. "LAN" is not "lan", so it takes the general wording,
  // which repeats the name as given and leaves out "(direct)".
  cases.push_back({"upper case", streaming("LAN", true, false), "Connected via LAN"});
  // A known LAN address is not taken as proof of the path: without a transport the text claims
  // only that it is connected.
  cases.push_back({"no transport", streaming(std::nullopt, true, false), "Connected"});
  {
    auto r = in(S::Failed);
    r.last_error = "The host did not answer.";
    cases.push_back({"failed with error", r, "Couldn't connect \u2014 The host did not answer."});
  }
  {
    auto r = in(S::Failed);
    // An empty error counts as none, so no dangling dash follows the sentence.
    r.last_error = "";
    cases.push_back({"failed, empty error", r, "Couldn't connect"});
  }
  cases.push_back({"failed, no error", in(S::Failed), "Couldn't connect"});

  // Uses EXPECT and not ASSERT, so one wrong sentence does not hide the results of the later
  // cases.
  for (const auto& c : cases) EXPECT_EQ(reason_summary(c.inputs), c.reason) << c.what;
}

// Only the version is set. Missing host, frame rate and throughput keep their lines with a
// placeholder, while permissions, paired hosts, release, attempts and last error drop out
// entirely.
TEST(DiagnosticsText, IdleWithoutTrailOrOptionalLines) {
  DiagnosticsInputs in;
  in.app_version = "0.0.103";
  EXPECT_EQ(diagnostics_text(in),
            "Corvane session diagnostics\n"
            "Host: unknown\n"
            "Path: Not connected\n"
            "State: idle\n"
            "FPS: \u2014\n"
            "Throughput: \u2014\n"
            "Control: Control\n"
            "App: 0.0.103");
}

TEST(DiagnosticsText, StreamingWithATrailAndEveryOptionalLine) {
  // The four attempts cover the ways a line can be shortened: an empty or absent url drops the
  // parentheses, and a failure with empty detail drops the colon. Numbering follows the trail's
  // order, starting at 1.
  const std::vector<ConnectionAttempt> trail = {
      {CandidateKind::lan, "ws://192.168.1.20:7070/ws", AttemptOutcome::failed("connect timed out after 1500ms")},
      {CandidateKind::lan, "", AttemptOutcome::failed("")},
      {CandidateKind::tailscale, std::nullopt, AttemptOutcome::connecting()},
      {CandidateKind::relay, "wss://relay.example.net/ws", AttemptOutcome::established()},
  };
  DiagnosticsInputs in;
  in.host = "host-1";
  in.permissions = "n/a (desktop)";
  in.paired_hosts = "2 active";
  in.release = "stable";
  in.app_version = "0.0.103";
  in.trail = trail;
  in.reason.state = ViewerConnectionState::Streaming;
  in.reason.transport = "relay";
  in.reason.lan_url_known = true;
  // Appears on its own "Last error" line only; a streaming session's "Path" line does not mention
  // it.
  in.reason.last_error = "Clipboard image too large.";
  in.recv_fps = 59;
  in.throughput_kbps = 999;
  in.view_only = true;
  EXPECT_EQ(diagnostics_text(in),
            "Corvane session diagnostics\n"
            "Host: host-1\n"
            "Path: Connected via relay \u2014 LAN not reachable\n"
            "State: streaming\n"
            "FPS: 59\n"
            "Throughput: 999 kbps\n"
            "Control: View-only\n"
            "Permissions: n/a (desktop)\n"
            "Paired hosts: 2 active\n"
            "Release: stable\n"
            "Attempts:\n"
            "  1. LAN (ws://192.168.1.20:7070/ws) \u2014 failed: connect timed out after 1500ms\n"
            "  2. LAN \u2014 failed\n"
            "  3. Tailscale \u2014 connecting\u2026\n"
            "  4. relay \u2014 established\n"
            "Last error: Clipboard image too large.\n"
            "App: 0.0.103");

  // Reuses the filled inputs with three changes: throughput on the Mbps boundary, a host that is
  // empty and not merely unset, and another state.
  in.throughput_kbps = 1000;
  in.host = "";
  in.reason.state = ViewerConnectionState::Connecting;
  const std::string text = diagnostics_text(in);
  // The newlines on both sides make each search match a whole line, so extra text on that line
  // would fail too.
  EXPECT_NE(text.find("\nThroughput: 1.0 Mbps\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nHost: unknown\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nState: connecting\n"), std::string::npos) << text;
  // The raw bytes of the three non-ASCII characters.
  EXPECT_NE(text.find(std::string("connecting") + std::string(ELLIPSIS)), std::string::npos);
  // The ellipsis check above can match only the third attempt, since the state line has none and
  // the path line capitalises "Connecting". The spaced dash comes from the attempt lines.
  EXPECT_NE(text.find(std::string(" ") + std::string(EM_DASH) + " "), std::string::npos);
}

// An empty url and an absent one both become null, and so does an empty failure detail. Connecting
// and established attempts carry no detail.
TEST(AttemptViews, UrlAndDetailAreNullWhenEmpty) {
  const std::vector<ConnectionAttempt> trail = {
      {CandidateKind::lan, "", AttemptOutcome::failed("")},
      {CandidateKind::tailscale, "ws://100.64.0.7:7070/ws", AttemptOutcome::failed("peer close (code 1000)")},
      {CandidateKind::relay, "wss://relay.example.net/ws", AttemptOutcome::connecting()},
      {CandidateKind::relay, std::nullopt, AttemptOutcome::established()},
  };
  Json views = Json::array();
  for (const auto& v : attempt_views(trail)) views.push_back(v.to_json());
  // Comparing the dumped string pins the key order as well as the values: kind, url, outcome,
  // detail.
  EXPECT_EQ(views.dump(),
            R"j([{"kind":"lan","url":null,"outcome":"failed","detail":null},)j"
            R"j({"kind":"tailscale","url":"ws://100.64.0.7:7070/ws","outcome":"failed","detail":"peer close (code 1000)"},)j"
            R"j({"kind":"relay","url":"wss://relay.example.net/ws","outcome":"connecting","detail":null},)j"
            R"j({"kind":"relay","url":null,"outcome":"established","detail":null}])j");
}

TEST(AppendAttempt, KeepsTheNewestEight) {
  std::vector<ConnectionAttempt> trail;
  // Nine attempts go in, numbered 0 to 8 in the address, one more than the trail holds. Attempt 0
  // is dropped, leaving 1 at the front and 8 at the back.
  for (int i = 0; i < 9; ++i) {
    append_attempt(trail, {CandidateKind::lan, "ws://10.0.0." + std::to_string(i) + ":1/ws",
                           AttemptOutcome::connecting()});
  }
  // An ASSERT, because front() and back() on an empty trail would be undefined behaviour.
  ASSERT_EQ(trail.size(), MAX_TRAIL);
  EXPECT_EQ(trail.front().url, "ws://10.0.0.1:1/ws");
  EXPECT_EQ(trail.back().url, "ws://10.0.0.8:1/ws");
}

}  // namespace
}  // namespace connection_diagnostics_test
