// The after-update markers: each is taken once (true, then gone), a link or
// a folder at a marker's name counts and is never followed, a missing one
// creates only the application-data directory; the hidden-start flags.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_desktop/update_commands.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_testkit/headless_app.h"
#include "corvane_testkit/temp_dir.h"

namespace update_markers_test {
namespace {

namespace fs = std::filesystem;
namespace uc = corvane_desktop::update_commands;
namespace app = corvane_desktop::app;

// Pairs a marker's file name with the function that takes it, so one loop can put all of them
// through the same checks.
struct Taker {
  const char* name;
  bool (*take)(const app::App&);
};

const Taker kTakers[] = {
    {uc::HIDDEN_MARKER, uc::take_hidden_after_update_marker},
    {uc::RESUME_MARKER, uc::take_resume_host_marker},
    {uc::PAUSE_MARKER, uc::take_pause_after_update_marker},
    {uc::SERVICE_STOPPED_MARKER, uc::take_service_stopped_marker},
};

TEST(AfterUpdateMarkers, EachIsTakenOnceAndOnlyItsOwnFileGoes) {
  for (const auto& taker : kTakers) {
    SCOPED_TRACE(taker.name);
    // A new directory for each taker, so markers left by the previous round cannot affect this
    // one.
    corvane_testkit::TempDir temp;
    app::App handle(std::make_shared<corvane_testkit::HeadlessMainThread>(), temp.path() / "data");
    fs::create_directories(temp.path() / "data");
    // Plants all the markers, not just the one under test, so a taker that removes a neighbour's
    // file is noticed.
    for (const auto& other : kTakers) std::ofstream(temp.path() / "data" / other.name) << "1";
    EXPECT_TRUE(taker.take(handle));
    EXPECT_FALSE(fs::exists(temp.path() / "data" / taker.name));
    EXPECT_FALSE(taker.take(handle));
    for (const auto& other : kTakers) {
      // Compares addresses, not text, which is enough because both names come from entries of
      // kTakers.
      if (other.name != taker.name) {
        EXPECT_TRUE(fs::exists(temp.path() / "data" / other.name)) << other.name;
      }
    }
  }
}

TEST(AfterUpdateMarkers, MissingMarkerCreatesOnlyThePrivateDataFolder) {
  corvane_testkit::TempDir temp;
  // The parent "a" is missing too, so the call has to create more than one level.
  const fs::path data = temp.path() / "a" / "data";
  app::App handle(std::make_shared<corvane_testkit::HeadlessMainThread>(), data);
  EXPECT_FALSE(uc::take_resume_host_marker(handle));
  ASSERT_TRUE(fs::is_directory(data));
  EXPECT_TRUE(fs::is_empty(data));
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries and leaves the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(AfterUpdateMarkers, LinksAndFoldersCountWithoutBeingFollowed) {
  corvane_testkit::TempDir temp;
  const fs::path data = temp.path() / "data";
  fs::create_directories(data);
  app::App handle(std::make_shared<corvane_testkit::HeadlessMainThread>(), data);
  // A link (even a dangling one) is the marker: it goes, what it names stays.
  std::ofstream(temp.path() / "target") << "keep";
  fs::create_symlink(temp.path() / "target", data / uc::RESUME_MARKER);
  fs::create_symlink(temp.path() / "nowhere", data / uc::PAUSE_MARKER);
  EXPECT_TRUE(uc::take_resume_host_marker(handle));
  EXPECT_TRUE(uc::take_pause_after_update_marker(handle));
  // is_symlink looks at the link itself. fs::exists follows it and would answer false for the
  // dangling one even if it were still there.
  EXPECT_FALSE(fs::is_symlink(data / uc::RESUME_MARKER));
  EXPECT_FALSE(fs::is_symlink(data / uc::PAUSE_MARKER));
  EXPECT_TRUE(fs::exists(temp.path() / "target"));
  // A folder that cannot be removed (not empty) answers true and stays, so
  // the next start takes it again.
  fs::create_directories(data / uc::HIDDEN_MARKER / "inside");
  // The answer tells that the marker was present, not that it was removed, so both calls give true
  // while the folder stays.
  EXPECT_TRUE(uc::take_hidden_after_update_marker(handle));
  EXPECT_TRUE(uc::take_hidden_after_update_marker(handle));
  EXPECT_TRUE(fs::is_directory(data / uc::HIDDEN_MARKER));
}

TEST(AfterUpdateMarkers, UnresolvableDataFolderTakesNothing) {
  corvane_testkit::TempDir temp;
  std::ofstream(temp.path() / "file") << "x";
  // The parent of the data directory is a regular file, so the directory cannot be created,
  // whatever rights the test runs with.
  app::App handle(std::make_shared<corvane_testkit::HeadlessMainThread>(), temp.path() / "file" / "data");
  for (const auto& taker : kTakers) EXPECT_FALSE(taker.take(handle)) << taker.name;
  EXPECT_FALSE(uc::resume_marker_path(handle).has_value());
}

TEST(AfterUpdateMarkers, PostureFollowsHostingAndTheWindow) {
  namespace hr = corvane_host_runtime::host_runtime;
  // In the table the pause marker is expected exactly when hosting has started and is not
  // accepting, and the hidden marker exactly when the probe answers false. For example {true,
  // false, false} expects both, while {true, false, none} expects only the pause marker, because
  // an unknown window is not taken as hidden.
  struct Case {
    bool started;
    bool accepting;
    std::optional<bool> visible;  // the probe's answer; none: it cannot tell
    bool paused_marker;
    bool hidden_marker;
  } cases[] = {
      {false, false, true, false, false},  {false, true, false, false, true},
      {true, false, true, true, false},    {true, true, true, false, false},
      {true, false, false, true, true},    {true, true, false, false, true},
      {true, false, std::nullopt, true, false}, {false, false, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    corvane_testkit::TempDir temp;
    app::App a(std::make_shared<corvane_testkit::HeadlessMainThread>(), temp.path() / "data");
    // These values belong to the whole process, not to the App, so each case sets all of them and
    // the end of the test puts them back.
    hr::HOST_STARTED.store(c.started);
    hr::status()->accepting = c.accepting;
    // The probe holds its own copy of the answer, because it stays installed after this round
    // until the next one replaces it.
    uc::set_main_window_visibility_probe([v = c.visible] { return v; });
    uc::persist_hop_posture(a);
    const std::string what = std::string("started ") + (c.started ? "yes" : "no") + ", accepting " +
                             (c.accepting ? "yes" : "no") + ", visible " +
                             (c.visible ? (*c.visible ? "yes" : "no") : "unknown");
    EXPECT_EQ(fs::exists(temp.path() / "data" / uc::PAUSE_MARKER), c.paused_marker) << what;
    EXPECT_EQ(fs::exists(temp.path() / "data" / uc::HIDDEN_MARKER), c.hidden_marker) << what;
    // The posture is told by the other two markers alone; no case may leave a resume marker.
    EXPECT_FALSE(fs::exists(temp.path() / "data" / uc::RESUME_MARKER)) << what;
    // Taken by the next start, each once.
    EXPECT_EQ(uc::take_pause_after_update_marker(a), c.paused_marker) << what;
    EXPECT_EQ(uc::take_hidden_after_update_marker(a), c.hidden_marker) << what;
    EXPECT_FALSE(uc::take_pause_after_update_marker(a)) << what;
  }
  // An empty function takes the probe away. The loop uses only EXPECT checks, which do not leave
  // the test, so a failed case still reaches this clean-up.
  uc::set_main_window_visibility_probe({});
  hr::HOST_STARTED.store(false);
  hr::status()->accepting = false;
}

TEST(AfterUpdateMarkers, HiddenStartFlags) {
  // A flag counts only as a whole argument with exact case, at any position. A value after "=", a
  // leading space or a capital letter makes it a different argument, and an empty list asks for
  // nothing.
  struct Case {
    std::vector<std::string> args;
    bool hidden;
  } cases[] = {
      {{"corvane-desktop"}, false},
      {{"corvane-desktop", "--hidden"}, true},
      {{"corvane-desktop", "--other", "--minimized"}, true},
      {{"--hidden"}, true},  // the program's own path is an argument too
      {{"corvane-desktop", "--Hidden"}, false},
      {{"corvane-desktop", "--HIDDEN"}, false},
      {{"corvane-desktop", "--hidden=1"}, false},
      {{"corvane-desktop", "--minimized=yes"}, false},
      {{"corvane-desktop", " --hidden"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uc::argv_requests_hidden(c.args), c.hidden) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace update_markers_test
