// Password tunnels through a real sshd that knows a user no other program
// on the machine knows (its own /etc/passwd and /etc/shadow in a mount
// namespace of its own), with this program as ssh's askpass helper.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "../e2e/tunnel_fixture.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/temp_dir.h"

namespace {

using namespace tunnel_test;
using corvane_testkit::EchoTarget;
using corvane_testkit::TestSshd;
using namespace std::chrono_literals;

TEST(PasswordTunnel, ThroughTheBrokerTable) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Root);
  TestSshd d(TestSshd::Mode::Password);
  ASSERT_TRUE(d.start()) << d.error;
  EchoTarget target;
  const auto fp = keygen_fingerprint(d.host_key("ed25519").string() + ".pub");
  corvane_testkit::TempDir dir;
  const auto record = dir.path() / "askpass-runs";
  ::setenv("CORVANE_TEST_ASKPASS_RECORD", record.c_str(), 1);
  struct Case {
    std::string name;
    std::string password;
    bool carries;
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {"right password", TestSshd::kPassword, true, std::nullopt},
      {"wrong password", "not the password", false,
       "SSH authentication failed. Check the password, private key, or SSH agent."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(record);
    auto jump = jump_to(d, SshAuth::password());
    EXPECT_EQ(jump.username, "cvjump");
    auto guard = openssh::open(jump, "127.0.0.1", static_cast<std::uint16_t>(target.port()), fp, c.password);
    ASSERT_TRUE(guard) << guard.error().message();
    // The secret is on no command line of the tunnel's ssh.
    {
      std::ifstream cmdline("/proc/" + std::to_string(guard->child()->pid()) + "/cmdline");
      std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      EXPECT_EQ(all.find(c.password), std::string::npos);
    }
    auto stream = guard->take_stream();
    ASSERT_TRUE(stream);
    if (c.carries) {
      EXPECT_EQ(read_n(*stream, 18), "hello from target\n") << d.log();
      ASSERT_TRUE(write_all(*stream, "ping\n"));
      EXPECT_EQ(read_n(*stream, 5), "ping\n");
    } else {
      std::uint8_t buf[16];
      auto n = stream->read(buf);
      EXPECT_TRUE(!n || *n == 0);
      wait_exited(*guard);
    }
    EXPECT_EQ(guard->failure_message(), c.failure);
    // ssh ran the helper once, with its password prompt.
    EXPECT_EQ(corvane_testkit::read_file(record), "cvjump@corvane-jump's password: \n");
  }
  ::unsetenv("CORVANE_TEST_ASKPASS_RECORD");
}

}  // namespace
