// The copy-plan command, the transfer window's file commands against the
// process-wide flags and the local provider, and the transfer glyph.
#include "corvane_desktop/viewer_fs_commands.h"

#include <gtest/gtest.h>

#include "corvane_testkit/fake_file_provider.h"
#include "corvane_testkit/golden.h"
#include "corvane_testkit/headless_app.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/file_manager_mock.h"
#include "corvane_testkit/private_bus.h"
#include "corvane_testkit/test_ca.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/viewer_slot.h"

namespace viewer_fs_commands_test {
namespace {

namespace vc = corvane_desktop::viewer_commands;
namespace vf = corvane_desktop::viewer_files;
using vc::PlanNodeArg;

// Every flag and queue of the file state back to a fresh process's.
class FileState : public ::testing::Test {
 protected:
  // The flags and the request queue are process-wide, so they are cleared before each test as well
  // as after it: a test neither inherits another's state nor leaves its own behind.
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() { corvane_testkit::reset_viewer_files(); }
  // Puts a session in place without a host: the capability byte first, then the live flag. A test
  // may call it again to swap the byte while the session runs, as the queueing test does to go
  // from 0x06 to 0x36.
  static void live(std::uint8_t caps) {
    vf::PEER_CAPS = caps;
    vf::SESSION_LIVE = true;
  }
  // Counts the requests under the queue's own lock and leaves them in place, so a test can ask
  // more than once whether a refused command queued anything.
  static std::size_t queued() {
    auto& q = vf::requests::Q();
    std::lock_guard lock(q.mu);
    return q.q.size();
  }
};

// The leading fields of a node are its name, its kind (1 a file, 2 a folder) and its bytes; the
// children come last. This tree has three folders, one of them empty, and three files, one of them
// empty, for 11 + 0 + 22 = 33 bytes.
PlanNodeArg reports() {
  return PlanNodeArg{"Reports",
                     2,
                     0,
                     0,
                     {{"notes.txt", 1, 11, 0, {}},
                      {"empty.log", 1, 0, 0, {}},
                      {"2026", 2, 0, 0, {{"q3.csv", 1, 22, 0, {}}, {"Archive", 2, 0, 0, {}}}}}};
}

// A refusal comes back as text instead of being dereferenced, so it shows up as a readable golden
// mismatch. The indent of 2 and the final newline are part of the compared text.
std::string plan_text(const PlanNodeArg& tree, std::string_view direction, std::string_view existing = "nothing") {
  auto plan = vc::fs_build_plan(tree, direction, existing);
  if (!plan) return "error: " + plan.error();
  return plan->to_json().dump(2) + "\n";
}

TEST(FsBuildPlan, ReportsTreeGolden) {
  corvane_testkit::expect_matches_golden("desktop/tests/golden/fs_plan_reports_send.json", plan_text(reports(), "send"));
  corvane_testkit::expect_matches_golden("desktop/tests/golden/fs_plan_reports_pull.json", plan_text(reports(), "pull"));
}

TEST(FsBuildPlan, SmallTreesAndRefusals) {
  // Each row is one rule of the planner. A link as the root gives no steps and one skip in the
  // first counter, and its child is not counted. An unknown kind such as 7 lands in the fifth
  // counter while its folder is still made. The last two rows show that direction and existing are
  // matched exactly, case included, and share one error.
  struct Case {
    const char* name;
    PlanNodeArg tree;
    const char* direction;
    const char* existing;
    const char* want;  // the compact answer, or "error: ..."
  } cases[] = {
      {"a 5-byte file alone", {"a.bin", 1, 5, 0, {}}, "send", "file",
       R"({"direction":"send","root_name":"a.bin","steps":[{"parent":null,"name":"a.bin","action":"move_file","bytes":5}],"folders":0,"files":1,"bytes":5,"skipped":[0,0,0,0,0,0],"skipped_total":0,"existing_top_level":"file","large":false,"needs_peer_write":false})"},
      {"an empty file", {"e", 1, 0, 0, {}}, "send", "nothing",
       R"({"direction":"send","root_name":"e","steps":[{"parent":null,"name":"e","action":"make_empty_file","bytes":0}],"folders":0,"files":1,"bytes":0,"skipped":[0,0,0,0,0,0],"skipped_total":0,"existing_top_level":"nothing","large":false,"needs_peer_write":true})"},
      {"a link root", {"ln", 3, 0, 0, {{"x", 1, 1, 0, {}}}}, "pull", "folder",
       R"({"direction":"pull","root_name":"ln","steps":[],"folders":0,"files":0,"bytes":0,"skipped":[1,0,0,0,0,0],"skipped_total":1,"existing_top_level":"folder","large":false,"needs_peer_write":false})"},
      {"kind 7 is other", {"d", 2, 0, 0, {{"dev", 7, 0, 0, {}}}}, "pull", "nothing",
       R"({"direction":"pull","root_name":"d","steps":[{"parent":null,"name":"d","action":"make_dir","bytes":0}],"folders":1,"files":0,"bytes":0,"skipped":[0,0,0,0,1,0],"skipped_total":1,"existing_top_level":"nothing","large":false,"needs_peer_write":false})"},
      {"a file's children are ignored", {"f", 1, 3, 0, {{"x", 1, 1, 0, {}}, {"y", 2, 0, 0, {}}}}, "send", "nothing",
       R"({"direction":"send","root_name":"f","steps":[{"parent":null,"name":"f","action":"move_file","bytes":3}],"folders":0,"files":1,"bytes":3,"skipped":[0,0,0,0,0,0],"skipped_total":0,"existing_top_level":"nothing","large":false,"needs_peer_write":false})"},
      {"direction Send", reports(), "Send", "nothing", "error: ERR_FS_BAD_PATH"},
      {"existing none", reports(), "send", "none", "error: ERR_FS_BAD_PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = vc::fs_build_plan(c.tree, c.direction, c.existing);
    // The dump is compared as a whole string, so a renamed, reordered or added key fails here too,
    // not just a changed value.
    EXPECT_EQ(plan ? plan->to_json().dump() : "error: " + plan.error(), c.want);
  }
}

TEST(FsBuildPlan, LargeFromTwoHundredFifty) {
  // The folder and 248 or 249 files: 249 and 250 entries.
  for (std::size_t files : {248u, 249u}) {
    PlanNodeArg tree{"many", 2, 0, 0, {}};
    for (std::size_t i = 0; i < files; ++i) tree.children.push_back({"f" + std::to_string(i), 1, 1, 0, {}});
    auto plan = vc::fs_build_plan(tree, "pull", "nothing");
    ASSERT_TRUE(plan);
    // The root folder counts as an entry of the plan, hence files + 1: 248 files make 249 entries
    // and stay below the limit, 249 files make 250 and reach it.
    EXPECT_EQ(plan->large, files + 1 >= 250) << files;
  }
}

TEST_F(FileState, RemoteCommandsWithoutAFileSession) {
  vf::ProviderCell files;
  // A local provider is present on purpose: the refusals below then come from the missing session
  // and not from the local side.
  files.provider = std::make_unique<corvane_testkit::FakeFileProvider>();
  EXPECT_EQ(vc::fs_roots().error(), "unsupported");
  EXPECT_EQ(vc::fs_list("home", "", "").error(), "unsupported");
  EXPECT_EQ(vc::fs_send("home", "a", "home", "", files).error(), "unsupported");
  EXPECT_EQ(vc::fs_receive("home", "a", "home", "", files).error(), "unsupported");
  EXPECT_EQ(vc::fs_create("home", "d", 1).error(), "unsupported");
  EXPECT_EQ(vc::fs_delete("home", "d").error(), "unsupported");
  // Browsing without transfer is not enough either.
  live(0x04 | 0x10 | 0x20);
  // 0x34 lacks the bit 0x02 that the 0x06 of the next test has. Create is refused as "unsupported"
  // although 0x10 is set, so the session gate is passed before the write bit counts.
  EXPECT_EQ(vc::fs_roots().error(), "unsupported");
  EXPECT_EQ(vc::fs_create("home", "d", 1).error(), "unsupported");
  // A refused command must leave no request behind, or it would be carried out by whoever drains
  // the queue later.
  EXPECT_EQ(queued(), 0u);

  vc::fs_cancel();  // never gated
  EXPECT_EQ(queued(), 1u);

  // The session is live with 0x10 and 0x20 set, yet folders and delete read false: both depend on
  // the remote side being available as a whole. The cancel above is a request, not an event, so
  // the event list is empty.
  const auto poll = vc::fs_events(files);
  EXPECT_EQ(poll.to_json().dump(),
            R"({"remote_available":false,"local_available":true,"folders_available":false,"delete_available":false,"trash_available":true,"panel_requested":false,"events":[]})");
}

TEST_F(FileState, RemoteCommandsQueueWhatTheHostAllows) {
  vf::ProviderCell files;
  files.provider = std::make_unique<corvane_testkit::FakeFileProvider>();
  live(0x06);
  EXPECT_TRUE(vc::fs_roots());
  EXPECT_TRUE(vc::fs_list("home", "Docs", "c1"));
  EXPECT_TRUE(vc::fs_send("home", "a.txt", "vol0", "In", files));
  EXPECT_TRUE(vc::fs_receive("vol0", "b.txt", "home", "Out", files));
  // With 0x06 the session gate is passed, so the answer now names the missing right instead of
  // "unsupported".
  EXPECT_EQ(vc::fs_create("home", "d", 1).error(), "no_write_cap");
  EXPECT_EQ(vc::fs_delete("home", "d").error(), "no_delete_cap");
  auto poll = vc::fs_events(files);
  EXPECT_TRUE(poll.remote_available);
  EXPECT_FALSE(poll.folders_available);
  EXPECT_FALSE(poll.delete_available);

  live(0x06 | 0x10 | 0x20);
  EXPECT_TRUE(vc::fs_create("home", "d", 2));
  EXPECT_TRUE(vc::fs_delete("home", "d"));
  poll = vc::fs_events(files);
  EXPECT_TRUE(poll.folders_available);
  EXPECT_TRUE(poll.delete_available);

  // The queue is copied under its lock and checked afterwards without it. Copying does not drain
  // it, so the indices below follow the order of the calls above.
  std::vector<vf::FsRequest> taken;
  {
    auto& q = vf::requests::Q();
    std::lock_guard lock(q.mu);
    taken.assign(q.q.begin(), q.q.end());
  }
  // Roots, list, send, receive, then the create and the delete made under 0x36. The two refused
  // calls before them added nothing, so create sits at index 4.
  ASSERT_EQ(taken.size(), 6u);
  // Both transfer commands take the source first and the destination second: send reads local then
  // remote, receive reads remote then local. All four are strings, so a swapped pair would compile
  // and only these comparisons would notice.
  const auto& push = std::get<vf::FsRequest::Push>(taken[2].value);
  EXPECT_EQ(std::tie(push.local_root, push.local_path, push.remote_root, push.remote_path),
            std::make_tuple("home", "a.txt", "vol0", "In"));
  const auto& pull = std::get<vf::FsRequest::Pull>(taken[3].value);
  EXPECT_EQ(std::tie(pull.remote_root, pull.remote_path, pull.local_root, pull.local_path),
            std::make_tuple("vol0", "b.txt", "home", "Out"));
  EXPECT_EQ(std::get<vf::FsRequest::Create>(taken[4].value).kind, 2);
  EXPECT_EQ(std::get<vf::FsRequest::List>(taken[1].value).page, "c1");

  // Without a local provider transfers are refused during the session too.
  vf::ProviderCell none;
  // The remote rights are still complete here; the empty provider cell alone causes the refusal.
  EXPECT_EQ(vc::fs_send("home", "a", "home", "", none).error(), "unsupported");
  EXPECT_EQ(vc::fs_receive("home", "a", "home", "", none).error(), "unsupported");
  EXPECT_FALSE(vc::fs_events(none).local_available);
}

TEST_F(FileState, EventsAreTakenOnceAndThePressOnce) {
  // The cell stays empty throughout: events and the panel request are delivered even with no local
  // provider.
  vf::ProviderCell files;
  live(0x06);
  vf::push_event(vf::FsUiEvent{vf::FsUiEvent::Error{3, 7, "host_locked"}});
  vf::PANEL_REQUESTED = true;
  auto first = vc::fs_events(files);
  EXPECT_TRUE(first.panel_requested);
  ASSERT_EQ(first.events.size(), 1u);
  EXPECT_EQ(first.to_json()["events"][0].dump(), R"({"kind":"error","req_id":3,"code":7,"token":"host_locked"})");

  vf::push_event(vf::FsUiEvent::failed(0, vf::DIR_SEND, "cancelled"));
  // The second poll returns just the event pushed since the first one, and the panel request is
  // gone, because a poll takes both the events and the press with it. A third poll finds nothing.
  auto second = vc::fs_events(files);
  EXPECT_FALSE(second.panel_requested);
  ASSERT_EQ(second.events.size(), 1u);
  EXPECT_EQ(second.events[0].kind(), "failed");
  EXPECT_TRUE(vc::fs_events(files).events.empty());
}

TEST_F(FileState, LocalCommandsOverTheProvider) {
  auto provider = std::make_unique<corvane_testkit::FakeFileProvider>();
  // The record has to be fetched before the provider is moved into the cell further down. It stays
  // connected to the provider, so the test can change what the provider allows afterwards.
  auto record = provider->record();
  record->roots = {corvane_proto::fs::FsRoot{"home", "Home", corvane_proto::fs::FsRootKind::Home, true}};
  provider->add_file("home", "a.txt", corvane_testkit::FakeFile{5, std::nullopt, false});
  vf::ProviderCell files;

  EXPECT_EQ(vc::fs_local_roots(files).error(), "unsupported");
  EXPECT_EQ(vc::fs_local_list("home", "", files).error(), "unsupported");
  // Kinds outside 1 and 2 give the path error even with no provider, while kind 1 gets as far as
  // "unsupported". The cast to int makes the failure message print a number instead of a
  // character.
  for (std::uint8_t kind : {0, 3}) {
    EXPECT_EQ(vc::fs_local_create("home", "d", kind, files).error(), "ERR_FS_BAD_PATH") << int(kind);
  }
  EXPECT_EQ(vc::fs_local_create("home", "d", 1, files).error(), "unsupported");

  files.provider = std::move(provider);
  auto roots = vc::fs_local_roots(files);
  ASSERT_TRUE(roots);
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_EQ(roots->front().to_json().dump(), R"({"id":"home","display":"Home","kind":1,"writable":true})");
  auto entries = vc::fs_local_list("home", "", files);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().name, "a.txt");

  // A provider that cannot create gives the same token as no provider at all, so a caller sees one
  // kind of "not possible here".
  record->can_create = false;
  EXPECT_EQ(vc::fs_local_create("home", "d", 1, files).error(), "unsupported");
  // The kind is refused before the provider is asked.
  record->can_create = true;
  EXPECT_EQ(vc::fs_local_create("home", "d", 3, files).error(), "ERR_FS_BAD_PATH");
  EXPECT_TRUE(vc::fs_local_create("home", "d", 1, files));
}

TEST_F(FileState, GlyphPushesOnlyChanges) {
  auto main = std::make_shared<corvane_testkit::HeadlessMainThread>();
  corvane_testkit::TempDir temp;
  auto app = corvane_testkit::headless_app(main, temp.path() / "app-data");
  corvane_testkit::LogCapture logs;
  constexpr std::string_view line = "[CV-VIEW-FS] transfer glyph visibility changed";

  vc::refresh_transfer_glyph(false);  // the first false changes nothing
  EXPECT_EQ(logs.count(line), 0u);

  // Without an application handle the change is logged and not replayed.
  vc::refresh_transfer_glyph(true);
  // The repeated true adds no second log line, since the last pushed value is remembered even
  // while no application is set.
  vc::refresh_transfer_glyph(true);
  EXPECT_EQ(logs.count(line), 1u);
  EXPECT_EQ(logs.find(line)->field("visible") ? *logs.find(line)->field("visible") : "", "true");
  EXPECT_EQ(main->posts(), 0u);

  {
    // The handle is put in while the remembered value is already true, so the next true is no
    // change and the earlier one is never delivered late.
    std::lock_guard lock(vc::VIEWER_APP.mu);
    vc::VIEWER_APP.value = app;
  }
  vc::refresh_transfer_glyph(true);  // no change: nothing posted
  EXPECT_EQ(main->posts(), 0u);
  vc::refresh_transfer_glyph(false);
  main->drain();
  EXPECT_EQ(main->posts(), 1u);
  EXPECT_EQ(logs.count(line), 2u);
  // fs_events refreshes the glyph with the session's state.
  live(0x06);
  vf::ProviderCell files;
  (void)vc::fs_events(files);
  main->drain();
  EXPECT_EQ(main->posts(), 2u);
  EXPECT_TRUE(vc::LAST_TRANSFER_VISIBLE.load());
  // The current application is process-wide, so it is cleared before the next test runs.
  corvane_desktop::app::set_current(nullptr);
}

namespace fsp = corvane_platform_linux::fs_provider;

// One root over a folder of the test.
fsp::RootTable table_over(const std::filesystem::path& dir) {
  // The root is stored in canonical form, with symbolic links resolved, which is why the tests
  // below build their expected paths from canonical(home) too.
  fsp::RootTable table;
  table.roots.push_back(fsp::RootEntry{"home", "Home", std::filesystem::canonical(dir), true,
                                       corvane_proto::fs::FsRootKind::Home});
  return table;
}

TEST(TrashLocal, OutcomesAndTheFreedesktopTrash) {
  corvane_testkit::TempDir temp;
  const auto home = temp.path() / "home";
  const auto data = temp.path() / "data";
  std::filesystem::create_directories(home / "full");
  std::filesystem::create_directories(data);
  corvane_testkit::write_file(home / "full" / "keep.txt", "k");
  corvane_testkit::write_file(home / "gone.txt", "bye");
  // The freedesktop Trash lives under XDG_DATA_HOME, so pointing it into the temporary folder
  // keeps the test out of the user's own Trash.
  corvane_testkit::ScopedEnv data_home("XDG_DATA_HOME", data.string());
  const auto table = table_over(home);
  corvane_testkit::LogCapture logs;

  EXPECT_EQ(vc::fs_trash_local("home", "").error(), "permission_denied");
  // An empty path means the root itself, which must not be trashed. The refusal holds both for the
  // command and for the function below it that takes a table.
  EXPECT_EQ(vf::trash_local(table, "home", "").error(), "permission_denied");
  // A folder with content is an outcome and not an error: the call succeeds with "not_empty" and
  // leaves the content where it was.
  EXPECT_EQ(vf::trash_local(table, "home", "full").value(), "not_empty");
  EXPECT_TRUE(std::filesystem::exists(home / "full" / "keep.txt"));
  EXPECT_EQ(vf::trash_local(table, "home", "missing.txt").error(), "not_found");
  EXPECT_EQ(vf::trash_local(table, "home", "gone.txt").value(), "removed");
  EXPECT_FALSE(std::filesystem::exists(home / "gone.txt"));
  const auto line = logs.find("[CV-VIEW-FS] moving a local source to the Trash");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line->field("root_id"), "home");

  corvane_testkit::ChildOptions options;
  options.env["XDG_DATA_HOME"] = data.string();
  // A separate tool reads the Trash back and must list the original path, which shows that the
  // entry follows the shared format and not just that the file has gone.
  const auto listed = corvane_testkit::run_child({"/usr/bin/trash-list"}, options);
  EXPECT_NE(listed.out.find((std::filesystem::canonical(home) / "gone.txt").string()), std::string::npos) << listed.out;
}

TEST(RevealLocal, FolderThroughTheOpenerAndFileThroughTheFileManager) {
  corvane_testkit::TempDir temp;
  const auto home = temp.path() / "home";
  std::filesystem::create_directories(home / "Docs");
  corvane_testkit::write_file(home / "Docs" / "a b.txt", "x");
  const auto table = table_over(home);
  const auto canonical = std::filesystem::canonical(home);

  // The opener records its arguments.
  const auto record = temp.path() / "opened.txt";
  const auto opener = temp.path() / "opener.sh";
  // The script appends one line per argument. Quoting "$@" keeps a path with a space, such as "a
  // b.txt", on a single line, and >> lets a second call add to the first.
  corvane_testkit::write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record.string() + "'\n");
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  // A bus of the test's own has no file manager until the mock joins it, and a desktop session's
  // real one is never reached.
  auto bus = corvane_testkit::PrivateBus::start();
  vf::RevealWays ways{bus->address(), opener.string()};

  // Gives an empty string until the script has written. The opener runs on its own time, so a
  // successful reveal does not mean the record exists yet; hence the polling below.
  auto opened = [&] {
    std::error_code ec;
    if (!std::filesystem::exists(record, ec)) return std::string();
    return corvane_testkit::read_file(record);
  };
  ASSERT_TRUE(vf::reveal_local(table, "home", "Docs", ways));
  ASSERT_TRUE(corvane_testkit::eventually([&] { return !opened().empty(); }));
  EXPECT_EQ(opened(), (canonical / "Docs").string() + "\n");
  ASSERT_TRUE(vf::reveal_local(table, "home", "", ways));  // the root itself
  // The first call's line goes on with "/Docs", so the root path directly followed by a newline
  // can match only the line of the second call.
  ASSERT_TRUE(corvane_testkit::eventually([&] { return opened().find(canonical.string() + "\n", 1) != std::string::npos; }));

  // No file manager on the bus: the file's folder is opened.
  std::filesystem::remove(record);
  ASSERT_TRUE(vf::reveal_local(table, "home", "Docs/a b.txt", ways));
  ASSERT_TRUE(corvane_testkit::eventually([&] { return !opened().empty(); }));
  EXPECT_EQ(opened(), (canonical / "Docs").string() + "\n");

  EXPECT_EQ(vf::reveal_local(table, "home", "nope.txt", ways).error(), "not_found");
  EXPECT_EQ(vf::reveal_local(table, "other", "Docs", ways).error(), "not_found");
  // A launch that fails must reach the caller as "io_error"; the path itself exists.
  vf::RevealWays broken{bus->address(), (temp.path() / "no-such-opener").string()};
  EXPECT_EQ(vf::reveal_local(table, "home", "Docs", broken).error(), "io_error");

  // A file manager on the bus gets the file's URI.
  corvane_testkit::FileManagerMock file_manager(bus->address());
  std::filesystem::remove(record);
  ASSERT_TRUE(vf::reveal_local(table, "home", "Docs/a b.txt", ways));
  // The calls are read without waiting, so this relies on reveal_local returning after the file
  // manager has got the message.
  const auto calls = file_manager.calls();
  EXPECT_NE(calls.find("ShowItems"), std::string::npos) << calls;
  // The space must arrive as %20, while the slashes between the folders stay as they are.
  EXPECT_NE(calls.find("file://" + (canonical / "Docs").string() + "/a%20b.txt"), std::string::npos) << calls;
  EXPECT_FALSE(std::filesystem::exists(record));
}

}  // namespace
}  // namespace viewer_fs_commands_test
