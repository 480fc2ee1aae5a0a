/*
 * Runs the state store on real folders, links, modes and umasks: which keys it takes, what happens
 * to the bytes, when a folder is refused and where the directories lie. The storage functions take
 * no base directory, so a test first sets up a temporary state or home directory, then calls the
 * store, then looks at the raw files behind it. The umask belongs to the whole process, so it is
 * put back before any mode is checked. The state directory override cannot be changed once set, so
 * its test gets a process of its own.
 */
#include "corvane_core/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "corvane_testkit/secret_service.h"
#include "corvane_testkit/temp_dir.h"

namespace storage_test {
namespace {
namespace fs = std::filesystem;
namespace st = corvane_core::storage;
using corvane_core::ErrorKind;
using corvane_testkit::TempStateDir;

using corvane_testkit::file_mode;

struct KeyCase {
  const char* key;
  bool valid;
};

// An empty key, either slash, or two dots in a row anywhere is refused, while single dots pass.
// "a..b" fails although it names no parent folder: the dots themselves are ruled out, not just a
// ".." path component.
TEST(StateKey, ValidityTable) {
  const KeyCase cases[] = {
      {"", false},           {"a/b", false},          {"a\\b", false},      {"..", false},
      {"a..b", false},       {"..hidden", false},     {"trailing..", false}, {"relay-url", true},
      {".dotted", true},     {"a.b", true},           {"rdp-profiles.json", true},
      {"viewer-id-0a1b", true},
  };
  for (const auto& c : cases) {
    auto r = st::validate_state_key(c.key);
    EXPECT_EQ(r.has_value(), c.valid) << c.key;
    if (!c.valid) {
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
      EXPECT_EQ(r.error().message, std::string("Invalid state key: \"") +
                                       (std::string(c.key) == "a\\b" ? "a\\\\b" : c.key) + "\"");
    }
  }
}

TEST(StateKey, InvalidKeyTouchesNothing) {
  TempStateDir dir;
  // Joined to the state directory, this key would land beside it in the config directory, which is
  // where the check below looks.
  EXPECT_FALSE(st::write_state("../escape", "x"));
  EXPECT_FALSE(st::read_state("a/b"));
  EXPECT_FALSE(fs::exists(dir.config_dir() / "escape"));
  EXPECT_FALSE(fs::exists(dir.state_dir())) << "validation runs before the directory is made";
}

// Only the ends are trimmed: the space in "a b" stays. A file that is empty or all white space
// reads as an empty value, not as an error.
TEST(StateStore, ReadTrimsUnicodeWhiteSpace) {
  TempStateDir dir;
  struct Case {
    std::string raw;
    std::string want;
  } cases[] = {
      {"  abc\n", "abc"},
      {" \t\r\n ", ""},
      {"", ""},
      {"\xc2\xa0value\xe2\x80\xa8", "value"},  // no-break space, line separator
      {"a b", "a b"},
  };
  for (const auto& c : cases) {
    dir.write_raw("k", c.raw);
    auto r = st::read_state("k");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, c.want) << "raw=" << c.raw;
  }
}

// Three failures kept apart: no value stored, a value that is not UTF-8, and a value that cannot
// be read. Only the first may answer not_found(), or a caller would take a damaged value for an
// unset one.
TEST(StateStore, ErrorKinds) {
  TempStateDir dir;
  auto missing = st::read_state("absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());

  dir.write_raw("bad-utf8", "ab\xff\xfe");
  auto bad = st::read_state("bad-utf8");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidData);

  // A directory where the value should be: unreadable, but not "not found".
  fs::create_directories(dir.key_path("is-a-dir"));
  auto isdir = st::read_state("is-a-dir");
  ASSERT_FALSE(isdir);
  EXPECT_FALSE(isdir.error().not_found());
  EXPECT_EQ(isdir.error().code.value(), EISDIR);
}

TEST(StateStore, StateDirCannotBeCreated) {
  TempStateDir dir;
  // A plain file where the state directory should go.
  corvane_testkit::write_file(dir.state_dir(), "not a directory");
  auto w = st::write_state("k", "v");
  ASSERT_FALSE(w);
  EXPECT_FALSE(w.error().not_found());
  auto r = st::read_state("k");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().not_found()) << "a broken store must not look like a missing value";
}

// The second write covers a value already in place. The temporary name is a dot, the key and
// ".tmp", and a finished write leaves nothing there.
TEST(StateStore, AtomicReplaceLeavesNoTemporary) {
  TempStateDir dir;
  ASSERT_TRUE(st::write_state("relay-url", "wss://one"));
  ASSERT_TRUE(st::write_state("relay-url", "wss://two"));
  EXPECT_EQ(dir.read_raw("relay-url"), "wss://two");
  EXPECT_FALSE(dir.exists(".relay-url.tmp"));
  auto r = st::read_state("relay-url");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "wss://two");
}

TEST(StateStore, StaleTemporaryIsReused) {
  TempStateDir dir;
  // The leftover is longer than the new value and readable by others, so stale bytes after "new"
  // or a mode kept from the old file would both show up below.
  dir.write_raw(".k.tmp", "left over from a failed write, longer than the value");
  ::chmod(dir.key_path(".k.tmp").c_str(), 0644);
  ASSERT_TRUE(st::write_state("k", "new"));
  EXPECT_EQ(dir.read_raw("k"), "new");
  EXPECT_EQ(file_mode(dir.key_path("k")), 0600u);
  EXPECT_FALSE(dir.exists(".k.tmp"));
}

// Trimming belongs to the read side alone: the file keeps its blanks and newline, and read_state
// would give "padded" for it.
TEST(StateStore, WriteStoresExactBytes) {
  TempStateDir dir;
  ASSERT_TRUE(st::write_state("k", "  padded\n"));
  EXPECT_EQ(dir.read_raw("k"), "  padded\n");
}

// A umask can only take bits away from the mode a file is created with. Under 000 nothing is
// taken, so 0700 and 0600 must come from the store itself; the other masks show that the owner's
// bits survive.
TEST(StateStore, ModesUnderAnyUmask) {
  for (mode_t mask : {mode_t{000}, mode_t{077}, mode_t{022}}) {
    TempStateDir dir;
    mode_t old = ::umask(mask);
    ASSERT_TRUE(st::write_state("k", "v"));
    fs::path secret = dir.config_dir() / "secret";
    ASSERT_TRUE(st::write_durable_secret(secret, "s3cret"));
    ::umask(old);
    EXPECT_EQ(file_mode(dir.state_dir()), 0700u) << "umask " << mask;
    EXPECT_EQ(file_mode(dir.key_path("k")), 0600u) << "umask " << mask;
    EXPECT_EQ(file_mode(secret), 0600u) << "umask " << mask;
    EXPECT_EQ(corvane_testkit::read_file(secret), "s3cret");
  }
}

TEST(StateStore, DirectoryRecreatedAndModeReset) {
  TempStateDir dir;
  ASSERT_TRUE(st::write_state("k", "v"));
  fs::remove_all(dir.state_dir());
  ASSERT_TRUE(st::write_state("k", "again"));
  ::chmod(dir.state_dir().c_str(), 0755);
  // Mode 0755 lets others read but not add files, so the folder is accepted and tightened to 0700,
  // even by a read. Folders that others can write to are refused instead, as tested further down.
  ASSERT_TRUE(st::read_state("k"));
  EXPECT_EQ(file_mode(dir.state_dir()), 0700u);
}

// Unlike write_state, which makes its folder, a durable write expects the parent to exist and
// reports the gap as not found.
TEST(StateStore, DurableSecretFailsInMissingDirectory) {
  TempStateDir dir;
  auto r = st::write_durable_secret(dir.config_dir() / "no-such-dir" / "f", "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().not_found());
}

TEST(StateStore, MissingConfigFoldersAreCreatedPrivate) {
  corvane_testkit::TempHome home;
  // With no umask in the way, a private mode can only come from the store. The old mask returns
  // ahead of the assertions, since a failed ASSERT leaves the function at once.
  const mode_t old = ::umask(0);
  auto first = st::state_dir();  // ~/.config is missing
  ::setenv("XDG_CONFIG_HOME", (home.home() / "xdg" / "config").c_str(), 1);
  auto second = st::state_dir();  // so are $XDG_CONFIG_HOME and its parent
  ::umask(old);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  for (const fs::path& p : {home.config_dir(), *first, home.home() / "xdg", home.home() / "xdg" / "config", *second}) {
    EXPECT_EQ(file_mode(p), 0700u) << p;
  }
}

// A state folder that others may have filled (an identity and a roster
// planted there) is refused with a clear error, as ssh refuses such a ~/.ssh.
TEST(StateStore, RefusesAFolderOthersCanWrite) {
  for (mode_t mode : {mode_t{0770}, mode_t{0702}, mode_t{0777}}) {
    TempStateDir dir;
    fs::create_directories(dir.state_dir());
    dir.write_raw("device-id", "planted");
    ASSERT_EQ(::chmod(dir.state_dir().c_str(), mode), 0);
    auto read = st::read_state("device-id");
    auto sd = st::state_dir();
    ASSERT_FALSE(read) << std::oct << mode;
    ASSERT_FALSE(sd) << std::oct << mode;
    for (const auto& e : {read.error(), sd.error()}) {
      EXPECT_EQ(e.kind, ErrorKind::PermissionDenied);
      // The mode is spelled digit by digit in octal: 0702 is 450 in decimal, giving 450 / 64 = 7,
      // 450 / 8 % 8 = 0 and 450 % 8 = 2.
      EXPECT_EQ(e.to_string(), "refusing the state directory \"" + dir.state_dir().string() +
                                   "\": other users can write to it (mode 0" + std::to_string(mode / 64) +
                                   std::to_string(mode / 8 % 8) + std::to_string(mode % 8) +
                                   "); make it private with chmod 700");
    }
    EXPECT_FALSE(st::write_state("k", "v"));
    EXPECT_FALSE(dir.exists("k"));
    EXPECT_EQ(file_mode(dir.state_dir()), mode) << "refused, not quietly repaired";
  }
}

TEST(StateStore, RefusesAFolderOwnedByAnotherUser) {
  // Root also passes ordinary permission checks, so the refusal below must come from comparing the
  // owner, not from a failed open.
  if (::geteuid() != 0) GTEST_SKIP() << "staging a folder owned by another user needs root";
  TempStateDir dir;
  fs::create_directories(dir.state_dir());
  dir.write_raw("device-id", "planted");
  ASSERT_EQ(::chown(dir.state_dir().c_str(), 4242, 4242), 0);
  auto r = st::read_state("device-id");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::PermissionDenied);
  EXPECT_EQ(r.error().to_string(),
            "refusing the state directory \"" + dir.state_dir().string() + "\": it is owned by uid 4242, not by this "
            "user (uid 0)");
  EXPECT_FALSE(st::write_state("k", "v"));
}

// The temporary file is made afresh: a hard link or a symbolic link planted
// at its name is replaced, and the file it points at keeps its content.
TEST(StateStore, APlantedLinkAtTheTemporaryNameIsNeverWrittenThrough) {
  TempStateDir dir;
  ASSERT_TRUE(st::write_state("k", "old"));
  const fs::path victim = dir.config_dir() / "victim";
  const fs::path secret = dir.state_dir() / "secret";
  for (bool hard : {true, false}) {
    corvane_testkit::write_file(victim, "precious");
    for (const fs::path& tmp : {dir.key_path(".k.tmp"), dir.key_path(".secret.tmp")}) {
      fs::remove(tmp);
      if (hard) {
        // A hard link opens like any regular file, so merely declining to follow symbolic links
        // would still let a write reach the victim.
        fs::create_hard_link(victim, tmp);
      } else {
        fs::create_symlink(victim, tmp);
      }
    }
    ASSERT_TRUE(st::write_state("k", "new"));
    ASSERT_TRUE(st::write_durable_secret(secret, "s3cret"));
    EXPECT_EQ(corvane_testkit::read_file(victim), "precious") << (hard ? "hard link" : "symbolic link");
    EXPECT_EQ(dir.read_raw("k"), "new");
    EXPECT_EQ(corvane_testkit::read_file(secret), "s3cret");
    EXPECT_FALSE(dir.exists(".k.tmp"));
    EXPECT_FALSE(dir.exists(".secret.tmp"));
  }
}

// A durable write replaces the file whole through a temporary file: the old
// content is never truncated in place.
TEST(StateStore, DurableSecretReplacesWhole) {
  TempStateDir dir;
  const fs::path secret = dir.config_dir() / "secret";
  corvane_testkit::write_file(secret, "the old secret, longer than the new one");
  struct stat before {};
  ASSERT_EQ(::stat(secret.c_str(), &before), 0);
  ASSERT_TRUE(st::write_durable_secret(secret, "new"));
  struct stat after {};
  ASSERT_EQ(::stat(secret.c_str(), &after), 0);
  EXPECT_EQ(corvane_testkit::read_file(secret), "new");
  // Writing in place keeps the inode number; a rename over the name brings the temporary file's
  // own. The old file still exists while the temporary is made, so the two numbers cannot be
  // equal.
  EXPECT_NE(before.st_ino, after.st_ino) << "written in place";
  EXPECT_FALSE(fs::exists(dir.config_dir() / ".secret.tmp"));
}

// The probe judges the entry itself, not what it points to, so a dangling link is Present. A
// failure such as ENOTDIR gives Unreadable rather than Absent, so a store that cannot be reached
// is not mistaken for an empty one.
TEST(StoreEntryProbe, Table) {
  corvane_testkit::TempDir tmp;
  const fs::path present = tmp.path() / "file";
  corvane_testkit::write_file(present, "x");
  const fs::path dangling = tmp.path() / "dangling";
  fs::create_symlink(tmp.path() / "nowhere", dangling);
  // ENOTDIR: a path "inside" a regular file. Works as root, unlike chmod.
  const fs::path through_file = present / "child";

  EXPECT_EQ(st::probe_store_entry(present), st::StoreEntry::Present);
  EXPECT_EQ(st::probe_store_entry(dangling), st::StoreEntry::Present);
  EXPECT_EQ(st::probe_store_entry(tmp.path() / "missing"), st::StoreEntry::Absent);
  EXPECT_EQ(st::probe_store_entry(through_file), st::StoreEntry::Unreadable);
}

TEST(StateDirLocation, DefaultsAndMachineWide) {
  TempStateDir dir;
  auto sd = st::state_dir();
  ASSERT_TRUE(sd);
  EXPECT_EQ(*sd, dir.config_dir() / "corvane-agent");
  EXPECT_EQ(st::machine_wide_state_dir(), dir.config_dir() / "Corvane" / "agent-machine-wide");
  EXPECT_FALSE(fs::exists(st::machine_wide_state_dir())) << "only computed, never created";
}

TEST(StateDirLocation, HomeFallbackWithoutXdg) {
  corvane_testkit::TempDir home;
  const char* old_home = std::getenv("HOME");
  // Copied because a later setenv may invalidate the pointer getenv returned; from here on the
  // pointer only tells whether HOME was set.
  std::string saved = old_home ? old_home : "";
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", home.path().c_str(), 1);
  EXPECT_EQ(st::config_dir(), home.path() / ".config");
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);  // XDG says: relative values are invalid
  EXPECT_EQ(st::config_dir(), home.path() / ".config");
  ::unsetenv("XDG_CONFIG_HOME");
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
}

TEST(StateDirLocation, DataDirFollowsXdgDataHome) {
  corvane_testkit::TempHome home;
  EXPECT_EQ(st::data_dir(), home.data_dir());
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  // A relative value is passed over for the default under HOME, and an absolute one is taken as it
  // stands. The answer follows the environment within one process, so no earlier result is kept.
  EXPECT_EQ(st::data_dir(), home.home() / ".local" / "share");
  ::setenv("XDG_DATA_HOME", "/elsewhere/data", 1);
  EXPECT_EQ(st::data_dir(), fs::path("/elsewhere/data"));
  EXPECT_FALSE(fs::exists(home.data_dir())) << "only computed, never created";
}

// The override is once per process, so the case runs in a fresh process of
// its own whatever way the test binary is started.
TEST(StateDirOverride, FirstValueWinsForTheProcess) {
  // On true the calls below are left out of this process, where the override would also redirect
  // the tests that follow.
  if (corvane_testkit::ran_in_fresh_process()) return;
  corvane_testkit::TempDir tmp;
  TempStateDir cfg;
  const fs::path d1 = tmp.path() / "app-data" / "nested";
  const fs::path d2 = tmp.path() / "second";
  st::set_state_dir(d1);
  st::set_state_dir(d2);
  ASSERT_TRUE(st::write_state("k", "v").has_value());
  EXPECT_EQ(corvane_testkit::read_file(d1 / "k"), "v");  // values live directly in the override
  EXPECT_EQ(file_mode(d1), 0700u);
  EXPECT_FALSE(fs::exists(d2));
  EXPECT_FALSE(fs::exists(d1 / "corvane-agent"));
  EXPECT_FALSE(fs::exists(cfg.state_dir()));
}

}  // namespace
}  // namespace storage_test
