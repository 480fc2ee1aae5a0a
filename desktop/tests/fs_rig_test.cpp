// The scripted transfer rig: arming, the script and locator checks, the
// operation line and the event classification, and the runner against the
// process-wide file state with a stand-in for the session loop (a thread that
// answers the queued requests with transfer events).
#include "corvane_desktop/fs_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "corvane_desktop/viewer_commands.h"
#include "corvane_desktop/viewer_fs_commands.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/run_awaitable.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_ca.h"
#include "corvane_testkit/viewer_slot.h"

namespace fs_rig_test {
namespace {

namespace rig = corvane_desktop::fs_rig;
namespace vc = corvane_desktop::viewer_commands;
namespace vf = corvane_desktop::viewer_files;
using vf::FsUiEvent;

// Runs a coroutine of no value to its end on this thread.
void run_to_end(boost::asio::awaitable<void> op) {
  (void)corvane_testkit::run_awaitable([](boost::asio::awaitable<void> inner) -> boost::asio::awaitable<int> {
    // The awaitable comes in as a parameter, so it is moved into the wrapper's coroutine frame and
    // lives as long as the wrapper runs; the lambda itself captures nothing. The 0 returned
    // afterwards only gives run_awaitable a value to hand back.
    co_await std::move(inner);
    co_return 0;
  }(std::move(op)));
}

// Blank counts as missing: both values are trimmed before the check, so "   " disarms just as
// nullopt does. The result is the trimmed script path; the host value decides whether there is one
// but is not part of it.
TEST(FsRig, ArmedOnlyWithBothValues) {
  EXPECT_EQ(rig::rig_fs_script_armed(" host-1 ", " /tmp/s.json \n"), "/tmp/s.json");
  EXPECT_EQ(rig::rig_fs_script_armed("   ", "/tmp/s.json"), std::nullopt);
  EXPECT_EQ(rig::rig_fs_script_armed("host-1", "  "), std::nullopt);
  EXPECT_EQ(rig::rig_fs_script_armed("host-1", std::nullopt), std::nullopt);
  EXPECT_EQ(rig::rig_fs_script_armed(std::nullopt, "/tmp/s.json"), std::nullopt);
}

TEST(FsRig, BlankAutoconnectSpawnsNothing) {
  // The capture has to exist before the first call, since the last check is that none of the three
  // calls logged anything.
  corvane_testkit::LogCapture logs;
  bool called = false;
  rig::Connect connect = [&](std::string) -> boost::asio::awaitable<std::expected<std::string, std::string>> {
    called = true;
    co_return std::string("s");
  };
  // The script path is a usable one in each call here, so the false can only come from the blank
  // or absent host.
  EXPECT_FALSE(rig::spawn_if_armed(nullptr, "  \t ", "/tmp/s.json", connect));
  EXPECT_FALSE(rig::spawn_if_armed(nullptr, std::nullopt, "/tmp/s.json", connect));
  {
    corvane_testkit::ScopedEnv blank("CORVANE_TEST_AUTOCONNECT", "   ");
    corvane_testkit::ScopedEnv script("CORVANE_TEST_FS_SCRIPT", "/tmp/s.json");
    // This variant takes no values from its caller, so both variables have to be set before it
    // runs. It must judge a blank host as spawn_if_armed does.
    EXPECT_FALSE(rig::spawn_from_environment(nullptr));
  }
  EXPECT_FALSE(called);
  EXPECT_TRUE(logs.records().empty()) << logs.dump();
}

// The split is at the first colon, so "home:a:b" gives the path "a:b". Blanks around both halves
// and slashes at the end of the path are dropped before the segments are checked: "home:a//" is
// accepted as "a", while "home:a//b" fails for its empty segment. An empty path is valid and
// stands for the root itself.
TEST(FsRig, SplitLocator) {
  struct Case {
    const char* locator;
    std::optional<std::pair<std::string, std::string>> want;
    const char* error;
  } cases[] = {
      {"home:Documents/a.txt ", std::pair{std::string("home"), std::string("Documents/a.txt")}, nullptr},
      {" vol0 : Music/ ", std::pair{std::string("vol0"), std::string("Music")}, nullptr},
      {"home:", std::pair{std::string("home"), std::string("")}, nullptr},
      {"home:a//", std::pair{std::string("home"), std::string("a")}, nullptr},
      {"home:a:b", std::pair{std::string("home"), std::string("a:b")}, nullptr},
      {"Documents/a.txt", std::nullopt, R"(locator without `root:`: "Documents/a.txt")"},
      {":a.txt", std::nullopt, R"(bad root id in locator ":a.txt")"},
      {"ho/me:a", std::nullopt, R"(bad root id in locator "ho/me:a")"},
      {"ho\\me:a", std::nullopt, R"(bad root id in locator "ho\\me:a")"},
      {"home:/etc/passwd", std::nullopt, R"(rel path must be relative and `/`-separated without `.`/`..`: "home:/etc/passwd")"},
      {"home:a/../b", std::nullopt, R"(rel path must be relative and `/`-separated without `.`/`..`: "home:a/../b")"},
      {"home:./b", std::nullopt, R"(rel path must be relative and `/`-separated without `.`/`..`: "home:./b")"},
      {"home:a\\b", std::nullopt, R"(rel path must be relative and `/`-separated without `.`/`..`: "home:a\\b")"},
      {"home:a//b", std::nullopt, R"(empty path segment in locator "home:a//b")"},
      {"home:a\"b//c", std::nullopt, R"(empty path segment in locator "home:a\"b//c")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locator);
    auto got = rig::split_locator(c.locator);
    if (c.want) {
      // A failed ASSERT leaves the whole test, not just this case, which keeps the dereference
      // below from touching a result that holds an error.
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      // The message quotes the locator with escapes: the input ho\me:a, with one backslash, must
      // appear with two, and a quote inside a locator appears as \".
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// Parsing turns each op into a PlannedOp with both locators already split, so a bad locator is
// reported before anything runs.
TEST(FsRig, ParseScript) {
  auto ok = rig::parse_script(R"({"ops":[
      {"op":"push","local":"home:Documents/a.txt ","remote_dir":"home:"},
      {"op":"pull","remote":"vol0:clip.mov","local_dir":"home:Downloads/"}],
    "ready_timeout_s":2,"op_timeout_s":null})");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->ops.size(), 2u);
  // In order: the file's root and path, the target directory's root and path, the bare file name
  // taken from the last path segment, and whether it is a pull. The target "home:" gives an empty
  // directory path, and the blank after a.txt is gone from both the path and the name.
  EXPECT_EQ(ok->ops[0], (rig::PlannedOp{"home", "Documents/a.txt", "home", "", "a.txt", false}));
  EXPECT_EQ(ok->ops[1], (rig::PlannedOp{"vol0", "clip.mov", "home", "Downloads", "clip.mov", true}));
  EXPECT_EQ(ok->ready_timeout, std::chrono::seconds(2));
  // An explicit null means the same as leaving the key out: the default of 1200 seconds applies.
  EXPECT_EQ(ok->op_timeout, std::chrono::seconds(1200));
  auto defaults = rig::parse_script(R"({"ops":[{"op":"pull","remote":"h:f","local_dir":"h:"}]})");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->ready_timeout, std::chrono::seconds(90));

  struct Case {
    const char* name;
    const char* text;
    const char* error;  // exact, or the prefix when it ends in "…"
  } cases[] = {
      {"empty ops", R"({"ops":[]})", "script has no ops"},
      {"extra top-level key", R"({"ops":[],"extra":1})", "script json: …"},
      {"repeated top-level key", R"({"ops":[],"ops":[]})", "script json: …"},
      {"extra op field", R"({"ops":[{"op":"push","local":"h:a","remote_dir":"h:","x":"y"}]})", "script json: …"},
      {"repeated op field", R"({"ops":[{"op":"push","local":"h:a","local":"h:b","remote_dir":"h:"}]})",
       "script json: …"},
      {"the other variant's field", R"({"ops":[{"op":"push","remote":"h:a","remote_dir":"h:"}]})", "script json: …"},
      {"unknown op", R"({"ops":[{"op":"copy","local":"h:a","remote_dir":"h:"}]})", "script json: …"},
      {"missing field", R"({"ops":[{"op":"pull","remote":"h:a"}]})", "script json: …"},
      {"negative timeout", R"({"ops":[{"op":"pull","remote":"h:a","local_dir":"h:"}],"ready_timeout_s":-1})",
       "script json: …"},
      {"not json", "{", "script json: …"},
      {"file locator names a root", R"({"ops":[{"op":"push","local":"home:","remote_dir":"home:"}]})",
       "op 0: the file locator names a root, not a file"},
      {"bad second locator", R"({"ops":[{"op":"pull","remote":"h:a","local_dir":"h:"},{"op":"pull","remote":"h:b","local_dir":"nocolon"}]})",
       R"(op 1: locator without `root:`: "nocolon")"},
      {"file locator first", R"({"ops":[{"op":"push","local":":x","remote_dir":"nocolon"}]})",
       R"(op 0: bad root id in locator ":x")"},
  };
  // The cases also pin the order of the checks. An unknown key beside an empty ops list is a json
  // error, so the shape is judged before the count of ops. When both locators of an op are bad,
  // the file's is the one reported. Ops are numbered from 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = rig::parse_script(c.text);
    ASSERT_FALSE(got);
    const std::string want = c.error;
    if (want.ends_with("…")) {
      // The ellipsis is several bytes long, so its own size is cut off rather than one character:
      // in UTF-8 "script json: …" is 16 bytes and leaves a prefix of 13.
      const auto prefix = want.substr(0, want.size() - std::string("…").size());
      EXPECT_TRUE(got.error().starts_with(prefix)) << got.error();
      // The prefix alone is not enough; some detail has to follow it.
      EXPECT_GT(got.error().size(), prefix.size()) << got.error();
    } else {
      EXPECT_EQ(got.error(), want);
    }
  }
}

TEST(FsRig, OperationLine) {
  const rig::PlannedOp clip{"vol0", "clip.mov", "home", "", "clip.mov", true};
  // Rates come from the elapsed time, not the transfer time: 10,000,000 bytes in 2000 ms is 5.00
  // million bytes a second, or 40.0 Mbit/s. Using the 1600 ms would have given 6.25.
  EXPECT_EQ(rig::format_op_line(clip, 10'000'000, 2000, 1600, "lan", "ok"),
            "[CV-RIG-FS] op=pull file=clip.mov bytes=10000000 elapsed_ms=2000 mbps=5.00 mbit_s=40.0 xfer_ms=1600 "
            "transport=lan result=ok");
  const rig::PlannedOp push{"home", "a/b.txt", "home", "", "b.txt", false};
  // With an elapsed time of 0 ms the rates must print as zero instead of dividing by it, and a
  // transfer that never started prints xfer_ms=none.
  EXPECT_EQ(rig::format_op_line(push, 5, 0, std::nullopt, "none", "err:unsupported"),
            "[CV-RIG-FS] op=push file=b.txt bytes=5 elapsed_ms=0 mbps=0.00 mbit_s=0.0 xfer_ms=none transport=none "
            "result=err:unsupported");
  EXPECT_EQ(rig::caps_hex(0x06), "0x06");
  EXPECT_EQ(rig::caps_hex(0x00), "0x00");
  EXPECT_EQ(rig::caps_hex(0x3e), "0x3e");
}

// An op is matched to its events by direction: "receive" belongs to a pull and "send" to a push,
// and a transfer event of the other direction leaves the op undecided. Request errors, timeouts
// and a failed "browse" carry no such direction and fail the op. A request error's text includes
// its code, as in not_found(1).
TEST(FsRig, ClassifyEvents) {
  using rig::Outcome;
  struct Case {
    const char* name;
    FsUiEvent event;
    bool pull;
    Outcome want;
  } cases[] = {
      {"error of any request", FsUiEvent{FsUiEvent::Error{4, 1, "not_found"}}, true, rig::Failed{"not_found(1)"}},
      {"timed out", FsUiEvent{FsUiEvent::TimedOut{4}}, false, rig::Failed{"request_timed_out"}},
      {"started, same direction", FsUiEvent{FsUiEvent::Started{9, "receive", "f", 3}}, true, rig::TransferStarted{}},
      {"started, other direction", FsUiEvent{FsUiEvent::Started{9, "send", "f", 3}}, true, rig::Undecided{}},
      {"completed", FsUiEvent{FsUiEvent::Completed{9, "send", "f", std::nullopt, 3}}, false, rig::Succeeded{3}},
      {"completed, other direction", FsUiEvent{FsUiEvent::Completed{9, "send", "f", std::nullopt, 3}}, true,
       rig::Undecided{}},
      {"failed", FsUiEvent{FsUiEvent::Failed{9, "receive", "io_error"}}, true, rig::Failed{"io_error"}},
      {"failed browse", FsUiEvent::failed(0, "browse", "ERR_FS_BUSY"), false, rig::Failed{"ERR_FS_BUSY"}},
      {"failed, other direction", FsUiEvent::failed(0, "send", "cancelled"), true, rig::Undecided{}},
      {"progress", FsUiEvent{FsUiEvent::Progress{9, "receive", 1, 3}}, true, rig::Undecided{}},
      {"listing", FsUiEvent{FsUiEvent::Listing{1, "h", "", {}, "", false}}, true, rig::Undecided{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rig::classify(c.event, c.pull), c.want);
  }
}

// ---------------------------------------------------------------- the runner

// A session loop's stand-in: answers every queued push or pull, a file
// named "missing.bin" with the host's not-found error, others with a started
// and a completed transfer of 1,000 bytes; `drop_on_first` ends the session
// (as a lost connection would) when the first transfer request arrives.
class FakeLoop {
 public:
  // The thread starts in the constructor's body, after the members it reads have been initialised;
  // thread_ is also declared last.
  explicit FakeLoop(bool drop_on_first = false) : drop_on_first_(drop_on_first) {
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeLoop() {
    // The flag is looked at once per pass, so the join waits for the current pass and its 10 ms
    // sleep. Destroying the thread object without the join would terminate the program.
    stop_ = true;
    thread_.join();
  }
  int transfers() const { return transfers_.load(); }

 private:
  void loop() {
    // Only transfers that succeed use up an id: with the second of three pulls missing, the first
    // gets 0x80000000 and the third 0x80000001.
    std::uint32_t next_id = 0x8000'0000;
    while (!stop_) {
      std::deque<vf::FsRequest> taken;
      {
        auto& q = vf::requests::Q();
        std::lock_guard lock(q.mu);
        // Swapping takes the whole queue in one short hold of the lock. The lock is released at
        // the end of this block, so the answers below are pushed without holding it.
        taken.swap(q.q);
      }
      for (auto& request : taken) {
        std::optional<std::pair<bool, std::string>> transfer;  // (pull, file path)
        if (auto* push = std::get_if<vf::FsRequest::Push>(&request.value)) transfer = {false, push->local_path};
        if (auto* pull = std::get_if<vf::FsRequest::Pull>(&request.value)) transfer = {true, pull->remote_path};
        // Other kinds of request have already left the queue with the swap and are dropped here
        // without an answer.
        if (!transfer) continue;
        // Counted before the outcome is chosen, so a dropped or not-found request counts too.
        ++transfers_;
        if (drop_on_first_) {
          // The temporary status object is gone at the end of this statement, before
          // session_ended() runs, and the state already reads Failed by then.
          vc::viewer_status()->connection_state = vc::ViewerConnectionState::Failed;
          vf::session_ended();
          drop_on_first_ = false;
          continue;
        }
        const std::string dir(transfer->first ? vf::DIR_RECEIVE : vf::DIR_SEND);
        if (transfer->second.ends_with("missing.bin")) {
          // No started event comes first, which is why the op's line shows xfer_ms=none and
          // bytes=0.
          vf::push_event(FsUiEvent{FsUiEvent::Error{7, 1, "not_found"}});
          continue;
        }
        const std::uint32_t id = next_id++;
        vf::push_event(FsUiEvent{FsUiEvent::Started{id, dir, "f", 1000}});
        vf::push_event(FsUiEvent{FsUiEvent::Progress{id, dir, 500, 1000}});
        vf::push_event(FsUiEvent{FsUiEvent::Completed{id, dir, "f", std::nullopt, 1000}});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  bool drop_on_first_;
  std::atomic<bool> stop_{false};
  std::atomic<int> transfers_{0};
  std::thread thread_;
};

// The viewer's state is process-wide, so it is reset both before and after each test: nothing left
// by an earlier test leaks in, and nothing leaks out.
class FsRigRun : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() { corvane_testkit::reset_viewer_files(); }
  // Sets what the runner needs to see as ready: a Streaming connection, the peer's capabilities
  // and a live session. It must be called before run_script, or the run waits for its ready
  // timeout.
  static void streaming_session(std::uint8_t caps) {
    {
      auto status = vc::viewer_status();
      status->connection_state = vc::ViewerConnectionState::Streaming;
      status->transport = "lan";
    }
    vf::PEER_CAPS = caps;
    vf::SESSION_LIVE = true;
  }
  std::string script(const std::string& text) {
    const auto path = temp_.path() / "script.json";
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // path is returned. A second call in the same test replaces the file.
    std::ofstream(path) << text;
    return path.string();
  }
  static std::vector<std::string> rig_lines(const corvane_testkit::LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
      if (r.message.starts_with("[CV-RIG-FS]")) out.push_back(r.message);
    }
    return out;
  }
  corvane_testkit::TempDir temp_;
};

constexpr const char* THREE_OPS = R"({"ops":[
    {"op":"pull","remote":"home:one.bin","local_dir":"home:"},
    {"op":"pull","remote":"home:missing.bin","local_dir":"home:"},
    {"op":"pull","remote":"home:three.bin","local_dir":"home:"}],"ready_timeout_s":5})";

TEST_F(FsRigRun, ThreeOpsWithTheSecondFailing) {
  if (!vf::local_available()) GTEST_SKIP() << "this machine's file provider has no roots (no home folder)";
  streaming_session(0x06);
  FakeLoop loop;
  corvane_testkit::LogCapture logs;
  // This blocks the test's thread until the script ends, so the answers have to come from
  // FakeLoop's own thread.
  run_to_end(rig::run_script(script(THREE_OPS)));
  const auto lines = rig_lines(logs);
  // Seven lines: armed, ready, control requested, one for each of the three ops, and done. The
  // assert also keeps the indexing below in range.
  ASSERT_EQ(lines.size(), 7u) << logs.dump();
  EXPECT_EQ(lines[0], "[CV-RIG-FS] armed CORVANE_TEST_FS_SCRIPT");
  EXPECT_TRUE(lines[1].starts_with("[CV-RIG-FS] ready after ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" ms transport=lan peer_caps=0x06 ops=3")) << lines[1];
  EXPECT_EQ(lines[2], "[CV-RIG-FS] control requested (MSG_CONTROL_STATE view_only=false)");
  EXPECT_TRUE(lines[3].starts_with("[CV-RIG-FS] op=pull file=one.bin bytes=1000 ")) << lines[3];
  EXPECT_TRUE(lines[3].ends_with(" transport=lan result=ok")) << lines[3];
  EXPECT_EQ(lines[3].find("xfer_ms=none"), std::string::npos) << lines[3];
  EXPECT_TRUE(lines[4].starts_with("[CV-RIG-FS] op=pull file=missing.bin bytes=0 ")) << lines[4];
  EXPECT_TRUE(lines[4].ends_with(" xfer_ms=none transport=lan result=err:not_found(1)")) << lines[4];
  // The third op still runs and succeeds: a failed op does not stop the script, it only turns the
  // final result into err.
  EXPECT_TRUE(lines[5].ends_with(" result=ok")) << lines[5];
  EXPECT_EQ(lines[6], "[CV-RIG-FS] done ok=2 err=1 result=err");
  // Control was asked for and given back.
  EXPECT_TRUE(vc::VIEWER_VIEW_ONLY->load());
  EXPECT_EQ(loop.transfers(), 3);
}

TEST_F(FsRigRun, SessionLostDuringTheFirstOp) {
  if (!vf::local_available()) GTEST_SKIP() << "this machine's file provider has no roots (no home folder)";
  streaming_session(0x06);
  FakeLoop loop(/*drop_on_first=*/true);
  corvane_testkit::LogCapture logs;
  run_to_end(rig::run_script(script(THREE_OPS)));
  const auto lines = rig_lines(logs);
  // Three opening lines, then two for each op (its result and the notice that the session left
  // Streaming), then done: 3 + 3 * 2 + 1 = 10.
  ASSERT_EQ(lines.size(), 10u) << logs.dump();
  EXPECT_TRUE(lines[3].ends_with(" result=err:session_lost")) << lines[3];
  EXPECT_EQ(lines[4], "[CV-RIG-FS] session left Streaming mid-script");
  // Only the op in flight reports session_lost. The later ones find no session to run in and fail
  // as unsupported, but each still gets its line and counts as an error.
  EXPECT_TRUE(lines[5].ends_with(" result=err:unsupported")) << lines[5];
  EXPECT_TRUE(lines[7].ends_with(" result=err:unsupported")) << lines[7];
  EXPECT_EQ(lines[9], "[CV-RIG-FS] done ok=0 err=3 result=err");
  EXPECT_TRUE(vc::VIEWER_VIEW_ONLY->load());
  EXPECT_EQ(logs.count("[CV-RIG-FS] session left Streaming mid-script"), 3u);
}

// Streaming alone is not readiness: the capabilities and the live flag stay unset here, so the
// wait runs out after the script's one second.
TEST_F(FsRigRun, NeverReadyAndBadScripts) {
  {
    auto status = vc::viewer_status();
    status->connection_state = vc::ViewerConnectionState::Streaming;
  }
  corvane_testkit::LogCapture logs;
  const std::string never = R"({"ops":[{"op":"pull","remote":"h:a","local_dir":"h:"},
      {"op":"push","local":"h:b","remote_dir":"h:"}],"ready_timeout_s":1})";
  run_to_end(rig::run_script(script(never)));
  // Both planned ops count as errors although neither was started.
  const auto line = logs.find("[CV-RIG-FS] done ok=0 err=2 result=err:not_ready streaming=true peer_caps=0x00");
  ASSERT_TRUE(line) << logs.dump();
  EXPECT_EQ(line->level, corvane_core::logging::Level::Error);
  EXPECT_FALSE(logs.contains("[CV-RIG-FS] control requested (MSG_CONTROL_STATE view_only=false)"));

  logs.clear();
  run_to_end(rig::run_script(script(R"({"ops":[]})")));
  // Here err=0, since a script that fails to parse has no planned ops to count.
  EXPECT_EQ(rig_lines(logs), (std::vector<std::string>{"[CV-RIG-FS] armed CORVANE_TEST_FS_SCRIPT",
                                                        "[CV-RIG-FS] done ok=0 err=0 result=err:script has no ops"}));
  logs.clear();
  run_to_end(rig::run_script((temp_.path() / "absent.json").string()));
  const auto lines = rig_lines(logs);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("[CV-RIG-FS] done ok=0 err=0 result=err:read script: ")) << lines[1];
}

TEST_F(FsRigRun, ConnectFailureRunsNoScript) {
  corvane_testkit::LogCapture logs;
  rig::Connect refuse = [](std::string) -> boost::asio::awaitable<std::expected<std::string, std::string>> {
    co_return std::unexpected(std::string("Host not paired."));
  };
  // The script is valid, so the absence of rig lines below is due to the refused connection alone.
  run_to_end(rig::run(nullptr, "host-1", script(THREE_OPS), refuse));
  const auto armed = logs.find("[CV-VIEW] RIG AUTOCONNECT armed CORVANE_TEST_AUTOCONNECT");
  ASSERT_TRUE(armed);
  EXPECT_EQ(*armed->field("host"), "host-1");
  const auto failed = logs.find("[CV-VIEW] RIG AUTOCONNECT failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed->field("error"), "Host not paired.");
  EXPECT_TRUE(rig_lines(logs).empty());

  logs.clear();
  rig::Connect accept = [](std::string) -> boost::asio::awaitable<std::expected<std::string, std::string>> {
    co_return std::string("connecting");
  };
  // Without a script the connection is still made and logged, but the script runner is not armed.
  run_to_end(rig::run(nullptr, "host-1", std::nullopt, accept));
  const auto started = logs.find("[CV-VIEW] RIG AUTOCONNECT started");
  ASSERT_TRUE(started);
  EXPECT_EQ(*started->field("session_id"), "connecting");
  EXPECT_TRUE(rig_lines(logs).empty());
}

}  // namespace
}  // namespace fs_rig_test
