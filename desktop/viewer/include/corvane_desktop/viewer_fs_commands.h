// The transfer window's file commands, the copy-plan command and the
// viewer window's transfer glyph.
//
// Remote commands (fs_roots ... fs_cancel) never touch a session: they check
// the process-wide flags of viewer_files and queue a request for the session
// loop, whose answers reach the page through fs_events. Local commands act on
// this machine's files through the local provider and answer at once.
// Errors are the plain texts the page shows ("unsupported", "no_write_cap",
// "no_delete_cap", "ERR_FS_BAD_PATH", "permission_denied", an error-code
// token, ...).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_core/json.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_desktop/viewer_files.h"
#include "corvane_platform_linux/file_manager.h"
#include "corvane_viewer_core/fs_plan.h"

namespace corvane_desktop::viewer_commands {

template <class T>
using FsResult = std::expected<T, std::string>;

// ---------------------------------------------------------------- copy plans

// The tree node as the planner takes it: kinds other than 1, 2 and 3 become
// 4, and only folders keep their children.
corvane_viewer_core::fs_plan::PlanNode plan_node(const PlanNodeArg& arg);

struct WireStep {
  std::optional<std::size_t> parent;
  std::string name;
  std::string_view action;  // "make_dir", "make_empty_file", "move_file"
  std::uint64_t bytes = 0;
  Json to_json() const;  // {parent, name, action, bytes}
};

struct WirePlan {
  std::string_view direction;  // "send" or "pull"
  std::string root_name;
  std::vector<WireStep> steps;
  std::uint64_t folders = 0, files = 0, bytes = 0;
  std::array<std::uint64_t, corvane_viewer_core::fs_plan::SKIP_SLOTS> skipped{};
  std::uint64_t skipped_total = 0;
  std::string_view existing_top_level;  // "nothing", "folder", "file"
  bool large = false;                   // 250 folders and files or more
  bool needs_peer_write = false;

  static WirePlan from(const corvane_viewer_core::fs_plan::Plan& plan);
  Json to_json() const;
};

inline constexpr std::uint64_t LARGE_PLAN = 250;

// The fs_build_plan command: "ERR_FS_BAD_PATH" for an "existing" other than
// "nothing", "folder" or "file", or a "direction" other than "send" or "pull".
FsResult<WirePlan> fs_build_plan(const PlanNodeArg& tree, std::string_view direction, std::string_view existing);

// ---------------------------------------------------------------- the glyph

// The transfer glyph's visibility last pushed to the main thread.
extern std::atomic<bool> LAST_TRANSFER_VISIBLE;

// Pushes a change of the glyph's visibility to the live session's window on
// the main thread (only changes; a change without a window is not replayed).
void refresh_transfer_glyph(bool visible);

// ---------------------------------------------------------------- remote commands

// A live session whose host offers transfer and browsing (0x02 and 0x04).
bool file_capable() noexcept;

FsResult<void> fs_roots();
FsResult<void> fs_list(std::string root_id, std::string rel_path, std::string page);
FsResult<void> fs_send(std::string local_root_id, std::string local_rel_path, std::string remote_root_id,
                       std::string remote_rel_path, viewer_files::ProviderCell& files = viewer_files::provider::P());
FsResult<void> fs_receive(std::string remote_root_id, std::string remote_rel_path, std::string local_root_id,
                          std::string local_rel_path, viewer_files::ProviderCell& files = viewer_files::provider::P());
FsResult<void> fs_create(std::string root_id, std::string rel_path, std::uint8_t kind);
FsResult<void> fs_delete(std::string root_id, std::string rel_path);
// No gate: a cancel is queued whatever the session.
void fs_cancel();

// The answer of fs_events.
struct FsPoll {
  bool remote_available = false;
  bool local_available = false;
  bool folders_available = false;
  bool delete_available = false;
  bool trash_available = true;
  bool panel_requested = false;
  std::vector<viewer_files::FsUiEvent> events;  // oldest first
  Json to_json() const;
};

// Refreshes the glyph, consumes PANEL_REQUESTED and takes every queued event.
FsPoll fs_events(viewer_files::ProviderCell& files = viewer_files::provider::P());

// ---------------------------------------------------------------- local commands

FsResult<std::vector<viewer_files::WireRoot>> fs_local_roots(
    viewer_files::ProviderCell& files = viewer_files::provider::P());
FsResult<std::vector<viewer_files::WireEntry>> fs_local_list(
    std::string_view root_id, std::string_view rel_path, viewer_files::ProviderCell& files = viewer_files::provider::P());
// The name created; kind 1 folder, 2 empty file.
FsResult<std::string> fs_local_create(std::string_view root_id, std::string_view rel_path, std::uint8_t kind,
                                      viewer_files::ProviderCell& files = viewer_files::provider::P());
// A removal outcome token ("removed", "not_empty", ...).
FsResult<std::string> fs_trash_local(std::string_view root_id, std::string_view rel_path);
FsResult<void> fs_reveal_local(std::string_view root_id, std::string_view rel_path);

}  // namespace corvane_desktop::viewer_commands

namespace corvane_desktop::viewer_files {

// fs_trash_local over a given root table.
std::expected<std::string, std::string> trash_local(const corvane_platform_linux::fs_provider::RootTable& table,
                                                    std::string_view root_id, std::string_view rel_path);

// How an entry is shown in the file manager (file_manager::reveal).
using RevealWays = corvane_platform_linux::file_manager::RevealWays;

std::expected<void, std::string> reveal_local(const corvane_platform_linux::fs_provider::RootTable& table,
                                              std::string_view root_id, std::string_view rel_path,
                                              const RevealWays& ways = {});

}  // namespace corvane_desktop::viewer_files
