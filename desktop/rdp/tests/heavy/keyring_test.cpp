// Remembered passwords in a real Secret Service (gnome-keyring on a private
// bus), read and written by secret-tool as the independent other end.
#include <gtest/gtest.h>

#include "corvane_desktop/rdp/credentials.h"
#include "corvane_desktop/rdp/keyring_store.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/private_bus.h"
#include "corvane_testkit/secret_service.h"

namespace {

using namespace corvane_desktop::rdp;
using credentials::Secret;

// `input` goes to the tool's standard input, where its store command reads the password; lookup
// and search leave it empty. The arguments are taken by value because the program path is put in
// front of them.
corvane_testkit::ChildResult secret_tool(const corvane_testkit::SecretService& s, std::vector<std::string> args,
                                         const std::string& input = "") {
  corvane_testkit::ChildOptions o;
  o.env = s.client_env();
  o.stdin_data = input;
  args.insert(args.begin(), "/usr/bin/secret-tool");
  return corvane_testkit::run_child(args, o);
}

TEST(RdpKeyring, StoreLoadDeleteAgainstSecretTool) {
  if (corvane_testkit::ran_in_fresh_process()) return;
  auto service = corvane_testkit::SecretService::start();
  keyring_store::KeyringStore store;
  EXPECT_TRUE(store.available());
  EXPECT_EQ(credentials::status_of(store).to_json().dump(), R"({"available":true,"unavailable_reason":null})");
  struct Case {
    std::string account;
    std::string password;
  };
  // The accounts cover a bracketed IPv6 host, a domain user with a backslash and a jump host. The
  // second password holds two-byte and three-byte UTF-8 characters, which must come back unchanged
  // on both sides.
  const std::vector<Case> cases = {
      {"rdp-1-0|alice@[fe80::1]:3390", "pass word"},
      {"rdp-1-0|CORP\\alice@server:3389", "p\xc3\xa4ss \xe2\x82\xac"},
      {"ssh|rdp-1-0|ops@jump:22|password", "jump pw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    EXPECT_EQ(store.load(c.account).value(), std::nullopt);  // absent: no password, no error
    ASSERT_TRUE(store.store(c.account, Secret("first")));
    ASSERT_TRUE(store.store(c.account, Secret::copy_of(c.password)));  // replaces, one item
    auto loaded = store.load(c.account);
    // The first test is for an error, the second for a password being there; both must hold before
    // the value is read.
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->expose(), c.password);
    const auto looked = secret_tool(*service, {"lookup", "service", "app.corvane.rdp", "account", c.account});
    EXPECT_EQ(looked.out, c.password);
    const auto all = secret_tool(*service, {"search", "--all", "service", "app.corvane.rdp", "account", c.account});
    std::size_t items = 0;
    for (auto at = all.out.find("[/"); at != std::string::npos; at = all.out.find("[/", at + 1)) ++items;
    EXPECT_EQ(items, 1u) << all.out << all.err;
    // The label follows from the account: one that starts with "ssh|" is named as an SSH password,
    // the others as RDP passwords.
    EXPECT_NE(all.out.find(c.account.starts_with("ssh|") ? "label = Corvane SSH password" : "label = Corvane RDP password"),
              std::string::npos);
    ASSERT_TRUE(store.remove(c.account));
    EXPECT_EQ(store.load(c.account).value(), std::nullopt);
    EXPECT_TRUE(store.remove(c.account));  // nothing there: success
  }
  // An item secret-tool stored is ours to read.
  ASSERT_EQ(secret_tool(*service, {"store", "--label=x", "service", "app.corvane.rdp", "account", "from-tool"},
                        "tool secret")
                .exit_code,
            0);
  // Found through the service and account attributes alone; the label `x` differs from the store's
  // own and does not matter.
  EXPECT_EQ(store.load("from-tool").value()->expose(), "tool secret");

  // retire: what a changed profile no longer reaches goes.
  profile::RdpProfile saved;
  saved.id = "rdp-1-0";
  saved.host = "server";
  saved.username = "alice";
  saved.remember_password = true;
  corvane_ssh_tunnel::SshJump jump;
  jump.host = "jump";
  jump.username = "ops";
  jump.auth = corvane_ssh_tunnel::SshAuth::password();
  jump.remember_password = true;
  saved.reach_via_ssh = jump;
  // The two flags say which of the saved profile's items must still be there after the change.
  struct Retire {
    std::string name;
    std::function<void(profile::RdpProfile&)> change;
    bool rdp_kept;
    bool ssh_kept;
  };
  const std::vector<Retire> retires = {
      {"nothing changed", [](profile::RdpProfile&) {}, true, true},
      {"host changed", [](profile::RdpProfile& p) { p.host = "other"; }, false, true},
      {"remember turned off", [](profile::RdpProfile& p) { p.remember_password = false; }, false, true},
      {"jump user changed", [](profile::RdpProfile& p) { p.reach_via_ssh->username = "root"; }, true, false},
      {"jump dropped", [](profile::RdpProfile& p) { p.reach_via_ssh.reset(); }, true, false},
  };
  for (const auto& r : retires) {
    SCOPED_TRACE(r.name);
    // Both accounts come from the saved profile, before the change. With the host changed from
    // `server` to `other` the accepted profile has a new account, and it is the old one that must
    // be gone.
    const auto rdp_account = credentials::credential_account(saved);
    const auto ssh_account = saved.reach_via_ssh->credential_account(saved.id);
    // Stored anew in every round, because the round before may have removed one of them.
    ASSERT_TRUE(store.store(rdp_account, Secret("r")));
    ASSERT_TRUE(store.store(ssh_account, Secret("s")));
    // The change is made to a copy, so `saved` stays the same for the next round.
    auto accepted = saved;
    r.change(accepted);
    credentials::retire(store, saved, accepted);
    EXPECT_EQ(store.load(rdp_account).value().has_value(), r.rdp_kept);
    EXPECT_EQ(store.load(ssh_account).value().has_value(), r.ssh_kept);
  }

  // A locked collection: lookups and stores fail, nothing is stored.
  service->lock();
  auto stored = store.store("locked", Secret("x"));
  ASSERT_FALSE(stored);
  // The service answers but refuses, so the kind is Backend and not Unavailable.
  EXPECT_EQ(stored.error().kind, credentials::CredentialErrorKind::Backend);
  // An item that is there is not handed out (no prompter unlocks it); the
  // one refused was never stored.
  auto after = store.load("from-tool");
  EXPECT_TRUE(!after || !*after);
  auto refused = store.load("locked");
  EXPECT_TRUE(!refused || !*refused);
}

TEST(RdpKeyring, NoSecretServiceOnTheBus) {
  if (corvane_testkit::ran_in_fresh_process()) return;
  auto bus = corvane_testkit::PrivateBus::start();
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied into a string, because the pointer from getenv may no longer hold the old value once
  // the variable is set again.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
  // Created after the address is switched, so that it sees the bus with no Secret Service on it.
  keyring_store::KeyringStore store;
  const bool available = store.available();
  const auto status = credentials::status_of(store).to_json().dump();
  // The answers are already taken, so the environment is restored before they are checked. A
  // variable that was not set is removed again and not left empty.
  if (saved) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  EXPECT_FALSE(available);
  EXPECT_EQ(status, R"({"available":false,"unavailable_reason":"This build cannot save passwords yet, so the password is used for this connection only."})");
}

}  // namespace
