// The RDP commands against a real profile file and a real Secret Service
// (gnome-keyring on a private bus), with secret-tool as the other end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "corvane_desktop/app.h"
#include "corvane_desktop/rdp/commands.h"
#include "corvane_desktop/rdp/keyring_store.h"
#include "corvane_desktop/rdp/store.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/run_awaitable.h"
#include "corvane_testkit/secret_service.h"
#include "corvane_testkit/temp_dir.h"

namespace {

using namespace corvane_desktop::rdp;
using commands::RdpConnectRequest;

// Goes through the same reader as a real request, so a key left out and a key set to null stay
// different. The cases on reach_via_ssh below depend on that.
RdpConnectRequest keyring_request(const std::string& json) {
  auto parsed = corvane_core::json::parse(json);
  EXPECT_TRUE(parsed) << json;
  auto r = RdpConnectRequest::from_command(*parsed);
  EXPECT_TRUE(r) << r.error();
  return std::move(*r);
}

// Asks secret-tool rather than the store under test, so a fault in the store's own lookup cannot
// hide a leftover or doubled item.
std::size_t keyring_items(const corvane_testkit::SecretService& s, const std::string& account) {
  corvane_testkit::ChildOptions o;
  o.env = s.client_env();
  const auto all = corvane_testkit::run_child(
      {"/usr/bin/secret-tool", "search", "--all", "service", "app.corvane.rdp", "account", account}, o);
  std::size_t n = 0;
  // secret-tool heads each item it finds with its object path in brackets, so every "[/" is one
  // item. The search resumes one character past the last match; no match at all gives 0.
  for (auto at = all.out.find("[/"); at != std::string::npos; at = all.out.find("[/", at + 1)) ++n;
  return n;
}

// The starting point of the table below. The pin, the imported options, the VPN, the jump host and
// its pin are all filled in, so a case can see which of them survive a request that does not
// mention them.
profile::RdpProfile keyring_saved_profile() {
  profile::RdpProfile p;
  p.id = "rdp-1-0";
  p.name = "Office";
  p.host = "pc";
  p.port = 3389;
  p.username = "alice";
  p.pinned_cert_sha256 = "ab:cd";
  p.remember_password = true;
  p.reach_via_vpn_profile = "vpn-1";
  profile::ImportedOptions imported;
  imported.audio_mode = 1;
  p.imported_options = imported;
  corvane_ssh_tunnel::SshJump jump;
  jump.host = "jump";
  jump.port = 2222;
  jump.username = "ops";
  jump.auth = corvane_ssh_tunnel::SshAuth::password();
  jump.remember_password = true;
  jump.pinned_host_key_sha256 = "SHA256:saved";
  p.reach_via_ssh = jump;
  return p;
}

TEST(RdpCommandsKeyring, AcceptConnectTable) {
  // When this returns true the rest of the body is skipped, so neither the service nor the store
  // is set up in that process.
  if (corvane_testkit::ran_in_fresh_process()) return;
  // Started first and held until the test ends, since the store and secret-tool both have to reach
  // this one service.
  auto service = corvane_testkit::SecretService::start();
  keyring_store::KeyringStore keyring;
  corvane_testkit::TempStateDir state;

  // Members without the braces: a case appends its own after a comma and the loop adds the braces.
  // The jump host and the VPN are left out on purpose, which means "keep what is saved".
  const std::string base = R"("profile_id":"rdp-1-0","address":"pc","username":"alice","save_profile":true)";
  struct Case {
    std::string name;
    std::string req;  // members of the request object
    // Gets the accepted profile as returned and the list read back from the file, so a case can
    // check either or both.
    std::function<void(const commands::Accepted&, const std::vector<profile::RdpProfile>&)> check;
  };
  const std::vector<Case> cases = {
      {"same address keeps the pin, the jump pin and the imported options", base,
       [](const commands::Accepted& a, const std::vector<profile::RdpProfile>& saved) {
         EXPECT_TRUE(a.reply.has_pinned_certificate);
         EXPECT_EQ(a.profile.pinned_cert_sha256, "ab:cd");
         // Inside a lambda this leaves the lambda alone, which is enough to skip the dereference
         // on the next line; the loop goes on.
         ASSERT_TRUE(a.profile.reach_via_ssh);
         EXPECT_EQ(a.profile.reach_via_ssh->pinned_host_key_sha256, "SHA256:saved");
         EXPECT_EQ(a.profile.imported_options, keyring_saved_profile().imported_options);
         EXPECT_EQ(a.profile.reach_via_vpn_profile, "vpn-1");
         // The request names the saved id, so the entry is replaced and not added a second time.
         EXPECT_EQ(saved.size(), 1u);
       }},
      {"a port written out keeps the pin", R"("profile_id":"rdp-1-0","address":"pc:3390","username":"alice","save_profile":true)",
       [](const commands::Accepted& a, const std::vector<profile::RdpProfile>& saved) {
         // The saved port is 3389 and the request says 3390, yet the pin stays with the profile.
         EXPECT_TRUE(a.reply.has_pinned_certificate);
         EXPECT_EQ(saved.at(0).pinned_cert_sha256, "ab:cd");
         EXPECT_EQ(a.reply.port, 3390);
       }},
      {"the host written another way keeps the pin", R"("profile_id":"rdp-1-0","address":"pc.local","username":"alice","save_profile":true)",
       [](const commands::Accepted& a, const std::vector<profile::RdpProfile>& saved) {
         EXPECT_TRUE(a.reply.has_pinned_certificate);
         // The new spelling of the host is saved while the pin from the entry for `pc` is carried
         // over, because the id is the same.
         EXPECT_EQ(saved.at(0).host, "pc.local");
         EXPECT_EQ(saved.at(0).pinned_cert_sha256, "ab:cd");
       }},
      {"a new profile has no pin", R"("address":"pc","username":"alice","save_profile":true)",
       [](const commands::Accepted& a, const std::vector<profile::RdpProfile>&) {
         // Address and user equal the saved entry, but no profile_id is sent. The pin is found
         // through the id, so this counts as a new profile without one.
         EXPECT_FALSE(a.reply.has_pinned_certificate);
       }},
      {"a page-sent jump pin is replaced by the saved one",
       base + R"(,"reach_via_ssh":{"host":"jump","port":2222,"username":"ops","auth":{"kind":"password"},"pinned_host_key_sha256":"SHA256:page"})",
       [](const commands::Accepted& a, const std::vector<profile::RdpProfile>&) {
         // Host, port and user match the saved jump, so its pin is used and the value sent in the
         // request is dropped.
         EXPECT_EQ(a.profile.reach_via_ssh->pinned_host_key_sha256, "SHA256:saved");
       }},
      {"a page-sent jump pin for another jump host becomes none",
       base + R"(,"reach_via_ssh":{"host":"jump2","port":2222,"username":"ops","auth":{"kind":"agent"},"remember_password":true,"pinned_host_key_sha256":"SHA256:page"})",
       [](const commands::Accepted& a, const std::vector<profile::RdpProfile>&) {
         // With jump2 there is no saved pin to take over, and the one in the request is not
         // accepted in its place.
         EXPECT_FALSE(a.profile.reach_via_ssh->pinned_host_key_sha256);
         EXPECT_FALSE(a.profile.reach_via_ssh->remember_password);  // an agent has no password
       }},
      {"null removes the jump host, an empty VPN name clears the VPN", base + R"(,"reach_via_ssh":null,"reach_via_vpn_profile":"")",
       [](const commands::Accepted& a, const std::vector<profile::RdpProfile>& saved) {
         // Null is the way to remove the jump host and an empty string the way to clear the VPN.
         // Leaving the keys out would keep both, as the first case shows.
         EXPECT_FALSE(a.profile.reach_via_ssh);
         EXPECT_FALSE(a.profile.reach_via_vpn_profile);
         EXPECT_FALSE(saved.at(0).reach_via_ssh);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case saves its own result, so the file is put back before the next one.
    ASSERT_TRUE(store::save_all({keyring_saved_profile()}));
    auto accepted = commands::accept_connect(keyring_request("{" + c.req + "}"), keyring);
    ASSERT_TRUE(accepted) << accepted.error();
    c.check(*accepted, *store::load_all());
  }

  // needs_password, and what reaches the keychain.
  ASSERT_TRUE(store::save_all({}));
  struct Password {
    std::string req;
    bool needs_password;
    bool stored;
  };
  // a1 has neither a password nor the remember flag, so one is needed. a2 has the flag alone: it
  // is taken as remembered and not asked for, though nothing was stored. a3 has a password for
  // this connection and keeps none. a4 is the one that stores an item. a5 asks to remember but
  // does not save the profile, so its password is not stored either.
  const std::vector<Password> passwords = {
      {R"({"address":"a1","username":"u","save_profile":true})", true, false},
      {R"({"address":"a2","username":"u","save_profile":true,"remember_password":true})", false, false},
      {R"({"address":"a3","username":"u","save_profile":true,"password":"pw"})", false, false},
      {R"({"address":"a4","username":"u","save_profile":true,"password":"pw","remember_password":true})", false, true},
      {R"({"address":"a5","username":"u","save_profile":false,"password":"pw","remember_password":true})", false, false},
  };
  for (const auto& c : passwords) {
    SCOPED_TRACE(c.req);
    auto accepted = commands::accept_connect(keyring_request(c.req), keyring);
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(accepted->reply.needs_password, c.needs_password);
    // The account is built from the accepted profile, so it includes the id made for a request
    // that sent none.
    EXPECT_EQ(keyring_items(*service, credentials::credential_account(accepted->profile)), c.stored ? 1u : 0u);
    EXPECT_TRUE(accepted->reply.profile_id.starts_with("rdp-"));
  }
  // save_profile false writes nothing, even on a fresh machine.
  const auto before = state.read_raw(store::kKey);
  // save_profile is left out here and defaults to false, so the request is accepted without a
  // write.
  auto unsaved = commands::rdp_connect(keyring_request(R"({"address":"b","username":"u"})"), keyring);
  ASSERT_TRUE(unsaved);
  EXPECT_EQ(state.read_raw(store::kKey), before);
  EXPECT_EQ(store::load_all()->size(), 4u);  // a1..a4 saved, a5 and b not

  // A remembered password the accepted profile no longer reaches is retired.
  auto first = commands::accept_connect(
      keyring_request(R"({"profile_id":"p-r","address":"r","username":"u","save_profile":true,"password":"pw","remember_password":true})"),
      keyring);
  ASSERT_TRUE(first);
  // Taken from the first accept and used again after the second. Id, address and user stay the
  // same, so a missing item means it was deleted and not that it is looked for under another name.
  const auto account = credentials::credential_account(first->profile);
  EXPECT_EQ(keyring_items(*service, account), 1u);
  // remember_password is left out, which reads as false, so the item stored a moment ago must go:
  // the count falls from 1 to 0.
  ASSERT_TRUE(commands::accept_connect(keyring_request(R"({"profile_id":"p-r","address":"r","username":"u","save_profile":true})"), keyring));
  EXPECT_EQ(keyring_items(*service, account), 0u);

  // Refusals leave the file as it was.
  const auto kept = state.read_raw(store::kKey);
  // An empty text means that the refusal is checked but not its wording. "CORP\\" is a domain with
  // no user after it, and "bad host" has a space in it. All of them ask to be saved, so a check
  // made after the write would show up as a changed file.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({"address":"","username":"u","save_profile":true})", "That does not look like an address Corvane can reach."},
      {R"({"address":"pc","username":"CORP\\","save_profile":true})", "Enter the user name to sign in with."},
      {R"({"address":"pc","username":"u","save_profile":true,"display":{"desktop_scale_factor":99}})", ""},
      {R"({"address":"pc","username":"u","save_profile":true,"reach_via_ssh":{"host":"bad host","username":"ops"}})",
       "Enter an SSH host, port, username, and authentication method."},
  };
  for (const auto& [req, text] : refusals) {
    SCOPED_TRACE(req);
    auto r = commands::rdp_connect(keyring_request(req), keyring);
    ASSERT_FALSE(r);
    if (!text.empty()) {
      EXPECT_EQ(r.error(), text);
    }
    EXPECT_EQ(state.read_raw(store::kKey), kept);
  }
}

TEST(RdpCommandsKeyring, ProfileCommands) {
  if (corvane_testkit::ran_in_fresh_process()) return;
  auto service = corvane_testkit::SecretService::start();
  keyring_store::KeyringStore keyring;
  corvane_testkit::TempStateDir state;
  const auto p = keyring_saved_profile();
  ASSERT_TRUE(store::save_all({p}));
  const auto rdp_account = credentials::credential_account(p);
  // The jump host has its own account next to the RDP one, so one profile can own two items in the
  // keyring.
  const auto ssh_account = p.reach_via_ssh->credential_account(p.id);
  ASSERT_TRUE(keyring.store(rdp_account, credentials::Secret("r")));
  ASSERT_TRUE(keyring.store(ssh_account, credentials::Secret("s")));

  EXPECT_EQ(commands::rdp_forget_password("x", keyring).error(), "no saved connection with id x");
  ASSERT_TRUE(commands::rdp_forget_password(p.id, keyring));
  EXPECT_EQ(keyring_items(*service, rdp_account), 0u);
  // The flag must go together with the item: a profile still marked as remembered would not ask
  // for a password, as a2 above shows.
  EXPECT_FALSE(store::load_all()->at(0).remember_password);

  // The RDP item is put back so that the delete below has both to remove. The profile now has
  // remember_password off, so the delete may not rely on that flag.
  ASSERT_TRUE(keyring.store(rdp_account, credentials::Secret("r")));
  const auto before = state.read_raw(store::kKey);
  // Deleting an unknown id succeeds and changes nothing, unlike forgetting a password, which
  // reports it.
  ASSERT_TRUE(commands::rdp_delete_profile("unknown", keyring));
  EXPECT_EQ(state.read_raw(store::kKey), before);
  ASSERT_TRUE(commands::rdp_delete_profile(p.id, keyring));
  EXPECT_TRUE(store::load_all()->empty());
  EXPECT_EQ(keyring_items(*service, rdp_account), 0u);
  EXPECT_EQ(keyring_items(*service, ssh_account), 0u);

  EXPECT_EQ(commands::rdp_credential_store_status(keyring).to_json().dump(),
            R"({"available":true,"unavailable_reason":null})");
}

TEST(RdpCommandsKeyring, SessionStartRefusalsBeforeAnythingConnects) {
  if (corvane_testkit::ran_in_fresh_process()) return;
  auto service = corvane_testkit::SecretService::start();
  auto keyring = std::make_shared<keyring_store::KeyringStore>();
  corvane_testkit::TempStateDir state;
  // Runs the start to its end and returns the result. The app is null unless one is passed, so
  // there is no main thread to open windows on.
  auto start = [&](const std::string& json, std::shared_ptr<corvane_desktop::app::App> app = nullptr) {
    return corvane_testkit::run_awaitable(commands::rdp_start_session(keyring_request(json), keyring, std::move(app)));
  };

  // A VPN profile is refused before anything connects; rdp_connect accepts it.
  const auto vpn = R"({"address":"pc","username":"u","reach_via_vpn_profile":"vpn-1"})";
  EXPECT_EQ(start(vpn).error(), "DRAFT: VPN is not enabled in this build.");
  EXPECT_TRUE(commands::rdp_connect(keyring_request(vpn), *keyring));

  // A start while another holds the permit is refused at once.
  ASSERT_TRUE(commands::starting().try_acquire());
  EXPECT_EQ(start(R"({"address":"pc","username":"u"})").error(),
            "Corvane is already connected to a computer by address.");
  // Must be given back before the next start, which would otherwise be refused for the permit and
  // never reach the window step.
  commands::starting().release();

  // Without a main thread to open windows on, the profile is still saved,
  // the start refused, and the permit given back.
  auto started = start(R"({"address":"pc","username":"u","save_profile":true})");
  EXPECT_EQ(started.error(), "The viewer windows did not open.");
  // The earlier requests did not ask to be saved, so this one entry comes from the start that was
  // just refused.
  EXPECT_EQ(store::load_all()->size(), 1u);
  // Succeeds only if the failed start released the permit. It is released again at once so that
  // the test does not leave it held.
  EXPECT_TRUE(commands::starting().try_acquire());
  commands::starting().release();
}

}  // namespace
