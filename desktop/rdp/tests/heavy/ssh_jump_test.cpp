// A live RDP session through an SSH jump host: the host-key probe, the tunnel
// step that parks the tunnel, the backend taking it, and what the first
// bytes through the tunnel persist. A real sshd that knows a password user
// of its own (TestSshd), FreeRDP's shadow server behind it, gnome-keyring on
// a private bus.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "corvane_desktop/rdp/keyring_store.h"
#include "corvane_desktop/rdp/live_backend.h"
#include "corvane_desktop/rdp/store.h"
#include "corvane_desktop/rdp/tunnel.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/run_awaitable.h"
#include "corvane_testkit/secret_service.h"
#include "corvane_testkit/shadow_rdp.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_sshd.h"
#include "corvane_testkit/viewer_fakes.h"

namespace rdp_ssh_jump_test {
namespace {

// The last argument 0 makes setenv keep a WLOG_LEVEL that is already in the environment, so a run
// started with another level still gets it. The initialiser exists for its side effect: the
// variable is set while the program's globals are built, ahead of the tests.
const bool quiet_freerdp = [] { return ::setenv("WLOG_LEVEL", "ERROR", 0) == 0; }();

using namespace corvane_desktop::rdp;
using namespace std::chrono_literals;
using corvane_testkit::TestSshd;
namespace ev = backend::event;

constexpr const char* kUser = "tester";
constexpr const char* kPassword = "rdp pw";
// Compared word for word with the text of the AuthFailed event in the wrong-password case below.
constexpr const char* kSshAuthFailed = "SSH authentication failed. Check the password, private key, or SSH agent.";

// Everything one case needs: sshd with its password user, the shadow server,
// a fresh state folder and keyring.
struct Rig {
  // Members are built in this order and destroyed in reverse, so the state folder is there before
  // the keyring and both servers, and outlives them.
  corvane_testkit::TempStateDir state;
  std::unique_ptr<corvane_testkit::SecretService> keyring = corvane_testkit::SecretService::start();
  TestSshd sshd{TestSshd::Mode::Password};
  std::unique_ptr<corvane_testkit::ShadowRdp> shadow = corvane_testkit::ShadowRdp::start_nla(kUser, kPassword);

  // EXPECT rather than ASSERT, because ASSERT returns from the function and a constructor does not
  // allow that. A failed start is recorded with sshd's own error, and the test body still runs on.
  Rig() { EXPECT_TRUE(sshd.start()) << sshd.error; }

  // Leaves pinned_host_key_sha256 unset, so a profile made from this jump has no pin of its own; a
  // probe that reports one found it in the store.
  corvane_ssh_tunnel::SshJump jump() const {
    corvane_ssh_tunnel::SshJump j;
    j.host = "127.0.0.1";
    j.port = static_cast<std::uint16_t>(sshd.port);
    j.username = TestSshd::kPasswordUser;
    j.auth = corvane_ssh_tunnel::SshAuth::password();
    j.remember_password = true;
    return j;
  }
  // Each case passes its own id, because the saved profile and the keyring account are both looked
  // up by it: cases sharing one Rig must not see each other's leftovers.
  profile::RdpProfile profile(std::string id) const {
    profile::RdpProfile p;
    p.id = std::move(id);
    p.name = "through the jump";
    p.host = "127.0.0.1";
    p.port = shadow->port();
    p.username = kUser;
    p.reach_via_ssh = jump();
    return p;
  }
};

std::expected<tunnel::HostKeyView, std::string> probe(std::optional<std::string> id, corvane_ssh_tunnel::SshJump j) {
  return corvane_testkit::run_awaitable(tunnel::ssh_host_key(std::move(id), std::move(j)));
}

std::expected<tunnel::PendingSession, std::string> prepare(const profile::RdpProfile& p, const tunnel::HostKeyView& key,
                                                           std::string ssh_password, bool save) {
  tunnel::TunnelRequest r;
  // Generation and fingerprint come from the same probe, which ties the step to the key that was
  // shown. A cancel between the two makes the generation stale and the step is refused.
  r.ssh_setup_generation = key.generation;
  r.ssh_accept_fingerprint = key.fingerprint;
  r.ssh_password.emplace(std::move(ssh_password));
  r.save_profile = save;
  return corvane_testkit::run_awaitable(tunnel::prepare(p, std::move(r)));
}

// The pump's turns of a session over the parked tunnel: the certificate is
// accepted, the RDP password typed; the first event that ends or shows the
// desktop.
std::optional<backend::BackendEvent> run_session(const std::string& key,
                                                 std::shared_ptr<corvane_testkit::RecordingTileSink> sink) {
  live_backend::LiveRdpBackend backend(std::move(sink), false);
  // Takes the tunnel that the step parked under this key. With nothing parked the run stops here
  // with nullopt, before a session is begun.
  backend.set_tunnel(tunnel::take_pending(key), true);
  if (!backend.has_tunnel()) return std::nullopt;
  backend::ConnectParams params;
  // The RDP password is not among the parameters; it is supplied below, when the backend asks for
  // it.
  params.host = "127.0.0.1";
  params.username = kUser;
  params.width = 640;
  params.height = 480;
  if (!backend.begin(std::move(params))) return std::nullopt;
  // The limit is checked once per turn, after the queued events are drained, and running past it
  // gives nullopt, which the callers' ASSERT_TRUE(end) reports.
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (std::chrono::steady_clock::now() < deadline) {
    while (auto e = backend.next_event()) {
      if (std::holds_alternative<ev::Certificate>(*e)) {
        EXPECT_TRUE(backend.answer_certificate(true));
      }
      if (std::holds_alternative<ev::CredentialsRequested>(*e)) {
        EXPECT_TRUE(backend.supply_credentials(secret::Secret::copy_of(kPassword)));
      }
      // A refused login is returned like an end or a ready desktop, so the caller can tell the
      // three apart. The backend is local to this function and is gone by the time the caller
      // looks at the store.
      if (std::holds_alternative<ev::DesktopReady>(*e) || std::holds_alternative<ev::Ended>(*e) ||
          std::holds_alternative<ev::AuthFailed>(*e)) {
        return e;
      }
    }
    std::this_thread::sleep_for(8ms);
  }
  return std::nullopt;
}
// Gives nullopt both when the store does not load and when no profile has this id.
std::optional<profile::RdpProfile> saved(const std::string& id) {
  auto all = store::load_all();
  if (!all) return std::nullopt;
  for (auto& p : *all) {
    if (p.id == id) return p;
  }
  return std::nullopt;
}

TEST(RdpSshJump, ProbeTunnelSessionAndWhatTheFirstBytesPersist) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Root);
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  if (corvane_testkit::ran_in_fresh_process()) return;
  Rig rig;
  const auto p = rig.profile("rdp-jump-1");

  auto key = probe(p.id, p.reach_via_ssh.value());
  ASSERT_TRUE(key) << key.error();
  EXPECT_TRUE(key->fingerprint.starts_with("SHA256:"));
  EXPECT_FALSE(key->pinned);
  EXPECT_EQ(key->generation, tunnel::generation());
  // Compares the whole text, so the field order and the absence of further fields are part of the
  // check.
  EXPECT_EQ(key->to_json().dump(), "{\"fingerprint\":\"" + key->fingerprint + "\",\"pinned\":false,\"generation\":" +
                                       std::to_string(key->generation) + "}");

  auto pending = prepare(p, *key, TestSshd::kPassword, true);
  ASSERT_TRUE(pending) << pending.error();
  ASSERT_EQ(pending->key(), p.id);
  // An armed PendingSession stops its tunnel when it goes out of scope. Disarming leaves the
  // tunnel parked for run_session to take.
  pending->disarm();
  auto sink = std::make_shared<corvane_testkit::RecordingTileSink>();
  auto end = run_session(p.id, sink);
  ASSERT_TRUE(end);
  ASSERT_TRUE(std::holds_alternative<ev::DesktopReady>(*end));
  EXPECT_FALSE(sink->updates().empty());

  // The jump's key is pinned in the saved profile and its password is in
  // the keyring.
  auto stored = saved(p.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->reach_via_ssh->pinned_host_key_sha256, key->fingerprint);
  keyring_store::KeyringStore keyring;
  auto password = keyring.load(p.reach_via_ssh->credential_account(p.id));
  // Two levels: the load itself succeeded, and it found an entry. A missing entry is a successful
  // load holding nullopt.
  ASSERT_TRUE(password && *password);
  EXPECT_EQ((*password)->expose(), TestSshd::kPassword);

  // The next probe finds the saved pin; a pin the page sends for another
  // profile id or none counts for nothing.
  auto again = probe(p.id, p.reach_via_ssh.value());
  ASSERT_TRUE(again) << again.error();
  // The profile passed in still carries no pin, so this true comes from the one saved under its
  // id.
  EXPECT_TRUE(again->pinned);
  EXPECT_EQ(again->fingerprint, key->fingerprint);
  auto page_pin = p.reach_via_ssh.value();
  page_pin.pinned_host_key_sha256 = "SHA256:AAAA";
  auto anonymous = probe(std::nullopt, page_pin);
  ASSERT_TRUE(anonymous) << anonymous.error();
  EXPECT_FALSE(anonymous->pinned);
}

TEST(RdpSshJump, StepRefusalsAndWhatNothingPersists) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Root);
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  if (corvane_testkit::ran_in_fresh_process()) return;
  Rig rig;
  keyring_store::KeyringStore keyring;

  {
    SCOPED_TRACE("cancelled between the probe and the step");
    const auto p = rig.profile("rdp-jump-cancel");
    auto key = probe(p.id, *p.reach_via_ssh);
    ASSERT_TRUE(key) << key.error();
    // The key and password below are still right; the cancel alone makes the probe's generation
    // unusable.
    tunnel::cancel_pending();
    auto step = prepare(p, *key, TestSshd::kPassword, true);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error(), "SSH connection cancelled.");
  }
  {
    SCOPED_TRACE("no generation in the request");
    tunnel::TunnelRequest r;
    auto step = corvane_testkit::run_awaitable(tunnel::prepare(rig.profile("rdp-jump-nogen"), std::move(r)));
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error(), "Check the SSH host before connecting.");
  }
  {
    SCOPED_TRACE("a profile without a jump host parks nothing");
    auto direct = rig.profile("rdp-direct");
    // The same empty request that was refused above passes here, since without a jump there is no
    // host to check. Success with no key means nothing was parked.
    direct.reach_via_ssh.reset();
    auto step = corvane_testkit::run_awaitable(tunnel::prepare(direct, tunnel::TunnelRequest{}));
    ASSERT_TRUE(step);
    EXPECT_FALSE(step->key());
  }
  {
    SCOPED_TRACE("a wrong SSH password ends the session with the SSH sentence");
    const auto p = rig.profile("rdp-jump-wrong");
    auto key = probe(p.id, *p.reach_via_ssh);
    ASSERT_TRUE(key) << key.error();
    // The step succeeds even with a wrong password. The refusal appears only when the session
    // runs, as an AuthFailed event.
    auto pending = prepare(p, *key, "not the password", true);
    ASSERT_TRUE(pending) << pending.error();
    pending->disarm();
    auto sink = std::make_shared<corvane_testkit::RecordingTileSink>();
    auto end = run_session(p.id, sink);
    ASSERT_TRUE(end);
    ASSERT_TRUE(std::holds_alternative<ev::AuthFailed>(*end)) << end->index();
    EXPECT_EQ(std::get<ev::AuthFailed>(*end).text, kSshAuthFailed);
    EXPECT_FALSE(saved(p.id));
    // value() throws if the load failed, so equality with nullopt proves the keyring was read and
    // has no entry, although remembering was asked for.
    EXPECT_EQ(keyring.load(p.reach_via_ssh->credential_account(p.id)).value(), std::nullopt);
  }
  {
    SCOPED_TRACE("a tunnel that never carries a byte persists nothing; its PendingSession stops it");
    const auto p = rig.profile("rdp-jump-idle");
    auto key = probe(p.id, *p.reach_via_ssh);
    ASSERT_TRUE(key) << key.error();
    {
      // Not disarmed on purpose: the end of this inner block stops the tunnel, and take_pending
      // then finds nothing.
      auto pending = prepare(p, *key, TestSshd::kPassword, true);
      ASSERT_TRUE(pending) << pending.error();
      // Same key and generation as the first step, refused because that step's tunnel is still
      // parked.
      auto twice = prepare(p, *key, TestSshd::kPassword, true);
      ASSERT_FALSE(twice);
      EXPECT_EQ(twice.error(), "Corvane is already connected to a computer by address.");
    }
    EXPECT_FALSE(tunnel::take_pending(p.id));
    EXPECT_FALSE(saved(p.id));
    EXPECT_EQ(keyring.load(p.reach_via_ssh->credential_account(p.id)).value(), std::nullopt);
  }
  {
    SCOPED_TRACE("save_profile false without a saved profile writes nothing");
    auto p = rig.profile("rdp-jump-unsaved");
    // Turned off together with save_profile, so neither the profile nor the password is asked to
    // be kept. Unlike the idle case, this session reaches the desktop, so bytes do pass through
    // the tunnel.
    p.reach_via_ssh->remember_password = false;
    auto key = probe(p.id, *p.reach_via_ssh);
    ASSERT_TRUE(key) << key.error();
    auto pending = prepare(p, *key, TestSshd::kPassword, false);
    ASSERT_TRUE(pending) << pending.error();
    pending->disarm();
    auto sink = std::make_shared<corvane_testkit::RecordingTileSink>();
    auto end = run_session(p.id, sink);
    ASSERT_TRUE(end && std::holds_alternative<ev::DesktopReady>(*end));
    EXPECT_FALSE(saved(p.id));
    EXPECT_EQ(keyring.load(p.reach_via_ssh->credential_account(p.id)).value(), std::nullopt);
  }
}

}  // namespace
}  // namespace rdp_ssh_jump_test
