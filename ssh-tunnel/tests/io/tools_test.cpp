// The child-process layer, the real client's answers and the ssh command
// line the tunnel builds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "corvane_ssh_tunnel/io/openssh.h"
#include "corvane_ssh_tunnel/io/policy.h"
#include "corvane_ssh_tunnel/io/process.h"
#include "corvane_testkit/temp_dir.h"

namespace {

using namespace corvane_ssh_tunnel;
namespace fs = std::filesystem;

// Uses tool_in on a temporary directory to reach the file checks that tool applies to a system
// path.
TEST(TunnelTools, ToolIsARegularFileInUsrBinOnly) {
  EXPECT_EQ(process::tool("ssh").value(), "/usr/bin/ssh");
  EXPECT_EQ(process::tool("no-such-tool-here").error().kind, TunnelErrorKind::ToolsUnavailable);
  corvane_testkit::TempDir dir;
  // A directory with the right name is refused although it exists. The symlink passes because it
  // leads to a regular file, and the path returned is the link's own, not its target.
  fs::create_directory(dir.path() / "ssh");
  fs::create_symlink("/usr/bin/ssh", dir.path() / "linked");
  EXPECT_EQ(process::tool_in(dir.path(), "ssh").error().kind, TunnelErrorKind::ToolsUnavailable);
  EXPECT_EQ(process::tool_in(dir.path(), "linked").value(), (dir.path() / "linked").string());
}

// The last argument of capture selects the pipe: false returns standard output, true returns
// standard error.
TEST(TunnelTools, CaptureKeepsTheLastBytesAndNeedsSuccess) {
  // 100000 bytes: 99999 'a' then 'z'.
  auto big = process::capture(
      process::Command::of("/usr/bin/python3", {"-c", "import sys; sys.stdout.write('a'*99999+'z')"}), false);
  ASSERT_TRUE(big);
  // Of the 100000 bytes the first 34464 are dropped and 65536 stay; the final 'z' shows that the
  // tail is what is kept.
  EXPECT_EQ(big->size(), 65536u);
  EXPECT_EQ(big->back(), 'z');
  auto err = process::capture(
      process::Command::of("/usr/bin/python3", {"-c", "import sys; sys.stderr.write('on err'); print('on out')"}), true);
  // The script writes to both pipes, so an exact match also shows that standard output is not
  // mixed in.
  EXPECT_EQ(err.value(), "on err");
  // Exit status 1 discards the output already printed and gives Unreachable, the same kind as a
  // program that cannot be started.
  auto failed = process::capture(process::Command::of("/usr/bin/python3", {"-c", "print('x'); raise SystemExit(1)"}), false);
  EXPECT_EQ(failed.error().kind, TunnelErrorKind::Unreachable);
  auto missing = process::capture(process::Command::of("/nonexistent/tool", {}), false);
  EXPECT_EQ(missing.error().kind, TunnelErrorKind::Unreachable);
}

TEST(TunnelTools, ChildEnvironmentDropsAndSetsVariables) {
  ::setenv("SSH_ASKPASS", "/inherited/askpass", 1);
  ::setenv("CORVANE_TEST_KEPT", "kept", 1);
  auto c = process::Command::of("/usr/bin/env", {});
  c.env_remove = {"SSH_ASKPASS"};
  c.env_set = {{"CORVANE_SSH_ASKPASS_ENDPOINT", "unix:/x"}};
  // The child inherits this process's environment, so both variables must still be set here. They
  // are cleared before ASSERT_TRUE can leave the test early and pass them on to later cases.
  auto out = process::capture(c, false);
  ::unsetenv("SSH_ASKPASS");
  ::unsetenv("CORVANE_TEST_KEPT");
  ASSERT_TRUE(out);
  // The equals sign matters: without it the search would also hit CORVANE_SSH_ASKPASS_ENDPOINT,
  // which is meant to be there.
  EXPECT_EQ(out->find("SSH_ASKPASS="), std::string::npos);
  EXPECT_NE(out->find("CORVANE_TEST_KEPT=kept\n"), std::string::npos);
  EXPECT_NE(out->find("CORVANE_SSH_ASKPASS_ENDPOINT=unix:/x\n"), std::string::npos);
}

TEST(TunnelTools, RealClientVersionAndKeyExchange) {
  auto version = policy::client_version();
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_TRUE(version->starts_with("OpenSSH_")) << *version;
  EXPECT_NE(version->back(), '\n');
  auto kex = process::capture(process::Command::of("/usr/bin/ssh", {"-Q", "kex"}), false);
  ASSERT_TRUE(kex);
  // The input is the client's own list, one algorithm per line; the result holds complete option
  // values, key exchange first and ciphers second.
  auto options = policy::crypto_options(*kex);
  ASSERT_TRUE(options);
  // What this machine's client offers (openssh-client 9.2p1 has no ML-KEM).
  const bool mlkem = kex->find("mlkem768x25519-sha256\n") != std::string::npos;
  // ssh reads this list as an order of preference, so ML-KEM goes in front when the client has it
  // and the rest keeps its order.
  EXPECT_EQ((*options)[0], mlkem ? "KexAlgorithms=mlkem768x25519-sha256,sntrup761x25519-sha512,curve25519-sha256"
                                 : "KexAlgorithms=sntrup761x25519-sha512,curve25519-sha256");
  EXPECT_EQ((*options)[1], "Ciphers=aes256-gcm@openssh.com,aes128-gcm@openssh.com");
}

// The arguments that every authentication method shares, in the exact order expected. "-F
// /dev/null" keeps user and system configuration out, and HostKeyAlias makes ssh look the key up
// under a fixed name instead of the host's address.
std::vector<std::string> common_head(const std::string& user, std::uint16_t port) {
  return {"-F", "/dev/null", "-T", "-p", std::to_string(port), "-l", user,
          "-o", "StrictHostKeyChecking=yes", "-o", "HostKeyAlias=corvane-jump", "-o", "CheckHostIP=no",
          "-o", "UpdateHostKeys=no", "-o", "ControlMaster=no", "-o", "ControlPath=none",
          "-o", "ExitOnForwardFailure=yes", "-o", "ConnectionAttempts=1", "-o", "ConnectTimeout=10",
          "-o", "NumberOfPasswordPrompts=1", "-o", "ForwardAgent=no", "-o", "ForwardX11=no",
          "-o", "KbdInteractiveAuthentication=no",
          "-o", "KexAlgorithms=curve25519-sha256", "-o", "Ciphers=aes256-gcm@openssh.com,aes128-gcm@openssh.com",
          "-o", "UserKnownHostsFile=\"/tmp/corvane-ssh-x/known_hosts\"", "-o", "GlobalKnownHostsFile=/dev/null"};
}

TEST(TunnelCommandLine, ArgumentsAndEnvironmentPerAuthentication) {
  // The rows hold raw pointers to this broker, so it has to outlive the loop; its endpoint and
  // token are also part of the expected environment.
  auto broker = askpass::AskpassBroker::create("secret");
  ASSERT_TRUE(broker);
  const std::vector<std::string> crypto = {"KexAlgorithms=curve25519-sha256",
                                           "Ciphers=aes256-gcm@openssh.com,aes128-gcm@openssh.com"};
  // The scanned key's algorithm decides HostKeyAlgorithms: ssh-ed25519 passes through unchanged,
  // while ssh-rsa becomes the two rsa-sha2 names, because ssh-rsa as a signature name means SHA-1.
  const keyscan::PublicHostKey ed{"ssh-ed25519", "k", "SHA256:e"};
  const keyscan::PublicHostKey rsa{"ssh-rsa", "k", "SHA256:r"};
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    SshAuth auth;
    // Null means nobody can answer a prompt, so those rows expect BatchMode=yes. Rows with a
    // broker must not have it, since BatchMode turns off the passphrase and password prompts the
    // helper answers.
    const askpass::AskpassBroker* broker;
    keyscan::PublicHostKey key;
    std::string target;
    V auth_args;
  };
  // Each method shuts out the others: the agent row disables identity files, the key file rows
  // disable the agent, and the password row disables public keys. An IPv6 target gets brackets,
  // fe80::1 becoming [fe80::1]:3389, so that its colons are not confused with the port's.
  const std::vector<Case> cases = {
      {"agent", SshAuth::agent(), nullptr, ed, "10.1.2.3",
       {"-o", "HostKeyAlgorithms=ssh-ed25519", "-o", "BatchMode=yes", "-o", "PreferredAuthentications=publickey", "-o",
        "IdentityFile=none", "-o", "BatchMode=yes", "-W", "10.1.2.3:3389"}},
      {"key file", SshAuth::key_file("/k/id"), nullptr, rsa, "fe80::1",
       {"-o", "HostKeyAlgorithms=rsa-sha2-512,rsa-sha2-256", "-i", "/k/id", "-o", "IdentitiesOnly=yes", "-o",
        "IdentityAgent=none", "-o", "PreferredAuthentications=publickey", "-o", "BatchMode=yes", "-W",
        "[fe80::1]:3389"}},
      {"key file with passphrase", SshAuth::key_file("/k/id"), broker->get(), ed, "rdp.example",
       {"-o", "HostKeyAlgorithms=ssh-ed25519", "-i", "/k/id", "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none",
        "-o", "PreferredAuthentications=publickey", "-W", "rdp.example:3389"}},
      {"password", SshAuth::password(), broker->get(), ed, "rdp.example",
       {"-o", "HostKeyAlgorithms=ssh-ed25519", "-o", "PreferredAuthentications=password", "-o",
        "PubkeyAuthentication=no", "-W", "rdp.example:3389"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SshJump jump;
    jump.host = "jump.example";
    jump.port = 2222;
    // A login name shaped like an option must stay the value of -l and not become an option of its
    // own.
    jump.username = "-oProxyCommand=evil";
    jump.auth = c.auth;
    const auto cmd = openssh::ssh_command("/usr/bin/ssh", jump, c.target, 3389, crypto,
                                          "/tmp/corvane-ssh-x/known_hosts", c.key, c.broker, "/self/exe");
    V want = common_head("-oProxyCommand=evil", 2222);
    want.insert(want.end(), c.auth_args.begin(), c.auth_args.end());
    // "--" ends option parsing, so the host after it is taken as a host even if it begins with a
    // dash.
    want.insert(want.end(), {"--", "jump.example"});
    EXPECT_EQ(cmd.program, "/usr/bin/ssh");
    // Compares whole vectors, so a moved, missing or repeated argument fails the row.
    EXPECT_EQ(cmd.args, want);
    // Removed in every row, broker or not. With a broker SSH_ASKPASS is also in env_set, so
    // removal has to be applied before setting or the helper would be lost.
    EXPECT_EQ(cmd.env_remove, (V{"CORVANE_SSH_ASKPASS", "SSH_ASKPASS", "SSH_ASKPASS_REQUIRE"}));
    if (c.broker == nullptr) {
      EXPECT_TRUE(cmd.env_set.empty());
    } else {
      // Exactly these six variables. "force" makes ssh use the helper even when it has a terminal,
      // and the helper gets an endpoint and a token in place of the secret.
      EXPECT_EQ(cmd.env_set, (std::map<std::string, std::string>{{"SSH_ASKPASS", "/self/exe"},
                                                                 {"SSH_ASKPASS_REQUIRE", "force"},
                                                                 {"DISPLAY", "corvane-askpass"},
                                                                 {"CORVANE_SSH_ASKPASS", "1"},
                                                                 {"CORVANE_SSH_ASKPASS_ENDPOINT", (*broker)->endpoint()},
                                                                 {"CORVANE_SSH_ASKPASS_TOKEN", (*broker)->token()}}));
      // The secret is in neither the arguments nor the environment.
      for (const auto& a : cmd.args) EXPECT_EQ(a.find("secret"), std::string::npos);
      for (const auto& [k, v] : cmd.env_set) EXPECT_EQ(v.find("secret"), std::string::npos);
    }
  }
}

TEST(TunnelFailureText, ClassifiesSshErrorOutput) {
  struct Case {
    std::string err;
    // ssh exits with 255 for errors of its own; 0 means a clean end.
    int code;
    std::optional<TunnelErrorKind> kind;
  };
  // Order and context decide the kind. A changed host key wins over "Permission denied" in the
  // same output, letter case is ignored, and "Connection refused" is ForwardFailed after a
  // channel's "open failed" but Unreachable when ssh itself could not connect. With code 0
  // leftover chatter is no failure.
  const std::vector<Case> cases = {
      {"Host key verification failed.\r\n", 255, TunnelErrorKind::HostKeyChanged},
      {"@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @\nPermission denied\n", 255, TunnelErrorKind::HostKeyChanged},
      {"cvjump@corvane-jump: PeRmIsSiOn DeNiEd (password).\n", 255, TunnelErrorKind::AuthFailed},
      {"Received disconnect: No supported authentication methods available\n", 255, TunnelErrorKind::AuthFailed},
      {"channel 0: open failed: connect failed: Connection refused\nstdio forwarding failed\n", 255,
       TunnelErrorKind::ForwardFailed},
      {"channel 0: open failed: connect failed: No route to host\n", 255, TunnelErrorKind::ForwardFailed},
      {"channel 0: open failed: administratively prohibited: open failed\r\nstdio forwarding failed\r\n", 255,
       TunnelErrorKind::ForwardFailed},
      {"ssh: connect to host 127.0.0.1 port 1: Connection refused\n", 255, TunnelErrorKind::Unreachable},
      {"", 0, std::nullopt},
      {"some chatter\n", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const auto r = openssh::classify_failure(c.err, c.code);
    // Fatal on a mismatch, so that c.kind surely holds a value when it is dereferenced below.
    ASSERT_EQ(r.has_value(), c.kind.has_value());
    if (r) {
      EXPECT_EQ(r->kind, *c.kind);
    }
  }
}

}  // namespace
