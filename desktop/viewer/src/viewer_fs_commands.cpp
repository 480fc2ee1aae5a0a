// The transfer window's file commands, the copy-plan command and the
// transfer glyph.
#include "corvane_desktop/viewer_fs_commands.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "corvane_core/counting.h"
#include "corvane_core/logging.h"
#include "corvane_platform_linux/file_manager.h"
#include "corvane_viewer_linux/window.h"

namespace corvane_desktop::viewer_commands {

namespace {
namespace logging = corvane_core::logging;
namespace fp = corvane_viewer_core::fs_plan;
namespace vf = viewer_files;
using corvane_proto::fs::FsErrorCode;

// These tokens go back to callers as plain error text, next to those vf::error_token makes from
// FsErrorCode values, so changing a spelling changes what callers compare against.
constexpr std::string_view UNSUPPORTED = "unsupported";
constexpr std::string_view BAD_PATH = "ERR_FS_BAD_PATH";

// Single bits of the byte in PEER_CAPS, tested with a mask. A peer announcing 0x16 has transfer,
// browse and create (0x02 + 0x04 + 0x10) but not delete.
constexpr std::uint8_t CAP_TRANSFER = 0x02;
constexpr std::uint8_t CAP_BROWSE = 0x04;
constexpr std::uint8_t CAP_CREATE = 0x10;
constexpr std::uint8_t CAP_DELETE = 0x20;

// The returned std::unexpected converts to a failed FsResult whatever its value type, so one
// helper serves every command here. The FsErrorCode overload goes through this one.
std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }
std::unexpected<std::string> fail(FsErrorCode code) { return fail(vf::error_token(code)); }

std::string_view action_word(fp::StepAction action) {
  switch (action) {
    case fp::StepAction::MakeDir:
      return "make_dir";
    case fp::StepAction::MakeEmptyFile:
      return "make_empty_file";
    case fp::StepAction::MoveFile:
      return "move_file";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new action is added without a word.
  return "make_dir";
}

std::string_view existing_word(fp::Existing existing) {
  switch (existing) {
    case fp::Existing::Nothing:
      return "nothing";
    case fp::Existing::Folder:
      return "folder";
    case fp::Existing::File:
      return "file";
  }
  return "nothing";
}

// The answer is a snapshot: the lock is gone on return, so a caller that goes on to use the
// provider must lock and check again, as the local commands do.
bool has_local_provider(vf::ProviderCell& files) {
  std::lock_guard lock(files.mu);
  return files.provider != nullptr;
}

}  // namespace

// ---------------------------------------------------------------- copy plans

fp::PlanNode plan_node(const PlanNodeArg& arg) {
  // Copies the caller's tree into the planner's own type, calling itself once per folder child, so
  // the recursion goes as deep as the folders nest.
  fp::PlanNode node;
  node.name = arg.name;
  node.size = arg.size;
  node.flags = arg.flags;
  // The kind arrives as an unchecked number. Anything outside the range from KIND_FILE to
  // KIND_LINK becomes KIND_OTHER, so the planner sees only kinds it has a name for.
  node.kind = (arg.kind >= fp::KIND_FILE && arg.kind <= fp::KIND_LINK) ? arg.kind : fp::KIND_OTHER;
  // Children attached to anything but a folder are dropped here, so a file or link node always
  // reaches the planner as a leaf.
  if (node.kind == fp::KIND_FOLDER) {
    node.children.reserve(arg.children.size());
    for (const auto& child : arg.children) node.children.push_back(plan_node(child));
  }
  return node;
}

Json WireStep::to_json() const {
  Json j = Json::object();
  // A step without a parent is written as an explicit null, so the key is present in every step.
  j["parent"] = parent ? Json(*parent) : Json(nullptr);
  j["name"] = name;
  j["action"] = action;
  j["bytes"] = bytes;
  return j;
}

WirePlan WirePlan::from(const fp::Plan& plan) {
  WirePlan wire;
  wire.direction = plan.pull ? "pull" : "send";
  wire.root_name = plan.root_name;
  wire.steps.reserve(plan.steps.size());
  for (const auto& step : plan.steps) {
    // Only a file move carries a size. A make_dir or make_empty_file step reports 0 whatever the
    // planner left in its bytes field.
    wire.steps.push_back(WireStep{step.parent, step.name, action_word(step.action),
                                  step.action == fp::StepAction::MoveFile ? step.bytes : 0});
  }
  wire.folders = plan.totals.folders;
  wire.files = plan.totals.files;
  wire.bytes = plan.totals.bytes;
  wire.skipped = plan.totals.skipped;
  wire.skipped_total = plan.totals.skipped_total();
  wire.existing_top_level = existing_word(plan.existing);
  // The sum saturates, so huge counts stay at the maximum rather than wrapping round to a small
  // number that would hide a large plan. The limit is inclusive: folders plus files equal to
  // LARGE_PLAN already counts as large.
  wire.large = corvane_core::counting::saturating_add(plan.totals.folders, plan.totals.files) >= LARGE_PLAN;
  wire.needs_peer_write = plan.needs_create();
  return wire;
}

Json WirePlan::to_json() const {
  Json j = Json::object();
  j["direction"] = direction;
  j["root_name"] = root_name;
  Json steps_json = Json::array();
  for (const auto& step : steps) steps_json.push_back(step.to_json());
  j["steps"] = std::move(steps_json);
  j["folders"] = folders;
  j["files"] = files;
  j["bytes"] = bytes;
  j["skipped"] = skipped;
  j["skipped_total"] = skipped_total;
  j["existing_top_level"] = existing_top_level;
  j["large"] = large;
  j["needs_peer_write"] = needs_peer_write;
  return j;
}

FsResult<WirePlan> fs_build_plan(const PlanNodeArg& tree, std::string_view direction, std::string_view existing) {
  // Left unset on purpose of the chain below: each branch either assigns it or returns, so it is
  // never read uninitialised. The words match exactly what existing_word writes, in lower case
  // only.
  fp::Existing there;
  if (existing == "nothing") {
    there = fp::Existing::Nothing;
  } else if (existing == "folder") {
    there = fp::Existing::Folder;
  } else if (existing == "file") {
    there = fp::Existing::File;
  } else {
    return fail(BAD_PATH);
  }
  const fp::PlanNode root = plan_node(tree);
  if (direction == "send") return WirePlan::from(fp::plan_send(root, there));
  if (direction == "pull") return WirePlan::from(fp::plan_pull(root, there));
  // An unknown direction gets the same bad-path token as an unknown existing word, so a caller
  // cannot tell from the error which argument was wrong.
  return fail(BAD_PATH);
}

// ---------------------------------------------------------------- the glyph

std::atomic<bool> LAST_TRANSFER_VISIBLE{false};

void refresh_transfer_glyph(bool visible) {
  // The exchange stores the new state and yields the old one in a single step, so of two threads
  // reporting the same change only one goes on. Repeated polls with an unchanged value stop here,
  // as does a first call with false, because the flag starts false.
  if (LAST_TRANSFER_VISIBLE.exchange(visible) == visible) return;
  if (const auto app = viewer_app()) {
    // Held by address: closures run only while their main thread exists.
    auto* main = app->main_thread().get();
    (void)app->run_on_main_thread([main, visible] {
      // The session's window is touched on the main thread only.
      if (!main->is_current()) return;
      // The closure runs some time after it was posted, when the session may have ended, so the
      // live session and its window are looked up again under the lock rather than captured.
      std::lock_guard lock(VIEWER_SESSION.mu);
      if (VIEWER_SESSION.live && VIEWER_SESSION.live->window) {
        VIEWER_SESSION.live->window->set_transfer_button_visible(visible);
      }
    });
  }
  logging::info(LOG_TARGET, "[CV-VIEW-FS] transfer glyph visibility changed", {{"visible", visible}});
}

// ---------------------------------------------------------------- remote commands

bool file_capable() noexcept {
  // Loaded once so that both bits are tested on the same value, even if the peer's capabilities
  // change meanwhile. Both are required: 0x02 alone, transfer without browse, gives false, while
  // 0x06 on a live session gives true.
  const std::uint8_t caps = vf::PEER_CAPS.load();
  return vf::SESSION_LIVE.load() && (caps & CAP_TRANSFER) != 0 && (caps & CAP_BROWSE) != 0;
}

// Like the other remote commands, this only checks and queues. Success means the request was
// accepted for sending, not that the peer has answered it.
FsResult<void> fs_roots() {
  if (!file_capable()) return fail(UNSUPPORTED);
  vf::queue_request(vf::FsRequest{vf::FsRequest::Roots{}});
  return {};
}

FsResult<void> fs_list(std::string root_id, std::string rel_path, std::string page) {
  if (!file_capable()) return fail(UNSUPPORTED);
  vf::queue_request(vf::FsRequest{vf::FsRequest::List{std::move(root_id), std::move(rel_path), std::move(page)}});
  return {};
}

FsResult<void> fs_send(std::string local_root_id, std::string local_rel_path, std::string remote_root_id,
                       std::string remote_rel_path, vf::ProviderCell& files) {
  // A copy needs both ends: a peer that can transfer and a local provider to read from. The
  // provider is only checked for presence here and is not held for the queued request.
  if (!file_capable() || !has_local_provider(files)) return fail(UNSUPPORTED);
  vf::queue_request(vf::FsRequest{vf::FsRequest::Push{std::move(local_root_id), std::move(local_rel_path),
                                                      std::move(remote_root_id), std::move(remote_rel_path)}});
  return {};
}

FsResult<void> fs_receive(std::string remote_root_id, std::string remote_rel_path, std::string local_root_id,
                          std::string local_rel_path, vf::ProviderCell& files) {
  if (!file_capable() || !has_local_provider(files)) return fail(UNSUPPORTED);
  // The remote location comes first as the source and the local one second as the destination, the
  // reverse of Push. All four are strings, so the compiler will not notice a swap.
  vf::queue_request(vf::FsRequest{vf::FsRequest::Pull{std::move(remote_root_id), std::move(remote_rel_path),
                                                      std::move(local_root_id), std::move(local_rel_path)}});
  return {};
}

FsResult<void> fs_create(std::string root_id, std::string rel_path, std::uint8_t kind) {
  if (!file_capable()) return fail(UNSUPPORTED);
  // Checked after file_capable, so a dead session reports unsupported, and no_write_cap is kept
  // for a usable peer that does not offer creating.
  if ((vf::PEER_CAPS.load() & CAP_CREATE) == 0) return fail("no_write_cap");
  vf::queue_request(vf::FsRequest{vf::FsRequest::Create{std::move(root_id), std::move(rel_path), kind}});
  return {};
}

FsResult<void> fs_delete(std::string root_id, std::string rel_path) {
  if (!file_capable()) return fail(UNSUPPORTED);
  // Deleting has its own bit: a peer that allows creating (0x10) but not deleting (0x20) is
  // refused here with its own token.
  if ((vf::PEER_CAPS.load() & CAP_DELETE) == 0) return fail("no_delete_cap");
  vf::queue_request(vf::FsRequest{vf::FsRequest::Delete{std::move(root_id), std::move(rel_path)}});
  return {};
}

// Queued without the capability check the other commands make, so a cancel is accepted even when
// the session is no longer file capable. It has no result to report.
void fs_cancel() { vf::queue_request(vf::FsRequest{vf::FsRequest::Cancel{}}); }

Json FsPoll::to_json() const {
  Json j = Json::object();
  j["remote_available"] = remote_available;
  j["local_available"] = local_available;
  j["folders_available"] = folders_available;
  j["delete_available"] = delete_available;
  j["trash_available"] = trash_available;
  j["panel_requested"] = panel_requested;
  Json list = Json::array();
  for (const auto& event : events) list.push_back(event.to_json());
  j["events"] = std::move(list);
  return j;
}

// A poll has side effects: it updates the transfer glyph, clears the panel request and takes the
// waiting events. Two pollers would therefore each see only part of what happened.
FsPoll fs_events(vf::ProviderCell& files) {
  FsPoll poll;
  poll.remote_available = file_capable();
  refresh_transfer_glyph(poll.remote_available);
  poll.local_available = has_local_provider(files);
  // Each flag loads the shared state afresh, so flags in one poll may differ if the session
  // changes midway. They are hints for the window; fs_create and fs_delete check again.
  poll.folders_available = file_capable() && (vf::PEER_CAPS.load() & CAP_CREATE) != 0;
  poll.delete_available = file_capable() && (vf::PEER_CAPS.load() & CAP_DELETE) != 0;
  poll.trash_available = true;
  // Reading and clearing happen in one step, so a request is reported by exactly one poll and one
  // raised just afterwards is kept for the next.
  poll.panel_requested = vf::PANEL_REQUESTED.exchange(false);
  poll.events = vf::take_events();
  return poll;
}

// ---------------------------------------------------------------- local commands

FsResult<std::vector<vf::WireRoot>> fs_local_roots(vf::ProviderCell& files) {
  // Held through the provider call as well as the null check, so nobody who takes this mutex can
  // swap the provider out while it is in use. A slow listing makes other users of the cell wait.
  std::lock_guard lock(files.mu);
  if (!files.provider) return fail(UNSUPPORTED);
  auto roots = files.provider->roots();
  if (!roots) return fail(roots.error());
  std::vector<vf::WireRoot> out;
  out.reserve(roots->size());
  for (const auto& root : *roots) out.push_back(vf::WireRoot::from(root));
  return out;
}

FsResult<std::vector<vf::WireEntry>> fs_local_list(std::string_view root_id, std::string_view rel_path,
                                                   vf::ProviderCell& files) {
  std::lock_guard lock(files.mu);
  if (!files.provider) return fail(UNSUPPORTED);
  auto entries = files.provider->list(root_id, rel_path);
  // The provider's own error code is passed on as its token, so a caller can tell a refused path
  // from having no provider. An empty folder is a success with an empty list.
  if (!entries) return fail(entries.error());
  std::vector<vf::WireEntry> out;
  out.reserve(entries->size());
  for (const auto& entry : *entries) out.push_back(vf::WireEntry::from(entry));
  return out;
}

FsResult<std::string> fs_local_create(std::string_view root_id, std::string_view rel_path, std::uint8_t kind,
                                      vf::ProviderCell& files) {
  // Checked before the cast below, so the provider only receives an FsCreateKind made from 1 or 2.
  // A bad kind is refused before the lock is taken.
  if (kind != 1 && kind != 2) return fail(BAD_PATH);
  std::lock_guard lock(files.mu);
  if (!files.provider || !files.provider->supports_create()) return fail(UNSUPPORTED);
  auto created = files.provider->create_entry(root_id, rel_path, static_cast<corvane_proto::fs::FsCreateKind>(kind));
  if (!created) return fail(created.error());
  // Moves the string out of the local result, which is not used again.
  return std::move(*created);
}

FsResult<std::string> fs_trash_local(std::string_view root_id, std::string_view rel_path) {
  // Refuses an empty path, which names no entry beneath the root, before the root table is even
  // fetched. trash_local repeats the test because it can be called directly with another table.
  if (rel_path.empty()) return fail(vf::error_token(FsErrorCode::PermissionDenied));
  return vf::trash_local(vf::local_root_table(), root_id, rel_path);
}

FsResult<void> fs_reveal_local(std::string_view root_id, std::string_view rel_path) {
  return vf::reveal_local(vf::local_root_table(), root_id, rel_path);
}

}  // namespace corvane_desktop::viewer_commands

namespace corvane_desktop::viewer_files {

namespace {
namespace logging = corvane_core::logging;
namespace fsp = corvane_platform_linux::fs_provider;

std::unexpected<std::string> failed(FsErrorCode code) { return std::unexpected(std::string(error_token(code))); }

}  // namespace

std::expected<std::string, std::string> trash_local(const fsp::RootTable& table, std::string_view root_id,
                                                    std::string_view rel_path) {
  if (rel_path.empty()) return failed(FsErrorCode::PermissionDenied);
  // Written before the attempt, so the line also appears for a removal that then fails. It names
  // the root id only and leaves the relative path out of the log.
  logging::info(LOG_TARGET, "[CV-VIEW-FS] moving a local source to the Trash", {{"root_id", std::string(root_id)}});
  auto outcome = fsp::delete_entry(table, root_id, rel_path);
  if (!outcome) return failed(outcome.error());
  // The success text is a token for how the entry was removed, taken from the provider's outcome,
  // so callers should read it and not just test for success.
  return std::string(removal_token(static_cast<std::uint8_t>(*outcome)));
}

std::expected<void, std::string> reveal_local(const fsp::RootTable& table, std::string_view root_id,
                                              std::string_view rel_path, const RevealWays& ways) {
  // The table turns the root id and relative path into a real path or an error, and nothing below
  // touches the disk until that has succeeded.
  auto path = table.resolve(root_id, rel_path);
  if (!path) return failed(path.error());
  std::error_code ec;
  // The error_code form reports failure through ec rather than by throwing. status follows
  // symbolic links, so a link to a folder counts as a folder.
  const auto status = std::filesystem::status(*path, ec);
  if (ec) return failed(fsp::io_code(ec));
  const bool folder = std::filesystem::is_directory(status);
  // Sockets, devices, pipes and other special files are reported as not found, so only folders and
  // regular files reach the file manager.
  if (!folder && !std::filesystem::is_regular_file(status)) return failed(FsErrorCode::NotFound);
  logging::info(LOG_TARGET, "[CV-VIEW-FS] revealing a local folder in the file manager",
                {{"root_id", std::string(root_id)}});
  if (!corvane_platform_linux::file_manager::reveal(*path, folder, ways)) return failed(FsErrorCode::IoError);
  return {};
}

}  // namespace corvane_desktop::viewer_files
