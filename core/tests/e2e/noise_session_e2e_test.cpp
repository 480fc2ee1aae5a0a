// Two processes, each with its own state directory, run a session over
// loopback TCP: identities, pins, the XX handshake, pairing strings, a 1 MiB
// sealed payload each way and a sequence with dropped and replayed messages.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/temp_dir.h"

namespace noise_session_e2e_test {
namespace {
using corvane_testkit::BackgroundChild;
using corvane_testkit::ChildResult;
using corvane_testkit::TempDir;

std::string peer() { return corvane_testkit::test_program("noise_peer").string(); }

// A final line break adds no empty last line, and a last line without one is still returned.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The value after `word ` on the first line that starts with it.
std::string value_of(const std::string& out, const std::string& word) {
  // The space is part of the match, so a longer word with the same beginning does not count. A
  // missing word gives an empty string, which the wrong-pin test uses to show that a line was
  // never printed.
  for (const auto& l : lines_of(out)) {
    if (l.rfind(word + " ", 0) == 0) return l.substr(word.size() + 1);
  }
  return {};
}

// Runs the peer once to print the public key kept in this directory, so calling it twice for one
// directory shows whether the key persists. 44 characters is the length of 32 bytes in padded
// base64.
std::string identity(const TempDir& dir, const std::string& role) {
  auto r = corvane_testkit::run_child({peer(), "identity", "--state-dir", dir.path().string(), "--role", role});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string key = value_of(r.out, "public");
  EXPECT_EQ(key.size(), 44u) << r.out;
  return key;
}

struct Run {
  ChildResult host;
  ChildResult viewer;
};

// Each pin is the public key that side expects from the other, so host_pin takes the viewer's key
// and viewer_pin the host's. The host starts first because the viewer needs the port it prints.
Run run_session(const TempDir& host_dir, const std::string& host_pin, const TempDir& viewer_dir,
                const std::string& viewer_pin) {
  BackgroundChild host({peer(), "listen", "--state-dir", host_dir.path().string(), "--role", "host", "--pin", host_pin});
  // Log lines share stdout with the protocol lines; wait for the port.
  std::string seen;
  std::optional<std::string> line;
  while ((line = host.read_line()) && line->rfind("port ", 0) != 0) seen += *line + "\n";
  Run run;
  // The host's output ended before a port line. ADD_FAILURE does not leave the function, so the
  // host is collected and the run returned here, with the viewer's result still at its defaults.
  if (!line) {
    ADD_FAILURE() << "the host printed no port: " << seen;
    run.host = host.wait();
    return run;
  }
  run.viewer = corvane_testkit::run_child(
      {peer(), "connect", "--state-dir", viewer_dir.path().string(), "--role", "viewer", "--pin", viewer_pin, "--port",
       line->substr(5)});
  // Waited for only after the viewer has finished, since the host needs its partner to complete
  // the session.
  run.host = host.wait();
  // The lines already read while looking for the port are put back in front, so callers can search
  // the host's whole output.
  run.host.out = seen + *line + "\n" + run.host.out;
  return run;
}

// Both sides pin each other's real key, so the handshake must succeed and both must report the
// same pairing digits and handshake hash.
TEST(NoiseSessionTwoProcesses, PinnedSessionCarriesSealedTrafficBothWays) {
  TempDir host_dir;
  TempDir viewer_dir;
  const std::string host_key = identity(host_dir, "host");
  const std::string viewer_key = identity(viewer_dir, "viewer");
  EXPECT_EQ(identity(host_dir, "host"), host_key) << "the host key persists";
  EXPECT_EQ(identity(viewer_dir, "viewer"), viewer_key) << "the viewer key persists";
  EXPECT_NE(host_key, viewer_key);

  auto run = run_session(host_dir, viewer_key, viewer_dir, host_key);
  ASSERT_EQ(run.host.exit_code, 0) << run.host.out << run.host.err;
  ASSERT_EQ(run.viewer.exit_code, 0) << run.viewer.out << run.viewer.err;

  const std::string sas = value_of(run.host.out, "sas");
  EXPECT_TRUE(std::regex_match(sas, std::regex("[0-9]{6}"))) << sas;
  EXPECT_EQ(value_of(run.viewer.out, "sas"), sas) << "both screens show the same digits";
  EXPECT_EQ(value_of(run.viewer.out, "hash"), value_of(run.host.out, "hash"));
  EXPECT_EQ(value_of(run.host.out, "hash").size(), 64u);

  // What one side sent is what the other received, 1 MiB each way.
  const std::string viewer_sent = value_of(run.viewer.out, "sent");
  const std::string host_sent = value_of(run.host.out, "sent");
  EXPECT_EQ(viewer_sent.rfind("1048576 sha256 ", 0), 0u) << viewer_sent;
  // The whole value is compared, length and digest together, so a payload that was cut or altered
  // on the way would differ.
  EXPECT_EQ(value_of(run.host.out, "received"), viewer_sent);
  EXPECT_EQ(value_of(run.viewer.out, "received"), host_sent);
  // The two payloads must differ; otherwise a side that reported its own data as received would go
  // unnoticed.
  EXPECT_NE(viewer_sent, host_sent);

  // Sequence: 0, 1, 4, 5, 9 arrive (2, 3, 6, 7, 8 dropped), then 2 late.
  // Its nonces follow the 17 fragments of the payload: 17 to 26.
  std::vector<std::string> seq;
  for (const auto& l : lines_of(run.host.out)) {
    if (l.rfind("open ", 0) == 0 || l.rfind("refused ", 0) == 0) seq.push_back(l);
  }
  // A message seq-k has nonce 17 + k. Going from 1 to 4 skips two and from 5 to 9 skips three, and
  // the gaps are accepted and counted. After seq-9, nonce 26, the next expected is 27, so the late
  // seq-2 with nonce 19 is refused. A Noise message holds at most 65,535 bytes, so 1 MiB does not
  // fit in 16 fragments and needs a 17th.
  const std::vector<std::string> want = {
      "open seq-0 skipped 0", "open seq-1 skipped 0", "open seq-4 skipped 2",
      "open seq-5 skipped 0", "open seq-9 skipped 3", "refused replay detected: provided nonce 19 < expected 27",
  };
  EXPECT_EQ(seq, want) << run.host.out;
}

// Runs the session twice, with the wrong pin on one side at a time, to show that each side checks
// its partner by itself.
TEST(NoiseSessionTwoProcesses, AWrongPinFailsWithTheMitmText) {
  const std::string mitm = "Remote static key does not match paired key — possible MITM";
  for (bool viewer_pins_wrong : {true, false}) {
    SCOPED_TRACE(viewer_pins_wrong ? "the viewer pins another host key" : "the host pins another viewer key");
    TempDir host_dir;
    TempDir viewer_dir;
    TempDir stranger_dir;
    const std::string host_key = identity(host_dir, "host");
    const std::string viewer_key = identity(viewer_dir, "viewer");
    // A real key from a third directory, well formed but belonging to neither side, so the refusal
    // comes from the mismatch and not from a malformed pin.
    const std::string stranger = identity(stranger_dir, "host");
    auto run = viewer_pins_wrong ? run_session(host_dir, viewer_key, viewer_dir, stranger)
                                 : run_session(host_dir, stranger, viewer_dir, host_key);
    // The side holding the wrong pin is the one that must exit with 3 and name the reason; its
    // partner only has to fail somehow and must not have received a payload.
    const ChildResult& refusing = viewer_pins_wrong ? run.viewer : run.host;
    const ChildResult& other = viewer_pins_wrong ? run.host : run.viewer;
    EXPECT_EQ(refusing.exit_code, 3) << refusing.err;
    EXPECT_NE(refusing.err.find(mitm), std::string::npos) << refusing.err;
    EXPECT_EQ(value_of(refusing.out, "sas"), "") << "no pairing string after a failed pin check";
    EXPECT_NE(other.exit_code, 0) << "the other side sees the session end";
    EXPECT_EQ(value_of(other.out, "received"), "");
  }
}

}  // namespace
}  // namespace noise_session_e2e_test
