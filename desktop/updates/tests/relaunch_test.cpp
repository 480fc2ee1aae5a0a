// Relaunch after an update. The install root is recognised only in its own
// shape; the helper starts the new program only once the old process has
// ended, without arguments, in a group of its own. Outside an install root
// the program restarts itself with its arguments after a WARN line.
//
// The old process is this test program started again (a copy placed in a
// test install root, or the build tree's) with CORVANE_RELAUNCH_ROLE_DIR
// set: it runs only RelaunchRole, which calls restart_after_update and
// takes two seconds to exit.
#include "corvane_desktop/relaunch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "corvane_core/logging.h"
#include "corvane_core/process.h"
#include "corvane_desktop/install_root.h"
#include "corvane_testkit/headless_app.h"
#include "corvane_testkit/temp_dir.h"

namespace relaunch_test {
namespace {

namespace fs = std::filesystem;
namespace ir = corvane_desktop::install_root;
namespace relaunch = corvane_desktop::relaunch;
using namespace std::chrono_literals;

// The started processes find the shared directory through this variable, and the shell program of
// the install-root test expands the same name, so it has to pass from the old process through the
// helper to the new program.
constexpr const char* kRoleEnv = "CORVANE_RELAUNCH_ROLE_DIR";

// Uses the system clock because times are compared between processes, and the shell program takes
// its own from `date`. A steady clock's count would have no relation to that.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A file that is missing or cannot be opened gives an empty string, which wait_for_record takes as
// "not written yet".
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes <root>/versions/<name>/bin/corvane-desktop (a link to `program`
// when given, else empty) and current -> versions/<name>.
fs::path make_root(const fs::path& root, const std::string& name, const fs::path& program = {}) {
  const fs::path bin = root / "versions" / name / "bin";
  fs::create_directories(bin);
  // Sets 0700 whatever the umask is, since a root that its group may write is refused, as the end
  // of the first test shows.
  fs::permissions(root, fs::perms::owner_all);
  if (program.empty()) {
    std::ofstream(bin / ir::PROGRAM_NAME) << "";
  } else {
    std::error_code ec;
    // A hard link puts the program's own path inside the root, where a symbolic link would resolve
    // back to the build tree. Hard links cannot cross file systems, so a temporary directory on
    // another one gets a copy instead.
    fs::create_hard_link(program, bin / ir::PROGRAM_NAME, ec);
    if (ec) fs::copy_file(program, bin / ir::PROGRAM_NAME);
  }
  // The target is relative, "versions/<name>", the form the tests accept; an absolute target is
  // refused. Creating the link throws when `current` exists, so a root is made once and a caller
  // that switches versions removes the link first.
  fs::create_directory_symlink(fs::path("versions") / name, root / "current");
  return bin / ir::PROGRAM_NAME;
}

TEST(InstallRoot, RecognisedOnlyInItsOwnShape) {
  corvane_testkit::TempDir temp;
  const fs::path root = temp.path() / "root";
  const fs::path program = make_root(root, "0.0.103-0123456789ab");
  auto found = ir::install_root_of(program);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->root, root);
  EXPECT_EQ(found->current_program(), root / "current" / "bin" / "corvane-desktop");

  // current naming another installed version still makes a root (the
  // state right after an install switched it).
  fs::create_directories(root / "versions" / "0.0.104-aaaaaaaaaaaa" / "bin");
  // Removes the link itself and leaves the version folder it names, which `program` still lies in.
  fs::remove(root / "current");
  fs::create_directory_symlink("versions/0.0.104-aaaaaaaaaaaa", root / "current");
  EXPECT_TRUE(ir::install_root_of(program).has_value());

  // Each path breaks the <root>/versions/<name>/bin/corvane-desktop shape in one respect or more,
  // while the root on disk stays valid, so the refusal comes from the path alone.
  struct Case {
    const char* what;
    fs::path program;
  } unmatched[] = {
      {"another program name", root / "versions" / "0.0.103-0123456789ab" / "bin" / "other"},
      {"not under bin", root / "versions" / "0.0.103-0123456789ab" / "corvane-desktop"},
      {"not under versions", temp.path() / "x" / "v" / "bin" / "corvane-desktop"},
      {"a relative path", "versions/v/bin/corvane-desktop"},
      {"a build tree", "/usr/bin/corvane-desktop"},
  };
  for (const auto& c : unmatched) {
    auto r = ir::install_root_of(c.program);
    // Stops here on a wrongly accepted path, because error() may not be read from an expected that
    // holds a value.
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), ir::NOT_AN_INSTALL_ROOT) << c.what;
  }

  // Points `current` at `target`, or leaves no link at all for an empty one, then asks again about
  // the same program. Removing a missing link is no error, so calls can follow each other in any
  // order.
  auto with_current = [&](const fs::path& target) {
    fs::remove(root / "current");
    if (!target.empty()) fs::create_directory_symlink(target, root / "current");
    return ir::install_root_of(program);
  };
  // The refused targets are an absolute path, one that goes through "..", one outside versions,
  // and no link at all. The last call leaves the name free for the folder made next.
  EXPECT_FALSE(with_current("/tmp").has_value());
  EXPECT_FALSE(with_current("versions/../versions/x").has_value());
  EXPECT_FALSE(with_current("elsewhere/x").has_value());
  EXPECT_FALSE(with_current({}).has_value());
  fs::create_directory(root / "current");  // a folder, not a link
  EXPECT_FALSE(ir::install_root_of(program).has_value());
  fs::remove(root / "current");
  // Brings back a valid link, so that the refusals below can only come from the permissions.
  with_current("versions/0.0.103-0123456789ab");

  // A root others may write is not one this copy updates itself in.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_write);
  auto shared = ir::install_root_of(program);
  ASSERT_FALSE(shared.has_value());
  EXPECT_NE(shared.error().find("may be written by other users"), std::string::npos) << shared.error();
  fs::permissions(root, fs::perms::owner_all);
  // The root is private again at this point, so this refusal shows that the mode of the versions
  // folder counts as well.
  fs::permissions(root / "versions", fs::perms::owner_all | fs::perms::others_write);
  EXPECT_FALSE(ir::install_root_of(program).has_value());
}

TEST(Relaunch, HelperScriptIsConstantAndTakesThePidAndProgramAsArguments) {
  // Pins the script's length, so an edit that changes it fails here.
  EXPECT_EQ(relaunch::HELPER_SCRIPT.size(), 68u);
  // After `sh -c script`, the next word becomes $0, so "sh" fills that place, the pid is $1 and
  // the program $2. The space and the $(x) show that the path travels as one argument and is not
  // pasted into shell text.
  const auto argv = relaunch::helper_argv(4242, {"/a b/$(x)/corvane-desktop"});
  const std::vector<std::string> want{"/bin/sh", "-c", std::string(relaunch::HELPER_SCRIPT), "sh", "4242",
                                      "/a b/$(x)/corvane-desktop"};
  EXPECT_EQ(argv, want);
}

// The old process: arms the relaunch, and its exit takes two seconds.
TEST(RelaunchRole, RunsWhenStartedByTheRelaunchTest) {
  const char* dir_env = std::getenv(kRoleEnv);
  // In an ordinary run of the whole test program the variable is unset and this test does nothing.
  if (dir_env == nullptr) GTEST_SKIP() << "started by the relaunch tests only";
  const fs::path dir(dir_env);
  // The restarted program inherits the same variable and arguments, so only the "armed" file tells
  // it from the first run. Without this branch it would arm and restart again without end.
  if (fs::exists(dir / "armed")) {
    // The restart outside an install root: this program again.
    std::ofstream out(dir / "record");
    // Writes time, pid, process group, argument count and the arguments, the layout
    // wait_for_record reads. The count leaves out the program's own name, as $# does in the shell.
    // std::fixed keeps the whole seconds and six decimals, which the default six significant
    // digits would lose.
    out << std::fixed << now_seconds() << " " << ::getpid() << " " << ::getpgrp() << " " << relaunch::running_command().size() - 1;
    for (std::size_t i = 1; i < relaunch::running_command().size(); ++i) out << " " << relaunch::running_command()[i];
    out << "\n";
    return;
  }
  corvane_core::logging::init_from_env();
  corvane_desktop::app::App handle(std::make_shared<corvane_testkit::HeadlessMainThread>(), dir / "data");
  handle.set_exit_handler([dir](int code) {
    // The temporary stream is closed at the end of this statement, so the time is on disk before
    // the sleep begins. Armed at 100.5, the process cannot end before 102.5, and a start recorded
    // earlier than that did not wait for it.
    std::ofstream(dir / "armed") << std::fixed << now_seconds() << "\n";
    std::this_thread::sleep_for(2s);
    std::_Exit(code);
  });
  relaunch::restart_after_update(handle);
}

struct Record {
  double at = 0;
  int pid = 0;
  int pgid = 0;
  std::vector<std::string> args;
};

// Polls until the text ends in a line feed, the last thing written, so a partly written record is
// not parsed. The limit runs on the steady clock, which changes of the system time do not move.
std::optional<Record> wait_for_record(const fs::path& file, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const std::string text = slurp(file);
    if (text.ends_with("\n")) {
      std::istringstream in(text);
      Record r;
      std::size_t n = 0;
      in >> r.at >> r.pid >> r.pgid >> n;
      // Stops at the announced count. With no arguments the shell program still prints one space
      // after the 0, and the list stays empty.
      for (std::string a; r.args.size() < n && in >> a;) r.args.push_back(a);
      return r;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

double armed_at(const fs::path& dir) {
  double t = 0;
  std::ifstream(dir / "armed") >> t;
  return t;
}

TEST(Relaunch, InstallRootsCurrentProgramStartsWithoutArgumentsAfterTheOldProcessEnded) {
  corvane_testkit::TempDir temp;
  const fs::path root = temp.path() / "root";
  const fs::path old_program = make_root(root, "0.0.103-0123456789ab", ir::running_program());
  // The new version's program records its start.
  const fs::path new_bin = root / "versions" / "0.0.104-0123456789ab" / "bin";
  fs::create_directories(new_bin);
  // Writes the same layout as RelaunchRole, but into record.tmp, and renames it at the end, so the
  // poll sees the whole record or none. `tr` strips the padding `ps` may put before the group id.
  std::ofstream(new_bin / "corvane-desktop")
      << "#!/bin/sh\nprintf '%s %s %s %s' \"$(date +%s.%N)\" $$ \"$(ps -o pgid= -p $$ | tr -d ' ')\" $# > \"$"
      << kRoleEnv << "/record.tmp\"\nprintf ' %s' \"$@\" >> \"$" << kRoleEnv << "/record.tmp\"\necho >> \"$"
      << kRoleEnv << "/record.tmp\"\nmv \"$" << kRoleEnv << "/record.tmp\" \"$" << kRoleEnv << "/record\"\n";
  // A newly written file has no execute permission, and the helper could not start it without
  // this.
  fs::permissions(new_bin / "corvane-desktop", fs::perms::owner_all);
  // Switches `current` before the old program runs, as an installed update would, so the program
  // started next is the script and not the old one.
  fs::remove(root / "current");
  fs::create_directory_symlink("versions/0.0.104-0123456789ab", root / "current");

  // The filter limits the child to RelaunchRole, and "--hidden" is there to show that the new
  // program does not receive it.
  auto old = corvane_core::process::Child::spawn({old_program.string(), "--gtest_filter=RelaunchRole.*", "--hidden"},
                                                 {{kRoleEnv, temp.path().string()}});
  ASSERT_TRUE(old.has_value());
  const auto out = old->wait(30s);
  EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
  EXPECT_NE((out.out + out.err).find("[CV-UPDATE] relaunch helper armed (own process group) — exiting"),
            std::string::npos)
      << out.out << out.err;
  auto record = wait_for_record(temp.path() / "record", 10s);
  ASSERT_TRUE(record.has_value()) << "the new program did not start";
  EXPECT_GE(record->at, armed_at(temp.path()) + 2.0) << "started before the old process had ended";
  EXPECT_TRUE(record->args.empty());
  // A process whose group id equals its own pid leads that group, so the new program is not tied
  // to the group of the old one.
  EXPECT_EQ(record->pgid, record->pid) << "the helper is not in a group of its own";
  EXPECT_NE(record->pgid, ::getpgrp());
}

TEST(Relaunch, OutsideAnInstallRootTheProgramRestartsWithItsArguments) {
  corvane_testkit::TempDir temp;
  // Started by its build path, the program is refused as an install root and takes the fallback.
  // The second run is then this same binary, which writes its record through the "armed" branch.
  auto old = corvane_core::process::Child::spawn(
      {ir::running_program().string(), "--gtest_filter=RelaunchRole.*", "--hidden"}, {{kRoleEnv, temp.path().string()}});
  ASSERT_TRUE(old.has_value());
  const auto out = old->wait(30s);
  EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
  const std::string logged = out.out + out.err;
  EXPECT_NE(logged.find("[CV-UPDATE] relaunch helper unavailable — falling back to app.restart()"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find(ir::NOT_AN_INSTALL_ROOT), std::string::npos) << logged;
  auto record = wait_for_record(temp.path() / "record", 20s);
  ASSERT_TRUE(record.has_value()) << "the program did not start again";
  EXPECT_GE(record->at, armed_at(temp.path()) + 2.0);
  // Both arguments must come back unchanged and in order, including the test filter, without which
  // the second run would not be limited to RelaunchRole.
  EXPECT_EQ(record->args, (std::vector<std::string>{"--gtest_filter=RelaunchRole.*", "--hidden"}));
}

}  // namespace
}  // namespace relaunch_test
