/*
 * Exercises file helpers on a real temporary directory: replacing a file by way of a named
 * temporary, creating private folders and reading whole files. Each test builds its own tree,
 * calls the helper, then checks both the returned result and what is left on disk. Failures count
 * as much as successes, since a failed replace must leave neither a temporary nor a changed
 * target.
 */
#include "corvane_core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "corvane_testkit/temp_dir.h"

namespace files_test {
namespace {
namespace fs = std::filesystem;
namespace files = corvane_core::files;
using corvane_testkit::read_file;
using corvane_testkit::write_file;

using corvane_testkit::file_mode;

// A hard link planted at the temporary name is replaced, never written
// through: the file it names keeps its bytes.
TEST(Files, ReplaceNeverWritesThroughALeftoverTemporary) {
  corvane_testkit::TempDir tmp;
  const fs::path other = tmp.path() / "other";
  write_file(other, "someone else's bytes");
  fs::create_hard_link(other, tmp.path() / ".v.tmp");
  // The symbolic link case: an ordinary open for writing at this name would follow the link and
  // truncate `other`.
  fs::create_symlink(other, tmp.path() / ".w.tmp");

  ASSERT_TRUE(files::replace_file(tmp.path() / "v", "new", ".v.tmp"));
  ASSERT_TRUE(files::replace_file(tmp.path() / "w", "newer", ".w.tmp"));
  EXPECT_EQ(read_file(other), "someone else's bytes");
  EXPECT_EQ(read_file(tmp.path() / "v"), "new");
  EXPECT_EQ(read_file(tmp.path() / "w"), "newer");
  EXPECT_EQ(file_mode(tmp.path() / "v"), 0600u);
  // symlink_status looks at the entry itself; a plain exists would follow a link and report a
  // dangling one as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / ".v.tmp")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / ".w.tmp")));
}

TEST(Files, AFailedReplaceLeavesNoTemporaryAndTheTargetAsItWas) {
  corvane_testkit::TempDir tmp;
  const fs::path target = tmp.path() / "busy";
  fs::create_directories(target / "child");  // rename over a non-empty folder fails
  const auto r = files::replace_file(target, "x", "busy.tmp");
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(tmp.path() / "busy.tmp"));
  EXPECT_TRUE(fs::is_directory(target / "child"));

  // Here the parent folder is absent, and the error must keep its not-found kind so that callers
  // can tell it from other failures.
  const auto missing = files::replace_file(tmp.path() / "no-such-dir" / "f", "x", "f.tmp");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
}

TEST(Files, PrivateDirsAndWholeFileReads) {
  corvane_testkit::TempDir tmp;
  const fs::path nested = tmp.path() / "a" / "b";
  ASSERT_TRUE(files::create_private_dirs(nested));
  EXPECT_EQ(file_mode(tmp.path() / "a"), 0700u);
  EXPECT_EQ(file_mode(nested), 0700u);
  ASSERT_TRUE(files::create_private_dirs(nested));  // again: nothing to do

  write_file(tmp.path() / "plain", "x");
  EXPECT_FALSE(files::create_private_dirs(tmp.path() / "plain"));
  EXPECT_FALSE(files::create_private_dirs(tmp.path() / "plain" / "below"));

  // The explicit length of 4 keeps the NUL byte; built from the literal alone, the string would
  // end after the first letter.
  const std::string bytes("a\0b\xff", 4);
  write_file(tmp.path() / "bin", bytes);
  EXPECT_EQ(files::read_whole_file(tmp.path() / "bin"), bytes);
  EXPECT_EQ(files::read_whole_file(tmp.path() / "plain"), "x");
  EXPECT_TRUE(files::read_whole_file(tmp.path() / "missing").error().not_found());
  EXPECT_FALSE(files::read_whole_file(nested));  // a folder is not a file

  // Only a regular file, never through a link.
  EXPECT_EQ(files::read_regular_file_nofollow(tmp.path() / "bin"), bytes);
  fs::create_symlink(tmp.path() / "bin", tmp.path() / "link");
  EXPECT_EQ(files::read_whole_file(tmp.path() / "link"), bytes);
  // A plain read-only open of a FIFO blocks until a writer comes, so the refusal below must not
  // wait for one.
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
  for (const fs::path& refused : {tmp.path() / "link", nested, tmp.path() / "fifo", tmp.path() / "missing"}) {
    EXPECT_FALSE(files::read_regular_file_nofollow(refused)) << refused;
  }
}

}  // namespace
}  // namespace files_test
