// The live RDP session's state machine and the sentences of its ends.
#include "corvane_desktop/rdp/session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane_desktop/rdp/rdp_copy.h"
#include "corvane_testkit/scripted_rdp_engine.h"

namespace rdp_session_test {
namespace {

using namespace corvane_desktop::rdp::session;
using corvane_desktop::rdp::backend::BackendEvent;
using corvane_desktop::rdp::profile::SecurityMode;
namespace ev = corvane_desktop::rdp::backend::event;
namespace copy = corvane_desktop::rdp::rdp_copy;
using std::chrono::milliseconds;

// Shared by the state machine's failure and the fingerprint-mismatch end reason, which must read
// the same. The escaped bytes are a UTF-8 em dash; the space after them also ends the last hex
// escape.
constexpr const char* kMismatch =
    "The fingerprint does not match the one you accepted for this connection. That can mean the computer was "
    "rebuilt \xE2\x80\x94 or that something is impersonating it. Corvane will not connect.";

// Called anew wherever a certificate is needed, so the tests rely on it giving the same
// fingerprint each time.
corvane_rdp::pin::CertificateFacts facts() { return corvane_testkit::scripted_certificate("CN=host"); }

// The fingerprint of facts() in lower-case hex, and the same with colons in
// upper case.
std::string hex() { return facts().sha256_hex(); }
std::string colonised_upper() {
  std::string out;
  const std::string h = hex();
  // Takes two digits a step and so needs an even length, which the 64 hex digits of a SHA-256
  // have. For example, 0a1b becomes 0A:1B.
  for (std::size_t i = 0; i < h.size(); i += 2) {
    if (i) out.push_back(':');
    out.push_back(static_cast<char>(std::toupper(h[i])));
    out.push_back(static_cast<char>(std::toupper(h[i + 1])));
  }
  return out;
}

// The actions as their variant names, for table comparison.
std::vector<std::string> names(const std::vector<UxAction>& actions) {
  // Indexed by the variant's index, so the names must stand in the order of UxAction's
  // alternatives. An action inserted in the middle without its name here would shift the ones
  // after it.
  static const char* kNames[] = {"ShowCertificate", "ApproveCertificate", "PinCertificate", "RequestPassword",
                                 "SupplyPassword",  "DesktopShown",       "ShowLogonHint",  "HideLogonHint",
                                 "RecordFailure",   "Cancel"};
  std::vector<std::string> out;
  for (const auto& a : actions) out.emplace_back(kNames[a.index()]);
  return out;
}

// Steps that bring a machine into a state before the row's input.
enum class Prep { Connecting, Awaiting, Trusted, Connected, ConnectedHint };

// Each later state is reached through the steps of the earlier ones, and the actions on the way
// are thrown away. The steps past Connecting assume no pin: with one, the certificate is decided
// at once and there is nothing to accept. Rows that set a pin therefore start from Connecting.
RdpSession prepared(Prep prep, std::optional<std::string> pinned = std::nullopt) {
  RdpSession m(pinned, SecurityMode::Auto);
  m.start();
  if (prep == Prep::Awaiting) m.on_event(ev::Certificate{facts()}, milliseconds(0));
  if (prep == Prep::Trusted || prep == Prep::Connected || prep == Prep::ConnectedHint) {
    m.on_event(ev::Certificate{facts()}, milliseconds(0));
    m.accept_certificate(hex());
  }
  // Time 0 starts the quiet time that the tick below measures.
  if (prep == Prep::Connected || prep == Prep::ConnectedHint) m.on_event(ev::DesktopReady{800, 600}, milliseconds(0));
  // Exactly the twelve seconds at which the hint appears; a smaller value would leave the state
  // the same as Connected.
  if (prep == Prep::ConnectedHint) m.tick(milliseconds(12'000));
  return m;
}

TEST(RdpSessionMachine, EveryTransitionRow) {
  // A row without a failure also requires that the machine has recorded none.
  struct Row {
    const char* name;
    Prep prep;
    std::optional<std::string> pinned;
    std::function<std::vector<UxAction>(RdpSession&)> input;
    UxState state;
    std::vector<std::string> actions;
    std::optional<std::string> failure;  // failure_copy of the recorded reason
  };
  // Wraps an event as a row's input. The event is captured by value because the row runs long
  // after the table is built.
  auto event = [](BackendEvent e) {
    return [e](RdpSession& m) { return m.on_event(e, milliseconds(5'000)); };
  };
  // A pin with no letters or digits is a mismatch, not a missing pin, so the user is not asked. A
  // password request before trust ends the session, even while the certificate is on show. Where
  // the machine itself stops the connection, Cancel comes before RecordFailure; where the other
  // end stopped it, there is nothing to cancel. An end counts as Disconnected once the desktop was
  // shown and as Failed before that. A stray accept does nothing, while a reject also works when
  // connected.
  const std::vector<Row> rows = {
      {"certificate without a pin", Prep::Connecting, std::nullopt, event(ev::Certificate{facts()}),
       UxState::AwaitingCertificateDecision, {"ShowCertificate"}, std::nullopt},
      {"certificate matching the pin", Prep::Connecting, colonised_upper(), event(ev::Certificate{facts()}),
       UxState::Connecting, {"ApproveCertificate"}, std::nullopt},
      {"certificate not matching the pin", Prep::Connecting, std::string(64, '0'), event(ev::Certificate{facts()}),
       UxState::Failed, {"Cancel", "RecordFailure"}, kMismatch},
      {"an empty pin never matches", Prep::Connecting, std::string(""), event(ev::Certificate{facts()}),
       UxState::Failed, {"Cancel", "RecordFailure"}, kMismatch},
      {"a separator-only pin never matches", Prep::Connecting, std::string(":: -"), event(ev::Certificate{facts()}),
       UxState::Failed, {"Cancel", "RecordFailure"}, kMismatch},
      {"password asked after trust", Prep::Trusted, std::nullopt, event(ev::CredentialsRequested{}),
       UxState::Authenticating, {"RequestPassword", "SupplyPassword"}, std::nullopt},
      {"password asked before trust", Prep::Connecting, std::nullopt, event(ev::CredentialsRequested{}),
       UxState::Failed, {"Cancel", "RecordFailure"}, PASSWORD_BEFORE_TRUST},
      {"password asked while the certificate is shown", Prep::Awaiting, std::nullopt,
       event(ev::CredentialsRequested{}), UxState::Failed, {"Cancel", "RecordFailure"}, PASSWORD_BEFORE_TRUST},
      {"desktop ready", Prep::Trusted, std::nullopt, event(ev::DesktopReady{800, 600}), UxState::Connected,
       {"DesktopShown"}, std::nullopt},
      {"desktop ready clears the hint", Prep::ConnectedHint, std::nullopt, event(ev::DesktopReady{800, 600}),
       UxState::Connected, {"DesktopShown"}, std::nullopt},
      {"resize while the hint shows", Prep::ConnectedHint, std::nullopt, event(ev::DesktopResized{1024, 768}),
       UxState::Connected, {"HideLogonHint"}, std::nullopt},
      {"resize without the hint", Prep::Connected, std::nullopt, event(ev::DesktopResized{1024, 768}),
       UxState::Connected, {}, std::nullopt},
      {"authentication failed", Prep::Trusted, std::nullopt, event(ev::AuthFailed{"refused"}), UxState::Failed,
       {"RecordFailure"}, "refused"},
      {"ended while connected", Prep::Connected, std::nullopt, event(ev::Ended{"gone"}), UxState::Disconnected,
       {"RecordFailure"}, "gone"},
      {"ended during set-up", Prep::Trusted, std::nullopt, event(ev::Ended{"gone"}), UxState::Failed,
       {"RecordFailure"}, "gone"},
      {"accept while the certificate is shown", Prep::Awaiting, std::nullopt,
       [](RdpSession& m) { return m.accept_certificate(hex()); }, UxState::Connecting,
       {"PinCertificate", "ApproveCertificate"}, std::nullopt},
      {"accept in any other state", Prep::Connecting, std::nullopt,
       [](RdpSession& m) { return m.accept_certificate(hex()); }, UxState::Connecting, {}, std::nullopt},
      {"accept after the desktop", Prep::Connected, std::nullopt,
       [](RdpSession& m) { return m.accept_certificate(hex()); }, UxState::Connected, {}, std::nullopt},
      {"reject", Prep::Awaiting, std::nullopt, [](RdpSession& m) { return m.reject_certificate(); }, UxState::Failed,
       {"Cancel", "RecordFailure"}, "Disconnected."},
      {"reject in any state", Prep::Connected, std::nullopt, [](RdpSession& m) { return m.reject_certificate(); },
       UxState::Failed, {"Cancel", "RecordFailure"}, "Disconnected."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new machine for each row, so no pin, hint or failure carries over.
    RdpSession m = prepared(row.prep, row.pinned);
    auto actions = row.input(m);
    EXPECT_EQ(m.state(), row.state);
    EXPECT_EQ(names(actions), row.actions);
    if (row.failure) {
      ASSERT_TRUE(m.failure());
      EXPECT_EQ(failure_copy(*m.failure()), *row.failure);
      // RecordFailure is the last action in each failing row. Its reason is checked as well as the
      // machine's own, because the two could drift apart.
      const auto& last = std::get<action::RecordFailure>(actions.back());
      EXPECT_EQ(failure_copy(last.reason), *row.failure);
    } else {
      EXPECT_FALSE(m.failure());
    }
  }
}

TEST(RdpSessionMachine, AcceptedFingerprintIsPinnedAndTrusted) {
  RdpSession m = prepared(Prep::Awaiting);
  auto actions = m.accept_certificate(hex());
  // The pin action comes before the approval and carries the accepted fingerprint, so the caller
  // can save it without asking the machine.
  EXPECT_EQ(std::get<action::PinCertificate>(actions[0]).fingerprint, hex());
  EXPECT_EQ(m.pinned(), hex());
  EXPECT_TRUE(m.trusted());
  // Has the length and digits of a real fingerprint but differs from the one presented, so this is
  // a plain mismatch and not an unusable pin.
  RdpSession mismatch = prepared(Prep::Connecting, std::string(64, 'f'));
  mismatch.on_event(ev::Certificate{facts()}, milliseconds(0));
  // The reason holds both values, the saved one and the presented one, and they must not be
  // swapped.
  const auto& r = std::get<reason::FingerprintMismatch>(*mismatch.failure());
  EXPECT_EQ(r.pinned, std::string(64, 'f'));
  EXPECT_EQ(r.presented, hex());
}

TEST(RdpSessionMachine, LogonHintAfterTwelveQuietSeconds) {
  struct Case {
    const char* name;
    SecurityMode security;
    std::vector<std::pair<int, const char*>> steps;  // ms, "ready" | "resize" | "tick"
    std::vector<std::string> hints;                  // actions of the last tick
  };
  // Quiet time runs from the last ready or resize and must reach 12,000 ms. Ready at 1,000 and a
  // tick at 12,900 makes 11,900, too early; a tick at 13,000 is just enough. With a resize at
  // 8,000 that same tick is only 5,000 in, and the hint waits until 20,000. A tick at 5,000 after
  // ready at 20,000 gives a negative time, which must not count as a long one. With NLA required
  // there is no hint even after 59 seconds.
  const Case cases[] = {
      {"11.9 s after ready", SecurityMode::Auto, {{1000, "ready"}, {12'900, "tick"}}, {}},
      {"12 s after ready", SecurityMode::Auto, {{1000, "ready"}, {13'000, "tick"}}, {"ShowLogonHint"}},
      {"tls only", SecurityMode::TlsOnly, {{1000, "ready"}, {13'000, "tick"}}, {"ShowLogonHint"}},
      {"nla required never", SecurityMode::NlaRequired, {{1000, "ready"}, {60'000, "tick"}}, {}},
      {"a resize restarts the quiet time", SecurityMode::Auto,
       {{1000, "ready"}, {8000, "resize"}, {13'000, "tick"}}, {}},
      {"12 s after the resize", SecurityMode::Auto, {{1000, "ready"}, {8000, "resize"}, {20'000, "tick"}},
       {"ShowLogonHint"}},
      {"once per quiet time", SecurityMode::Auto, {{1000, "ready"}, {13'000, "tick"}, {14'000, "tick"}}, {}},
      {"a clock before ready never", SecurityMode::Auto, {{20'000, "ready"}, {5'000, "tick"}}, {}},
      {"not before the desktop", SecurityMode::Auto, {{60'000, "tick"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RdpSession m(std::nullopt, c.security);
    m.start();
    // Overwritten by each tick, so a row with two ticks checks the second. That is how the
    // once-only row sees an empty list at 14,000 after the hint came at 13,000.
    std::vector<UxAction> last;
    for (const auto& [ms, what] : c.steps) {
      // Made a string so that the comparisons below are on text and not on pointers.
      const std::string step = what;
      if (step == "ready") m.on_event(ev::DesktopReady{800, 600}, milliseconds(ms));
      if (step == "resize") m.on_event(ev::DesktopResized{900, 600}, milliseconds(ms));
      if (step == "tick") last = m.tick(milliseconds(ms));
    }
    EXPECT_EQ(names(last), c.hints);
  }
}

TEST(RdpSessionMachine, FingerprintsCompareOnLettersAndDigits) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Case, separators and non-ASCII bytes do not count. Two values that come down to nothing are
  // still unequal, so an empty pin cannot match an empty fingerprint, and a matching beginning is
  // not enough.
  const Case cases[] = {
      {"AB:CD:01", "abcd01", true},
      {"ab cd-01", "ABCD01", true},
      {"abcd01\xC3\xA9", "abcd01", true},  // non-ASCII dropped
      {"abcd01", "abcd02", false},
      {"", "", false},
      {"::", "", false},
      {"abcd", "abcd01", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(fingerprints_equal(c.a, c.b), c.equal);
  }
  // The same rule at full length, in the two forms the pin tests use.
  EXPECT_TRUE(fingerprints_equal(colonised_upper(), hex()));
}

TEST(RdpCopy, EndReasonSentences) {
  // Labels are matched exactly: TCP in capitals gets the same general sentence as an unknown
  // label, so a new label still yields something readable.
  const std::pair<const char*, const char*> cases[] = {
      {"dns", "Corvane could not look up that computer's name. Check the address, and that you are on its network or "
              "VPN."},
      {"tcp", "Corvane could not reach that computer. Check the address, and that you are on its network or VPN."},
      {"tls", "The secure connection to that computer failed."},
      {"fingerprint-unknown", "Check this computer's identity"},
      {"fingerprint-mismatch", kMismatch},
      {"fingerprint-malformed", "The saved fingerprint for this computer is not readable."},
      {"security-downgrade-refused", "That computer offered only legacy RDP security, which Corvane will not use."},
      {"auth-failed", "The computer refused those credentials"},
      {"licensing-failed", "That computer's Remote Desktop licensing refused the connection."},
      {"negotiation", "That computer and Corvane could not agree on how to connect."},
      {"transport", "The connection to that computer dropped."},
      {"reactivation-failed", "That computer changed the desktop size and the session could not follow."},
      {"server-disconnected", "That computer ended the session."},
      {"local-disconnect", "Disconnected."},
      {"other", "The connection ended."},
      {"TCP", "The connection ended."},
      {"something-new", "The connection ended."},
  };
  for (const auto& [label, sentence] : cases) {
    SCOPED_TRACE(label);
    EXPECT_EQ(copy::end_reason_copy(label), sentence);
  }
}

TEST(RdpCopy, UnreachablePrivateSentence) {
  // The quoted text is the host as the sentence must show it, which can differ from the host
  // passed in.
  struct Case {
    const char* label;
    const char* host;
    const char* quoted;  // nullptr: no sentence
  };
  // The pairs sit at the edges of the private ranges: 100.64 to 100.127, 172.16 to 172.31, and
  // fe80 to febf for IPv6 link-local, with fec0 just outside. Names count as private when they
  // have no dot or end in local, lan, corp or internal, whatever the case and with a final dot
  // allowed. An ending elsewhere in the name, as in srv.localhost.com, does not help. The tls and
  // transport rows get no sentence even for private hosts.
  const Case cases[] = {
      {"tcp", "10.0.0.5", "10.0.0.5"},
      {"dns", "10.255.255.255", "10.255.255.255"},
      {"tcp", "100.64.0.1", "100.64.0.1"},
      {"tcp", "100.127.255.255", "100.127.255.255"},
      {"tcp", "100.128.0.1", nullptr},
      {"tcp", "169.254.3.4", "169.254.3.4"},
      {"tcp", "172.16.0.1", "172.16.0.1"},
      {"tcp", "172.31.255.1", "172.31.255.1"},
      {"tcp", "172.32.0.1", nullptr},
      {"tcp", "192.168.1.20", "192.168.1.20"},
      {"tcp", "203.0.113.5", nullptr},
      {"tcp", "8.8.8.8", nullptr},
      {"tcp", "  [fe80::1]  ", "[fe80::1]"},
      {"tcp", "fd00::5", "fd00::5"},
      {"tcp", "fc00::1", "fc00::1"},
      {"tcp", "febf::1", "febf::1"},
      {"tcp", "fec0::1", nullptr},
      {"tcp", "2001:db8::1", nullptr},
      {"tcp", "example.com", nullptr},
      {"dns", "desktop", "desktop"},
      {"dns", "box.LOCAL.", "box.LOCAL."},
      {"dns", "pc.lan", "pc.lan"},
      {"dns", "srv.corp", "srv.corp"},
      {"dns", "srv.internal", "srv.internal"},
      {"dns", "srv.localhost.com", nullptr},
      {"tcp", "[]", nullptr},
      {"tcp", "   ", nullptr},
      {"tls", "10.0.0.5", nullptr},
      {"transport", "desktop", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.host);
    auto got = copy::unreachable_private_copy(c.label, c.host);
    if (!c.quoted) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      // Outer blanks are trimmed, but brackets, capitals and a final dot stay as given, so the
      // user sees the address in the form it was typed.
      EXPECT_EQ(*got, std::string("Can't reach ") + c.quoted +
                          ". If it's on a work network, connect to that network's VPN first.");
    }
  }
}

TEST(RdpSessionMachine, PhaseWords) {
  // Nothing here notices a state that has no row, so a new UxState needs its word added by hand.
  const std::pair<UxState, const char*> cases[] = {
      {UxState::Idle, "idle"},
      {UxState::Connecting, "connecting"},
      {UxState::AwaitingCertificateDecision, "awaiting_certificate_decision"},
      {UxState::Authenticating, "authenticating"},
      {UxState::WaitingForDesktop, "waiting_for_desktop"},
      {UxState::Connected, "connected"},
      {UxState::Failed, "failed"},
      {UxState::Disconnected, "disconnected"},
  };
  for (const auto& [state, word] : cases) EXPECT_EQ(phase_word(state), word);
}

}  // namespace
}  // namespace rdp_session_test
