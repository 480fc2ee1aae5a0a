/*
 * Flattens a file tree into an ordered list of steps for copying it, together with totals of what
 * will be copied and what is left out. build walks the tree from the root, lets classify decide
 * about each node it reaches, and links each step to the step of its parent folder by index. Walks
 * use an explicit stack in place of recursion, so a very deep tree can't exhaust the call stack.
 * Counters saturate instead of wrapping.
 */
#include "corvane_viewer_core/fs_plan.h"

#include <utility>

#include "corvane_core/counting.h"
#include "corvane_proto/fs.h"

namespace corvane_viewer_core::fs_plan {

using corvane_core::counting::saturating_add;

PlanNode::PlanNode(std::string name_, std::uint8_t kind_, std::uint64_t size_, std::uint16_t flags_,
                   std::vector<PlanNode> children_)
    : name(std::move(name_)), size(size_), flags(flags_), kind(kind_), children(std::move(children_)) {}

PlanNode::~PlanNode() {
  // Besides sparing leaves the extra vector, this exit ends the chain: nodes destroyed in the loop
  // below have no children left and return here.
  if (children.empty()) {
    return;
  }
  // Every node taken off the stack gives its children to the stack first, so
  // it is destroyed with no children and nothing below it recurses.
  std::vector<PlanNode> pending = std::move(children);
  children.clear();
  while (!pending.empty()) {
    PlanNode node = std::move(pending.back());
    pending.pop_back();
    for (auto& child : node.children) {
      pending.push_back(std::move(child));
    }
    node.children.clear();
  }
}

std::uint64_t PlanTotals::skipped_total() const noexcept {
  std::uint64_t total = 0;
  for (auto n : skipped) {
    total = saturating_add(total, n);
  }
  return total;
}

// True if a step makes a folder or an empty file on the host. A pull creates things locally, so it
// needs no such right.
bool Plan::needs_create() const noexcept {
  if (pull) {
    return false;
  }
  for (const auto& step : steps) {
    if (step.action != StepAction::MoveFile) {
      return true;
    }
  }
  return false;
}

// The order of tests sets the reason that is counted: a hidden link counts as Link, and a hidden
// file with a bad name as Hidden when hidden items are skipped. Links come first so that one
// pointing to a folder isn't descended into.
Verdict classify(const PlanNode& node, bool skip_hidden) {
  if (node.kind == KIND_LINK || (node.flags & FLAG_LINK_OUTSIDE) != 0) {
    return Skip{SkipReason::Link};
  }
  if (skip_hidden && (node.flags & FLAG_HIDDEN) != 0) {
    return Skip{SkipReason::Hidden};
  }
  // validate_rel_path judges a path, but this is a single component, so a slash is ruled out
  // separately.
  if (node.name.empty() || (node.flags & FLAG_UNUSABLE_NAME) != 0 || node.name.find('/') != std::string::npos ||
      !corvane_proto::fs::validate_rel_path(node.name)) {
    return Skip{SkipReason::UnusableName};
  }
  if ((node.flags & FLAG_UNREADABLE) != 0) {
    return Skip{SkipReason::Unreadable};
  }
  if (node.kind == KIND_FILE) {
    // An empty file has no bytes to move, so it becomes a create step of its own.
    return FileStep{node.size > 0 ? StepAction::MoveFile : StepAction::MakeEmptyFile, node.size};
  }
  if (node.kind == KIND_FOLDER) {
    return Descend{};
  }
  return Skip{SkipReason::NotFileOrFolder};
}

std::uint64_t subtree_len(const PlanNode& node) {
  std::uint64_t count = 0;
  std::vector<const PlanNode*> stack{&node};
  while (!stack.empty()) {
    const PlanNode* top = stack.back();
    stack.pop_back();
    count = saturating_add(count, 1);
    for (const auto& child : top->children) {
      stack.push_back(&child);
    }
  }
  return count;
}

namespace {

void skip(PlanTotals& totals, SkipReason reason, const PlanNode& node) {
  auto& slot = totals.skipped[static_cast<std::size_t>(reason)];
  // The whole subtree is counted under the reason of its top node, because build doesn't look
  // below it: a skipped folder with three files adds 4.
  slot = saturating_add(slot, subtree_len(node));
}

// parent is the index of the parent's MakeDir step, empty for the root; path_len is the length in
// bytes of the path from the root name down to this node.
struct WorkItem {
  std::optional<std::size_t> parent;
  const PlanNode* node;
  std::size_t path_len;
};

}  // namespace

Plan build(const PlanNode& root, bool pull, Existing existing, bool skip_hidden) {
  Plan plan;
  plan.root_name = root.name;
  plan.pull = pull;
  plan.existing = existing;
  auto& totals = plan.totals;

  if (root.name.size() > MAX_PLAN_PATH) {
    skip(totals, SkipReason::PathTooLong, root);
    return plan;
  }
  const Verdict verdict = classify(root, skip_hidden);
  if (const auto* s = std::get_if<Skip>(&verdict)) {
    skip(totals, s->reason, root);
    return plan;
  }
  // A single file as root makes a plan of one step without a parent.
  if (const auto* f = std::get_if<FileStep>(&verdict)) {
    plan.steps.push_back(Step{std::nullopt, f->action, f->size, root.name});
    totals.files = 1;
    totals.bytes = f->size;
    return plan;
  }

  // Gives a depth-first order in which a folder's step precedes everything inside it, so a parent
  // index is lower than the step's own. For docs with a.txt and sub/b.txt the steps are docs,
  // a.txt (parent 0), sub (parent 0), b.txt (parent 2).
  std::vector<WorkItem> stack{WorkItem{std::nullopt, &root, root.name.size()}};
  std::vector<FileStep> files;
  std::vector<const PlanNode*> file_nodes;
  std::vector<WorkItem> folders;
  while (!stack.empty()) {
    // Copied, not referenced, because the pop and the later pushes would invalidate a reference
    // into the stack.
    const WorkItem item = stack.back();
    stack.pop_back();
    const std::size_t p = plan.steps.size();
    plan.steps.push_back(Step{item.parent, StepAction::MakeDir, 0, item.node->name});
    totals.folders = saturating_add(totals.folders, 1);

    files.clear();
    file_nodes.clear();
    folders.clear();
    for (const auto& child : item.node->children) {
      // The 1 is the separator: "docs" (4) with "a.txt" (5) gives 4 + 1 + 5 = 10.
      const std::size_t len = item.path_len + 1 + child.name.size();
      if (len > MAX_PLAN_PATH) {
        skip(totals, SkipReason::PathTooLong, child);
        continue;
      }
      const Verdict v = classify(child, skip_hidden);
      if (const auto* s = std::get_if<Skip>(&v)) {
        skip(totals, s->reason, child);
      } else if (const auto* f = std::get_if<FileStep>(&v)) {
        files.push_back(*f);
        file_nodes.push_back(&child);
      } else {
        folders.push_back(WorkItem{p, &child, len});
      }
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      plan.steps.push_back(Step{p, files[i].action, files[i].size, file_nodes[i]->name});
      totals.files = saturating_add(totals.files, 1);
      if (files[i].action == StepAction::MoveFile) {
        totals.bytes = saturating_add(totals.bytes, files[i].size);
      }
    }
    // Pushed in reverse because the stack returns the last item first; this way subfolders keep
    // the order they have in the tree.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
      stack.push_back(*it);
    }
  }
  return plan;
}

// Sending leaves hidden items out, while a pull takes them along.
Plan plan_send(const PlanNode& root, Existing existing) { return build(root, false, existing, true); }

Plan plan_pull(const PlanNode& root, Existing existing) { return build(root, true, existing, false); }

}  // namespace corvane_viewer_core::fs_plan
