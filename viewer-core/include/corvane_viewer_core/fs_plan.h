// Copy plans for whole folder trees: a tree of names, kinds, sizes and
// flags becomes an ordered list of steps (make a folder, make an empty
// file, copy a file's bytes) with the entries that cannot be carried
// counted by reason.
//
// Pure computation: nothing is touched or sent. Steps come in depth-first
// pre-order (a folder, the files directly in it, then each subfolder's
// subtree in child order), so running them by index always finds a step's
// folder made. The walk, subtree_len and the node destructor use explicit
// stacks: a tree of any depth is planned and freed without recursion.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane_viewer_core::fs_plan {

// The longest path from the chosen item down, in bytes, that is carried.
inline constexpr std::size_t MAX_PLAN_PATH = 1024;

// Entry flags a node may carry (the protocol's, plus UNUSABLE_NAME).
inline constexpr std::uint16_t FLAG_HIDDEN = 0x01;
inline constexpr std::uint16_t FLAG_UNREADABLE = 0x04;
inline constexpr std::uint16_t FLAG_LINK_OUTSIDE = 0x08;
inline constexpr std::uint16_t FLAG_UNUSABLE_NAME = 0x10;

// Node kinds.
inline constexpr std::uint8_t KIND_FILE = 1;
inline constexpr std::uint8_t KIND_FOLDER = 2;
inline constexpr std::uint8_t KIND_LINK = 3;
inline constexpr std::uint8_t KIND_OTHER = 4;

struct PlanNode {
  std::string name;
  std::uint64_t size = 0;  // a file's bytes
  std::uint16_t flags = 0;
  std::uint8_t kind = 0;
  std::vector<PlanNode> children;  // only folders have any

  PlanNode() = default;
  PlanNode(std::string name, std::uint8_t kind, std::uint64_t size = 0, std::uint16_t flags = 0,
           std::vector<PlanNode> children = {});
  PlanNode(const PlanNode&) = default;
  PlanNode(PlanNode&&) noexcept = default;
  PlanNode& operator=(const PlanNode&) = default;
  PlanNode& operator=(PlanNode&&) noexcept = default;
  // Frees the subtree with a stack of its own.
  ~PlanNode();
};

enum class StepAction : std::uint8_t { MakeDir = 0, MakeEmptyFile = 1, MoveFile = 2 };

struct Step {
  std::optional<std::size_t> parent;  // the step that made this step's folder
  StepAction action = StepAction::MakeDir;
  std::uint64_t bytes = 0;  // the size for MoveFile
  std::string name;
  friend bool operator==(const Step&, const Step&) = default;
};

// Why an entry is left out; the value is its slot in PlanTotals::skipped.
enum class SkipReason : std::uint8_t {
  Link = 0,
  Unreadable = 1,
  UnusableName = 2,
  PathTooLong = 3,
  NotFileOrFolder = 4,
  Hidden = 5,
};
inline constexpr std::size_t SKIP_SLOTS = 6;

struct PlanTotals {
  std::uint64_t folders = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;  // saturates
  std::array<std::uint64_t, SKIP_SLOTS> skipped{};  // saturate

  std::uint64_t skipped_total() const noexcept;  // saturates
  friend bool operator==(const PlanTotals&, const PlanTotals&) = default;
};

// What the destination already holds under the chosen item's name.
enum class Existing : std::uint8_t { Nothing = 0, Folder = 1, File = 2 };

struct Plan {
  std::string root_name;
  std::vector<Step> steps;
  PlanTotals totals;
  bool pull = false;
  Existing existing = Existing::Nothing;

  // A send that asks the host to create folders or empty files.
  bool needs_create() const noexcept;
};

// How one entry is classified.
struct Skip {
  SkipReason reason;
  friend bool operator==(const Skip&, const Skip&) = default;
};
struct FileStep {
  StepAction action;  // MoveFile or MakeEmptyFile
  std::uint64_t size;
  friend bool operator==(const FileStep&, const FileStep&) = default;
};
struct Descend {
  friend bool operator==(const Descend&, const Descend&) = default;
};
using Verdict = std::variant<Skip, FileStep, Descend>;

// The checks in order, first match wins: link, hidden (when skipped),
// unusable name, unreadable, then the kind.
Verdict classify(const PlanNode& node, bool skip_hidden);

// Nodes in the subtree, the node itself included.
std::uint64_t subtree_len(const PlanNode& node);

Plan build(const PlanNode& root, bool pull, Existing existing, bool skip_hidden);
// This machine to the host: hidden entries are skipped.
Plan plan_send(const PlanNode& root, Existing existing);
// The host to this machine: hidden entries are carried.
Plan plan_pull(const PlanNode& root, Existing existing);

}  // namespace corvane_viewer_core::fs_plan
