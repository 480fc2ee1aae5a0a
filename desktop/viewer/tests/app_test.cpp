// The application handle: work posted to the main thread runs there in
// order, never inline, and is refused once the main loop ends; the
// application-data directory is created private and tightened when it was
// not.
#include "corvane_desktop/app.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_testkit/headless_app.h"
#include "corvane_testkit/temp_dir.h"

namespace app_test {
namespace {

namespace fs = std::filesystem;
namespace app = corvane_desktop::app;
using corvane_testkit::HeadlessMainThread;
using corvane_testkit::TempDir;

// Masking with 07777 drops the file type but keeps the setuid, setgid and sticky bits, so a
// comparison with 0700 also requires those to be clear. If stat fails the expectation reports it
// and the zeroed struct gives mode 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(App, MainThreadWorkRunsThereInOrderAndIsRefusedAfterTheLoopEnds) {
  TempDir temp;
  auto main = std::make_shared<HeadlessMainThread>();
  auto handle = corvane_testkit::headless_app(main, temp.path() / "data");
  EXPECT_EQ(app::current(), handle);
  EXPECT_FALSE(handle->is_main_thread());

  std::vector<int> order;
  // Carries the answer back from the main thread. Waiting on it also ensures both pushes are
  // finished before this thread reads the unlocked vector.
  std::promise<bool> on_main;
  ASSERT_TRUE(handle->run_on_main_thread([&] { order.push_back(1); }));
  ASSERT_TRUE(handle->run_on_main_thread([&] {
    order.push_back(2);
    on_main.set_value(handle->is_main_thread());
  }));
  EXPECT_TRUE(on_main.get_future().get());
  main->drain();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  // Posted from the main thread itself: queued behind, never run inline.
  order.clear();
  // Set by the inner task, the last to run, so the wait below covers both tasks and the locals
  // they capture by reference.
  std::promise<void> done;
  ASSERT_TRUE(handle->run_on_main_thread([&] {
    // Posted before 2 is pushed: running it inline would give {3, 2}, while queueing gives the
    // expected {2, 3}.
    handle->run_on_main_thread([&] {
      order.push_back(3);
      done.set_value();
    });
    order.push_back(2);
  }));
  done.get_future().wait();
  EXPECT_EQ(order, (std::vector<int>{2, 3}));

  handle->stop_accepting();
  bool ran = false;
  EXPECT_FALSE(handle->run_on_main_thread([&] { ran = true; }));
  // Draining gives a wrongly queued task its chance to run, so ran staying false shows the work
  // was dropped and not merely delayed.
  main->drain();
  EXPECT_FALSE(ran);
  // The current handle is shared by the whole process, so it is cleared to keep this test's handle
  // from reaching the next one.
  app::set_current(nullptr);
  EXPECT_EQ(app::current(), nullptr);
}

TEST(App, HeadlessMainThreadHoldsAndRunsOffTheMainThreadOnRequest) {
  TempDir temp;
  auto main = std::make_shared<HeadlessMainThread>();
  auto handle = corvane_testkit::headless_app(main, temp.path());
  // Atomic because tasks may run on a different thread from the one reading the count.
  std::atomic<int> runs{0};
  main->set_holding(true);
  ASSERT_TRUE(handle->run_on_main_thread([&] { ++runs; }));
  // While holding is on, draining leaves the task parked: runs stays 0 and held() is 1 until
  // run_held() executes it and returns how many it ran.
  main->drain();
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(main->held(), 1u);
  EXPECT_EQ(main->run_held(), 1u);
  EXPECT_EQ(runs.load(), 1);
  main->set_holding(false);

  std::promise<bool> off;
  // Must be called before the post it affects. The task then sees is_main_thread() as false, which
  // lets tests exercise code that checks its thread.
  main->run_next_off_main();
  ASSERT_TRUE(handle->run_on_main_thread([&] { off.set_value(handle->is_main_thread()); }));
  EXPECT_FALSE(off.get_future().get());
  // Counts both posts, the held one and the one run off the main thread.
  EXPECT_EQ(main->posts(), 2u);
  app::set_current(nullptr);
}

TEST(App, AppDataDirIsCreatedPrivateAndTightened) {
  TempDir temp;
  const fs::path dir = temp.path() / "share" / "corvane-desktop";
  app::App handle(std::make_shared<HeadlessMainThread>(), dir);
  EXPECT_EQ(handle.app_data_path(), dir);
  EXPECT_FALSE(fs::exists(dir)) << "nothing is made before it is asked for";
  ::umask(0);
  // With the umask at 0 nothing strips permission bits, so the 0700 checked below has to come from
  // the code itself and not from a strict environment.
  auto made = handle.app_data_dir();
  ::umask(022);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(*made, dir);
  EXPECT_EQ(mode_of(dir), 0700u);
  // The missing parent is created by the same call and must be just as private.
  EXPECT_EQ(mode_of(dir.parent_path()), 0700u);

  // Loosens the existing directory to show that a later call repairs the mode instead of accepting
  // what it finds.
  fs::permissions(dir, fs::perms(0777));
  ASSERT_TRUE(handle.app_data_dir());
  EXPECT_EQ(mode_of(dir), 0700u);

  // A file in the way is an error, not a directory.
  app::App blocked(std::make_shared<HeadlessMainThread>(), temp.path() / "file");
  { std::FILE* f = std::fopen((temp.path() / "file").c_str(), "w"); std::fclose(f); }
  EXPECT_FALSE(blocked.app_data_dir());
}

TEST(App, DefaultAppDataDirFollowsXdgDataHome) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  // Copied at once, since setenv and unsetenv may invalidate the pointer getenv returned.
  // Afterwards old_xdg serves only as a flag that the variable was set.
  const std::string saved = old_xdg ? old_xdg : "";
  ::setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(app::default_app_data_dir(), fs::path("/srv/data/corvane-desktop"));
  ::unsetenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // The fallback builds on HOME, so it is checked only where HOME is set and not empty.
  if (home && *home) {
    EXPECT_EQ(app::default_app_data_dir(), fs::path(home) / ".local/share/corvane-desktop");
  }
  // If the variable was unset at the start, the unsetenv above has already restored that state.
  if (old_xdg) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace app_test
