#include "corvane_rdp/io/connect_wait.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <winpr/synch.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace connect_wait = corvane_rdp::session::connect_wait;

// A connected pair of stream sockets: `ours` is the one a guard names.
struct Pair {
  int ours = -1, theirs = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = fds[0];
    theirs = fds[1];
  }
  ~Pair() {
    if (ours >= 0) ::close(ours);
    if (theirs >= 0) ::close(theirs);
  }
  void send_byte() const { ASSERT_EQ(::write(theirs, "x", 1), 1); }
};

Clock::duration time_of_sleep(DWORD ms) {
  const auto t0 = Clock::now();
  Sleep(ms);
  return Clock::now() - t0;
}

// The sleeps below that must end early ask for 30 s: one that waits it out
// fails the case by far, whatever the machine's load.
TEST(ConnectWait, AGuardedSleepEndsWhenItsStreamHasSomethingToRead) {
  Pair pair;
  const connect_wait::Guard guard(pair.ours);
  const auto before = connect_wait::cut_short();
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    pair.send_byte();
  });
  const auto took = time_of_sleep(30'000);
  writer.join();
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(connect_wait::cut_short(), before + 1);

  // Unread data ends the next sleep at once; the peer's close does too.
  EXPECT_LT(time_of_sleep(30'000), 10s);
  char byte;
  ASSERT_EQ(::read(pair.ours, &byte, 1), 1);
  ::close(pair.theirs);
  pair.theirs = -1;
  EXPECT_LT(time_of_sleep(30'000), 10s);
  EXPECT_EQ(connect_wait::cut_short(), before + 3);
}

TEST(ConnectWait, AGuardedSleepWithNothingToReadLastsItsTime) {
  Pair pair;
  const connect_wait::Guard guard(pair.ours);
  const auto before = connect_wait::cut_short();
  EXPECT_GE(time_of_sleep(60), 60ms);
  EXPECT_EQ(connect_wait::cut_short(), before);
}

TEST(ConnectWait, OnlyTheGuardedThreadAndOnlyWhileTheGuardLivesWaitsForTheStream) {
  Pair readable;
  readable.send_byte();
  Pair quiet;
  const auto before = connect_wait::cut_short();
  {
    const connect_wait::Guard outer(readable.ours);
    // Another thread sleeps its whole time.
    Clock::duration other{};
    std::thread([&] { other = time_of_sleep(60); }).join();
    EXPECT_GE(other, 60ms);
    {
      // The inner guard names a stream with nothing to read.
      const connect_wait::Guard inner(quiet.ours);
      EXPECT_GE(time_of_sleep(60), 60ms);
    }
    // Back to the outer one, whose stream is readable.
    EXPECT_LT(time_of_sleep(30'000), 10s);
  }
  EXPECT_EQ(connect_wait::cut_short(), before + 1);
  // Without a guard it is winpr's Sleep, readable stream or not.
  EXPECT_GE(time_of_sleep(60), 60ms);
  EXPECT_EQ(connect_wait::cut_short(), before + 1);
}

// The libraries' calls of Sleep (FreeRDP's connection sequence) bind to the
// program's definition: it comes first in the scope the dynamic linker
// searches for every library's undefined symbols.
TEST(ConnectWait, TheLibrariesSleepIsTheProgramsDefinition) {
  EXPECT_EQ(::dlsym(RTLD_DEFAULT, "Sleep"), reinterpret_cast<void*>(&::Sleep));
  EXPECT_NE(::dlsym(RTLD_NEXT, "Sleep"), nullptr) << "winpr's own Sleep, for the threads no guard names";
}

}  // namespace
