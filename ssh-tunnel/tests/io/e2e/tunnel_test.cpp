// Tunnels through a real sshd on 127.0.0.1 to a target that greets and
// echoes, the key scan against it, the stream's timing and ending, and the
// child registry's shutdown.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "corvane_ssh_tunnel/io/keyscan.h"
#include "corvane_ssh_tunnel/io/policy.h"
#include "tunnel_fixture.h"

namespace {

using namespace tunnel_test;
using corvane_testkit::EchoTarget;
using corvane_testkit::TestSshd;
using namespace std::chrono_literals;


// Checks the scan against ssh-keygen run on the daemon's own .pub files, so the expected
// fingerprints do not come from the library under test.
TEST(JumpHostKeys, ScanFingerprintsEqualOpenSshsOwn) {
  auto& d = shared_sshd();
  auto keys = keyscan::scan(jump_to(d, SshAuth::agent()));
  ASSERT_TRUE(keys) << keys.error().message();
  const std::vector<std::pair<std::string, std::string>> types = {
      {"ed25519", "ssh-ed25519"}, {"ecdsa", "ecdsa-sha2-nistp256"}, {"rsa", "ssh-rsa"}};
  for (const auto& [file, algorithm] : types) {
    SCOPED_TRACE(file);
    const auto want = keygen_fingerprint(d.host_key(file).string() + ".pub");
    // Stops here if ssh-keygen printed something else, because keygen_fingerprint just cuts the
    // second word out of whatever output it gets.
    ASSERT_TRUE(want.starts_with("SHA256:")) << want;
    bool found = false;
    // Algorithm and fingerprint must match in the same entry; the order of the keys and any
    // further ones do not matter.
    for (const auto& k : *keys) found = found || (k.algorithm == algorithm && k.fingerprint == want);
    EXPECT_TRUE(found) << want;
  }
  // With no pin, probe picks the ed25519 key out of the three. With the RSA key pinned it returns
  // that one instead, so a host recorded under a less preferred key still matches.
  const auto preferred = keygen_fingerprint(d.host_key("ed25519").string() + ".pub");
  EXPECT_EQ(keyscan::probe(jump_to(d, SshAuth::agent())).value(), preferred);
  auto pinned = jump_to(d, SshAuth::agent());
  pinned.pinned_host_key_sha256 = keygen_fingerprint(d.host_key("rsa").string() + ".pub");
  EXPECT_EQ(keyscan::probe(pinned).value(), *pinned.pinned_host_key_sha256);
  pinned.pinned_host_key_sha256 = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  // When no scanned key has the pinned fingerprint, the result is an error and not a fall back to
  // the preferred key.
  EXPECT_EQ(keyscan::probe(pinned).error().kind, TunnelErrorKind::HostKeyChanged);
  // Nothing listens on a fresh port: no key at all.
  auto nobody = jump_to(d, SshAuth::agent());
  nobody.port = static_cast<std::uint16_t>(corvane_testkit::free_tcp_port());
  EXPECT_EQ(keyscan::scan(nobody).error().message(), "Could not reach or verify the SSH host.");
}

TEST(JumpTunnel, RealTunnelsTable) {
  auto& d = shared_sshd();
  // shared_sshd only records a failure when the daemon does not start and still returns it, so the
  // port is checked before anything connects.
  ASSERT_GT(d.port, 0);
  EchoTarget target;
  const auto fp = keygen_fingerprint(d.host_key("ed25519").string() + ".pub");
  const auto rsa_fp = keygen_fingerprint(d.host_key("rsa").string() + ".pub");
  const std::string agent_sock = d.start_agent();
  ASSERT_FALSE(agent_sock.empty());
  const int closed_port = corvane_testkit::free_tcp_port();

  // One row per way to open a tunnel. A non-empty open_error ends the row at open; failure is
  // compared only for rows that open but do not carry data.
  struct Case {
    std::string name;
    SshAuth auth;
    std::optional<std::string> pin;     // the record's pin
    std::optional<std::string> accept;  // the accepted fingerprint
    std::optional<std::string> password;
    int target_port;
    std::string open_error;  // empty: opens
    bool carries;            // greeting and echo pass
    std::optional<std::string> failure;
  };
  const std::string forward_failed = "The SSH host could not forward to the RDP computer.";
  // The pin outranks the accepted fingerprint both ways: the agent row opens with a matching pin
  // and a useless accept value, while "pin of another key" fails although accept holds the host's
  // real fingerprint.
  const std::vector<Case> cases = {
      {"key file", SshAuth::key_file(d.client_key().string()), std::nullopt, fp, std::nullopt, target.port(), "", true,
       std::nullopt},
      {"key file with passphrase", SshAuth::key_file(d.protected_key().string()), fp, std::nullopt,
       std::string(TestSshd::kKeyPassphrase), target.port(), "", true, std::nullopt},
      {"agent", SshAuth::agent(), rsa_fp, "SHA256:ignored-when-pinned", std::nullopt, target.port(), "", true,
       std::nullopt},
      {"pin of another key", SshAuth::agent(), "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", fp, std::nullopt,
       target.port(), TunnelError(TunnelErrorKind::HostKeyChanged).message(), false, std::nullopt},
      {"no pin", SshAuth::agent(), std::nullopt, std::nullopt, std::nullopt, target.port(),
       TunnelError::unknown_host_key(fp).message(), false, std::nullopt},
      {"closed target port", SshAuth::key_file(d.client_key().string()), fp, std::nullopt, std::nullopt, closed_port,
       "", false, forward_failed},
      {"password without one", SshAuth::password(), fp, std::nullopt, std::nullopt, target.port(),
       TunnelError(TunnelErrorKind::AuthFailed).message(), false, std::nullopt},
  };
  ::setenv("SSH_AUTH_SOCK", agent_sock.c_str(), 1);
  ::setenv("SSH_ASKPASS", "/bin/false", 1);  // inherited: must never reach ssh
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto jump = jump_to(d, c.auth);
    jump.pinned_host_key_sha256 = c.pin;
    auto guard = openssh::open(jump, "127.0.0.1", static_cast<std::uint16_t>(c.target_port), c.accept, c.password);
    if (!c.open_error.empty()) {
      ASSERT_FALSE(guard);
      EXPECT_EQ(guard.error().message(), c.open_error);
      // The count covers the library's children from earlier rows too; their guards are locals of
      // the loop body and are gone by now.
      EXPECT_EQ(live_children(), 0);  // no ssh child was started
      continue;
    }
    ASSERT_TRUE(guard) << guard.error().message();
    EXPECT_EQ(guard->host_key_sha256(), c.pin.value_or(c.accept.value_or("")));
    auto stream = guard->take_stream();
    ASSERT_TRUE(stream);
    // The stream can be taken once; a second take reports the forwarding error even though the
    // tunnel is fine.
    EXPECT_EQ(guard->take_stream().error().message(), forward_failed);
    if (c.carries) {
      // The greeting is exactly 18 bytes, so read_n stops at its newline and the next read starts
      // with the echo.
      EXPECT_EQ(read_n(*stream, 18), "hello from target\n") << d.log();
      ASSERT_TRUE(write_all(*stream, "ping\n"));
      EXPECT_EQ(read_n(*stream, 5), "ping\n");
      EXPECT_EQ(guard->failure_message(), std::nullopt);  // running
      // The target hangs up: ssh ends the forward and exits cleanly.
      ASSERT_TRUE(write_all(*stream, "BYE\n"));
      std::uint8_t buf[16];
      auto end = stream->read(buf);
      ASSERT_TRUE(end);
      EXPECT_EQ(*end, 0u);
      // The end of the data can arrive before ssh has exited, and try_wait would then still hold
      // no status. An empty status does not equal 0, so the next check needs a finished and clean
      // exit.
      wait_exited(*guard);
      EXPECT_EQ(guard->child()->try_wait().value(), 0);
      EXPECT_EQ(guard->failure_message(), std::nullopt);
    } else {
      std::uint8_t buf[64];
      auto n = stream->read(buf);
      EXPECT_TRUE(!n || *n == 0);
      // A running ssh has no failure message, so the text is compared only after waiting for the
      // exit.
      wait_exited(*guard);
      EXPECT_EQ(guard->failure_message(), c.failure);
    }
  }
  ::unsetenv("SSH_AUTH_SOCK");
  ::unsetenv("SSH_ASKPASS");
}

}  // namespace
