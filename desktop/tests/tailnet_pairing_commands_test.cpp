// The four verification and path commands against the testkit's fake
// daemon and a private state directory: each answer's record, the pin's
// life, the path tokens and their texts, and what a running host is told.
#include "corvane_desktop/tailnet_pairing_commands.h"

#include <gtest/gtest.h>

#include "corvane_core/channel_sync.h"
#include "corvane_core/settings.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_testkit/fake_local_api.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/run_awaitable.h"
#include "corvane_testkit/temp_dir.h"

namespace tailnet_pairing_commands_test {
namespace {

using corvane_testkit::run_awaitable;
namespace tpc = corvane_desktop::tailnet_pairing_commands;
namespace hr = corvane_host_runtime::host_runtime;
using corvane_testkit::FakeLocalApi;
using corvane_testkit::FakeNode;

// Comparing the serialized record fixes the field names, their order and the nulls in one check.
std::string dump(const tpc::TailnetVerification& v) { return v.to_json().dump(); }
// Overload for the commands that can fail. The "error: " prefix keeps a refusal from being
// mistaken for a record and lets both outcomes be compared as plain text.
std::string dump(const std::expected<tpc::TailnetVerification, std::string>& v) {
  return v ? v->to_json().dump() : "error: " + v.error();
}

// The tests that change the account copy this node and replace just the login, so the node id
// stays "nSELF".
const FakeNode kSelf{"nSELF", "workstation", "workstation.tail1234.ts.net.", "alice@example.com", 42,
                     {"100.100.1.1"}, "linux", true, {}};

// Leaves the host runtime's command slot empty, as it found it.
struct SlotGuard {
  // The slot is process-wide, so a sender left in it would be seen by tests that run later in the
  // same process.
  ~SlotGuard() { hr::UI_CMD_TX.take(); }
};

// Gives each test a fresh home directory and a daemon that is signed in as kSelf, with no peers
// and nothing pinned yet.
class TailnetCommands : public ::testing::Test {
 protected:
  void SetUp() override { api.set_status(corvane_testkit::fake_status_body(kSelf, {})); }

  // Must stay above api, which is constructed from home.home() and would otherwise read a member
  // that does not exist yet.
  corvane_testkit::TempHome home;  // HOME (the fake's proof file) and the state directory
  FakeLocalApi api{{home.home(), "proof", std::nullopt}};
};

// Follows one pin through its life; each step relies on the state the previous one stored.
TEST_F(TailnetCommands, VerifyThenTheLoginChangesThenUnverify) {
  EXPECT_EQ(dump(run_awaitable(tpc::get_tailnet_verification())),
            R"({"verified":false,"direct_enabled":false,"path_policy":"no_tailscale","status":"unverified",)"
            R"("tailnet_name":"example.com","magic_dns_suffix":"tail1234.ts.net","login_name":"alice@example.com",)"
            R"("this_computer":"workstation","can_verify":true,"pinned_login":null})");

  // Verifying stores the pin and its login but does not switch the direct path on: direct_enabled
  // stays false until a path is chosen.
  EXPECT_EQ(dump(run_awaitable(tpc::verify_tailnet_identity())),
            R"({"verified":true,"direct_enabled":false,"path_policy":"no_tailscale","status":"verified",)"
            R"("tailnet_name":"example.com","magic_dns_suffix":"tail1234.ts.net","login_name":"alice@example.com",)"
            R"("this_computer":"workstation","can_verify":true,"pinned_login":"alice@example.com"})");
  // Choosing never_relay does two things at once: it enables the direct path and records that the
  // relay must not be used as a fallback.
  EXPECT_EQ(dump(run_awaitable(tpc::set_connection_path("never_relay"))),
            R"({"verified":true,"direct_enabled":true,"path_policy":"never_relay","status":"verified",)"
            R"("tailnet_name":"example.com","magic_dns_suffix":"tail1234.ts.net","login_name":"alice@example.com",)"
            R"("this_computer":"workstation","can_verify":true,"pinned_login":"alice@example.com"})");

  FakeNode bob = kSelf;
  bob.login_name = "bob@example.com";
  api.set_status(corvane_testkit::fake_status_body(bob, {}));
  const auto changed = run_awaitable(tpc::get_tailnet_verification());
  // verified says that a pin is stored, not that it still matches. The mismatch is reported by
  // status, so callers have to look at both.
  EXPECT_TRUE(changed.verified);
  EXPECT_EQ(changed.status, "identity-changed");
  EXPECT_EQ(changed.login_name, "bob@example.com");
  // login_name is what the daemon says now and pinned_login is what was stored when verifying,
  // which lets the two accounts be shown side by side.
  EXPECT_EQ(changed.pinned_login, "alice@example.com");

  // Clearing turns "Connect over Tailscale" off and keeps the relay choice.
  EXPECT_EQ(dump(run_awaitable(tpc::unverify_tailnet_identity())),
            R"({"verified":false,"direct_enabled":false,"path_policy":"never_relay","status":"unverified",)"
            R"("tailnet_name":"example.com","magic_dns_suffix":"tail1234.ts.net","login_name":"bob@example.com",)"
            R"("this_computer":"workstation","can_verify":true,"pinned_login":null})");
}

// Covers how a path token is read, when it is refused and what it leaves in storage.
TEST_F(TailnetCommands, PathTokensAndTheirTexts) {
  // The spaces and the tab are trimmed first, so this is recognised as automatic and then refused
  // for the missing pin. An unknown token is refused with a different text.
  EXPECT_EQ(dump(run_awaitable(tpc::set_connection_path(" automatic\t"))), "error: verify with Tailscale first");
  EXPECT_EQ(dump(run_awaitable(tpc::set_connection_path("never_relay"))), "error: verify with Tailscale first");
  EXPECT_FALSE(corvane_core::storage::load_relay_fallback());  // untouched
  // Trimming is the one liberty taken with a token; letter case has to match exactly.
  EXPECT_EQ(dump(run_awaitable(tpc::set_connection_path("Automatic"))), "error: unknown connection path \"Automatic\"");
  // The rejected token is quoted with escapes: the quote, the backslash and the line break each
  // come back as a two-character sequence, so the message stays on one line.
  EXPECT_EQ(dump(run_awaitable(tpc::set_connection_path("a\"b\\c\n"))), "error: unknown connection path \"a\\\"b\\\\c\\n\"");

  // Turning Tailscale off needs no pin, unlike the two paths that use it.
  const auto off = run_awaitable(tpc::set_connection_path("no_tailscale"));
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->direct_enabled);
  EXPECT_EQ(off->path_policy, "no_tailscale");

  ASSERT_TRUE(run_awaitable(tpc::verify_tailnet_identity()));
  // Rows run in order on the same stored settings. The last one therefore starts with the fallback
  // "never" left by never_relay and shows that no_tailscale clears it again.
  const struct {
    const char* token;
    bool direct;
    const char* policy;
    std::optional<std::string> fallback;
  } cases[] = {
      {" automatic ", true, "automatic", std::nullopt},
      {"never_relay", true, "never_relay", "never"},
      {"no_tailscale", false, "no_tailscale", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto answer = run_awaitable(tpc::set_connection_path(c.token));
    ASSERT_TRUE(answer) << c.token;
    EXPECT_EQ(answer->direct_enabled, c.direct) << c.token;
    EXPECT_EQ(answer->path_policy, c.policy) << c.token;
    // Reads the two stored settings directly, since the answer's path_policy is a single word made
    // from both of them.
    EXPECT_EQ(corvane_core::storage::load_relay_fallback(), c.fallback) << c.token;
    EXPECT_EQ(corvane_core::storage::load_tailscale_direct_enabled(), c.direct) << c.token;
  }
}

// The pin is stored while the daemon still answers, so the test can show that it outlives a daemon
// that fails.
TEST_F(TailnetCommands, WhenTheDaemonDoesNotAnswer) {
  ASSERT_TRUE(run_awaitable(tpc::verify_tailnet_identity()));
  const struct {
    FakeLocalApi::Mode mode;
    const char* status;
    const char* verify_error;
  } cases[] = {
      {FakeLocalApi::Mode::NotFound, "unavailable", "tailscale localapi refused the address"},
      {FakeLocalApi::Mode::Close, "unavailable", "tailscale localapi answer malformed"},
  };
  for (const auto& c : cases) {
    api.set_mode(c.mode);
    // What comes from storage stays: verified and pinned_login. What comes from the daemon turns
    // to null, and can_verify becomes false.
    EXPECT_EQ(dump(run_awaitable(tpc::get_tailnet_verification())),
              std::string(R"({"verified":true,"direct_enabled":false,"path_policy":"no_tailscale","status":")") +
                  c.status +
                  R"(","tailnet_name":null,"magic_dns_suffix":null,"login_name":null,"this_computer":null,)"
                  R"("can_verify":false,"pinned_login":"alice@example.com"})");
    // Both failures give the same "unavailable" status; the precise cause is told just by the
    // error of the verify command.
    EXPECT_EQ(run_awaitable(tpc::verify_tailnet_identity()).error(), c.verify_error);
  }
  // Here the daemon does answer, but nobody is signed in. That counts as "not-detected" and not as
  // "unavailable".
  api.set_mode(FakeLocalApi::Mode::Normal);
  api.set_status(R"({"BackendState":"NeedsLogin"})");
  EXPECT_EQ(run_awaitable(tpc::get_tailnet_verification()).status, "not-detected");
}

// Uses no fixture, because the fixture's fake daemon would create the proof file whose absence is
// being tested.
TEST(TailnetCommandsWithoutTailscale, NotDetectedAndNothingPinned) {
  corvane_testkit::TempHome home;  // no proof file anywhere
  const auto v = run_awaitable(tpc::get_tailnet_verification());
  EXPECT_EQ(dump(v), R"({"verified":false,"direct_enabled":false,"path_policy":"no_tailscale","status":"not-detected",)"
                     R"("tailnet_name":null,"magic_dns_suffix":null,"login_name":null,"this_computer":null,)"
                     R"("can_verify":false,"pinned_login":null})");
  EXPECT_EQ(run_awaitable(tpc::verify_tailnet_identity()).error(), "tailscale daemon not detected");
  // A pin stored without a login: verified, but no pinned login to show.
  corvane_testkit::write_file(home.config_dir() / "corvane-agent" / "tailnet-verified-pairing",
                              R"({"node_stable_id":"nSELF"})");
  // The stored file alone decides verified: it is true although no daemon can be reached and the
  // file names no login.
  const auto pinned = run_awaitable(tpc::get_tailnet_verification());
  EXPECT_TRUE(pinned.verified);
  EXPECT_EQ(pinned.pinned_login, std::nullopt);
  // These two error kinds are passed to the mapping directly, because each has a status of its own
  // besides "unavailable" and "not-detected".
  EXPECT_EQ(tpc::failure_status({corvane_host_core::tailscale_whois::WhoisError::Kind::TokenUnreadable, {}, 0}),
            "identity-unreadable");
  EXPECT_EQ(tpc::failure_status({corvane_host_core::tailscale_whois::WhoisError::Kind::Unsupported, {}, 0}),
            "unsupported");
}

// Verifying and unverifying send a running host a RearmTailnetDoor command through UI_CMD_TX. An
// empty slot means that nobody is hosting, which is normal and logs nothing.
TEST_F(TailnetCommands, ARunningHostIsToldOfThePin) {
  // Declared before the slot is filled, so the slot is emptied even when an ASSERT leaves the test
  // early.
  SlotGuard guard;
  corvane_testkit::LogCapture logs;
  ASSERT_TRUE(run_awaitable(tpc::verify_tailnet_identity()));  // nobody hosting: no warning
  EXPECT_FALSE(logs.contains("could not apply the tailnet verification setting to the live host runtime"));

  auto [tx, rx] = corvane_core::channel::unbounded<hr::UiCmd>();
  hr::UI_CMD_TX.fill(tx);
  ASSERT_TRUE(run_awaitable(tpc::verify_tailnet_identity()));
  ASSERT_TRUE(run_awaitable(tpc::unverify_tailnet_identity()));
  ASSERT_TRUE(run_awaitable(tpc::set_connection_path("no_tailscale")));  // the path is not the runtime's business
  std::vector<bool> door;
  // Takes what is queued without waiting. The commands have already been run to their end, so an
  // empty channel means that nothing more was sent.
  while (auto cmd = rx.try_recv()) {
    ASSERT_TRUE(cmd->is<hr::UiCmd::RearmTailnetDoor>());
    door.push_back(cmd->get_if<hr::UiCmd::RearmTailnetDoor>()->enabled);
  }
  // Three commands ran but two messages arrived: true from verify and false from unverify. A third
  // entry would mean that setting the path also reached the runtime.
  EXPECT_EQ(door, (std::vector<bool>{true, false}));

  // A runtime that stopped: a warning, and the command still answers.
  { auto gone = std::move(rx); }
  // The receiver was moved into a block and destroyed there, while its sender is still in the
  // slot. Sending now fails, but the pin is already a matter of storage, so the command still
  // answers "verified" and the failure goes to the log.
  const auto answer = run_awaitable(tpc::verify_tailnet_identity());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, "verified");
  EXPECT_EQ(*logs.find("could not apply the tailnet verification setting to the live host runtime")->field("error"),
            "the host runtime stopped before the setting could be applied");
}

}  // namespace
}  // namespace tailnet_pairing_commands_test
