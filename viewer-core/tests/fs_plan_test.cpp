/*
 * Checks how a tree of PlanNode values becomes a flat list of steps in which each step names its
 * parent by index, together with totals of what is made, moved and skipped. plan_send and
 * plan_pull give the same steps for ordinary trees, but a send drops hidden entries and can need a
 * create, while a pull keeps hidden entries. A skipped node takes its whole subtree with it, and
 * every node in it is counted under one reason. The last test runs on a thread with a small stack
 * to show that depth does not cost stack space.
 */
#include "corvane_viewer_core/fs_plan.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <limits>
#include <string>

namespace fs_plan_test {
namespace {

namespace fp = corvane_viewer_core::fs_plan;
using fp::Existing;
using fp::PlanNode;
using fp::SkipReason;
using fp::Step;
using fp::StepAction;

PlanNode file(std::string name, std::uint64_t size, std::uint16_t flags = 0) {
  return PlanNode(std::move(name), fp::KIND_FILE, size, flags);
}
PlanNode folder(std::string name, std::vector<PlanNode> children = {}, std::uint16_t flags = 0) {
  // Folders are given size 0, so the byte totals come from files alone.
  return PlanNode(std::move(name), fp::KIND_FOLDER, 0, flags, std::move(children));
}

// Builds a full array with one slot set. Comparing it as a whole also proves that no other reason
// was counted.
std::array<std::uint64_t, fp::SKIP_SLOTS> only(SkipReason reason, std::uint64_t n) {
  std::array<std::uint64_t, fp::SKIP_SLOTS> slots{};
  slots[static_cast<std::size_t>(reason)] = n;
  return slots;
}

TEST(FsPlan, ReportsTreeInPreOrder) {
  const PlanNode reports = folder(
      "Reports", {file("notes.txt", 11), file("empty.log", 0), folder("2026", {file("q3.csv", 22), folder("Archive")})});
  for (bool pull : {false, true}) {
    SCOPED_TRACE(pull ? "pull" : "send");
    const fp::Plan plan = pull ? fp::plan_pull(reports, Existing::Nothing) : fp::plan_send(reports, Existing::Nothing);
    // The parent is an index into this same list: "2026" is step 3, so q3.csv and Archive carry 3.
    // An empty file gets MakeEmptyFile because it has no bytes to move. The totals include the
    // root folder and add up to 11 + 0 + 22 = 33 bytes.
    const std::vector<Step> want = {
        {std::nullopt, StepAction::MakeDir, 0, "Reports"}, {0, StepAction::MoveFile, 11, "notes.txt"},
        {0, StepAction::MakeEmptyFile, 0, "empty.log"},    {0, StepAction::MakeDir, 0, "2026"},
        {3, StepAction::MoveFile, 22, "q3.csv"},           {3, StepAction::MakeDir, 0, "Archive"},
    };
    EXPECT_EQ(plan.steps, want);
    EXPECT_EQ(plan.totals.folders, 3u);
    EXPECT_EQ(plan.totals.files, 3u);
    EXPECT_EQ(plan.totals.bytes, 33u);
    EXPECT_EQ(plan.totals.skipped_total(), 0u);
    EXPECT_EQ(plan.needs_create(), !pull);
    EXPECT_EQ(plan.pull, pull);
  }
}

TEST(FsPlan, SubfoldersComeAfterTheFilesAndInChildOrder) {
  // Parents always precede their steps, whatever the order of the children.
  const PlanNode root = folder("r", {folder("a", {folder("a1"), file("af", 1)}), file("f", 2), folder("b")});
  const auto plan = fp::plan_send(root, Existing::Nothing);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    names.push_back(plan.steps[i].name);
    if (i > 0) {
      ASSERT_TRUE(plan.steps[i].parent);
      // A step may only point backwards, so running the list from the front always finds the
      // parent folder already made.
      EXPECT_LT(*plan.steps[i].parent, i);
      EXPECT_EQ(plan.steps[*plan.steps[i].parent].action, StepAction::MakeDir);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"r", "f", "a", "af", "a1", "b"}));
}

TEST(FsPlan, SingleFileRoots) {
  const auto five = fp::plan_send(file("a.bin", 5), Existing::File);
  ASSERT_EQ(five.steps.size(), 1u);
  EXPECT_EQ(five.steps[0], (Step{std::nullopt, StepAction::MoveFile, 5, "a.bin"}));
  EXPECT_EQ(five.totals.folders, 0u);
  EXPECT_EQ(five.totals.files, 1u);
  EXPECT_EQ(five.totals.bytes, 5u);
  // A single file with content needs no create even on a send, whereas the empty file below does.
  // A pull does not need one in either case.
  EXPECT_FALSE(five.needs_create());
  EXPECT_EQ(five.existing, Existing::File);

  const auto empty = fp::plan_send(file("e", 0), Existing::Nothing);
  ASSERT_EQ(empty.steps.size(), 1u);
  EXPECT_EQ(empty.steps[0].action, StepAction::MakeEmptyFile);
  EXPECT_EQ(empty.totals.files, 1u);
  EXPECT_TRUE(empty.needs_create());
  EXPECT_FALSE(fp::plan_pull(file("e", 0), Existing::Nothing).needs_create());
}

TEST(FsPlan, SkippedChildrenCountTheirWholeSubtree) {
  // Counts as 4 when skipped: the folder itself, two files and one subfolder.
  const PlanNode three = folder("locked", {file("x", 1), file("y", 1), folder("z")}, fp::FLAG_UNREADABLE);
  // Rows with two possible reasons fix the order of the checks: a hidden link counts as Link, and
  // an unreadable file without a name as UnusableName. Each skipped node is charged to one reason
  // only. Steps is 1 when just the root remains and 2 when the child was kept.
  struct Case {
    const char* name;
    PlanNode child;
    bool pull;
    std::array<std::uint64_t, fp::SKIP_SLOTS> skipped;
    std::size_t steps;  // the root's MakeDir included
  } cases[] = {
      {"hidden on a send", file(".h", 3, fp::FLAG_HIDDEN), false, only(SkipReason::Hidden, 1), 1},
      {"hidden on a pull", file(".h", 3, fp::FLAG_HIDDEN), true, {}, 2},
      {"link kind", PlanNode("l", fp::KIND_LINK), false, only(SkipReason::Link, 1), 1},
      {"link leaving the root", file("l", 4, fp::FLAG_LINK_OUTSIDE), true, only(SkipReason::Link, 1), 1},
      {"link before hidden", PlanNode(".l", fp::KIND_LINK, 0, fp::FLAG_HIDDEN), false, only(SkipReason::Link, 1), 1},
      {"unreadable folder of three", three, false, only(SkipReason::Unreadable, 4), 1},
      {"dot", file(".", 1), true, only(SkipReason::UnusableName, 1), 1},
      {"dot dot", folder(".."), true, only(SkipReason::UnusableName, 1), 1},
      {"empty name", file("", 1), true, only(SkipReason::UnusableName, 1), 1},
      {"control character", file("a\x01z", 1), true, only(SkipReason::UnusableName, 1), 1},
      {"slash", file("a/b", 1), true, only(SkipReason::UnusableName, 1), 1},
      {"marked unusable", file("ok", 1, fp::FLAG_UNUSABLE_NAME), true, only(SkipReason::UnusableName, 1), 1},
      {"unusable before unreadable", file("", 1, fp::FLAG_UNREADABLE), true, only(SkipReason::UnusableName, 1), 1},
      {"other kind", PlanNode("sock", fp::KIND_OTHER), true, only(SkipReason::NotFileOrFolder, 1), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PlanNode root = folder("root", {c.child});
    const auto plan = c.pull ? fp::plan_pull(root, Existing::Nothing) : fp::plan_send(root, Existing::Nothing);
    EXPECT_EQ(plan.totals.skipped, c.skipped);
    EXPECT_EQ(plan.steps.size(), c.steps);
  }
}

TEST(FsPlan, PathLengthBound) {
  // "r/" + four 250-byte folders each followed by "/" + the leaf: 1 + 4 * 251 + 1 + leaf bytes.
  const std::string a(250, 'a'), b(250, 'b'), c(250, 'c'), d(250, 'd');
  // Comes to 1,006 bytes, which leaves 18 for the leaf name. A leaf of 18 bytes reaches the limit
  // of 1,024 and is kept, one of 19 is cut.
  const std::size_t before_leaf = 1 + 4 * 251 + 1;
  const std::string fits(1024 - before_leaf, 'x');  // exactly 1024
  const std::string over = fits + "y";                // 1025
  auto chain = [&](PlanNode leaf) {
    return folder("r", {folder(a, {folder(b, {folder(c, {folder(d, {std::move(leaf)})})})})});
  };

  const auto kept = fp::plan_pull(chain(file(fits, 1)), Existing::Nothing);
  EXPECT_EQ(kept.totals.skipped_total(), 0u);
  EXPECT_EQ(kept.totals.files, 1u);

  const auto cut = fp::plan_pull(chain(folder(over, {file("1", 1), file("2", 1)})), Existing::Nothing);
  // The cut folder and its two files make 3. The five folders still planned are "r" and the four
  // long ones.
  EXPECT_EQ(cut.totals.skipped, only(SkipReason::PathTooLong, 3));
  EXPECT_EQ(cut.totals.folders, 5u);

  // The bound is checked before the name rules.
  const auto cut_hidden = fp::plan_send(chain(file(over, 1, fp::FLAG_HIDDEN)), Existing::Nothing);
  EXPECT_EQ(cut_hidden.totals.skipped, only(SkipReason::PathTooLong, 1));
}

TEST(FsPlan, SkippedRoots) {
  // A root that is skipped leaves no steps at all, but the plan still carries the root's name.
  const auto link = fp::plan_send(PlanNode("ln", fp::KIND_LINK), Existing::Folder);
  EXPECT_TRUE(link.steps.empty());
  EXPECT_EQ(link.totals.skipped, only(SkipReason::Link, 1));
  EXPECT_EQ(link.root_name, "ln");

  const auto long_root = fp::plan_pull(folder(std::string(1025, 'n'), {file("a", 1)}), Existing::Nothing);
  // The root alone is one byte over the limit, so it is cut together with its file, which makes 2.
  // The name is kept at full length.
  EXPECT_EQ(long_root.totals.skipped, only(SkipReason::PathTooLong, 2));
  EXPECT_EQ(long_root.root_name.size(), 1025u);

  const auto hidden = fp::plan_send(folder(".git", {file("a", 1), file("b", 1)}, fp::FLAG_HIDDEN), Existing::Nothing);
  EXPECT_EQ(hidden.totals.skipped, only(SkipReason::Hidden, 3));
  // The same hidden folder is planned on a pull, where the hidden flag does not matter.
  EXPECT_EQ(fp::plan_pull(folder(".git", {}, fp::FLAG_HIDDEN), Existing::Nothing).steps.size(), 1u);

  const auto other = fp::plan_send(PlanNode("dev", 7), Existing::Nothing);
  EXPECT_EQ(other.totals.skipped, only(SkipReason::NotFileOrFolder, 1));
}

TEST(FsPlan, CountersSaturate) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Adding 2 to the largest 64-bit value would wrap to 1. The total has to stop at the maximum
  // instead.
  const auto plan = fp::plan_pull(folder("r", {file("a", max), file("b", 2)}), Existing::Nothing);
  EXPECT_EQ(plan.totals.bytes, max);
  fp::PlanTotals totals;
  // The sum over the reasons stops at the maximum too; with wrapping, max + 1 would come out as 0.
  totals.skipped = {max, 1, 0, 0, 0, 0};
  EXPECT_EQ(totals.skipped_total(), max);
}

// Runs `body` on a thread with a 256 KiB stack, where a recursion as deep
// as the test's trees would overflow.
void on_small_stack(void (*body)()) {
  pthread_attr_t attr;
  // A gtest ASSERT returns from the enclosing function, which is why this helper returns void.
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* f) -> void* {
                  // A thread takes only a void pointer as its argument, so the function pointer
                  // travels as one and is converted back here. This also means that body can only
                  // be a lambda without captures.
                  reinterpret_cast<void (*)()>(f)();
                  return nullptr;
                },
                reinterpret_cast<void*>(body)),
            0);
  // Waits for the body, so its checks have finished before the test returns.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(FsPlan, DeepChainIsPlannedAndFreedWithoutRecursion) {
  // 50,000 nested folders on a small stack: a recursive walk, count or
  // destructor would overflow it. Names of one byte keep the paths under the
  // bound for 512 levels; the rest is cut as one subtree.
  on_small_stack([] {
    constexpr std::size_t depth = 50'000;
    // Builds the chain from the innermost folder outwards, moving the tree so far into a new
    // parent each time. The loop starts at 1 because this folder is the first level.
    PlanNode root = folder("d");
    for (std::size_t i = 1; i < depth; ++i) {
      PlanNode parent = folder("d");
      parent.children.push_back(std::move(root));
      root = std::move(parent);
    }
    EXPECT_EQ(fp::subtree_len(root), depth);
    const auto plan = fp::plan_pull(root, Existing::Nothing);
    // With one-byte names, n levels make a path of 2n - 1 bytes: 1,023 for 512 levels and 1,025
    // for 513, which is over the limit. The remaining 50,000 - 512 = 49,488 folders are all
    // counted as PathTooLong.
    EXPECT_EQ(plan.totals.folders, 512u);
    EXPECT_EQ(plan.totals.skipped[static_cast<std::size_t>(SkipReason::PathTooLong)], depth - 512);
  });
}

}  // namespace
}  // namespace fs_plan_test
