// The shared-folder commands over a temporary tree and state directory, with
// a chooser that answers what the test tells it.
#include "corvane_desktop/host_folders.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "corvane_core/io/runtime.h"
#include "corvane_core/json.h"
#include "corvane_testkit/headless_app.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/temp_dir.h"

namespace host_folders_test {
namespace {

namespace hc = corvane_desktop::host_commands;
namespace fsp = corvane_platform_linux::fs_provider;
namespace fs = std::filesystem;
using corvane_testkit::LogCapture;
using corvane_testkit::TempDir;
using corvane_testkit::TempStateDir;
using namespace std::chrono_literals;

// The tests compare these three refusals as whole strings, so any change of wording in the
// commands has to be made here too.
constexpr std::string_view kNotAFolder = "That isn't a folder Corvane can open.";
constexpr std::string_view kDenied = "Corvane can't share that folder. Choose a different one.";
constexpr std::string_view kListed = "That folder is already in the list.";

// Answers each choose() with the next scripted answer: a folder, a cancel
// or nothing at all (the chooser goes away); or holds the calls until the
// test answers them.
class ScriptedChooser final : public hc::FolderChooser {
 public:
  enum class Kind { Folder, Cancel, Vanish, Hold };
  struct Answer {
    // Cancel is the default, so a choose() call that finds the script empty is answered as a
    // cancel and doesn't hang.
    Kind kind = Kind::Cancel;
    fs::path folder;
  };

  // Title and thread are recorded before the script is read, so titles_ and on_main_ gain an entry
  // for each call, even one that is held or never answered.
  void choose(const std::string& title, Done done) override {
    std::unique_lock lock(mu_);
    titles_.push_back(title);
    on_main_.push_back(main_ != nullptr && main_->is_current());
    Answer answer;
    if (!script_.empty()) {
      answer = script_.front();
      script_.pop_front();
    }
    switch (answer.kind) {
      case Kind::Folder:
        // The lock is released before the callback because mu_ isn't recursive: a callback that
        // led back into this chooser would deadlock.
        lock.unlock();
        done(answer.folder);
        return;
      case Kind::Cancel:
        lock.unlock();
        done(std::nullopt);
        return;
      case Kind::Vanish:
        // `done` was taken by value, so returning destroys it uncalled. That destruction is all
        // the waiting command has to tell it that no answer will come.
        return;
      case Kind::Hold:
        // The callback is kept alive here, which keeps the command waiting until the test calls it
        // from take_held()'s result.
        held_.push_back(std::move(done));
        cv_.notify_all();
        return;
    }
  }

  void push(Answer answer) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(answer));
  }
  // Sets main_ without the lock, so it has to run before the chooser is installed and choose() can
  // be called from another thread.
  void watch_main(std::shared_ptr<corvane_testkit::HeadlessMainThread> main) { main_ = std::move(main); }
  // Waits until `n` calls are held, then takes them.
  std::vector<Done> take_held(std::size_t n) {
    std::unique_lock lock(mu_);
    // After ten seconds the wait gives up and whatever is held is returned, possibly nothing.
    // Callers therefore assert the size before they index the result.
    cv_.wait_for(lock, 10s, [&] { return held_.size() >= n; });
    std::vector<Done> out;
    for (auto& d : held_) out.push_back(std::move(d));
    // Moving the callbacks out leaves empty shells in the vector; without the clear they would
    // count towards the next call's `n`.
    held_.clear();
    return out;
  }
  std::vector<std::string> titles() const {
    std::lock_guard lock(mu_);
    return titles_;
  }
  std::vector<bool> on_main() const {
    std::lock_guard lock(mu_);
    return on_main_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Answer> script_;
  std::vector<Done> held_;
  std::vector<std::string> titles_;
  std::vector<bool> on_main_;
  std::shared_ptr<corvane_testkit::HeadlessMainThread> main_;
};

class HostFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(state_.state_dir());
    // The commands store resolved paths. Resolving the tree's root once here lets the tests
    // compare paths directly, even where the temporary directory is itself reached through a link.
    tree_ = fs::canonical(temp_.path());
    main_ = std::make_shared<corvane_testkit::HeadlessMainThread>();
    app_ = corvane_testkit::headless_app(main_, temp_.path() / "app-data");
    chooser_ = std::make_shared<ScriptedChooser>();
    chooser_->watch_main(main_);
    hc::set_folder_chooser(chooser_);
  }
  // The chooser is set through a free function and isn't owned by the fixture, so it is taken out
  // again before the next test.
  void TearDown() override { hc::set_folder_chooser(nullptr); }

  // Creates the folder with its parents, or accepts it if it is there, and returns its path under
  // the resolved root, ready to compare with stored_paths().
  fs::path folder(const std::string& rel) {
    fs::create_directories(tree_ / rel);
    return tree_ / rel;
  }
  // Reads the roots from the store and not through host_added_folders(), so a test sees the full
  // paths in stored order instead of display names.
  std::vector<fs::path> stored_paths() {
    std::vector<fs::path> out;
    for (const auto& root : fsp::read_extra_roots()) out.push_back(root.path);
    return out;
  }
  // Runs the command on the shared runtime and blocks the test's thread until it ends. A held
  // chooser call would block here for good, so the tests that use Hold spawn the command
  // themselves.
  std::expected<void, std::string> add() {
    return boost::asio::co_spawn(corvane_core::runtime::shared().executor(), hc::add_host_folder(*app_),
                                 boost::asio::use_future)
        .get();
  }

  TempStateDir state_;
  TempDir temp_;
  fs::path tree_;
  std::shared_ptr<corvane_testkit::HeadlessMainThread> main_;
  std::shared_ptr<corvane_desktop::app::App> app_;
  std::shared_ptr<ScriptedChooser> chooser_;
};

TEST_F(HostFolders, DeniedTreesCompareByWholeComponents) {
  // No list is passed here, so these two use the built-in denied trees; the checks below pass
  // their own.
  EXPECT_EQ(hc::vet_chosen_folder("/usr/local").error(), kDenied);
  EXPECT_EQ(hc::vet_chosen_folder("/etc").error(), kDenied);

  // The same rule on a tree of the test's own: usr denied, usrx not.
  const std::vector<fs::path> denied{folder("usr")};
  EXPECT_EQ(hc::vet_chosen_folder(folder("usr/local"), denied).error(), kDenied);
  EXPECT_EQ(hc::vet_chosen_folder(tree_ / "usr", denied).error(), kDenied);
  // As text, the path ending in "usrx" begins with the one ending in "usr", so a plain prefix
  // comparison would refuse it. Compared by component, "usrx" and "usr" differ.
  ASSERT_TRUE(hc::vet_chosen_folder(folder("usrx"), denied).has_value());
  // Only the accepted folder is there, which also shows that the refusals above stored nothing.
  EXPECT_EQ(stored_paths(), std::vector<fs::path>{tree_ / "usrx"});
}

TEST_F(HostFolders, TheStateDirectoryAndWhatIsInsideItAreRefused) {
  const auto state = fs::canonical(state_.state_dir());
  fs::create_directories(state / "inner");
  EXPECT_EQ(hc::vet_chosen_folder(state).error(), kDenied);
  EXPECT_EQ(hc::vet_chosen_folder(state / "inner").error(), kDenied);
  EXPECT_TRUE(stored_paths().empty());
}

TEST_F(HostFolders, ALinkIsStoredResolvedAndASecondLinkIsAlreadyListed) {
  const auto real = folder("photos");
  // The first link has an absolute target and the second a relative one; both must resolve to the
  // same folder.
  fs::create_directory_symlink(real, tree_ / "link-one");
  fs::create_directory_symlink("photos", tree_ / "link-two");
  LogCapture logs;
  ASSERT_TRUE(hc::vet_chosen_folder(tree_ / "link-one").has_value());
  EXPECT_EQ(stored_paths(), std::vector<fs::path>{real});
  EXPECT_EQ(hc::vet_chosen_folder(tree_ / "link-two").error(), kListed);
  // The path goes through "." and back up through "..", so it names photos again and must be
  // recognised without any link being involved.
  EXPECT_EQ(hc::vet_chosen_folder(real / "." / ".." / "photos").error(), kListed);
  // Three folders were offered but only one was added, so the refusals must not write this line.
  // Its field is the length of the list after the addition.
  ASSERT_EQ(logs.count("[CV-HOST-FS] a folder was added"), 1u) << logs.dump();
  EXPECT_EQ(*logs.find("[CV-HOST-FS] a folder was added")->field("added_folders"), "1");
}

TEST_F(HostFolders, WhatIsNotAFolderIsRefused) {
  corvane_testkit::write_file(tree_ / "file.txt", "x");
  EXPECT_EQ(hc::vet_chosen_folder(tree_ / "file.txt").error(), kNotAFolder);
  EXPECT_EQ(hc::vet_chosen_folder(tree_ / "missing").error(), kNotAFolder);
  // The link itself exists but its target doesn't, so the check has to follow the link.
  fs::create_directory_symlink(tree_ / "gone", tree_ / "dangling");
  EXPECT_EQ(hc::vet_chosen_folder(tree_ / "dangling").error(), kNotAFolder);
}

TEST_F(HostFolders, RowsInOrderOfAdditionWithTheirJsonForm) {
  // The names sort against the order of addition, so a list sorted by name would fail the checks
  // below.
  ASSERT_TRUE(hc::vet_chosen_folder(folder("b-second")).has_value());
  ASSERT_TRUE(hc::vet_chosen_folder(folder("a-first")).has_value());
  // Deleting a folder from disk doesn't drop its row: it stays in its place and only turns
  // unavailable.
  fs::remove(tree_ / "a-first");
  const auto rows = hc::host_added_folders();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].display, "b-second");
  EXPECT_TRUE(rows[0].available);
  EXPECT_EQ(rows[1].display, "a-first");
  EXPECT_FALSE(rows[1].available);
  for (const auto& row : rows) {
    ASSERT_EQ(row.id.size(), 6u + 32u);
    EXPECT_TRUE(row.id.starts_with("added-"));
    // The search starts at 6 to skip "added-", whose letters aren't all hex digits; the 32
    // characters after it must be lower-case hex.
    EXPECT_EQ(row.id.find_first_not_of("0123456789abcdef", 6), std::string::npos);
  }
  EXPECT_NE(rows[0].id, rows[1].id);
  EXPECT_EQ(hc::added_folders_json(rows), "[{\"id\":\"" + rows[0].id +
                                              "\",\"display\":\"b-second\",\"available\":true},{\"id\":\"" +
                                              rows[1].id + "\",\"display\":\"a-first\",\"available\":false}]");
  EXPECT_EQ(hc::added_folders_json({}), "[]");
}

TEST_F(HostFolders, ANameThatIsNotUtf8ShowsReplacementCharactersAndIsNotStored) {
  // The bytes ff and fe never occur in UTF-8, yet a Linux file name may hold them. Each becomes
  // one U+FFFD, which is the three bytes EF BF BD.
  const auto odd = folder("caf\xff\xfe");
  const auto row = hc::added_folder_row({"added-00000000000000000000000000000000", odd});
  EXPECT_EQ(row.display, "caf\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(row.available);
  // The root path has no last component to show, so the row falls back to a fixed word.
  EXPECT_EQ(hc::added_folder_row({"added-x", "/"}).display, "Folder");

  // The stored list is JSON text, which cannot hold the name: the add says
  // so instead of storing a list without it.
  ASSERT_TRUE(hc::vet_chosen_folder(folder("plain")).has_value());
  EXPECT_EQ(hc::vet_chosen_folder(odd).error(), "could not save the folder: its path is not UTF-8 text");
  EXPECT_EQ(stored_paths(), std::vector<fs::path>{tree_ / "plain"});
}

TEST_F(HostFolders, RemovingKeepsTheRestInOrderAndAnUnknownIdWritesNothing) {
  ASSERT_TRUE(hc::vet_chosen_folder(folder("one")).has_value());
  ASSERT_TRUE(hc::vet_chosen_folder(folder("two")).has_value());
  ASSERT_TRUE(hc::vet_chosen_folder(folder("three")).has_value());
  const auto before = hc::host_added_folders();
  // The raw contents are kept so that the check below catches any change to the file, not just a
  // changed list of rows.
  const auto raw = state_.read_raw("host-extra-roots");

  LogCapture logs;
  ASSERT_TRUE(hc::remove_host_folder("added-ffffffffffffffffffffffffffffffff").has_value());
  // Twenty characters are "added-" and the first 14 digits of a real id. An id must match in full,
  // and one that doesn't still counts as success.
  ASSERT_TRUE(hc::remove_host_folder(before[1].id.substr(0, 20)).has_value());
  EXPECT_EQ(state_.read_raw("host-extra-roots"), raw);
  EXPECT_FALSE(logs.contains("[CV-HOST-FS] a folder was removed"));

  ASSERT_TRUE(hc::remove_host_folder(before[1].id).has_value());
  const auto after = hc::host_added_folders();
  ASSERT_EQ(after.size(), 2u);
  // Whole rows are compared, ids included, so the remaining folders must keep their ids when
  // another one is removed.
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[2]);
  ASSERT_EQ(logs.count("[CV-HOST-FS] a folder was removed"), 1u);
  EXPECT_EQ(*logs.find("[CV-HOST-FS] a folder was removed")->field("added_folders"), "2");
}

TEST_F(HostFolders, AFailedWriteIsReported) {
  ASSERT_TRUE(hc::vet_chosen_folder(folder("kept")).has_value());
  const auto id = hc::host_added_folders().at(0).id;
  // A folder where the store writes its temporary file: the list still
  // reads, every write fails.
  fs::create_directories(state_.state_dir() / ".host-extra-roots.tmp" / "blocker");
  const auto added = hc::vet_chosen_folder(folder("new"));
  ASSERT_FALSE(added.has_value());
  EXPECT_TRUE(added.error().starts_with("could not save the folder: ")) << added.error();
  // The message must be longer than its prefix, so the cause of the failure can't be left out.
  EXPECT_GT(added.error().size(), std::string_view("could not save the folder: ").size());
  const auto removed = hc::remove_host_folder(id);
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(removed.error().starts_with("could not save the change: ")) << removed.error();
  // Neither the failed addition nor the failed removal may change the list: "new" is absent and
  // "kept" is still there.
  EXPECT_EQ(stored_paths(), std::vector<fs::path>{tree_ / "kept"});
}

TEST_F(HostFolders, TheCommandAddsWhatTheChooserAnswersOnTheMainThread) {
  const auto chosen = folder("docs");
  chooser_->push({ScriptedChooser::Kind::Folder, chosen});
  ASSERT_TRUE(add().has_value());
  EXPECT_EQ(stored_paths(), std::vector<fs::path>{chosen});
  EXPECT_EQ(chooser_->titles(), std::vector<std::string>{"Choose a folder"});
  EXPECT_EQ(chooser_->on_main(), std::vector<bool>{true});

  // A refusal of the vetting is the command's answer.
  chooser_->push({ScriptedChooser::Kind::Folder, chosen});
  EXPECT_EQ(add().error(), kListed);

  // Cancel: null, nothing added.
  chooser_->push({ScriptedChooser::Kind::Cancel, {}});
  EXPECT_TRUE(add().has_value());
  EXPECT_EQ(stored_paths().size(), 1u);

  // The chooser went away without an answer.
  chooser_->push({ScriptedChooser::Kind::Vanish, {}});
  EXPECT_EQ(add().error(), "the folder chooser closed unexpectedly");

  // The main loop has ended: the chooser is never shown.
  app_->stop_accepting();
  EXPECT_EQ(add().error(), "could not open the folder chooser: the main loop has ended");
  // Four calls reached the chooser: the folder, the refused repeat, the cancel and the vanished
  // one. The fifth add failed before choose().
  EXPECT_EQ(chooser_->titles().size(), 4u);
}

TEST_F(HostFolders, TheCommandWaitsForTheUserWithoutHoldingTheMainThread) {
  chooser_->push({ScriptedChooser::Kind::Hold, {}});
  auto pending = boost::asio::co_spawn(corvane_core::runtime::shared().executor(), hc::add_host_folder(*app_),
                                       boost::asio::use_future);
  // Returns once the command has reached the chooser, so the checks below run while it is really
  // waiting for an answer.
  auto held = chooser_->take_held(1);
  ASSERT_EQ(held.size(), 1u);
  // The main thread goes on with other work meanwhile.
  std::promise<void> ran;
  // This work could not run if the command were blocking the main thread until the user answers.
  app_->run_on_main_thread([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  // The answer comes from the test's thread, so the command can't rely on being answered on the
  // main thread.
  held[0](folder("late"));
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(pending.get().has_value());
  EXPECT_EQ(stored_paths(), std::vector<fs::path>{tree_ / "late"});
}

TEST_F(HostFolders, TwoAddsAtOnceAreBothKept) {
  chooser_->push({ScriptedChooser::Kind::Hold, {}});
  chooser_->push({ScriptedChooser::Kind::Hold, {}});
  auto first = boost::asio::co_spawn(corvane_core::runtime::shared().executor(), hc::add_host_folder(*app_),
                                     boost::asio::use_future);
  auto second = boost::asio::co_spawn(corvane_core::runtime::shared().executor(), hc::add_host_folder(*app_),
                                      boost::asio::use_future);
  // Both commands are past the chooser before either is answered, so their additions can overlap.
  // Which callback belongs to which command isn't known, and the checks don't depend on it.
  auto held = chooser_->take_held(2);
  ASSERT_EQ(held.size(), 2u);
  const auto a = folder("alpha");
  const auto b = folder("beta");
  std::thread one([&] { held[0](a); });
  std::thread two([&] { held[1](b); });
  one.join();
  two.join();
  ASSERT_TRUE(first.get().has_value());
  ASSERT_TRUE(second.get().has_value());
  auto paths = stored_paths();
  // The two additions may be stored in either order, so the paths are sorted before they are
  // compared.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<fs::path>{a, b}));

  // Many edits from many threads at once: none is lost.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 12; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      if (!hc::vet_chosen_folder(folder("many-" + std::to_string(i)))) failures.fetch_add(1);
    });
  }
  threads.emplace_back([&] {
    // New folders are added at the end, so the first row is alpha or beta whatever the other
    // threads have done. This is the only remover, so the id is still listed when it is used.
    if (!hc::remove_host_folder(fsp::read_extra_roots().at(0).id)) failures.fetch_add(1);
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Two from the first part, twelve added and one removed make 13; a lost update would change the
  // count.
  EXPECT_EQ(stored_paths().size(), 2u + 12u - 1u);
}

}  // namespace
}  // namespace host_folders_test
