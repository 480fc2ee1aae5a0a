// The tunnel stream over a real ssh: first-read wait, timeouts, chunking,
// the first-data hook, the end of the data; and the child registry's
// shutdown and the tool deadline.
#include <gtest/gtest.h>

#include <chrono>

#include "corvane_ssh_tunnel/io/keyscan.h"
#include "corvane_ssh_tunnel/io/policy.h"
#include "tunnel_fixture.h"

namespace {

using namespace tunnel_test;
using corvane_testkit::EchoTarget;
using corvane_testkit::TestSshd;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


openssh::TunnelGuard open_to(int port) {
  auto& d = shared_sshd();
  auto jump = jump_to(d, SshAuth::key_file(d.client_key().string()));
  jump.pinned_host_key_sha256 = keygen_fingerprint(d.host_key("ed25519").string() + ".pub");
  auto guard = openssh::open(jump, "127.0.0.1", static_cast<std::uint16_t>(port), std::nullopt, std::nullopt);
  if (!guard) throw std::runtime_error(guard.error().message());
  return std::move(*guard);
}

TEST(TunnelStream, FirstReadWaitsTimeoutsChunksAndEnd) {
  EchoTarget target("late hello\n", 2s);
  auto guard = open_to(target.port());
  int hook_runs = 0;
  guard.on_peer_data([&]() -> std::expected<void, std::string> {
    ++hook_runs;
    return {};
  });
  auto stream = guard.take_stream();
  ASSERT_TRUE(stream);
  stream->set_read_timeout(500ms);
  std::uint8_t buf[1000];
  // The greeting comes after 2 s; the first read still waits for it.
  const auto t0 = Clock::now();
  EXPECT_EQ(read_n(*stream, 11), "late hello\n");
  EXPECT_GE(Clock::now() - t0, 1500ms);
  EXPECT_EQ(hook_runs, 1);
  // Later silent reads time out after 500 ms and lose nothing.
  for (int i = 0; i < 2; ++i) {
    const auto t1 = Clock::now();
    auto n = stream->read(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind, pipe::StreamErrorKind::TimedOut);
    EXPECT_GE(Clock::now() - t1, 450ms);
    EXPECT_LT(Clock::now() - t1, 3s);
  }
  EXPECT_EQ(stream->read(std::span<std::uint8_t>()).value(), 0u);  // an empty buffer touches nothing
  ASSERT_TRUE(write_all(*stream, "BIG\n"));
  std::size_t total = 0;
  int reads = 0;
  while (total < 16384) {
    auto n = stream->read(buf);
    ASSERT_TRUE(n) << n.error().message;
    ASSERT_GT(*n, 0u);
    total += *n;
    ++reads;
  }
  EXPECT_EQ(total, 16384u);
  EXPECT_GE(reads, 17);  // 1000-byte reads: 17 when ssh hands the chunk over whole
  EXPECT_EQ(hook_runs, 1);
  EXPECT_TRUE(stream->flush());
  stream->set_read_timeout(std::nullopt);
  EXPECT_EQ(stream->read_timeout(), 15s);
  // After the child ends: the end of the data once, then unexpected ends.
  guard.child()->terminate();
  EXPECT_EQ(stream->read(buf).value(), 0u);
  EXPECT_EQ(stream->read(buf).error().kind, pipe::StreamErrorKind::UnexpectedEof);
  EXPECT_EQ(stream->read(buf).error().kind, pipe::StreamErrorKind::UnexpectedEof);
}

TEST(TunnelStream, FailingHookEndsTheTunnel) {
  EchoTarget target;
  auto guard = open_to(target.port());
  guard.on_peer_data([]() -> std::expected<void, std::string> { return std::unexpected("replaced hook"); });
  guard.on_peer_data([]() -> std::expected<void, std::string> { return std::unexpected("Could not save the profile."); });
  auto stream = guard.take_stream();
  ASSERT_TRUE(stream);
  std::uint8_t buf[64];
  auto first = stream->read(buf);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, pipe::StreamErrorKind::Other);
  EXPECT_EQ(first.error().message, "Could not complete SSH connection setup.");
  // ssh was killed (reaped, so never signalled again).
  auto state = guard.child()->try_wait();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->has_value());
  EXPECT_EQ(stream->read(buf).error().kind, pipe::StreamErrorKind::BrokenPipe);
  EXPECT_EQ(stream->write(std::span<const std::uint8_t>(buf, 4)).error().kind, pipe::StreamErrorKind::BrokenPipe);
  EXPECT_EQ(stream->flush().error().kind, pipe::StreamErrorKind::BrokenPipe);
  EXPECT_EQ(guard.failure_message(), "Could not save the profile.");
  guard.child()->terminate();  // again: nothing happens
}

TEST(TunnelTools, SleepingToolIsKilledAtTwelveSeconds) {
  const auto t0 = Clock::now();
  auto r = process::capture(process::Command::of("/usr/bin/sleep", {"30"}), false);
  const auto took = Clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TunnelErrorKind::Unreachable);
  EXPECT_GE(took, 11900ms);
  EXPECT_LT(took, 15s);
}

// The shutdown is for the rest of the process's life: it runs in a process
// of its own.
int shutdown_scenario() {
  EchoTarget target;
  auto guard = open_to(target.port());
  auto stream = guard.take_stream();
  if (!stream || read_n(*stream, 18) != "hello from target\n") return 2;
  process::shutdown_all();
  auto state = guard.child()->try_wait();
  if (!state || !state->has_value()) return 3;
  std::uint8_t buf[8];
  if (auto n = stream->read(buf); n && *n != 0) return 4;
  const std::string cancelled = "The SSH tunnel was cancelled. Connect again to retry.";
  auto& d = shared_sshd();
  const auto jump = jump_to(d, SshAuth::agent());
  auto opened = openssh::open(jump, "127.0.0.1", static_cast<std::uint16_t>(target.port()), std::nullopt, std::nullopt);
  if (opened || opened.error().message() != cancelled) return 5;
  auto scanned = keyscan::scan(jump);
  if (scanned || scanned.error().message() != cancelled) return 6;
  auto version = policy::client_version();
  if (version || version.error().message() != cancelled) return 7;
  return 0;  // guard and stream drop after this: terminating again is harmless
}

TEST(TunnelProcesses, ShutdownAllEndsTunnelsAndRefusesNewChildren) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(shutdown_scenario()), testing::ExitedWithCode(0), "");
}

}  // namespace
