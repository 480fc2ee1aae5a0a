/*
 * Drives the file provider against a real Linux file system, with a temporary HOME standing in for
 * the user's. A RootTable pairs a root id and a relative path with a checked absolute path, and
 * the listing, receiving, creating and deleting tests build on that resolution and on its deny and
 * exempt lists. Deny lists are computed from the environment and the disk, so a private HOME, and
 * in places the folders themselves, must exist first. Refusals are checked by error code, and
 * often by the log line and by what is left on disk. External tools such as sha256sum, getfattr
 * and trash-list serve as independent readers of the results.
 */
#include "corvane_platform_linux/fs_provider.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_core/storage.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/temp_dir.h"

namespace fs_provider_test {
namespace {

namespace fs = std::filesystem;
namespace fsp = corvane_platform_linux::fs_provider;
namespace pfs = corvane_proto::fs;
using corvane_core::logging::Level;
using corvane_testkit::LogCapture;
using corvane_testkit::read_file;
using corvane_testkit::TempHome;
using corvane_testkit::write_file;
using fsp::FsErrorCode;

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// The home folder of a private HOME as root "home", "/" as "system", and the
// real deny list.
struct Fixture {
  // Declared before the table because members are built in order: the constructor body needs the
  // private HOME in place both for the root path and for deny_list(), which covers folders below
  // HOME such as .ssh.
  TempHome home;
  fsp::RootTable table;
  Fixture() {
    table.roots = {
        {"home", "Home", home.home(), true, pfs::FsRootKind::Home},
        {"system", "Startup Disk", "/", true, pfs::FsRootKind::Volume},
    };
    table.denied = fsp::deny_list();
  }
  const fs::path& dir() const { return home.home(); }
};

// No INFO line (or above) carries a path of the temporary tree.
void expect_no_paths_at_info(const LogCapture& logs, const fs::path& tree) {
  for (const auto& r : logs.records()) {
    // Lines below Info are skipped, so a debug line may name a path. From Info upwards the whole
    // rendered line is searched, fields included, for the tree's path as a plain substring.
    if (r.level < Level::Info) continue;
    EXPECT_EQ(r.line().find(tree.string()), std::string::npos) << r.line();
  }
}

// sha256sum prints 64 hex digits, then the file name. Cutting at 64 drops the name, so two files
// with equal content compare equal although their paths differ.
std::string sha256_of(const fs::path& p) {
  auto r = corvane_testkit::run_child({"/usr/bin/sha256sum", p.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out.substr(0, 64);
}

// Sorted because directory_iterator gives no order. Dot files are included, which is what lets the
// receive tests see a leftover part file.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The pointer leads into the caller's vector, so that vector must outlive it; passing a temporary
// list would leave it dangling. Null means the name isn't listed.
const pfs::FsEntry* entry_named(const std::vector<pfs::FsEntry>& entries, std::string_view name) {
  for (const auto& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// ---------------------------------------------------------------- resolve

TEST(FsResolve, AcceptsPathsInsideItsRootAndRefusesTheRest) {
  Fixture f;
  fs::create_directories(f.dir() / "docs" / "deep");
  write_file(f.dir() / "docs" / "deep" / "a.txt", "a");
  // One link stays inside the home root and one leaves it. Both are followed when resolving, so
  // the place a link leads to decides, not where the link sits.
  fs::create_directory_symlink(f.dir() / "docs", f.dir() / "inside");
  fs::create_directory_symlink("/usr", f.dir() / "out");
  LogCapture logs;

  EXPECT_EQ(f.table.resolve("home", "").value(), f.dir());
  EXPECT_EQ(f.table.resolve("home", "docs/deep/a.txt").value(), f.dir() / "docs" / "deep" / "a.txt");
  // The result is the real location: "inside/deep" comes back as docs/deep, with the link gone
  // from the path.
  EXPECT_EQ(f.table.resolve("home", "inside/deep").value(), f.dir() / "docs" / "deep");

  // /usr is on the deny list too, yet the answer is OutsideRoot: for a path that leaves its root,
  // containment is what gets reported.
  EXPECT_EQ(f.table.resolve("home", "out/lib").error(), FsErrorCode::OutsideRoot);
  auto outside = logs.find("[CV-HOST-FS] refused: resolves outside its root");
  ASSERT_TRUE(outside) << logs.dump();
  EXPECT_EQ(*outside->field("root_id"), "home");
  EXPECT_EQ(outside->level, Level::Info);

  // The system root is "/", so nothing can lie outside it and the deny list alone has to refuse
  // this path.
  EXPECT_EQ(f.table.resolve("system", "etc/passwd").error(), FsErrorCode::PermissionDenied);
  auto denied = logs.find("[CV-HOST-FS] refused: deny-listed prefix");
  ASSERT_TRUE(denied) << logs.dump();
  EXPECT_EQ(*denied->field("root_id"), "system");

  // One byte more than the 255 that Linux file systems commonly allow for a name.
  const std::string long_name(256, 'x');
  for (const std::string& rel :
       std::vector<std::string>{"..", "docs/../..", "a:b", "a\\b", long_name, "/docs", "docs//deep", "~"}) {
    // These are refused for their spelling. "docs//deep" would open on disk and "a:b" is a legal
    // Linux name, yet both give OutsideRoot, whereas the well-formed "missing" below gets as far
    // as a lookup and gives NotFound.
    EXPECT_EQ(f.table.resolve("home", rel).error(), FsErrorCode::OutsideRoot) << rel;
  }
  // Root ids follow the same split: an id with a slash is malformed and gives OutsideRoot, an
  // acceptable but unknown one gives NotFound.
  EXPECT_EQ(f.table.resolve("bad/id", "").error(), FsErrorCode::OutsideRoot);
  EXPECT_EQ(f.table.resolve("nope", "").error(), FsErrorCode::NotFound);
  EXPECT_EQ(f.table.resolve("home", "missing").error(), FsErrorCode::NotFound);
  expect_no_paths_at_info(logs, f.dir());
}

TEST(FsResolve, HomeSecretsAndTheStateDirectoryAreRefused) {
  Fixture f;
  fs::create_directories(f.dir() / ".ssh");
  write_file(f.dir() / ".ssh" / "id_ed25519", "secret");
  // The paths in the loop below show where this lands in the private HOME: .config/corvane-agent.
  const fs::path state = corvane_core::storage::state_dir().value();
  write_file(state / "host-identity", "key");
  fs::create_directories(f.dir() / ".gnupg");
  fs::create_directories(f.home.data_dir() / "keyrings");
  // The fixture computed its deny list before these folders were made, so a copy of the table gets
  // a fresh one while keeping the same roots.
  fsp::RootTable table = f.table;
  table.denied = fsp::deny_list();  // after the folders exist: canonical forms

  for (const char* rel : {".ssh", ".ssh/id_ed25519", ".config/corvane-agent", ".config/corvane-agent/host-identity",
                          ".gnupg", ".local/share/keyrings"}) {
    EXPECT_EQ(table.resolve("home", rel).error(), FsErrorCode::PermissionDenied) << rel;
  }
  // Denying a folder does not deny its parent: .config stays reachable while corvane-agent inside
  // it is refused.
  EXPECT_TRUE(table.resolve("home", ".config").has_value());

  auto home_list = fsp::list_dir(table, table.roots[0], f.dir()).value();
  ASSERT_NE(entry_named(home_list, ".ssh"), nullptr);
  // The denied folder is still listed by name and only marked. Exact equality also proves that no
  // further flag is set.
  EXPECT_EQ(entry_named(home_list, ".ssh")->flags, pfs::entry_flags::HIDDEN | pfs::entry_flags::UNREADABLE);
  EXPECT_EQ(entry_named(home_list, ".config")->flags, pfs::entry_flags::HIDDEN);
  auto config_list = fsp::list_dir(table, table.roots[0], f.dir() / ".config").value();
  ASSERT_NE(entry_named(config_list, "corvane-agent"), nullptr);
  // No HIDDEN here, since the name has no leading dot; being denied and being hidden are
  // independent flags.
  EXPECT_EQ(entry_named(config_list, "corvane-agent")->flags, pfs::entry_flags::UNREADABLE);
}

// Matching works on path components, not on text: "/usrlocal" begins with "/usr" as a string but
// has a different first component. The trailing slash in "/srv/x/" makes no difference, doubled
// slashes and "." are ignored, and the relative "usr/lib" never matches an absolute entry.
TEST(FsResolve, DenyListComparesWholeComponents) {
  const std::vector<fs::path> denied = {"/usr", "/srv/x/"};
  const struct {
    const char* path;
    bool denied;
  } cases[] = {
      {"/usr", true},         {"/usr/lib", true},   {"/usr//lib/./x", true}, {"/usrlocal", false},
      {"/us", false},         {"/srv/x", true},     {"/srv/xy", false},      {"/srv", false},
      {"usr/lib", false},     {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fsp::is_denied_by(denied, c.path), c.denied) << c.path;
  EXPECT_FALSE(fsp::is_denied_by({}, "/usr"));
  // The container comes first and the tested path second. A path is within itself, but a parent is
  // not within its child, so swapping the arguments changes the answer.
  EXPECT_TRUE(fsp::is_within("/", "/anything"));
  EXPECT_TRUE(fsp::is_within("/a/b", "/a/b"));
  EXPECT_FALSE(fsp::is_within("/a/b", "/a"));
}

// The deepest entry that covers a path decides. For /run/media/u/disk/secret/x, /run denies, the
// exemption for disk overrides that, and the denied secret folder below it overrides the exemption
// again. /run/media/u/other has only /run above it and stays denied.
TEST(FsResolve, VolumesUnderADeniedTreeAreServed) {
  fsp::RootTable table;
  table.denied = {"/run", "/run/media/u/disk/secret"};
  table.exempt = {"/run/media/u/disk"};
  EXPECT_FALSE(table.is_denied("/run/media/u/disk"));
  EXPECT_FALSE(table.is_denied("/run/media/u/disk/photos/a.jpg"));
  EXPECT_TRUE(table.is_denied("/run/media/u/disk/secret/x"));
  EXPECT_TRUE(table.is_denied("/run/media/u/other"));
  EXPECT_TRUE(table.is_denied("/run/user/0"));
}

// A listing marks the entries the deny list covers, with a volume under a
// denied tree served and a denied folder inside that volume not: the paths
// above the folder, the folder's own entries and a deeper one all count.
TEST(FsList, MarksDeniedEntriesAroundAnExemptVolume) {
  corvane_testkit::TempDir t;
  // Made canonical so that the deny and exempt entries built from it are real locations, even when
  // the temporary folder is reached through a link.
  const fs::path top = fs::canonical(t.path());
  for (const char* dir : {"vol/secret/deeper", "vol/photos", "other/inner"}) fs::create_directories(top / dir);
  fsp::RootTable table;
  table.roots.push_back(fsp::RootEntry{"t", "T", top, true, corvane_proto::fs::FsRootKind::Volume});
  // The listed root is itself denied. resolve would refuse it, but list_dir is called directly
  // here and only marks entries, which makes these combinations observable.
  table.denied = {top, top / "vol" / "secret", top / "other" / "inner"};
  table.exempt = {top / "vol"};
  // Whether the listing of `dir` marks `name` unreadable; nothing when it
  // lists no such entry.
  const auto denied = [&](const fs::path& dir, std::string_view name) -> std::optional<bool> {
    const auto list = fsp::list_dir(table, table.roots[0], dir).value();
    const auto* e = entry_named(list, name);
    // Keeping "absent" apart from "not denied" matters: a missing entry compares unequal to both
    // true and false, so it fails the check instead of passing as served.
    if (e == nullptr) return std::nullopt;
    return (e->flags & pfs::entry_flags::UNREADABLE) != 0;
  };
  EXPECT_EQ(denied(top, "vol"), false);
  EXPECT_EQ(denied(top, "other"), true);
  EXPECT_EQ(denied(top / "vol", "photos"), false);
  EXPECT_EQ(denied(top / "vol", "secret"), true);
  EXPECT_EQ(denied(top / "vol" / "secret", "deeper"), true);
  EXPECT_EQ(denied(top / "other", "inner"), true);
}

// The loops check coverage rather than exact members, so a folder may be covered by an entry for
// its parent. Names that do not exist on this machine must be covered too.
TEST(FsResolve, DenyListHoldsTheSystemTreesAndNoPathTwice) {
  TempHome home;
  const auto list = fsp::os_denied_dirs();
  for (const char* dir : {"/etc", "/proc", "/sys", "/dev", "/run", "/boot", "/root", "/var", "/usr"}) {
    EXPECT_TRUE(fsp::is_denied_by(list, dir)) << dir;
  }
  // Links such as /bin -> usr/bin are denied where they lead.
  for (const char* dir : {"/bin", "/sbin", "/lib", "/System", "/private"}) {
    std::error_code ec;
    // The overload with an error code doesn't throw for a folder that is absent, as /System
    // normally is on Linux; the literal name is then checked. Where /bin links to usr/bin, the
    // canonical /usr/bin is covered by /usr.
    const fs::path canon = fs::canonical(dir, ec);
    EXPECT_TRUE(fsp::is_denied_by(list, ec ? fs::path(dir) : canon)) << dir;
  }
  EXPECT_TRUE(fsp::is_denied_by(list, home.home() / ".ssh" / "config"));
  EXPECT_TRUE(fsp::is_denied_by(list, home.data_dir() / "keyrings"));
  EXPECT_FALSE(fsp::is_denied_by(list, "/tmp"));
  // The home folder and /tmp must stay off the list. A denied home would make the whole "home"
  // root unusable.
  EXPECT_FALSE(fsp::is_denied_by(list, home.home()));
  // adjacent_find compares neighbours only, so the copy has to be sorted before equal paths can
  // meet.
  auto sorted = list;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

// ---------------------------------------------------------------- listing

TEST(FsList, TheSystemsTopFolder) {
  Fixture f;
  auto entries = fsp::list_dir(f.table, f.table.roots[1], "/").value();
  for (const char* name : {"usr", "etc", "proc", "sys", "dev", "run", "var", "root", "boot"}) {
    const auto* e = entry_named(entries, name);
    if (e == nullptr) continue;
    EXPECT_EQ(e->kind, pfs::FsEntryKind::Dir) << name;
    EXPECT_TRUE(e->flags & pfs::entry_flags::UNREADABLE) << name;
  }
  for (const char* name : {"bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
    const auto* e = entry_named(entries, name);
    // On systems with a merged /usr these are links, on others real folders, which are passed over
    // here.
    if (e == nullptr || e->kind != pfs::FsEntryKind::Symlink) continue;
    // The link target is inside "/", this root, but in a denied tree. The flag therefore also
    // marks links that lead to a denied place, not just those that leave the root.
    EXPECT_TRUE(e->flags & pfs::entry_flags::SYMLINK_OUTSIDE_ROOT) << name;
    EXPECT_EQ(e->size, 0u);
  }
  for (const char* name : {"tmp", "home", "opt"}) {
    const auto* e = entry_named(entries, name);
    if (e == nullptr) continue;
    // READ_ONLY is masked out because it can differ by system and by the user running the test.
    // Any other flag, HIDDEN or UNREADABLE for instance, fails the check.
    EXPECT_EQ(e->flags & ~pfs::entry_flags::READ_ONLY, 0) << name;
  }
  // Keeps the test from passing on an empty listing, where the loops above would skip each name.
  ASSERT_NE(entry_named(entries, "etc"), nullptr);
  // Folders first, then by bytes.
  auto first_other = std::find_if(entries.begin(), entries.end(),
                                  [](const pfs::FsEntry& e) { return e.kind != pfs::FsEntryKind::Dir; });
  // No folder may follow the first non-folder, which proves the split. The two halves are then
  // checked for order separately, because the names start over at the boundary.
  EXPECT_TRUE(std::all_of(first_other, entries.end(),
                          [](const pfs::FsEntry& e) { return e.kind != pfs::FsEntryKind::Dir; }));
  EXPECT_TRUE(std::is_sorted(entries.begin(), first_other,
                             [](const auto& a, const auto& b) { return a.name < b.name; }));
  EXPECT_TRUE(std::is_sorted(first_other, entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; }));
}

// Builds one folder with an entry for each case of interest and compares the complete listing, so
// an extra, missing or misplaced name fails.
TEST(FsList, KindsFlagsTimesAndOrder) {
  Fixture f;
  const fs::path d = f.dir() / "d";
  fs::create_directories(d / "Zdir");
  fs::create_directories(d / "adir");
  write_file(d / "b.txt", "12345");
  write_file(d / "B.txt", "1");
  write_file(d / ".hidden", "");
  write_file(d / "ro", "x");
  // Leaves no write bit set, which is what makes the entry READ_ONLY.
  fs::permissions(d / "ro", fs::perms::owner_read | fs::perms::group_read);
  fs::create_symlink(d / "b.txt", d / "link-in");
  fs::create_symlink("/etc/passwd", d / "link-out");
  fs::create_symlink(d / "missing", d / "link-dangling");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  // Names that a client could not send back, because resolve refuses their spelling, plus one with
  // a control character and one that is not UTF-8. None of them appears in the expected listing.
  for (const char* bad : {"a:b", "a\\b", "~", "ctl\x01"}) write_file(d / bad, "");
  write_file(d / std::string("\xff\xfe"), "");
  // UTIME_OMIT leaves the access time alone. The modification time is set after the content is
  // written, as a later write would overwrite it.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d / "b.txt").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

  auto entries = fsp::list_dir(f.table, f.table.roots[0], d).value();
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // Byte order puts "Zdir" (0x5A) before "adir" (0x61), and ".hidden" (0x2E) before "B.txt"
  // (0x42). Links and the FIFO sort among the files, after the folders.
  EXPECT_EQ(names, (std::vector<std::string>{"Zdir", "adir", ".hidden", "B.txt", "b.txt", "fifo", "link-dangling",
                                             "link-in", "link-out", "ro"}));
  const auto* b = entry_named(entries, "b.txt");
  EXPECT_EQ(b->kind, pfs::FsEntryKind::File);
  EXPECT_EQ(b->size, 5u);
  // 1700000000 s and 123456789 ns become 1700000000123 ms; the remaining 456789 ns are cut off.
  EXPECT_EQ(b->mtime_ms, 1700000000123);
  EXPECT_EQ(b->flags, 0);
  EXPECT_EQ(entry_named(entries, ".hidden")->flags, pfs::entry_flags::HIDDEN);
  EXPECT_EQ(entry_named(entries, "ro")->flags, pfs::entry_flags::READ_ONLY);
  EXPECT_EQ(entry_named(entries, "fifo")->kind, pfs::FsEntryKind::Other);
  // A folder reports size 0, not the size its directory inode has on disk.
  EXPECT_EQ(entry_named(entries, "Zdir")->size, 0u);
  EXPECT_EQ(entry_named(entries, "link-in")->kind, pfs::FsEntryKind::Symlink);
  EXPECT_EQ(entry_named(entries, "link-in")->flags & pfs::entry_flags::SYMLINK_OUTSIDE_ROOT, 0);
  EXPECT_TRUE(entry_named(entries, "link-out")->flags & pfs::entry_flags::SYMLINK_OUTSIDE_ROOT);
  // The missing target would lie inside the root, but it cannot be resolved, so the link is
  // flagged like one that leads out.
  EXPECT_TRUE(entry_named(entries, "link-dangling")->flags & pfs::entry_flags::SYMLINK_OUTSIDE_ROOT);

  EXPECT_EQ(fsp::list_dir(f.table, f.table.roots[0], d / "missing").error(), FsErrorCode::NotFound);
}

// The value is sec * 1000 + nsec / 1000000, where nsec counts forward even before the epoch: -1 s
// and 500000000 ns give -1000 + 500 = -500. Values out of range are clamped: INT64_MAX / 1000
// seconds gives ...775000, and adding 999 would pass the limit of ...775807. The lower clamp is
// -INT64_MAX, not INT64_MIN.
TEST(FsTime, MillisecondsOfFileTimes) {
  const struct {
    std::int64_t sec, nsec, want;
  } cases[] = {
      {0, 0, 0},
      {1, 999'999'999, 1999},
      {1700000000, 123456789, 1700000000123},
      {-1, 0, -1000},
      {-1, 500'000'000, -500},  // half a second before the epoch
      {-2, 999'999'999, -1000},
      {INT64_MAX / 1000, 999'999'999, INT64_MAX},
      {INT64_MAX, 0, INT64_MAX},
      {INT64_MIN, 0, -INT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(fsp::time_ms(c.sec, c.nsec), c.want) << c.sec << " " << c.nsec;
}

TEST(FsIoCode, KindsOfOperatingSystemErrors) {
  EXPECT_EQ(fsp::io_code(std::make_error_code(std::errc::no_such_file_or_directory)), FsErrorCode::NotFound);
  EXPECT_EQ(fsp::io_code(std::make_error_code(std::errc::permission_denied)), FsErrorCode::PermissionDenied);
  // EPERM and EACCES are distinct in the system but share one code here.
  EXPECT_EQ(fsp::io_code_errno(EPERM), FsErrorCode::PermissionDenied);
  EXPECT_EQ(fsp::io_code_errno(ENOSPC), FsErrorCode::IoError);
  // ENOTDIR does not become NotADirectory. That code comes from the provider's own checks on an
  // entry's kind, as the open and create tests show.
  EXPECT_EQ(fsp::io_code_errno(ENOTDIR), FsErrorCode::IoError);
}

// ---------------------------------------------------------------- keep-both and receive

TEST(FsKeepBoth, NumbersBeforeTheExtension) {
  TempHome home;
  const fs::path d = home.home();
  const struct {
    const char* name;
    const char* want;
  } cases[] = {{"report.pdf", "report (2).pdf"}, {".profile", ".profile (2)"}, {"notes", "notes (2)"},
               {"a.tar.gz", "a.tar (2).gz"}};
  for (const auto& c : cases) {
    write_file(d / c.name, "taken");
    // Reserving creates an empty file under the new name. That claims the name on disk, so the
    // second call below finds (2) taken and moves on to (3).
    auto got = fsp::reserve_keep_both(d, c.name);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->filename(), c.want);
    EXPECT_EQ(fs::file_size(*got), 0u);
    EXPECT_EQ(read_file(d / c.name), "taken");
    EXPECT_EQ(fsp::reserve_keep_both(d, c.name).value().filename().string().find(" (3)") != std::string::npos, true);
  }
  EXPECT_EQ(fsp::reserve_keep_both(d / "missing", "x").error(), FsErrorCode::NotFound);
}

// "f" and "f (2)" to "f (10000)" are 1 + 9999 = 10000 files, which uses up the numbers tried. The
// unchanged count afterwards shows that the failed call left nothing behind.
TEST(FsKeepBoth, AllTenThousandTakenGivesIoError) {
  TempHome home;
  const fs::path d = home.home() / "full";
  fs::create_directory(d);
  write_file(d / "f", "");
  for (int i = 2; i <= 10000; ++i) {
    const int fd = ::open((d / ("f (" + std::to_string(i) + ")")).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  EXPECT_EQ(fsp::reserve_keep_both(d, "f").error(), FsErrorCode::IoError);
  EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()), 10000);
}

TEST(FsReceive, CommitLandsTheBytesUnderAFreeKeepBothName) {
  Fixture f;
  const fs::path d = f.dir() / "in";
  fs::create_directory(d);
  write_file(d / "report.pdf", "older");
  std::string payload;
  // 589824 + 7 repeats of 16 bytes make 9437296 bytes, 112 more than 9 MiB, so the data also ends
  // off a round boundary.
  for (int i = 0; i < 9 * 1024 * 1024 / 16 + 7; ++i) payload += "0123456789abcdef";  // past one write-back step
  write_file(f.dir() / "source", payload);

  auto part = fsp::PartFile::create(d / "report.pdf", 42).value();
  EXPECT_EQ(part.part_path().filename(), ".report.pdf.42.cvpart");
  // Nothing holds a final name before the commit.
  EXPECT_EQ(names_in(d), (std::vector<std::string>{".report.pdf.42.cvpart", "report.pdf"}));
  const fs::path final_path = d / "report (2).pdf";
  const auto bytes = bytes_of(payload);
  // Fed in pieces as a transfer would be: 147 writes of 64000 bytes and a last one of 29296. The
  // order matters, since write_all takes no offset.
  for (std::size_t off = 0; off < bytes.size(); off += 64000) {
    const std::size_t n = std::min<std::size_t>(64000, bytes.size() - off);
    ASSERT_TRUE(part.write_all(std::span(bytes).subspan(off, n)));
  }
  // The final name is chosen at commit. "report.pdf" is taken, so the data lands as "report
  // (2).pdf" and the older file is kept; callers must use the returned path, not the one they
  // asked for.
  EXPECT_EQ(part.commit().value(), final_path);
  // A commit ends the part file's life. Later writes and a second commit report IoError instead of
  // touching the file that has landed.
  EXPECT_EQ(part.write_all(bytes).error(), FsErrorCode::IoError);
  EXPECT_EQ(part.commit().error(), FsErrorCode::IoError);
  part.discard();  // after a commit: nothing to remove

  // Hashing both files with an outside tool checks what is really on disk, independently of the
  // provider's own reading code.
  EXPECT_EQ(sha256_of(final_path), sha256_of(f.dir() / "source"));
  EXPECT_EQ(names_in(d), (std::vector<std::string>{"report (2).pdf", "report.pdf"}));

  char value[128] = {};
  const ssize_t n = ::lgetxattr(final_path.c_str(), "user.app.corvane.quarantine", value, sizeof value);
  // The checks above have already run, so skipping here gives up only the attribute part on file
  // systems that cannot hold it.
  if (n < 0 && errno == ENOTSUP) GTEST_SKIP() << "no user extended attributes on this file system";
  auto r = corvane_testkit::run_child(
      {"/usr/bin/getfattr", "--only-values", "-n", "user.app.corvane.quarantine", final_path.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("0081;")) << r.out;
  EXPECT_TRUE(r.out.ends_with(";Corvane;")) << r.out;
  // Removes the 5 characters of "0081;" and the 9 of ";Corvane;". With 8 hex digits the value is
  // 22 long, leaving 22 - 5 - 9 = 8. The two checks before this make the subtraction valid.
  const std::string hex = r.out.substr(5, r.out.size() - 5 - 9);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The middle field is the receive time in seconds since the epoch, in hex. A minute of tolerance
  // allows for a slow run.
  const auto secs = std::stoull(hex, nullptr, 16);
  EXPECT_NEAR(static_cast<double>(secs), static_cast<double>(::time(nullptr)), 60.0);
}

// Two ways to abandon a transfer: an explicit discard, which may be repeated, and leaving the
// scope without a commit.
TEST(FsReceive, DiscardAndDropLeaveNothing) {
  TempHome home;
  const fs::path d = home.home();
  {
    auto part = fsp::PartFile::create(d / "a.bin", 1).value();
    ASSERT_TRUE(part.write_all(bytes_of("partial")));
    part.discard();
    part.discard();
    EXPECT_EQ(part.write_all(bytes_of("x")).error(), FsErrorCode::IoError);
  }
  {
    auto part = fsp::PartFile::create(d / "b.bin", 2).value();
    ASSERT_TRUE(part.write_all(bytes_of("partial")));
    // After the move, both objects are destroyed at the end of this scope. The new owner removes
    // the part file, and the emptied one must not get in its way.
    auto moved = std::move(part);
  }
  EXPECT_TRUE(names_in(d).empty());
}

// The part name can be predicted from the file name and the number, so something may already be
// sitting there. Opening the link for writing would overwrite "victim"; instead the taken name is
// passed over and "-2" is tried.
TEST(FsReceive, APlantedLinkAtThePartNameIsNeverWrittenThrough) {
  TempHome home;
  const fs::path d = home.home();
  write_file(d / "victim", "precious");
  fs::create_symlink(d / "victim", d / ".x.bin.7.cvpart");
  const fs::path final_path = d / "x.bin";
  auto part = fsp::PartFile::create(final_path, 7).value();
  EXPECT_EQ(part.part_path().filename(), ".x.bin.7-2.cvpart");
  ASSERT_TRUE(part.write_all(bytes_of("new bytes")));
  // The final name was free, so it is used unnumbered. The occupied part name has no influence on
  // it.
  EXPECT_EQ(part.commit().value(), final_path);
  EXPECT_EQ(read_file(d / "victim"), "precious");
  EXPECT_EQ(read_file(final_path), "new bytes");
  // The link was not made by this transfer, so it is left in place.
  EXPECT_TRUE(fs::is_symlink(d / ".x.bin.7.cvpart"));
}

// The target name of 250 bytes would fit, but the part name adds a dot in front, a dot and 10
// digits, and ".cvpart": 1 + 250 + 1 + 10 + 7 = 269, above the usual limit of 255. The failure
// therefore shows at create, before data is sent.
TEST(FsReceive, APartNameTooLongFailsAndLeavesNothing) {
  TempHome home;
  const fs::path d = home.home();
  const std::string name(250, 'n');
  EXPECT_EQ(fsp::PartFile::create(d / name, 4000000000u).error(), FsErrorCode::IoError);
  EXPECT_TRUE(names_in(d).empty());
  // A bare name without a folder is refused as well.
  EXPECT_EQ(fsp::PartFile::create("x", 1).error(), FsErrorCode::IoError);
}

TEST(FsReceive, LandingFolder) {
  Fixture f;
  // With no root and no path given, the home folder is the fallback. This has to run before
  // Downloads is created, since from then on the same call prefers that folder.
  EXPECT_EQ(fsp::receive_dir(f.table, "", "").value(), f.dir());
  fs::create_directory(f.dir() / "Downloads");
  EXPECT_EQ(fsp::receive_dir(f.table, "", "").value(), f.dir() / "Downloads");
  write_file(f.dir() / "file", "");
  // A folder that is named explicitly gets no fallback: a file, a missing name or a denied folder
  // is an error.
  EXPECT_EQ(fsp::receive_dir(f.table, "home", "file").error(), FsErrorCode::NotADirectory);
  EXPECT_EQ(fsp::receive_dir(f.table, "home", "nope").error(), FsErrorCode::NotFound);
  EXPECT_EQ(fsp::receive_dir(f.table, "system", "etc").error(), FsErrorCode::PermissionDenied);
}

// ---------------------------------------------------------------- open for sending

TEST(FsOpen, OnlyTheValidatedRegularFileIsOpened) {
  Fixture f;
  const fs::path d = f.dir();
  write_file(d / "f", "hello world");
  fs::create_symlink(d / "f", d / "link");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  fs::create_directory(d / "dir");

  auto file = fsp::OpenFile::open_verified(d / "f").value();
  EXPECT_EQ(file.size(), 11u);
  // Offset 6 plus 5 bytes ends exactly at size 11. Asking for 6 would end at 12, and that is an
  // error rather than a shorter result, so a caller never has to check the length.
  EXPECT_EQ(file.read_at(6, 5).value(), bytes_of("world"));
  EXPECT_FALSE(file.read_at(6, 6).has_value());  // short read
  EXPECT_EQ(fsp::io_code(file.read_at(6, 6).error()), FsErrorCode::IoError);
  EXPECT_TRUE(file.still_matches());

  // The function expects a path that has already been resolved, so a link at its end is refused
  // even though it leads to a regular file in the same folder.
  EXPECT_EQ(fsp::OpenFile::open_verified(d / "link").error(), FsErrorCode::OutsideRoot);
  // NotADirectory is also the answer for a FIFO and a folder: here it means the entry is of the
  // wrong kind.
  EXPECT_EQ(fsp::OpenFile::open_verified(d / "fifo").error(), FsErrorCode::NotADirectory);
  EXPECT_EQ(fsp::OpenFile::open_verified(d / "dir").error(), FsErrorCode::NotADirectory);
  EXPECT_EQ(fsp::OpenFile::open_verified(d / "none").error(), FsErrorCode::NotFound);
}

// Between the check and the open, the name may come to mean something else. open_verified_with
// runs a callback in exactly that gap, which makes the race repeatable. A plain open of a FIFO for
// reading would wait for a writer, so the refusal has to come without blocking.
TEST(FsOpen, ASwapBetweenValidateAndOpenIsRefusedWithoutBlocking) {
  Fixture f;
  const fs::path d = f.dir();
  write_file(d / "other", "other file");
  const struct {
    const char* what;
    std::function<void(const fs::path&)> swap;
  } cases[] = {
      {"another file", [&](const fs::path& p) { fs::rename(d / "other", p); }},
      {"a FIFO",
       [](const fs::path& p) {
         fs::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       }},
      {"a link", [&](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink("/etc/passwd", p);
       }},
  };
  for (const auto& c : cases) {
    const fs::path target = d / "target";
    // The previous round leaves its replacement behind. Writing to a leftover FIFO would block, so
    // the name is cleared first; remove takes away a link itself, not its target.
    fs::remove(target);
    write_file(target, "validated");
    // The first case moves "other" onto the target, so it is put back to give the cases the same
    // starting files.
    if (!fs::exists(d / "other")) write_file(d / "other", "other file");
    LogCapture logs;
    auto r = fsp::OpenFile::open_verified_with(target, [&] { c.swap(target); });
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), FsErrorCode::OutsideRoot) << c.what;
    EXPECT_EQ(logs.count("[CV-HOST-FS] refused: the path changed between validate and open"), 1u) << c.what;
  }
}

// still_matches compares the file with what was seen when it was opened, so a sender can notice a
// change during a transfer. Content of equal length is caught by the modification time.
TEST(FsOpen, StillMatchesTurnsFalseWhenOnlyTheTimeChanges) {
  TempHome home;
  const fs::path p = home.home() / "f";
  write_file(p, "same length");
  auto file = fsp::OpenFile::open_verified(p).value();
  EXPECT_TRUE(file.still_matches());
  auto r = corvane_testkit::run_child({"/usr/bin/touch", "-d", "2001-02-03 04:05:06", p.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(file.still_matches());

  write_file(p, "same length");
  // A new handle takes a new baseline, as the first one no longer matches. Here the length changes
  // too, from 11 to 18 bytes.
  auto again = fsp::OpenFile::open_verified(p).value();
  write_file(p, "longer content now");
  EXPECT_FALSE(again.still_matches());
}

// ---------------------------------------------------------------- create

TEST(FsCreate, FoldersAndEmptyFiles) {
  Fixture f;
  LogCapture logs;
  EXPECT_EQ(fsp::create_entry(f.table, "home", "New", pfs::FsCreateKind::Dir).value(), "New");
  EXPECT_TRUE(fs::is_directory(f.dir() / "New"));
  auto created = logs.find("[CV-HOST-FS] entry created");
  ASSERT_TRUE(created);
  EXPECT_EQ(*created->field("kind"), "dir");
  EXPECT_EQ(*created->field("created"), "true");
  // Cleared so that the next find sees the second creation's line and not the first one's.
  logs.clear();

  // Asking for a folder that exists succeeds and returns its name; only created=false in the log
  // tells the two outcomes apart. An empty file behaves differently: the existing one is kept and
  // a numbered name is returned.
  EXPECT_EQ(fsp::create_entry(f.table, "home", "New", pfs::FsCreateKind::Dir).value(), "New");
  EXPECT_EQ(*logs.find("[CV-HOST-FS] entry created")->field("created"), "false");

  EXPECT_EQ(fsp::create_entry(f.table, "home", "New/notes.txt", pfs::FsCreateKind::EmptyFile).value(), "notes.txt");
  EXPECT_EQ(fsp::create_entry(f.table, "home", "New/notes.txt", pfs::FsCreateKind::EmptyFile).value(),
            "notes (2).txt");
  // By default a leading dot is removed, so a request cannot make a hidden file. The variant with
  // the flag set to true keeps it.
  EXPECT_EQ(fsp::create_entry(f.table, "home", "New/.env", pfs::FsCreateKind::EmptyFile).value(), "env");
  EXPECT_EQ(fsp::create_entry_with_leading_dot(f.table, "home", "New/.env", pfs::FsCreateKind::EmptyFile, true).value(),
            ".env");
  EXPECT_EQ(names_in(f.dir() / "New"), (std::vector<std::string>{".env", "env", "notes (2).txt", "notes.txt"}));

  write_file(f.dir() / "plain", "");
  EXPECT_EQ(fsp::create_entry(f.table, "home", "plain", pfs::FsCreateKind::Dir).error(), FsErrorCode::NotADirectory);
  EXPECT_EQ(fsp::create_entry(f.table, "home", "plain/x", pfs::FsCreateKind::Dir).error(), FsErrorCode::NotADirectory);
  // An empty path, and one ending in a slash, have no last component to create.
  EXPECT_EQ(fsp::create_entry(f.table, "home", "", pfs::FsCreateKind::Dir).error(), FsErrorCode::OutsideRoot);
  EXPECT_EQ(fsp::create_entry(f.table, "home", "a/", pfs::FsCreateKind::Dir).error(), FsErrorCode::OutsideRoot);
  EXPECT_EQ(fsp::create_entry(f.table, "home", "../x", pfs::FsCreateKind::Dir).error(), FsErrorCode::OutsideRoot);
  // Just the last component is created; a missing parent is an error and is not made on the way.
  EXPECT_EQ(fsp::create_entry(f.table, "home", "missing/x", pfs::FsCreateKind::Dir).error(), FsErrorCode::NotFound);
  EXPECT_EQ(fsp::create_entry(f.table, "system", "etc/x", pfs::FsCreateKind::Dir).error(),
            FsErrorCode::PermissionDenied);
  expect_no_paths_at_info(logs, f.dir());
}

TEST(FsCreate, AnEntryThePostCheckRefusesIsRemoved) {
  Fixture f;
  fsp::RootTable table = f.table;
  // A denied folder that does not exist yet (the state directory of a
  // fresh install, for one).
  table.denied.push_back(f.dir() / "later" / "secret");
  fs::create_directory(f.dir() / "later");
  LogCapture logs;
  EXPECT_EQ(fsp::create_entry(table, "home", "later/secret", pfs::FsCreateKind::Dir).error(),
            FsErrorCode::PermissionDenied);
  EXPECT_TRUE(logs.contains("[CV-HOST-FS] refused: created entry is under a deny-listed prefix"));
  EXPECT_FALSE(fs::exists(f.dir() / "later" / "secret"));

  // An existing folder the check refuses is left alone.
  fs::create_directory_symlink("/tmp", f.dir() / "later" / "away");
  // The name exists already, as a link leading out of the home root. The call did not create it,
  // so it must not remove it either.
  EXPECT_EQ(fsp::create_entry(table, "home", "later/away", pfs::FsCreateKind::Dir).error(),
            FsErrorCode::OutsideRoot);
  EXPECT_TRUE(logs.contains("[CV-HOST-FS] refused: created entry resolves outside its root"));
  EXPECT_TRUE(fs::is_symlink(f.dir() / "later" / "away"));
}

// ---------------------------------------------------------------- delete

std::string trash_list() {
  auto r = corvane_testkit::run_child({"/usr/bin/trash-list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

TEST(FsDelete, FilesAndEmptyFoldersGoToTheTrash) {
  Fixture f;
  const fs::path d = f.dir() / "work";
  fs::create_directories(d / "empty");
  fs::create_directories(d / "full");
  write_file(d / "full" / "keep", "k");
  write_file(d / "a file.txt", "content");
  write_file(f.dir() / "elsewhere", "x");
  fs::create_symlink(f.dir() / "elsewhere", d / "link");
  LogCapture logs;

  // "Deleted" means moved to the trash: the original path is gone, but the content can be read
  // back from there.
  EXPECT_EQ(fsp::delete_entry(f.table, "home", "work/a file.txt").value(), fsp::FsDeleteOutcome::Deleted);
  auto done = logs.find("[CV-HOST-FS] removal done");
  ASSERT_TRUE(done) << logs.dump();
  EXPECT_EQ(*done->field("outcome"), "deleted");
  EXPECT_EQ(*done->field("count"), "1");
  EXPECT_EQ(fsp::delete_entry(f.table, "home", "work/empty").value(), fsp::FsDeleteOutcome::Deleted);
  EXPECT_FALSE(fs::exists(d / "a file.txt"));
  EXPECT_FALSE(fs::exists(d / "empty"));

  const fs::path trash = f.home.data_dir() / "Trash";
  // A trashed item is a pair: the data under "files" and a record of its origin under "info". The
  // record can be read by its owner alone, as it holds the original path.
  EXPECT_EQ(read_file(trash / "files" / "a file.txt"), "content");
  EXPECT_TRUE(fs::is_directory(trash / "files" / "empty"));
  EXPECT_EQ(fs::status(trash / "info" / "a file.txt.trashinfo").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string listed = trash_list();
  EXPECT_NE(listed.find((d / "a file.txt").string()), std::string::npos) << listed;
  EXPECT_NE(listed.find((d / "empty").string()), std::string::npos) << listed;

  // The same name again gets a name of its own in the trash.
  write_file(d / "a file.txt", "second");
  EXPECT_EQ(fsp::delete_entry(f.table, "home", "work/a file.txt").value(), fsp::FsDeleteOutcome::Deleted);
  EXPECT_EQ(read_file(trash / "files" / "a file.txt"), "content");
  // In the trash the number follows the extension, "a file.txt.2", unlike the keep-both form "a
  // file (2).txt". The earlier item must not be overwritten.
  EXPECT_EQ(read_file(trash / "files" / "a file.txt.2"), "second");

  // A folder with contents is refused as an outcome, not as an error: the call worked and decided
  // against removal.
  EXPECT_EQ(fsp::delete_entry(f.table, "home", "work/full").value(), fsp::FsDeleteOutcome::RefusedNotEmpty);
  EXPECT_EQ(*logs.find("[CV-HOST-FS] removal refused")->field("outcome"), "refused_not_empty");
  EXPECT_EQ(read_file(d / "full" / "keep"), "k");

  // Following the link would put "elsewhere" in the trash instead of the name the user picked, so
  // a link is refused and both it and its target stay.
  EXPECT_EQ(fsp::delete_entry(f.table, "home", "work/link").error(), FsErrorCode::OutsideRoot);
  EXPECT_TRUE(logs.contains("[CV-HOST-FS] refused: a removal named a link"));
  EXPECT_TRUE(fs::is_symlink(d / "link"));
  EXPECT_EQ(read_file(f.dir() / "elsewhere"), "x");

  EXPECT_EQ(fsp::delete_entry(f.table, "home", "work/none").error(), FsErrorCode::NotFound);
  // An empty path means the root itself, which can never be removed.
  EXPECT_EQ(fsp::delete_entry(f.table, "home", "").error(), FsErrorCode::OutsideRoot);
  EXPECT_EQ(fsp::delete_entry(f.table, "system", "etc/hostname").error(), FsErrorCode::PermissionDenied);
  expect_no_paths_at_info(logs, f.dir());
}

// When the trash cannot take the item there is no fallback to permanent deletion. The first half
// replaces the trash step with one that reports failure, the second makes the real one fail.
TEST(FsDelete, AnUnavailableTrashRemovesNothing) {
  Fixture f;
  write_file(f.dir() / "f", "keep me");
  LogCapture logs;
  EXPECT_EQ(fsp::delete_entry_with(f.table, "home", "f", [](const fs::path&) { return false; }).value(),
            fsp::FsDeleteOutcome::RefusedTrashUnavailable);
  EXPECT_EQ(*logs.find("[CV-HOST-FS] removal refused")->field("outcome"), "refused_trash_unavailable");

  // A trash folder that cannot be made: a file where it would be.
  fs::create_directories(f.home.data_dir());
  // A regular file occupies the place of the trash folder, so making the folder fails, even for
  // root.
  write_file(f.home.data_dir() / "Trash", "not a folder");
  logs.clear();
  EXPECT_EQ(fsp::delete_entry(f.table, "home", "f").value(), fsp::FsDeleteOutcome::RefusedTrashUnavailable);
  auto unavailable = logs.find("[CV-HOST-FS] trash unavailable — nothing removed");
  ASSERT_TRUE(unavailable) << logs.dump();
  // Just the presence of the field is checked, because its text depends on the system error.
  EXPECT_NE(unavailable->field("kind"), nullptr);
  EXPECT_EQ(read_file(f.dir() / "f"), "keep me");
}

// The trash at the top of another file system: a tmpfs mounted in a mount
// namespace of a child process, so nothing is seen outside it.
TEST(FsDelete, EntriesOnAnotherFileSystemGoToItsTopTrash) {
  // Creating a mount namespace and mounting a tmpfs both need privileges.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  TempHome home;
  corvane_testkit::TempDir mnt;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A failed gtest check in the child would not reach the parent's results, so each step has an
    // exit code of its own, 10 to 19. _exit skips destructors, which would otherwise delete the
    // temporary folders the parent still uses.
    auto check = [](bool ok, int code) {
      if (!ok) ::_exit(code);
    };
    check(::unshare(CLONE_NEWNS) == 0, 10);
    // A new namespace can still share mount events with the old one. Making the whole tree private
    // first keeps the tmpfs below from appearing outside the child.
    check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, 11);
    check(::mount("tmpfs", mnt.path().c_str(), "tmpfs", 0, "size=4m") == 0, 12);
    const fs::path sub = mnt.path() / "sub";
    fs::create_directory(sub);
    { std::ofstream(sub / "moved.txt") << "on tmpfs"; }
    // The stream above lives in a scope of its own, so the text is flushed and the file closed
    // before it is moved.
    check(fsp::trash_to_recycle_bin(sub / "moved.txt"), 13);
    // Moving to the home trash would mean copying across file systems. The trash at the top of the
    // mount is used instead, named after the user id: ".Trash-0" for root.
    const fs::path top = mnt.path() / (".Trash-" + std::to_string(::geteuid()));
    check(fs::exists(top / "files" / "moved.txt"), 14);
    std::ifstream info(top / "info" / "moved.txt.trashinfo");
    std::string text((std::istreambuf_iterator<char>(info)), std::istreambuf_iterator<char>());
    // In such a trash the origin is stored relative to the mount's top folder, so it stays valid
    // when the volume is mounted elsewhere. trash-list below turns it back into a full path.
    check(text.find("Path=sub/moved.txt\n") != std::string::npos, 15);
    auto listed = corvane_testkit::run_child({"/usr/bin/trash-list"});
    check(listed.exit_code == 0, 16);
    check(listed.out.find((sub / "moved.txt").string()) != std::string::npos, 17);
    // A sticky shared .Trash is used first.
    fs::create_directory(mnt.path() / ".Trash");
    // Mode 01777: anyone may add entries, and the sticky bit keeps users from removing each
    // other's. Each user gets a folder named by id inside it.
    fs::permissions(mnt.path() / ".Trash", fs::perms::all | fs::perms::sticky_bit);
    { std::ofstream(sub / "second.txt") << "x"; }
    check(fsp::trash_to_recycle_bin(sub / "second.txt"), 18);
    check(fs::exists(mnt.path() / ".Trash" / std::to_string(::geteuid()) / "files" / "second.txt"), 19);
    ::umount(mnt.path().c_str());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's check that failed (see the test's code)";
  // The parent sees its own empty mount point, which shows that the tmpfs stayed in the child's
  // namespace.
  EXPECT_TRUE(fs::is_empty(mnt.path()));
}

// ---------------------------------------------------------------- extra roots

TEST(FsExtraRoots, StoredListsThatReadAsEmpty) {
  using R = corvane_core::storage::Result<std::string>;
  // The list is accepted whole or not at all: in the last JSON case a valid entry is dropped
  // together with the stray 3. A failed read counts as an empty list too.
  const R empty_cases[] = {
      R("[]"), R("not json"), R("{}"), R("[{\"id\":\"added-1\"}]"), R("[{\"id\":\"added-1\",\"path\":5}]"),
      R("[{\"id\":\"a\",\"path\":\"/x\"}, 3]"),
      std::unexpected(corvane_core::IoError::from_errno(ENOENT)),
  };
  for (const auto& c : empty_cases) EXPECT_TRUE(fsp::parse_extra_roots(c).empty()) << (c ? *c : "read error");
  // Members may come in any order, and unknown ones such as "x" are ignored.
  const auto two = fsp::parse_extra_roots(R(R"([{"path":"/a","id":"added-1","x":1},{"id":"added-2","path":"/b"}])"));
  EXPECT_EQ(two, (std::vector<fsp::ExtraRoot>{{"added-1", "/a"}, {"added-2", "/b"}}));
}

TEST(FsExtraRoots, RoundTripThroughTheStateStore) {
  TempHome home;
  EXPECT_TRUE(fsp::read_extra_roots().empty());  // no key
  const std::vector<fsp::ExtraRoot> list = {{"added-1", "/srv/photos"},
                                            {"added-2", std::string("/srv/bad-\xff")},
                                            {"added-3", "/srv/\xc3\xa9t\xc3\xa9"}};
  LogCapture logs;
  EXPECT_EQ(fsp::serialize_extra_roots(list),
            R"([{"id":"added-1","path":"/srv/photos"},{"id":"added-3","path":"/srv/)"
            "\xc3\xa9t\xc3\xa9"
            R"("}])");
  // Counted before write_extra_roots is given the same list, so this one line comes from
  // serialize_extra_roots alone.
  EXPECT_EQ(logs.count("[CV-HOST-FS] shared folder left out of the stored list: its path is not UTF-8"), 1u);
  ASSERT_TRUE(fsp::write_extra_roots(list));
  // The unsuitable folder is lost in the round trip while its neighbours and their order survive;
  // it does not make the write fail.
  EXPECT_EQ(fsp::read_extra_roots(), (std::vector<fsp::ExtraRoot>{list[0], list[2]}));
}

// A folder inside a volume mounted under a denied tree (/run/media/$USER)
// can be added and is served; the tree itself stays refused.
TEST(FsExtraRoots, FoldersInsideAVolumeUnderADeniedTreeCanBeShared) {
  TempHome home;
  const fs::path run = home.home() / "run";
  const fs::path disk = run / "media" / "user" / "Disk";
  fs::create_directories(disk / "Photos");
  const std::vector<fs::path> denied = {run};
  const std::vector<fs::path> exempt = {disk};

  // The arguments are the folder, the denied trees, the folders already shared and the exempt
  // volumes. The same denied and exempt lists have to reach extra_root_entries below, or a folder
  // accepted here would not be served.
  auto added = fsp::check_addable(disk / "Photos", denied, {}, exempt);
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->path, disk / "Photos");
  const auto served = fsp::extra_root_entries(std::vector<fsp::ExtraRoot>{*added}, denied, exempt);
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].path, disk / "Photos");
  EXPECT_TRUE(fsp::check_addable(disk, denied, {}, exempt).has_value());

  // The exemption reaches down from the volume, not up: the folders above it stay refused.
  EXPECT_EQ(fsp::check_addable(run, denied, {}, exempt).error(), fsp::AddRefusal::DenyListed);
  EXPECT_EQ(fsp::check_addable(run / "media", denied, {}, exempt).error(), fsp::AddRefusal::DenyListed);
  // Without the exemption the volume's folders are refused as before.
  EXPECT_EQ(fsp::check_addable(disk / "Photos", denied, {}).error(), fsp::AddRefusal::DenyListed);
  EXPECT_TRUE(fsp::extra_root_entries(std::vector<fsp::ExtraRoot>{*added}, denied).empty());
}

TEST(FsExtraRoots, VettingAFolder) {
  Fixture f;
  fs::create_directories(f.dir() / "Photos");
  write_file(f.dir() / "file", "");
  fs::create_directory_symlink(f.dir() / "Photos", f.dir() / "via-link");
  const auto& denied = f.table.denied;

  EXPECT_EQ(fsp::check_addable("/etc", denied, {}).error(), fsp::AddRefusal::DenyListed);
  EXPECT_EQ(fsp::check_addable(f.dir() / "file", denied, {}).error(), fsp::AddRefusal::NotAFolder);
  EXPECT_EQ(fsp::check_addable(f.dir() / "none", denied, {}).error(), fsp::AddRefusal::NotAFolder);

  // The folder is stored by its real location, so later changes to the link do not alter what is
  // shared.
  auto added = fsp::check_addable(f.dir() / "via-link", denied, {}).value();
  EXPECT_EQ(added.path, f.dir() / "Photos");
  // The id is "added-" (6 characters) and 32 hex digits, a UUID without dashes. Its version digit
  // is the 13th of them, at index 6 + 12 = 18.
  ASSERT_EQ(added.id.size(), 6u + 32u);
  EXPECT_TRUE(added.id.starts_with("added-"));
  EXPECT_EQ(added.id.find_first_not_of("0123456789abcdef", 6), std::string::npos);
  EXPECT_EQ(added.id[6 + 12], '4');  // version 4
  // A new id is drawn per call, even for the same folder, so an id identifies one act of adding
  // and not a path.
  EXPECT_NE(fsp::check_addable(f.dir() / "Photos", denied, {}).value().id, added.id);

  // Duplicates are judged by real location, whichever side holds the link: first the stored entry
  // is the link, then the candidate is.
  const std::vector<fsp::ExtraRoot> stored = {{"added-x", f.dir() / "via-link"}};
  EXPECT_EQ(fsp::check_addable(f.dir() / "Photos", denied, stored).error(), fsp::AddRefusal::AlreadyShared);
  const std::vector<fsp::ExtraRoot> stored_gone = {{"added-y", f.dir() / "Photos"}};
  EXPECT_EQ(fsp::check_addable(f.dir() / "via-link", denied, stored_gone).error(), fsp::AddRefusal::AlreadyShared);
  // The home folder itself is not a stored extra root, so it can be added.
  EXPECT_TRUE(fsp::check_addable(f.dir(), denied, stored).has_value());
}

// Five stored folders yield two roots: the missing one, the regular file and the denied /etc drop
// out without an error, and the others keep their order.
TEST(FsExtraRoots, OnlyFoldersThatCanBeServedBecomeRoots) {
  Fixture f;
  fs::create_directories(f.dir() / "Photos");
  write_file(f.dir() / "file", "");
  const std::vector<fsp::ExtraRoot> extras = {
      {"added-1", f.dir() / "Photos"}, {"added-2", f.dir() / "gone"}, {"added-3", f.dir() / "file"},
      {"added-4", "/etc"},             {"added-5", "/"},
  };
  const auto entries = fsp::extra_root_entries(extras, f.table.denied);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (fsp::RootEntry{"added-1", "Photos", f.dir() / "Photos", true, pfs::FsRootKind::WellKnown}));
  // The display name comes from the last path component. "/" has none, so a generic word takes its
  // place.
  EXPECT_EQ(entries[1].display, "Folder");
  // The display name must be valid UTF-8, so the stray byte 0xE9 becomes the replacement character
  // U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(fsp::extra_root_display(std::string("/x/caf\xe9")), "caf\xef\xbf\xbd");
  EXPECT_TRUE(fsp::extra_root_is_available(extras[0]));
  EXPECT_FALSE(fsp::extra_root_is_available(extras[1]));
  EXPECT_FALSE(fsp::extra_root_is_available(extras[2]));
}

}  // namespace
}  // namespace fs_provider_test
