// The askpass broker over its real socket, and this program run as the
// helper with the environment ssh would give it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "corvane_core/base64.h"
#include "corvane_ssh_tunnel/io/askpass.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/temp_dir.h"

namespace {

using namespace corvane_ssh_tunnel;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drops the five-character prefix of the endpoint, leaving the file system path.
std::string socket_path(const askpass::AskpassBroker& b) { return b.endpoint().substr(5); }

// One client exchange: the token bytes sent, the secret answered (nothing
// when the broker dropped the connection).
std::optional<std::string> fetch(const askpass::AskpassBroker& b, const std::string& token_bytes) {
  auto c = ipc::connect(b.endpoint());
  if (!c) return std::nullopt;
  // MSG_NOSIGNAL turns a connection the broker has closed into an error return; a SIGPIPE would
  // end the whole test program.
  if (::send(c->get(), token_bytes.data(), token_bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(token_bytes.size())) {
    return std::nullopt;
  }
  unsigned char len[4];
  // Waits for all four bytes. A broker that closes the connection without an answer gives fewer,
  // which counts as no secret.
  if (::recv(c->get(), len, 4, MSG_WAITALL) != 4) return std::nullopt;
  // The length comes first, most significant byte first: 0, 0, 0, 11 announces the 11 bytes of
  // "s3cret pass".
  const std::size_t n = (std::size_t{len[0]} << 24) | (std::size_t{len[1]} << 16) | (std::size_t{len[2]} << 8) | len[3];
  std::string secret(n, '\0');
  if (n > 0 && ::recv(c->get(), secret.data(), n, MSG_WAITALL) != static_cast<ssize_t>(n)) return std::nullopt;
  // One byte goes back after the secret has been read in full.
  const char ack = 1;
  (void)::send(c->get(), &ack, 1, MSG_NOSIGNAL);
  return secret;
}

// The broker gives its token as base64 without padding. Its 43 characters plus one "=" make 44, a
// multiple of four, and decode to 32 bytes. A failed decode gives an empty string.
std::string token_bytes(const askpass::AskpassBroker& b) {
  std::string padded = b.token() + "=";
  auto bytes = corvane_core::base64::decode(padded);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Sends the wrong tokens before the right one, which also shows that a failed attempt does not use
// up the single serving.
TEST(AskpassBroker, ServesTheRightTokenOnceThenGoes) {
  auto broker = askpass::AskpassBroker::create("s3cret pass");
  ASSERT_TRUE(broker);
  const auto& b = **broker;
  EXPECT_EQ(b.token().size(), 43u);
  const fs::path path = socket_path(b);
  EXPECT_TRUE(path.filename().string().starts_with("a"));
  // The letter "a" and eight more characters.
  EXPECT_EQ(path.filename().string().size(), 9u);
  // lstat looks at the path itself and would not follow a link placed there.
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // the socket's own folder

  std::string wrong = token_bytes(b);
  // Flips one bit in the last of the 32 bytes, so a comparison that stopped early would let this
  // token through.
  wrong[31] ^= 1;
  EXPECT_FALSE(fetch(b, wrong));
  EXPECT_FALSE(fetch(b, token_bytes(b).substr(0, 10)));  // too short: dropped after the read timeout
  EXPECT_EQ(fetch(b, token_bytes(b)), "s3cret pass");
  // Served once: the thread ends and takes the socket and its folder with it.
  for (int i = 0; i < 100 && fs::exists(path.parent_path()); ++i) std::this_thread::sleep_for(10ms);
  // The loop above allows up to 100 * 10 ms, since the broker cleans up on its own thread after
  // the answer.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path.parent_path()));
  EXPECT_FALSE(ipc::connect(b.endpoint()));
}

// Checks both sides of each limit: 4096 bytes of secret pass and 4097 fail; a socket path of 103
// bytes fits and one of 104 does not. Line breaks and NUL in a secret are refused too.
TEST(AskpassBroker, SecretLimitsAndSocketPath) {
  EXPECT_TRUE(askpass::AskpassBroker::create(std::string(4096, 'p')));
  EXPECT_EQ(askpass::AskpassBroker::create(std::string(4097, 'p')).error().kind, TunnelErrorKind::AuthFailed);
  EXPECT_EQ(askpass::AskpassBroker::create("a\nb").error().kind, TunnelErrorKind::AuthFailed);
  EXPECT_EQ(askpass::AskpassBroker::create("a\rb").error().kind, TunnelErrorKind::AuthFailed);
  // The length 3 keeps the NUL inside the string; without it the secret would be just "a".
  EXPECT_EQ(askpass::AskpassBroker::create(std::string("a\0b", 3)).error().kind, TunnelErrorKind::AuthFailed);
  EXPECT_EQ(ipc::connect("tcp:/x").error().message, "invalid local IPC");

  // A temporary directory whose socket path would be 104 bytes.
  corvane_testkit::TempDir base;
  // Has the length of what the broker adds to the temporary directory: 13 bytes of folder and 10
  // of socket name, 23 in all.
  const std::string suffix = "/cvask-XXXXXX/a12345678";
  fs::path deep = base.path();
  const std::size_t want = 104 - suffix.size();
  // The directory must come to 104 - 23 = 81 bytes. With a base path of 20 bytes, less one for the
  // slash, the name gets 60. This relies on the base path being well under 81 bytes.
  std::string name(want - deep.string().size() - 1, 'd');
  deep /= name;
  fs::create_directories(deep);
  ASSERT_EQ((deep.string() + suffix).size(), 104u);
  const char* old = std::getenv("TMPDIR");
  // Copied because the pointer from getenv may not survive the setenv that follows.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", deep.c_str(), 1);
  auto too_long = askpass::AskpassBroker::create("x");
  auto listener = ipc::Listener::create();
  // One byte shorter fits.
  fs::path shorter = base.path() / std::string(name.size() - 1, 'd');
  fs::create_directories(shorter);
  ::setenv("TMPDIR", shorter.c_str(), 1);
  auto fits = askpass::AskpassBroker::create("x");
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  // The results are checked after TMPDIR is restored, so a failure here does not leave later tests
  // with a directory that is about to be removed.
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, TunnelErrorKind::AuthFailed);
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().message, "askpass socket path is too long");
  ASSERT_TRUE(fits);
  EXPECT_EQ(socket_path(**fits).size(), 103u);
}

// This program in helper mode, with `env` added to its environment.
corvane_testkit::ChildResult run_helper(const std::map<std::string, std::string>& env) {
  corvane_testkit::ChildOptions o;
  o.env = env;
  o.timeout = 20s;
  // Runs this same executable. If it does not enter helper mode, the list option makes it print
  // the test names and exit, so the child does not run the tests and start children of its own.
  return corvane_testkit::run_child({fs::read_symlink("/proc/self/exe").string(), "--gtest_list_tests",
                                     "cvjump@corvane-jump's password: "},
                                    o);
}

// Runs the helper once per row against one broker. The secret holds a space and a two-byte UTF-8
// character, to show that it comes out unchanged with a newline added.
TEST(AskpassHelper, EnvironmentTable) {
  auto broker = askpass::AskpassBroker::create("pa ss\xc3\xa9");
  ASSERT_TRUE(broker);
  const auto& b = **broker;
  const std::string listed = "AskpassHelper.";  // what the program prints when it starts normally
  // One helper run: the variables added to its environment, and the exit code and output expected
  // of it.
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    int code;
    std::string out;  // "listed": started normally
  };
  // Well-formed base64 of the wrong length. 31 bytes encode to 44 characters with two "=", and
  // removing these leaves 42, so the row tests the token's size and not its padding.
  const std::string bad31 = corvane_core::base64::encode(std::vector<std::uint8_t>(31, 7));
  std::string bad31_unpadded = bad31;
  while (bad31_unpadded.back() == '=') bad31_unpadded.pop_back();
  // The order matters. The refused rows must leave the secret unserved for "served", and "served
  // already" repeats that row's environment to show that a second request fails.
  const std::vector<Case> cases = {
      {"unset", {}, 0, "listed"},
      {"zero", {{"CORVANE_SSH_ASKPASS", "0"}}, 0, "listed"},
      {"true", {{"CORVANE_SSH_ASKPASS", "true"}}, 0, "listed"},
      {"no token", {{"CORVANE_SSH_ASKPASS", "1"}, {"CORVANE_SSH_ASKPASS_ENDPOINT", b.endpoint()}}, 1, ""},
      {"no endpoint", {{"CORVANE_SSH_ASKPASS", "1"}, {"CORVANE_SSH_ASKPASS_TOKEN", b.token()}}, 1, ""},
      {"padded token",
       {{"CORVANE_SSH_ASKPASS", "1"}, {"CORVANE_SSH_ASKPASS_ENDPOINT", b.endpoint()},
        {"CORVANE_SSH_ASKPASS_TOKEN", b.token() + "="}},
       1, ""},
      {"31 bytes",
       {{"CORVANE_SSH_ASKPASS", "1"}, {"CORVANE_SSH_ASKPASS_ENDPOINT", b.endpoint()},
        {"CORVANE_SSH_ASKPASS_TOKEN", bad31_unpadded}},
       1, ""},
      {"wrong endpoint",
       {{"CORVANE_SSH_ASKPASS", "1"}, {"CORVANE_SSH_ASKPASS_ENDPOINT", b.endpoint() + "x"},
        {"CORVANE_SSH_ASKPASS_TOKEN", b.token()}},
       1, ""},
      {"served",
       {{"CORVANE_SSH_ASKPASS", "1"}, {"CORVANE_SSH_ASKPASS_ENDPOINT", b.endpoint()},
        {"CORVANE_SSH_ASKPASS_TOKEN", b.token()}},
       0, "pa ss\xc3\xa9\n"},
      {"served already",
       {{"CORVANE_SSH_ASKPASS", "1"}, {"CORVANE_SSH_ASKPASS_ENDPOINT", b.endpoint()},
        {"CORVANE_SSH_ASKPASS_TOKEN", b.token()}},
       1, ""},
  };
  for (const auto& c : cases) {
    // Adds the row's name to any failure message from inside the loop.
    SCOPED_TRACE(c.name);
    const auto r = run_helper(c.env);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    if (c.out == "listed") {
      // A normal start also lists the other tests, so it is enough that this suite appears; helper
      // output below must match exactly.
      EXPECT_NE(r.out.find(listed), std::string::npos);
    } else {
      EXPECT_EQ(r.out, c.out);
    }
  }
}

}  // namespace
