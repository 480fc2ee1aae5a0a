#include "corvane_core/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <iterator>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane_testkit/temp_dir.h"

namespace process_test {
namespace {
namespace pr = corvane_core::process;
using namespace std::chrono_literals;

// Whether `pid` still runs (a zombie waiting for its new parent counts as ended).
bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool ends_within(int pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (running(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ChildProcess, RunCapturesBothOutputsAndTheExitCode) {
  auto r = pr::run({"/bin/sh", "-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->timed_out);
}

TEST(ChildProcess, ArgumentsReachTheProgramAsTheyAreWithoutAShell) {
  const std::string tricky = "a b; $(echo x) `id` \"q\" 'q' *";
  auto r = pr::run({"/usr/bin/printf", "%s|%s", tricky, ""});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, tricky + "|");
  EXPECT_EQ(r->exit_code, 0);
}

TEST(ChildProcess, EnvironmentIsInheritedWithOverrides) {
  ::setenv("CORVANE_PROCESS_TEST_INHERITED", "kept", 1);
  auto r = pr::run({"/bin/sh", "-c", "printf '%s %s' \"$CORVANE_PROCESS_TEST_INHERITED\" \"$CORVANE_PROCESS_TEST_SET\""},
                   {.stdin_data = "", .env = {{"CORVANE_PROCESS_TEST_SET", "given"}}, .timeout = 60s});
  ::unsetenv("CORVANE_PROCESS_TEST_INHERITED");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "kept given");
}

// Input larger than a pipe holds, echoed back: feeding it before reading
// would leave both sides blocked on full pipes.
TEST(ChildProcess, LargeInputIsFedWhileOutputIsRead) {
  std::string input(4 << 20, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  auto r = pr::run({"/bin/cat"}, {.stdin_data = input, .env = {}, .timeout = 30s});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_TRUE(r->out == input) << r->out.size() << " bytes back";
}

TEST(ChildProcess, TimeOutKillsTheChild) {
  const auto start = std::chrono::steady_clock::now();
  auto r = pr::run({"/bin/sh", "-c", "printf early; exec sleep 30"}, {.stdin_data = "", .env = {}, .timeout = 200ms});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_EQ(r->out, "early");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ChildProcess, StartFailuresAreErrors) {
  auto missing = pr::run({"/nonexistent/program"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found()) << missing.error().to_string();
  EXPECT_FALSE(pr::run({}));
  EXPECT_FALSE(pr::Child::spawn({""}));
}

TEST(SystemTool, FoundInTheSearchPathOnly) {
  corvane_testkit::TempDir a, b;
  const auto tool = b.path() / "corvane-tool";
  std::ofstream(tool) << "#!/bin/sh\nprintf 'ok\\377%s' \"$1\"\nexit 3\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  std::ofstream(a.path() / "corvane-tool") << "not executable";
  const std::string search = "relative:" + a.path().string() + "::" + b.path().string() + "/";
  EXPECT_EQ(pr::find_program("corvane-tool", search), tool.string());
  EXPECT_EQ(pr::find_program("corvane-tool", a.path().string()), std::nullopt);
  EXPECT_EQ(pr::find_program(tool.string(), ""), tool.string());
  EXPECT_EQ(pr::find_program("", search), std::nullopt);
  EXPECT_EQ(pr::find_program("sh", "/nonexistent:/bin"), "/bin/sh");

  const auto out = pr::run_tool({"corvane-tool", "a b;c"}, search, 5s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "ok\xEF\xBF\xBD" "a b;c");  // the invalid byte replaced, the argument untouched
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(pr::run_tool({"corvane-tool"}, a.path().string(), 5s), std::nullopt);
  EXPECT_EQ(pr::run_tool({}, search, 5s), std::nullopt);
}

TEST(SystemTool, OneRunningPastItsTimeOutIsKilledAndCountsAsNoOutput) {
  corvane_testkit::TempDir dir;
  const auto pid_file = dir.path() / "pid";
  const auto tool = dir.path() / "slow-tool";
  std::ofstream(tool) << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nprintf partial\nexec sleep 30\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pr::run_tool({"slow-tool"}, dir.path().string(), 300ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  int pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(ends_within(pid, 2s));
}

TEST(SystemTool, SearchPathAddsTheAdministrationFolders) {
  const std::string path = pr::tool_search_path();
  EXPECT_TRUE(path.ends_with(":/usr/sbin:/sbin")) << path;
}

TEST(ChildProcess, LinesBothWaysAndTheRestAtWait) {
  auto child = pr::Child::spawn({"/bin/cat"});
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->write_stdin("one\ntwo\nthr"));
  EXPECT_EQ(child->read_line(), "one");
  EXPECT_EQ(child->read_line(), "two");
  EXPECT_EQ(child->read_line(100ms), std::nullopt);  // no newline yet
  const auto r = child->wait();  // closes stdin, so cat ends
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "thr");
}

TEST(ChildProcess, DroppingOrTerminatingAHandleEndsTheChild) {
  int pid = -1;
  {
    auto child = pr::Child::spawn({"/bin/sleep", "30"});
    ASSERT_TRUE(child);
    pid = child->pid();
    pr::Child moved = std::move(*child);  // the moved-from handle owns nothing
    ASSERT_TRUE(running(pid));
  }
  EXPECT_FALSE(running(pid));

  auto child = pr::Child::spawn({"/bin/sleep", "30"});
  ASSERT_TRUE(child);
  child->terminate();
  EXPECT_FALSE(running(child->pid()));
  EXPECT_EQ(child->wait(1s).exit_code, -1);
  child->terminate();  // again: nothing
}

// shutdown_all and the exit handler are once per process: each case runs in
// a child process of its own (a death-test fork).
TEST(ChildProcessShutdown, EndsRunningChildrenAndRefusesNewOnes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto child = pr::Child::spawn({"/bin/sleep", "30"});
        bool ok = child.has_value();
        pr::shutdown_all();
        if (ok) ok = child->wait(5s).exit_code == -1 && !running(child->pid());
        auto later = pr::Child::spawn({"/bin/true"});
        ok = ok && !later && later.error().code == std::errc::operation_canceled;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// "fast" (a plain fork) so that the forked process writes the pid file the
// test itself chose; nothing else runs in this test's process at that point.
TEST(ChildProcessShutdown, ChildrenEndWhenTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "fast");
  corvane_testkit::TempDir tmp;
  const auto pid_file = tmp.path() / "pid";
  EXPECT_EXIT(
      {
        auto child = pr::Child::spawn({"/bin/sleep", "30"});
        if (!child) std::exit(1);
        std::ofstream(pid_file) << child->pid();
        std::exit(0);  // the handle is never destroyed: only the exit handler can end the child
      },
      ::testing::ExitedWithCode(0), "");
  int pid = -1;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(ends_within(pid, 5s));
  if (running(pid)) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace process_test

namespace process_detached_test {
namespace {
namespace pr = corvane_core::process;
using namespace std::chrono_literals;

// The text of `path` once it exists (it is written under another name and
// renamed), or nothing after `limit`.
std::string read_when_there(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(path);
    if (in) return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

// A detached child has a group of its own, /dev/null for its standard
// streams, none of this process's other descriptors, and lives through
// shutdown_all (run in a forked process, as it is once per process). The
// child is looked at from here while it waits, its shell starting nothing
// but sleep: whatever the shell opens for its own work (a pipe, a saved
// descriptor) is closed by then.
TEST(ChildProcessDetached, OwnGroupNullStreamsNoInheritedDescriptorsAndSurvivesShutdown) {
  GTEST_FLAG_SET(death_test_style, "fast");
  corvane_testkit::TempDir tmp;
  const auto ready = tmp.path() / "pid";
  const auto go = tmp.path() / "go";
  // A descriptor without close-on-exec that the child must not see.
  EXPECT_EXIT(
      {
        const int leaked = ::open("/dev/null", O_RDONLY);
        auto pid = pr::spawn_detached(
            {"/bin/sh", "-c",
             "echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; i=0; "
             "while [ ! -e \"$2\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done",
             "sh", ready.string(), go.string()});
        if (!pid || leaked < 0) std::_Exit(1);
        pr::shutdown_all();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  struct Release {
    std::filesystem::path go;
    ~Release() { std::ofstream{go}; }
  } release{go};
  const std::string text = read_when_there(ready, 10s);
  ASSERT_FALSE(text.empty()) << "the detached child did not start";
  const int pid = std::stoi(text);
  ASSERT_TRUE(process_test::running(pid)) << "the detached child did not outlive the process that started it";

  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  ASSERT_TRUE(std::getline(stat, line));
  std::istringstream after_name(line.substr(line.rfind(')') + 1));
  char state = 0;
  int parent = 0, group = 0;
  after_name >> state >> parent >> group;
  EXPECT_EQ(group, pid);
  EXPECT_NE(group, ::getpgrp());

  // The three standard ones, on the null device, and nothing else.
  std::vector<std::string> fds;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    fds.push_back(fd.path().filename().string() + " " + std::filesystem::read_symlink(fd.path(), ec).string());
  }
  ASSERT_FALSE(ec) << ec.message();
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
}

TEST(ChildProcessDetached, NoProgramIsAnError) {
  EXPECT_FALSE(pr::spawn_detached({}));
  EXPECT_FALSE(pr::spawn_detached({"/nonexistent/program"}));
}

}  // namespace
}  // namespace process_detached_test
