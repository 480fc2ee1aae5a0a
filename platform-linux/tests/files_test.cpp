/*
 * Runs LinuxFiles mainly on real files inside a private home and made-up mount folders, with the
 * machine's own "/" as the system root. Calls name a root by its id and a path below it, and the
 * object looks the id up in a table that roots() refreshes. Added folders are stored outside the
 * object, so a test that writes them can see which calls read them again. Refusals come back as
 * error codes, and several tests also check the log or the state of the disk.
 */
#include "corvane_platform_linux/files.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/temp_dir.h"

namespace files_test {
namespace {

namespace fs = std::filesystem;
namespace fsp = corvane_platform_linux::fs_provider;
namespace pfs = corvane_proto::fs;
using corvane_platform_linux::files::FilesLayout;
using corvane_platform_linux::files::LinuxFiles;
using corvane_testkit::LogCapture;
using corvane_testkit::read_file;
using corvane_testkit::TempDir;
using corvane_testkit::TempHome;
using corvane_testkit::write_file;
using pfs::FsErrorCode;

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<std::string> ids_of(const std::vector<pfs::FsRoot>& roots) {
  std::vector<std::string> ids;
  for (const auto& r : roots) ids.push_back(r.id);
  return ids;
}

// A private HOME and two folders of mounted volumes.
struct Machine {
  TempHome home;
  TempDir mounts;
  fs::path media() const { return mounts.path() / "media" / "user"; }
  fs::path run_media() const { return mounts.path() / "run" / "media" / "user"; }
  Machine() {
    fs::create_directories(media());
    fs::create_directories(run_media());
  }
  FilesLayout layout() const { return FilesLayout{home.home(), "/", {media(), run_media()}}; }
};

TEST(LinuxFiles, RootsAreHomeTheSystemAndTheVolumesInOrder) {
  Machine m;
  fs::create_directory(m.media() / "USB B");
  fs::create_directory(m.media() / "USB A");
  fs::create_directory(m.media() / ".hidden");
  write_file(m.media() / "not-a-folder", "");
  fs::create_directory(m.run_media() / "Card");
  fs::create_directory_symlink(m.media() / "USB A", m.media() / "link-to-usb");
  LogCapture logs;

  LinuxFiles files(m.layout());
  EXPECT_TRUE(files.supports_browse());
  EXPECT_TRUE(files.supports_create());
  EXPECT_TRUE(files.supports_delete());
  const auto roots = files.roots().value();
  // Names are sorted within each media folder, not across them, so Card comes after USB B and gets
  // vol2. The hidden folder, the plain file and the link to a volume are left out; home and the
  // system bring the count to five.
  EXPECT_EQ(roots, (std::vector<pfs::FsRoot>{
                       {"home", "Home", pfs::FsRootKind::Home, true},
                       {"system", "Startup Disk", pfs::FsRootKind::Volume, true},
                       {"vol0", "USB A", pfs::FsRootKind::Volume, true},
                       {"vol1", "USB B", pfs::FsRootKind::Volume, true},
                       {"vol2", "Card", pfs::FsRootKind::Volume, true},
                   }));
  EXPECT_EQ(*logs.find("[CV-HOST-FS] roots listed")->field("roots"), "5");
  EXPECT_EQ(files.table().find("vol2")->path, m.run_media() / "Card");
  EXPECT_EQ(files.create_empty_file_for_windows_viewer_pull("x").error(), FsErrorCode::Unsupported);
}

TEST(LinuxFiles, TheStartupDiskIsNamedByTheVolumeLinkToTheTop) {
  Machine m;
  // A link to "/" does not become a volume of its own but gives the system root its name, so only
  // two roots remain.
  fs::create_directory_symlink("/", m.media() / "Root Disk");
  fs::create_directory_symlink("/", m.run_media() / "Another Name");
  fs::create_directory_symlink("/usr", m.media() / "Not The Top");
  LinuxFiles files(m.layout());
  const auto roots = files.roots().value();
  ASSERT_EQ(roots.size(), 2u);
  // A (0x41) sorts before R (0x52), even though the other link is in the first media folder.
  EXPECT_EQ(roots[1].display, "Another Name");  // the first by bytes
}

TEST(LinuxFiles, NoRootsMeansNoCapabilities) {
  TempHome home;
  // No home, a top that does not exist and no media folders leave the table empty. Listing the
  // roots still succeeds with an empty list, while a lookup by id fails with NotFound.
  LinuxFiles files(FilesLayout{std::nullopt, home.home() / "missing", {}});
  EXPECT_FALSE(files.supports_browse());
  EXPECT_FALSE(files.supports_create());
  EXPECT_FALSE(files.supports_delete());
  EXPECT_TRUE(files.roots().value().empty());
  EXPECT_EQ(files.list("home", "").error(), FsErrorCode::NotFound);
}

TEST(LinuxFiles, AddedFoldersComeRightAfterHomeOnceRootsAreListed) {
  Machine m;
  fs::create_directories(m.home.home() / "Photos");
  fs::create_directories(m.home.home() / "Music");
  write_file(m.home.home() / "Photos" / "a.jpg", "jpg");
  ASSERT_TRUE(fsp::write_extra_roots(std::vector<fsp::ExtraRoot>{{"added-1", m.home.home() / "Photos"}}));
  LinuxFiles files(m.layout());
  EXPECT_EQ(ids_of(files.roots().value()), (std::vector<std::string>{"home", "added-1", "system"}));
  EXPECT_EQ(files.list("added-1", "").value().at(0).name, "a.jpg");

  // All three are written, but added-3 lies in a refused system tree, so the next listing leaves
  // it out without an error.
  ASSERT_TRUE(fsp::write_extra_roots(std::vector<fsp::ExtraRoot>{{"added-1", m.home.home() / "Photos"},
                                                                 {"added-2", m.home.home() / "Music"},
                                                                 {"added-3", "/etc"}}));
  EXPECT_EQ(files.list("added-2", "").error(), FsErrorCode::NotFound);  // not before the next listing
  EXPECT_EQ(ids_of(files.roots().value()), (std::vector<std::string>{"home", "added-1", "added-2", "system"}));
  EXPECT_TRUE(files.list("added-2", "").value().empty());
}

TEST(LinuxFiles, ListingAndSending) {
  Machine m;
  fs::create_directories(m.home.home() / "docs" / "sub");
  write_file(m.home.home() / "docs" / "f.txt", "file bytes");
  LinuxFiles files(m.layout());
  LogCapture logs;

  const auto entries = files.list("home", "docs").value();
  ASSERT_EQ(entries.size(), 2u);
  // Folders come before files: by name alone f.txt would be ahead of sub.
  EXPECT_EQ(entries[0].name, "sub");
  EXPECT_EQ(entries[1].name, "f.txt");
  auto listed = logs.find("[CV-HOST-FS] directory listed");
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed->field("entries"), "2");
  // The ordinary record carries the number of entries but no path, which goes into a separate one.
  EXPECT_EQ(listed->field("rel_path"), nullptr);
  EXPECT_EQ(*logs.find("[CV-HOST-FS] directory listed (names at DEBUG only)")->field("rel_path"), "docs");
  EXPECT_EQ(files.list("home", "docs/f.txt").error(), FsErrorCode::NotADirectory);

  auto send = files.open_for_send("home", "docs/f.txt").value();
  EXPECT_EQ(*logs.find("[CV-HOST-FS] transfer start (out)")->field("bytes"), "10");
  EXPECT_EQ(send->size(), 10u);
  // "file bytes" is ten bytes long, so offset 5 and length 5 give its second half. One byte more
  // would reach 11, past the end, and is an error rather than a short read.
  EXPECT_EQ(send->read_at(5, 5).value(), bytes_of("bytes"));
  EXPECT_EQ(send->read_at(5, 6).error(), FsErrorCode::IoError);
  // Changes the modification time but not the size, so the open transfer has to notice more than a
  // different length. Its reads then fail instead of mixing old and new content.
  auto r = corvane_testkit::run_child(
      {"/usr/bin/touch", "-d", "2001-02-03 04:05:06", (m.home.home() / "docs" / "f.txt").string()});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_FALSE(send->still_matches());
  EXPECT_EQ(send->read_at(0, 4).error(), FsErrorCode::IoError);
  EXPECT_EQ(files.open_for_send("home", "docs/sub").error(), FsErrorCode::NotADirectory);
}

TEST(LinuxFiles, ReceivesLandInDownloadsOrHome) {
  Machine m;
  LinuxFiles files(m.layout());
  LogCapture logs;
  auto receive = [&](std::string_view root, std::string_view dir, std::string_view name, const std::string& body) {
    auto rx = files.begin_receive(root, dir, name, 9);
    if (!rx) return std::expected<std::string, FsErrorCode>(std::unexpected(rx.error()));
    EXPECT_TRUE((*rx)->write_all(bytes_of(body)));
    return (*rx)->commit();
  };

  // An empty root and folder ask for the default place, which is Downloads if that is a folder and
  // otherwise the home itself; a plain file of that name does not count.
  EXPECT_EQ(receive("", "", "a.txt", "to home").value(), "a.txt");  // no Downloads yet
  EXPECT_EQ(read_file(m.home.home() / "a.txt"), "to home");
  EXPECT_TRUE(logs.contains("[CV-HOST-FS] transfer start (in)"));
  write_file(m.home.home() / "Downloads", "a file, not a folder");
  EXPECT_EQ(receive("", "", "b.txt", "still home").value(), "b.txt");
  EXPECT_EQ(read_file(m.home.home() / "b.txt"), "still home");
  fs::remove(m.home.home() / "Downloads");
  fs::create_directory(m.home.home() / "Downloads");
  EXPECT_EQ(receive("", "", "b.txt", "downloads").value(), "b.txt");
  // The name is taken, so a number goes in before the extension and both files stay.
  EXPECT_EQ(receive("", "", "b.txt", "again").value(), "b (2).txt");
  EXPECT_EQ(read_file(m.home.home() / "Downloads" / "b (2).txt"), "again");

  {
    // Going out of scope without a commit removes the part file. Until then it sits in the target
    // folder under a hidden name that includes the number given to begin_receive.
    auto dropped = files.begin_receive("home", "Downloads", "c.txt", 10).value();
    ASSERT_TRUE(dropped->write_all(bytes_of("partial")));
    EXPECT_TRUE(fs::exists(m.home.home() / "Downloads" / ".c.txt.10.cvpart"));
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(m.home.home() / "Downloads")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b (2).txt", "b.txt"}));

  EXPECT_EQ(files.begin_receive("home", "", "../x", 1).error(), FsErrorCode::OutsideRoot);
  EXPECT_EQ(files.begin_receive("home", "", "", 1).error(), FsErrorCode::OutsideRoot);
  EXPECT_EQ(files.begin_receive("home", "a.txt", "x", 1).error(), FsErrorCode::NotADirectory);
}

TEST(LinuxFiles, SystemTreesAndHomeSecretsAreRefused) {
  Machine m;
  fs::create_directories(m.home.home() / ".ssh");
  write_file(m.home.home() / ".ssh" / "id_ed25519", "secret");
  LinuxFiles files(m.layout());
  // Files such as /etc/passwd are normally readable by every user, so the refusal has to come from
  // the provider's own rules, not from file permissions.
  const struct {
    const char* root;
    const char* path;
  } cases[] = {{"system", "etc/passwd"}, {"system", "etc/hostname"}, {"system", "usr/bin/env"},
               {"system", "bin/sh"},     {"home", ".ssh/id_ed25519"},   {"system", "proc/self/status"}};
  for (const auto& c : cases) {
    EXPECT_EQ(files.open_for_send(c.root, c.path).error(), FsErrorCode::PermissionDenied) << c.path;
  }
  EXPECT_EQ(files.list("system", "etc").error(), FsErrorCode::PermissionDenied);
  EXPECT_EQ(files.list("home", ".ssh").error(), FsErrorCode::PermissionDenied);
  EXPECT_EQ(files.begin_receive("home", ".ssh", "authorized_keys", 1).error(), FsErrorCode::PermissionDenied);
  EXPECT_EQ(files.create_entry("home", ".ssh/x", pfs::FsCreateKind::EmptyFile).error(),
            FsErrorCode::PermissionDenied);
  EXPECT_EQ(files.delete_entry("home", ".ssh/id_ed25519").error(), FsErrorCode::PermissionDenied);
  EXPECT_EQ(files.delete_entry("system", "etc/hostname").error(), FsErrorCode::PermissionDenied);
  EXPECT_EQ(read_file(m.home.home() / ".ssh" / "id_ed25519"), "secret");
  EXPECT_FALSE(fs::exists(m.home.home() / ".ssh" / "authorized_keys"));
}

TEST(LinuxFiles, AHomeUnderRootsFolderServesNothing) {
  if (!fs::is_directory("/root")) GTEST_SKIP() << "no /root here";
  TempHome home;
  LinuxFiles files(FilesLayout{fs::path("/root"), "/", {}});
  // The roots are still listed; the refusal comes on use. A receive with an empty root ends up in
  // this home as well and is refused the same way.
  EXPECT_EQ(ids_of(files.roots().value()), (std::vector<std::string>{"home", "system"}));
  EXPECT_EQ(files.list("home", "").error(), FsErrorCode::PermissionDenied);
  EXPECT_EQ(files.begin_receive("", "", "x", 1).error(), FsErrorCode::PermissionDenied);
}

TEST(LinuxFiles, CreateAndDeleteReadTheAddedFoldersFirst) {
  Machine m;
  fs::create_directories(m.home.home() / "Share");
  LinuxFiles files(m.layout());
  ASSERT_TRUE(fsp::write_extra_roots(std::vector<fsp::ExtraRoot>{{"added-9", m.home.home() / "Share"}}));
  // No listing of the roots comes between storing the folder and using it. Unlike list, which
  // answers NotFound until then, create_entry reads the added folders itself.
  EXPECT_EQ(files.create_entry("added-9", "New", pfs::FsCreateKind::Dir).value(), "New");
  EXPECT_TRUE(fs::is_directory(m.home.home() / "Share" / "New"));
  EXPECT_EQ(files.delete_entry("added-9", "New").value(), pfs::FsDeleteOutcome::Deleted);
  // Deleting moves the folder into the trash of the private home, where it keeps its own name.
  EXPECT_TRUE(fs::is_directory(m.home.data_dir() / "Trash" / "files" / "New"));
}

}  // namespace
}  // namespace files_test
