// Installing updates into a test install root: packages made with Python's
// tarfile, signed by minisign and served by the HTTPS test server. Every
// refused package leaves the old version runnable and no staging tree; a
// good one switches `current` and keeps the previous tree; one install at
// a time; the install commands write and clear the after-update markers.
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane_core/hash.h"
#include "corvane_core/io/runtime.h"
#include "corvane_core/process.h"
#include "corvane_desktop/installer.h"
#include "corvane_desktop/update_commands.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/headless_app.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/minisign_signer.h"
#include "corvane_testkit/python.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_ca.h"
#include "corvane_testkit/update_feed.h"
#include "corvane_testkit/update_server.h"

namespace update_install_e2e_test {
namespace {

namespace fs = std::filesystem;
namespace inst = corvane_desktop::installer;
namespace ir = corvane_desktop::install_root;
namespace uc = corvane_desktop::update_commands;
namespace updater = corvane_desktop::updater;
using corvane_testkit::ScopedEnv;
using corvane_testkit::TempDir;
using corvane_testkit::UpdateServer;
using namespace std::chrono_literals;

// Blocks the calling test thread in get() until the coroutine has ended on the shared runtime. An
// exception thrown by the coroutine comes out of get() here.
template <class T>
T run_on_runtime(boost::asio::awaitable<T> op) {
  return boost::asio::co_spawn(corvane_core::runtime::shared().executor(), std::move(op), boost::asio::use_future).get();
}

using corvane_testkit::good_members;
using corvane_testkit::make_package;
using corvane_testkit::program_script;

// Hashes the file's bytes as they are on disk, read in one go. A file that cannot be opened gives
// the hash of no bytes rather than an error, so callers write the package first.
corvane_core::hash::Sha256 sha_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return corvane_core::hash::sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// A test install root running 0.0.103.
struct Root {
  // Declared first because the install root below is built inside this folder. Members are
  // destroyed in reverse order, so the folder outlives what lies in it.
  TempDir temp;
  corvane_testkit::TestInstallRoot installed{temp.path() / "root"};
  // Refers into `installed` of the same object. A copied Root would get a reference to the old
  // object's root, so tests keep one Root in place.
  ir::InstallRoot& root = installed.root;
  std::string current_version() const { return installed.current_version(); }
  bool staging_left() const { return installed.staging_left(); }
};

// Each case runs the whole install on the same root, so a case also shows that the one before it
// left nothing that gets in the way. The good package at the end then installs under the same
// lock.
TEST(UpdateInstall, RefusedPackagesLeaveTheOldVersionAndAGoodOneSwitches) {
  Root r;
  // Takes the members by value, so each case appends its extra member to a list of its own.
  auto with = [](nlohmann::json members, nlohmann::json extra) {
    members.push_back(std::move(extra));
    return members;
  };
  struct Case {
    const char* what;
    nlohmann::json members;
    // Handed to make_package to cut the archive short. The last case alone sets it, to 150;
    // nullopt leaves the archive whole.
    std::optional<std::size_t> cut;
    // A part of the message is enough, since the text around it can name paths or system errors.
    std::string error_part;
  } cases[] = {
      {"a member ../x", with(good_members("0.0.104"), {{"name", "../x"}, {"data", "x"}}), std::nullopt, "refused name: ../x"},
      {"an absolute member", with(good_members("0.0.104"), {{"name", "/tmp/corvane-absolute"}, {"data", "x"}}), std::nullopt, "refused name"},
      {"a link to /etc", with(good_members("0.0.104"), {{"name", "etc"}, {"type", "link"}, {"target", "/etc"}}), std::nullopt, "link out of its tree"},
      {"a link climbing out", with(good_members("0.0.104"), {{"name", "bin/up"}, {"type", "link"}, {"target", "../../x"}}), std::nullopt, "link out of its tree"},
      {"VERSION 0.0.105", good_members("0.0.105"), std::nullopt, "the package holds version 0.0.105, the feed offered 0.0.104"},
      {"--version prints another text", good_members("0.0.104", "something else"), std::nullopt, "the new program did not start: --version printed"},
      {"--version exits 1", good_members("0.0.104", "0.0.104", 1), std::nullopt, "the new program did not start: --version exited with code 1"},
      {"a truncated archive", good_members("0.0.104"), 150, "the package"},
  };
  // Held through all the installs below: install() takes the lock as an argument, so it must be
  // acquired before the first one.
  auto lock = inst::InstallLock::acquire(r.root);
  ASSERT_TRUE(lock.has_value()) << lock.error();
  int n = 0;
  for (const auto& c : cases) {
    // Numbered names, p0.tar.gz to p7.tar.gz, keep each case's package apart from the others.
    const fs::path pkg = r.temp.path() / ("p" + std::to_string(n++) + ".tar.gz");
    make_package(pkg, c.members, c.cut);
    corvane_testkit::LogCapture logs;
    // The hash is that of the file as written, cut or not, so a refusal cannot come from a wrong
    // hash. The offered version stays 0.0.104, which is why a package holding 0.0.105 is refused.
    auto got = inst::install(r.root, *lock, pkg, sha_of(pkg), "0.0.104");
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_NE(got.error().find(c.error_part), std::string::npos) << c.what << ": " << got.error();
    EXPECT_TRUE(logs.contains("update install refused")) << c.what;
    EXPECT_EQ(r.current_version(), "0.0.103") << c.what;
    EXPECT_FALSE(r.staging_left()) << c.what;
    // A fixed path outside the test's folder. It is looked at after every case, so a file already
    // lying there would fail them all.
    EXPECT_FALSE(fs::exists("/tmp/corvane-absolute"));
  }

  // A set-user-id member lands 0755; the switch keeps the previous tree.
  const fs::path good = r.temp.path() / "good.tar.gz";
  auto members = good_members("0.0.104");
  // JSON has no octal numbers, so the mode travels as the integer 2541, which is 04755: the
  // set-user-id bit 04000 plus 0755.
  members.push_back({{"name", "bin/helper"}, {"data", "#!/bin/sh\n"}, {"mode", 04755}});
  make_package(good, members);
  auto installed = inst::install(r.root, *lock, good, sha_of(good), "0.0.104");
  ASSERT_TRUE(installed.has_value()) << installed.error();
  // The folder name is derived from both version and package hash, so two different packages of
  // one version do not share a folder.
  EXPECT_EQ(installed->filename().string(), inst::version_folder_name("0.0.104", sha_of(good)));
  EXPECT_EQ(r.current_version(), "0.0.104");
  struct stat st {};
  ASSERT_EQ(::stat((*installed / "bin" / "helper").c_str(), &st), 0);
  // The mask 07777 keeps the set-user-id, set-group-id and sticky bits as well as the nine
  // permission bits. With 0777 a set-user-id bit left in place would go unseen.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(fs::exists(r.root.versions() / "0.0.103-aaaaaaaaaaaa" / "bin" / "corvane-desktop"));
  // The old program's own path still leads to an install root, so the kept tree counts as part of
  // the install and not just as leftover files.
  EXPECT_TRUE(ir::install_root_of(r.root.versions() / "0.0.103-aaaaaaaaaaaa" / "bin" / "corvane-desktop").has_value());

  // The same package again extracts nothing and stays current.
  auto again = inst::install(r.root, *lock, good, sha_of(good), "0.0.104");
  ASSERT_TRUE(again.has_value()) << again.error();
  // The folder is named by version and hash, so the same package must lead back to the same path.
  EXPECT_EQ(*again, *installed);
}

TEST(UpdateInstall, OneInstallAtATimeAndNamesByOurRule) {
  Root r;
  auto first = inst::InstallLock::acquire(r.root);
  ASSERT_TRUE(first.has_value());
  // `first` is still alive and belongs to this same process, so the lock has to exclude a second
  // holder within one process too, not just another process.
  auto second = inst::InstallLock::acquire(r.root);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), inst::ALREADY_INSTALLING);

  // One leading ./ is accepted, after which no part may be empty, "." or "..". The rule goes by
  // the text: a/../x is refused although it would resolve to x inside the tree.
  struct Name {
    const char* name;
    bool allowed;
  } names[] = {{"bin/x", true}, {"./bin/x", true}, {"a/b/c", true}, {"../x", false}, {"a/../x", false}, {"/x", false},
               {"a//b", false}, {"a/./b", false}, {"", false}, {"..", false}};
  for (const auto& n : names) EXPECT_EQ(inst::member_name_allowed(n.name), n.allowed) << n.name;
  // The target is followed from the folder that holds the link. For bin/a, ../lib/x ends at lib/x,
  // inside; ../../x climbs two levels from a folder one level deep and leaves the tree. For a/b/c,
  // ../../d ends at d at the top, still inside.
  struct Link {
    const char* name;
    const char* target;
    bool inside;
  } links[] = {{"bin/a", "b", true}, {"bin/a", "../lib/x", true}, {"bin/a", "../../x", false}, {"a", "/etc", false},
               {"a", "..", false}, {"a/b/c", "../../d", true}};
  for (const auto& l : links) EXPECT_EQ(inst::link_stays_inside(l.name, l.target), l.inside) << l.name << " -> " << l.target;

  // A leading letter, a trailing separator, a slash and a space each make the text unusable. The
  // version becomes part of a feed path and of a folder name, so ../x must not get through.
  struct Version {
    const char* text;
    bool ok;
  } versions[] = {{"0.0.104", true}, {"1.2.3-beta.1", true}, {"1.2+build-7", true}, {"../x", false}, {"1.2/..", false},
                  {"", false}, {"1.2-", false}, {"v1.2", false}, {"1.2 ", false}};
  for (const auto& v : versions) EXPECT_EQ(uc::is_version_text(v.text), v.ok) << v.text;
  // Digits alone would be accepted, so the length of 65 is the one thing that can refuse this
  // text.
  EXPECT_FALSE(uc::is_version_text(std::string(65, '1')));
}

// The install commands against the HTTPS test server, in a test root.
struct Chain {
  // Member order matters in this struct: the cache, the feed and the data folder take their paths
  // from this temporary folder, and the CA file comes from the feed's server.
  Root r;
  ScopedEnv cache{"XDG_CACHE_HOME", (r.temp.path() / "cache").string()};
  corvane_testkit::UpdateFeed feed{r.temp.path()};
  // Refers into `feed`, so it must be declared after it.
  UpdateServer& server = feed.server();
  // Makes the test CA the trusted one for HTTPS; without it, requests to the test server would
  // fail on the certificate.
  ScopedEnv trust{"SSL_CERT_FILE", server.ca_file().string()};
  fs::path data;
  corvane_desktop::app::App app;
  // Raised by the callback in context(), so a test can tell whether and how often an install
  // reached its relaunch.
  int relaunches = 0;

  // The application data lie in `data_dir`, or in the test's own folder.
  explicit Chain(fs::path data_dir = {})
      : data(data_dir.empty() ? r.temp.path() / "data" : std::move(data_dir)),
        app(std::make_shared<corvane_testkit::HeadlessMainThread>(), data) {
    // The running version that offers are compared with. It is process-wide and matches the
    // 0.0.103 that the test root starts with.
    corvane_host_runtime::host_runtime::set_host_build({"0.0.103", "test"});
  }

  // The root and relaunch callbacks hold `this`, so a context must not be used after its Chain is
  // gone. Relaunching just counts, since a real one would replace the test process.
  uc::InstallContext context() {
    uc::InstallContext c;
    c.updater = feed.updater_factory();
    c.root = [this] { return std::expected<ir::InstallRoot, std::string>(r.root); };
    c.relaunch = [this](corvane_desktop::app::App&) { ++relaunches; };
    return c;
  }

  // Serves a signed package of `version` and its feed at `feed_path`.
  void offer(const std::string& version, const std::string& feed_path = "/updates/latest.json", bool serve_package = true) {
    feed.offer(version, feed_path, serve_package);
  }

  // Markers are plain files in the application data folder; their being there is what counts here,
  // not their content.
  bool marker(const char* name) const { return fs::exists(data / name); }
};

TEST(UpdateInstall, AnInstallInAnotherProcessHoldsTheLock) {
  Chain c;
  c.offer("0.0.104");
  // A valid offer for install_version as well, so its refusal below can come from nothing but the
  // lock.
  c.offer("0.0.99", "/updates/v0.0.99/latest.json");
  // util-linux's flock(1) holds the root's lock in a process of its own:
  // the install in flight, which has armed its after-update markers.
  corvane_testkit::BackgroundChild holder(
      {"/usr/bin/flock", c.r.root.lock_file().string(), "-c", "echo held; read line || true"});
  // flock runs the command once it has the lock, so the line "held" proves that the lock is taken.
  // Going on without it would race the child for the lock.
  ASSERT_EQ(corvane_testkit::line_starting(holder, "held"), std::optional<std::string>("held"));
  // No install of this Chain has run yet, so the test makes the data folder itself before it
  // writes the markers.
  fs::create_directories(c.data);
  for (const char* m : {uc::RESUME_MARKER, uc::PAUSE_MARKER, uc::HIDDEN_MARKER}) std::ofstream(c.data / m) << "1";
  auto locked = inst::InstallLock::acquire(c.r.root);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error(), inst::ALREADY_INSTALLING);
  // Both installs are refused and touch nothing of the one in flight.
  auto refused = run_on_runtime(uc::install_update(c.app, c.context()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), inst::ALREADY_INSTALLING);
  auto refused_version = run_on_runtime(uc::install_version(c.app, "0.0.99", c.context()));
  ASSERT_FALSE(refused_version.has_value());
  EXPECT_EQ(refused_version.error(), inst::ALREADY_INSTALLING);
  // A refused install that cleared the markers would take them from the install in flight, which
  // needs them after its relaunch.
  for (const char* m : {uc::RESUME_MARKER, uc::PAUSE_MARKER, uc::HIDDEN_MARKER}) EXPECT_TRUE(c.marker(m)) << m;
  EXPECT_EQ(c.r.current_version(), "0.0.103");
  EXPECT_EQ(c.relaunches, 0);
  // No request for the package: the lock is tried before the download starts.
  EXPECT_EQ(c.server.requests_for("/pkg/0.0.104").size(), 0u);

  // Once that process has ended, the install goes ahead.
  holder.close_stdin();
  // Closing stdin makes `read` fail at the end of input. The `|| true` turns that into success, so
  // the shell and flock both exit with 0.
  EXPECT_EQ(holder.wait().exit_code, 0);
  auto done = run_on_runtime(uc::install_update(c.app, c.context()));
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(c.r.current_version(), "0.0.104");
  EXPECT_EQ(c.relaunches, 1);
}

// The child of the next test: installs CORVANE_TEST_INSTALL_PACKAGE
// (version 0.0.104) into the root CORVANE_TEST_INSTALL_ROOT. Skipped in any
// other run.
TEST(UpdateInstall, ChildInstallsWhenAsked) {
  const char* root = std::getenv("CORVANE_TEST_INSTALL_ROOT");
  const char* package = std::getenv("CORVANE_TEST_INSTALL_PACKAGE");
  // Both variables are needed. Without them, as in a plain run of the whole program, the test
  // skips itself.
  if (root == nullptr || package == nullptr) GTEST_SKIP() << "runs only as the child of the kill test";
  const ir::InstallRoot r{root};
  auto lock = inst::InstallLock::acquire(r);
  ASSERT_TRUE(lock.has_value()) << lock.error();
  auto installed = inst::install(r, *lock, package, sha_of(package), "0.0.104");
  // Seldom reached under the kill test, which ends this process while install() is still
  // unpacking. The message matters when the install fails before that.
  EXPECT_TRUE(installed.has_value()) << installed.error();
}

TEST(UpdateInstall, AKillMidInstallLeavesTheOldVersionAndTheNextInstallWorks) {
  Root r;
  // Thousands of small members, so the unpacking lasts long enough to be cut.
  auto members = good_members("0.0.104");
  // The folder stands in the list ahead of the files that go into it.
  members.push_back({{"name", "data"}, {"type", "dir"}, {"mode", 0755}});
  for (int i = 0; i < 4000; ++i) {
    members.push_back({{"name", "data/f" + std::to_string(i)}, {"data", std::string(512, 'x')}});
  }
  const fs::path pkg = r.temp.path() / "many.tar.gz";
  make_package(pkg, members);
  corvane_testkit::ChildOptions options;
  options.env = {{"CORVANE_TEST_INSTALL_ROOT", r.root.root.string()}, {"CORVANE_TEST_INSTALL_PACKAGE", pkg.string()}};
  // /proc/self/exe is this test program, so the child is the same binary, narrowed by the filter
  // to the one test that installs.
  corvane_testkit::BackgroundChild child(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=UpdateInstall.ChildInstallsWhenAsked"}, options);
  // Killed once its staging tree holds some of the members.
  auto staging_filled = [&] {
    // With an error code, a versions folder that cannot be opened gives an empty walk, which
    // counts as not filled yet, instead of an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(r.root.versions(), ec)) {
      // f100 is the 101st of 4000 data files in the list, so when it appears the unpacking is well
      // under way with thousands still to come.
      if (e.path().filename().string().starts_with(".staging-") && fs::exists(e.path() / "data" / "f100", ec)) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(corvane_testkit::eventually(staging_filled, 30s));
  // SIGKILL cannot be caught, so no destructor or cleanup of the child runs. What is left on disk
  // is what a crash or a power cut of the program would leave to deal with.
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  // Death by a signal has no exit code of its own and is reported as -1.
  EXPECT_EQ(child.wait().exit_code, -1);

  // The running version is untouched, the lock died with the process, and
  // the next install goes through and sweeps the cut staging tree.
  EXPECT_EQ(r.current_version(), "0.0.103");
  // Proves that the kill landed inside the install: a finished or refused one would have left no
  // staging tree.
  EXPECT_TRUE(r.staging_left());
  auto lock = inst::InstallLock::acquire(r.root);
  ASSERT_TRUE(lock.has_value()) << lock.error();
  auto installed = inst::install(r.root, *lock, pkg, sha_of(pkg), "0.0.104");
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(r.current_version(), "0.0.104");
  EXPECT_FALSE(r.staging_left());
}

// Runs this program's test `child` in a mount namespace of its own (util-linux's
// unshare) with a tmpfs mounted at `at` with `mount_options`; the child finds
// the mount point in CORVANE_TEST_MOUNT. The mount goes with the child.
corvane_testkit::ChildResult run_on_own_tmpfs(const std::string& child, const fs::path& at,
                                              const std::string& mount_options,
                                              std::map<std::string, std::string> env = {}) {
  // The mount point must exist before the shell mounts onto it.
  fs::create_directories(at);
  corvane_testkit::ChildOptions options;
  options.env = std::move(env);
  // Set last, so it wins over a value of the same name in `env`.
  options.env["CORVANE_TEST_MOUNT"] = at.string();
  options.timeout = 60s;
  // The shell gets "sh" as $0, the options as $1 and the mount point as $2. `shift 2` then leaves
  // the program and its filter, and exec puts the program in the shell's place, so the exit code
  // is the test's own. Private propagation keeps the mount out of the parent's namespace.
  return corvane_core::process::run({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                                     "mount -t tmpfs -o \"$1\" corvane-test \"$2\" && shift 2 && exec \"$@\"", "sh",
                                     mount_options, at.string(), fs::read_symlink("/proc/self/exe").string(),
                                     "--gtest_filter=UpdateInstall." + child},
                                    options)
      .value();
}

// The child of the next test: a root on the 4 MiB tmpfs at CORVANE_TEST_MOUNT
// and a package (CORVANE_TEST_INSTALL_PACKAGE) unpacking to 6 MiB.
TEST(UpdateInstall, ChildInstallsIntoAFullRootWhenAsked) {
  const char* mount = std::getenv("CORVANE_TEST_MOUNT");
  const char* package = std::getenv("CORVANE_TEST_INSTALL_PACKAGE");
  if (mount == nullptr || package == nullptr) GTEST_SKIP() << "runs only as the child of the disk-full test";
  // The install root is built on the small tmpfs, while the packages stay on the ordinary disk;
  // thus the unpacking is what runs out of space.
  corvane_testkit::TestInstallRoot r(fs::path(mount) / "root");
  auto lock = inst::InstallLock::acquire(r.root);
  ASSERT_TRUE(lock.has_value()) << lock.error();
  corvane_testkit::LogCapture logs;
  auto installed = inst::install(r.root, *lock, package, sha_of(package), "0.0.104");
  ASSERT_FALSE(installed.has_value());
  // The system's own text for a full disk must reach the caller, so a refusal for another reason
  // does not pass.
  EXPECT_NE(installed.error().find("No space left on device"), std::string::npos) << installed.error();
  EXPECT_TRUE(logs.contains("update install refused"));
  EXPECT_EQ(r.current_version(), "0.0.103");
  EXPECT_FALSE(r.staging_left());
  // The space the staging tree took is back: a small package now installs.
  const fs::path small = fs::path(package).parent_path() / "small.tar.gz";
  auto again = inst::install(r.root, *lock, small, sha_of(small), "0.0.104");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(r.current_version(), "0.0.104");
}

TEST(UpdateInstall, AFullDiskLeavesTheOldVersionAndNoStagingTree) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Root);  // a mount namespace of its own
  TempDir temp;
  auto members = good_members("0.0.104");
  // 6 << 20 is 6,291,456 bytes against a disk of 4,194,304. One repeated letter compresses to very
  // little, so the package stays small and the unpacked member alone is too big.
  members.push_back({{"name", "big"}, {"data", std::string(6 << 20, 'x')}});
  const fs::path pkg = temp.path() / "big.tar.gz";
  make_package(pkg, members);
  // The child looks for this name beside the big package, so the two must share a folder.
  make_package(temp.path() / "small.tar.gz", good_members("0.0.104"));
  auto child = run_on_own_tmpfs("ChildInstallsIntoAFullRootWhenAsked", temp.path() / "small-disk", "size=4m,mode=0700",
                                {{"CORVANE_TEST_INSTALL_PACKAGE", pkg.string()}});
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
  // Exit code 0 is not enough: a skipped test, or a filter that matches none, ends with 0 as well.
  // The OK line shows that the child test really ran.
  EXPECT_NE(child.out.find("[       OK ] UpdateInstall.ChildInstallsIntoAFullRootWhenAsked"), std::string::npos)
      << child.out;
}

// The child of the next test: install_update with the application data on
// the read-only tmpfs at CORVANE_TEST_MOUNT.
TEST(UpdateInstall, ChildUpdatesWithReadOnlyDataWhenAsked) {
  const char* mount = std::getenv("CORVANE_TEST_MOUNT");
  if (mount == nullptr || std::getenv("CORVANE_TEST_READ_ONLY_DATA") == nullptr) {
    GTEST_SKIP() << "runs only as the child of the read-only data test";
  }
  // The data folder alone is read-only; the install root and the cache stay in the Chain's own
  // temporary folder and can be written.
  Chain c{fs::path(mount)};
  c.offer("0.0.104");
  // Stands for the status an earlier check has left, which the failed install has to bring back
  // complete with its notes.
  auto available = uc::status_in("available");
  available.latest = "0.0.104";
  available.notes = "notes of 0.0.104";
  uc::set_status(available);
  auto refused = run_on_runtime(uc::install_update(c.app, c.context()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("Read-only file system"), std::string::npos) << refused.error();
  EXPECT_FALSE(c.server.requests_for("/updates/latest.json").empty());
  // The feed was asked and the package was not, which puts the failure between the check and the
  // download.
  EXPECT_TRUE(c.server.requests_for("/pkg/0.0.104").empty());
  EXPECT_EQ(uc::get_update_status(), available);
  EXPECT_EQ(c.r.current_version(), "0.0.103");
  EXPECT_FALSE(c.r.staging_left());
  EXPECT_EQ(c.relaunches, 0);
}

TEST(UpdateInstall, AReadOnlyDataFolderFailsBeforeTheDownload) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Root);  // a mount namespace of its own
  TempDir temp;
  // "ro" mounts an empty tmpfs that refuses writes even to root, which plain file permissions
  // would not do.
  auto child = run_on_own_tmpfs("ChildUpdatesWithReadOnlyDataWhenAsked", temp.path() / "data", "ro,size=1m,mode=0700",
                                {{"CORVANE_TEST_READ_ONLY_DATA", "1"}});
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
  EXPECT_NE(child.out.find("[       OK ] UpdateInstall.ChildUpdatesWithReadOnlyDataWhenAsked"), std::string::npos)
      << child.out;
}

TEST(UpdateInstall, InstallUpdateSwitchesMarksAndRelaunchesOrRestoresTheStatus) {
  Chain c;
  c.offer("0.0.104");
  // Reports the main window as hidden, which is what makes the install write the hidden marker
  // checked below.
  uc::set_main_window_visibility_probe([] { return std::optional<bool>(false); });
  corvane_testkit::LogCapture logs;
  auto done = run_on_runtime(uc::install_update(c.app, c.context()));
  // The probe is shared by the whole process. It is cleared before the first ASSERT, because a
  // failing ASSERT returns at once and would leave it set for later tests.
  uc::set_main_window_visibility_probe({});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(c.relaunches, 1);
  EXPECT_EQ(c.r.current_version(), "0.0.104");
  EXPECT_TRUE(c.marker(uc::RESUME_MARKER));
  EXPECT_TRUE(c.marker(uc::HIDDEN_MARKER));
  EXPECT_FALSE(c.marker(uc::PAUSE_MARKER));  // hosting never started here
  auto line = logs.find("forward update: downloading + installing");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line->field("version"), "0.0.104");
  // A good install does not reset the status: the relaunch comes next, and here it just counts.
  EXPECT_EQ(uc::get_update_status().state, "downloading");

  // A package answering 404: the markers go and the status comes back.
  Chain d;
  // `d` puts its own cache folder and CA file into the environment over those of `c`, so from here
  // on requests belong to the newest Chain. The last argument leaves the package out while the
  // feed still offers it.
  d.offer("0.0.105", "/updates/latest.json", false);
  auto available = uc::status_in("available");
  available.latest = "0.0.105";
  available.notes = "notes of 0.0.105";
  uc::set_status(available);
  corvane_testkit::LogCapture logs2;
  auto failed = run_on_runtime(uc::install_update(d.app, d.context()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Download request failed with status: 404 Not Found");
  EXPECT_FALSE(d.marker(uc::RESUME_MARKER));
  EXPECT_TRUE(logs2.contains("forward update install failed"));
  // Compares the whole record, so the version and the notes have to come back along with the
  // state.
  EXPECT_EQ(uc::get_update_status(), available);
  EXPECT_EQ(d.relaunches, 0);
  EXPECT_EQ(d.r.current_version(), "0.0.103");
  // With no check before it (or an older offer shown), the status then
  // reads what this install's check found.
  uc::STATUS.set(uc::status_in("idle"));
  ASSERT_FALSE(run_on_runtime(uc::install_update(d.app, d.context())).has_value());
  // The status was reset to idle, so the version and notes can have come from nowhere but the feed
  // read by this install.
  EXPECT_EQ(uc::get_update_status(), available);

  // No update offered: nothing at all happens.
  Chain e;
  UpdateServer::Route none;
  none.status = 204;
  e.server.set("/updates/latest.json", none);
  // Having nothing to install counts as success, not as an error.
  EXPECT_TRUE(run_on_runtime(uc::install_update(e.app, e.context())).has_value());
  EXPECT_FALSE(e.marker(uc::RESUME_MARKER));

  // A copy that cannot update itself fails after its check.
  Chain f;
  f.offer("0.0.104");
  auto ctx = f.context();
  ctx.root = [] { return std::expected<ir::InstallRoot, std::string>(std::unexpected(std::string(ir::NOT_AN_INSTALL_ROOT))); };
  auto refused = run_on_runtime(uc::install_update(f.app, ctx));
  ASSERT_FALSE(refused.has_value());
  // The reason given by the root callback is replaced by the text meant for the user.
  EXPECT_EQ(refused.error(), inst::CANNOT_UPDATE_ITSELF);
  EXPECT_FALSE(f.marker(uc::RESUME_MARKER));
}

TEST(UpdateInstall, InstallVersionTakesAnyReleaseOfItsFeed) {
  Chain c;
  // Older than the running 0.0.103. install_update would pass it over as not newer;
  // install_version takes the version it is asked for.
  c.offer("0.0.102", "/updates/v0.0.102/latest.json");
  auto status_before = uc::get_update_status();
  auto down = run_on_runtime(uc::install_version(c.app, "0.0.102", c.context()));
  ASSERT_TRUE(down.has_value()) << down.error();
  EXPECT_EQ(c.r.current_version(), "0.0.102");
  EXPECT_EQ(c.relaunches, 1);
  EXPECT_TRUE(c.marker(uc::RESUME_MARKER));
  // Installing a chosen version leaves the update status alone, unlike install_update, which moves
  // it to downloading.
  EXPECT_EQ(uc::get_update_status(), status_before);

  // The running build is still reported as 0.0.103, so this also covers asking for the version
  // that is already running.
  c.offer("0.0.103", "/updates/v0.0.103/latest.json");
  EXPECT_TRUE(run_on_runtime(uc::install_version(c.app, "0.0.103", c.context())).has_value());
  EXPECT_EQ(c.r.current_version(), "0.0.103");

  // Three different ways to fail: a text that is no version, a feed path without a route (404),
  // and a feed that answers 204 with no release.
  struct Case {
    const char* version;
    std::string error;
  } cases[] = {
      {"../x", "bad endpoint https://" + c.server.host() + "/updates/v../x/latest.json: not a version text"},
      {"0.0.150", "update feed answered HTTP 404 Not Found"},
      {"0.0.200", "no installable bundle for v0.0.200"},
  };
  UpdateServer::Route none;
  none.status = 204;
  c.server.set("/updates/v0.0.200/latest.json", none);
  for (const auto& k : cases) {
    auto got = run_on_runtime(uc::install_version(c.app, k.version, c.context()));
    ASSERT_FALSE(got.has_value()) << k.version;
    EXPECT_EQ(got.error(), k.error) << k.version;
    // The marker was on disk after the good install above, so a refused call has to leave none
    // behind, not merely write none.
    EXPECT_FALSE(c.marker(uc::RESUME_MARKER)) << k.version;
  }
  // Still the two good installs; no refused one got as far as a relaunch.
  EXPECT_EQ(c.relaunches, 2);
}

}  // namespace
}  // namespace update_install_e2e_test
