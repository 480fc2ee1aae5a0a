// Rotation of the log file at start, on real files in a temporary folder.
#include "corvane_host_runtime/log_rotation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "corvane_testkit/temp_dir.h"

namespace log_rotation_test {
namespace {

namespace lr = corvane_host_runtime::log_rotation;
namespace fs = std::filesystem;
using corvane_testkit::read_file;
using corvane_testkit::TempDir;
using corvane_testkit::write_file;

constexpr std::uint64_t kLimit = 10485760;

// The folder's entries: name -> content of a file, "<dir>" for a folder,
// "-> target" for a link.
std::map<std::string, std::string> listing(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.is_symlink()) {
      out[name] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[name] = "<dir>";
    } else if (fs::file_size(e.path()) > 64) {
      out[name] = "<" + std::to_string(fs::file_size(e.path())) + " bytes>";
    } else {
      out[name] = read_file(e.path());
    }
  }
  return out;
}

// A file of `size` bytes without writing them (sparse).
void sized_file(const fs::path& p, std::uint64_t size) {
  write_file(p, "");
  fs::resize_file(p, size);
}

TEST(LogRotation, GenerationPathAppendsToTheLastComponent) {
  EXPECT_EQ(lr::generation_path("/tmp/x/corvane-desktop.log", 3), fs::path("/tmp/x/corvane-desktop.log.3"));
  EXPECT_EQ(lr::generation_path("corvane-desktop.log", 0), fs::path("corvane-desktop.log.0"));
  EXPECT_EQ(lr::generation_path("a.log", UINT64_MAX), fs::path("a.log.18446744073709551615"));
}

TEST(LogRotation, SizeLimitAndGenerations) {
  struct Case {
    const char* what;
    std::uint64_t live_size;  // 0: no live file
    std::uint64_t keep;
    std::map<std::string, std::string> before;  // other entries, as listing shows them
    bool rotated;
    std::map<std::string, std::string> after;
  } cases[] = {
      {"no log file yet", 0, 5, {}, false, {}},
      {"one byte below the limit", kLimit - 1, 5, {}, false, {{"app.log", "<10485759 bytes>"}}},
      {"exactly the limit", kLimit, 5, {}, true, {{"app.log.1", "<10485760 bytes>"}}},
      {"a gap at 2", kLimit, 5, {{"app.log.1", "one"}, {"app.log.3", "three"}}, true,
       {{"app.log.1", "<10485760 bytes>"}, {"app.log.2", "one"}, {"app.log.4", "three"}}},
      {"the oldest goes first", kLimit, 5,
       {{"app.log.1", "one"}, {"app.log.4", "four"}, {"app.log.5", "five"}}, true,
       {{"app.log.1", "<10485760 bytes>"}, {"app.log.2", "one"}, {"app.log.5", "four"}}},
      {"keep 1 replaces generation 1", kLimit, 1, {{"app.log.1", "one"}, {"app.log.2", "two"}}, true,
       {{"app.log.1", "<10485760 bytes>"}, {"app.log.2", "two"}}},
      {"keep 0 deletes the file", kLimit + 1, 0, {{"app.log.1", "one"}}, true, {{"app.log.1", "one"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path log = dir.path() / "app.log";
    if (c.live_size != 0) sized_file(log, c.live_size);
    for (const auto& [name, content] : c.before) write_file(dir.path() / name, content);
    auto r = lr::rotate_if_large(log, kLimit, c.keep);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.rotated);
    EXPECT_EQ(listing(dir.path()), c.after);
  }
}

TEST(LogRotation, AGenerationThatIsAFolderStopsTheRotationBeforeAnythingMoves) {
  TempDir dir;
  const fs::path log = dir.path() / "app.log";
  write_file(log, "live");
  write_file(dir.path() / "app.log.1", "one");
  fs::create_directory(dir.path() / "app.log.5");
  write_file(dir.path() / "app.log.5" / "inside", "kept");
  auto r = lr::rotate_if_large(log, 4, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::is_a_directory);
  EXPECT_EQ(listing(dir.path()), (std::map<std::string, std::string>{
                                     {"app.log", "live"}, {"app.log.1", "one"}, {"app.log.5", "<dir>"}}));
  EXPECT_EQ(read_file(dir.path() / "app.log.5" / "inside"), "kept");

  // An unreadable live name (a folder in the way of the lookup) is an error too.
  auto below = lr::rotate_if_large(dir.path() / "app.log" / "x", 1, 5);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error(), std::errc::not_a_directory);
}

TEST(LogRotation, LinksAreNeverFollowed) {
  TempDir dir;
  TempDir elsewhere;
  const fs::path big = elsewhere.path() / "big";
  sized_file(big, kLimit * 2);
  const fs::path victim = elsewhere.path() / "victim";
  write_file(victim, "precious");
  const fs::path log = dir.path() / "app.log";

  // A link at the log name to a large file is measured as the link.
  fs::create_symlink(big, log);
  EXPECT_EQ(lr::rotate_if_large(log, kLimit, 5), false);
  EXPECT_EQ(fs::file_size(big), kLimit * 2);

  // Rotated, the link moves as a link and its target stays; the oldest
  // generation, a link to another file, is deleted as a link.
  fs::create_symlink(victim, dir.path() / "app.log.2");
  EXPECT_EQ(lr::rotate_if_large(log, 1, 2), true);
  EXPECT_EQ(listing(dir.path()), (std::map<std::string, std::string>{{"app.log.1", "-> " + big.string()}}));
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(fs::file_size(big), kLimit * 2);
}

}  // namespace
}  // namespace log_rotation_test
