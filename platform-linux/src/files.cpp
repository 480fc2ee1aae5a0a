/*
 * Answers browse, send, receive, create and delete requests against a table of shared roots. The
 * constructor resolves home, the system root and the volumes once; refresh_extras joins them with
 * the stored extra folders into a new table and swaps it in under `mu_`. Each request works on a
 * snapshot, so a swap never changes the table under it, and leaves the path walking to
 * fs_provider. A folder that takes a part file is recorded in stored state under `part_mu_` first,
 * so that sweep_part_files can find what an interrupted transfer left behind.
 */
#include "corvane_platform_linux/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "corvane_core/env.h"
#include "corvane_core/json.h"
#include "corvane_core/logging.h"
#include "corvane_core/storage.h"
#include "corvane_core/text.h"

namespace corvane_platform_linux::files {

namespace logging = corvane_core::logging;
using corvane_proto::fs::FsErrorCode;
using corvane_proto::fs::FsRootKind;

namespace {

// The target its lines have always been logged under.
constexpr std::string_view kTarget = "corvane_host_linux::files";

std::optional<Path> real_path(const Path& path) {
  std::error_code ec;
  Path out = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

// USER wins when it is set and not empty; otherwise the effective uid is looked up. The looked-up
// name lies in `buf`, so it is copied into the result before the buffer goes. With neither, the
// answer is empty and from_env leaves the volume folders alone.
std::string user_name() {
  if (auto user = corvane_core::env::raw("USER"); user && !user->empty()) return std::string(*user);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) return pw.pw_name;
  return {};
}

// Entries of the volume folders whose own status (links not followed)
// satisfies `keep`, as (path, lossy name) pairs.
template <class Keep>
std::vector<std::pair<Path, std::string>> scan_volume_dirs(const std::vector<Path>& dirs, Keep keep) {
  // A folder that cannot be opened is passed over, so a machine without one of the volume folders
  // still gives the entries of the other. The order is whatever readdir yields; both callers sort.
  std::vector<std::pair<Path, std::string>> out;
  for (const auto& dir : dirs) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view raw = e->d_name;
      if (raw == "." || raw == "..") continue;
      struct stat st {};
      // Without following links, so startup_disk_name can pick out the links themselves. An entry
      // that vanished since readdir is skipped.
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!keep(st)) continue;
      // The path keeps the raw bytes, which it needs to be opened again; only the name made for
      // people is lossy.
      out.emplace_back(dir / std::string(raw), corvane_core::text::to_utf8_lossy(raw));
    }
    ::closedir(d);
  }
  return out;
}

// Mounted volumes: the folders (not links) of the volume folders whose
// names do not begin with ".", sorted.
std::vector<Path> list_volumes(const std::vector<Path>& dirs) {
  std::vector<Path> out;
  for (auto& [path, name] : scan_volume_dirs(dirs, [](const struct stat& st) { return S_ISDIR(st.st_mode); })) {
    if (!name.starts_with(".")) out.push_back(std::move(path));
  }
  // The order decides the ids: the constructor numbers volumes by position. With A and C mounted C
  // is vol1; if B is there too at the next start, C is vol2.
  std::sort(out.begin(), out.end());
  return out;
}

// The name of a volume link that leads to the system's top folder, the
// first by bytes; "Startup Disk" when none does.
std::string startup_disk_name(const std::vector<Path>& dirs, const Path& canonical_root) {
  std::vector<std::string> names;
  for (auto& [path, name] : scan_volume_dirs(dirs, [](const struct stat& st) { return S_ISLNK(st.st_mode); })) {
    // A broken link has no real path and so never gives its name.
    if (auto target = real_path(path); target && *target == canonical_root) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names.empty() ? std::string("Startup Disk") : names.front();
}

using PartFolder = std::pair<std::string, std::string>;  // (root id, folder below it)

// Missing, unreadable or non-array state counts as no folders. A malformed item is skipped on its
// own and the rest are kept.
std::vector<PartFolder> read_part_folders() {
  namespace json = corvane_core::json;
  std::vector<PartFolder> out;
  auto text = corvane_core::storage::read_state(PART_FOLDERS_KEY);
  if (!text) return out;
  auto doc = json::parse(*text, json::DuplicateKeys::Keep);
  if (!doc || !doc->is_array()) return out;
  for (const auto& item : *doc) {
    if (!item.is_object()) continue;
    const auto root = item.find("root");
    const auto dir = item.find("dir");
    if (root == item.end() || dir == item.end() || !root->is_string() || !dir->is_string()) continue;
    out.emplace_back(root->get<std::string>(), dir->get<std::string>());
  }
  return out;
}

// Replaces the whole stored list, so a caller must hold `part_mu_` from its read to this write.
// Pairs that are not UTF-8 cannot go into JSON and are left out; a failed write is only logged and
// the caller goes on.
void write_part_folders(const std::vector<PartFolder>& folders) {
  namespace json = corvane_core::json;
  json::Json list = json::Json::array();
  for (const auto& [root, dir] : folders) {
    if (!corvane_core::text::is_valid_utf8(root) || !corvane_core::text::is_valid_utf8(dir)) continue;
    json::Json item = json::Json::object();
    item["root"] = root;
    item["dir"] = dir;
    list.push_back(std::move(item));
  }
  auto text = json::dump_compact(list);
  if (!text) return;
  if (auto w = corvane_core::storage::write_state(PART_FOLDERS_KEY, *text); !w) {
    logging::warn(kTarget, "[CV-HOST-FS] the folders that hold part files could not be recorded");
  }
}

// The top folder "/" has no last name, hence the fallback.
std::string volume_display(const Path& path) {
  const std::string name = corvane_core::text::to_utf8_lossy(path.filename().native());
  return name.empty() ? std::string("Volume") : name;
}

}  // namespace

// Without HOME the layout has no home and the constructor makes no "home" root. For a user "u1"
// the volume folders are /media/u1 and /run/media/u1.
FilesLayout FilesLayout::from_env() {
  FilesLayout layout;
  if (auto home = corvane_core::env::raw("HOME"); home && !home->empty()) layout.home = Path(std::string(*home));
  if (const std::string user = user_name(); !user.empty()) {
    layout.volume_dirs = {Path("/media") / user, Path("/run/media") / user};
  }
  return layout;
}

// ---------------------------------------------------------------- LinuxSend / LinuxReceive

std::expected<traits::Bytes, FsErrorCode> LinuxSend::read_at(std::uint64_t offset, std::size_t len) {
  // Checked before each read, so a file that changed since it was opened fails the transfer
  // instead of sending a mix of two states.
  if (!file_.still_matches()) return std::unexpected(FsErrorCode::IoError);
  auto bytes = file_.read_at(offset, len);
  if (!bytes) return std::unexpected(fsp::io_code(bytes.error()));
  return std::move(*bytes);
}

std::expected<std::string, FsErrorCode> LinuxReceive::commit() {
  auto landed = part_.commit();
  if (!landed) return std::unexpected(landed.error());
  // The landed name can differ from the one asked for, such as "a (2).txt" for "a.txt", so it is
  // read back from the commit.
  return corvane_core::text::to_utf8_lossy(landed->filename().native());
}

// ---------------------------------------------------------------- LinuxFiles

LinuxFiles::LinuxFiles() : LinuxFiles(FilesLayout::from_env()) {}

// The order of the steps matters. Home must be pushed first, because refresh_extras looks for it
// only at the front, and `denied_` and `exempt_` must be filled before refresh_extras copies them.
// Volumes are scanned here and not on a refresh.
LinuxFiles::LinuxFiles(FilesLayout layout) {
  if (layout.home) {
    if (auto home = real_path(*layout.home)) {
      base_roots_.push_back(fsp::RootEntry{"home", "Home", *home, true, FsRootKind::Home});
    }
  }
  if (auto root = real_path(layout.system_root)) {
    base_roots_.push_back(fsp::RootEntry{"system", startup_disk_name(layout.volume_dirs, *root), *root, true,
                                         FsRootKind::Volume});
  }
  const std::vector<Path> volumes = list_volumes(layout.volume_dirs);
  // The id comes from the position in the sorted list, not from the count of roots made: of three
  // volumes whose second does not resolve, the others are vol0 and vol2.
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    auto path = real_path(volumes[i]);
    if (!path) continue;  // its number stays taken
    base_roots_.push_back(
        fsp::RootEntry{"vol" + std::to_string(i), volume_display(*path), *path, true, FsRootKind::Volume});
    // Volumes under /run/media are served although /run is not.
    exempt_.push_back(*path);
  }
  denied_ = fsp::deny_list();
  refresh_extras();
}

// Reads the stored list and resolves its folders without the lock, which covers only the swap of
// the pointer, so requests taking a snapshot do not wait for the disk.
void LinuxFiles::refresh_extras() const {
  const std::vector<fsp::ExtraRoot> extras = fsp::read_extra_roots();
  auto table = std::make_shared<fsp::RootTable>();
  auto rest = base_roots_.begin();
  // Puts home first, then the extra folders, then the other base roots. Without a home root `rest`
  // stays at the start and the extras lead.
  if (rest != base_roots_.end() && rest->id == "home") table->roots.push_back(*rest++);
  // Extras that are gone or denied are left out of this table only; the stored list is untouched,
  // so a folder comes back at a refresh after its drive does.
  for (auto& entry : fsp::extra_root_entries(extras, denied_, exempt_)) table->roots.push_back(std::move(entry));
  table->roots.insert(table->roots.end(), rest, base_roots_.end());
  table->denied = denied_;
  table->exempt = exempt_;
  std::lock_guard lock(mu_);
  table_ = std::move(table);
}

// The shared pointer keeps a replaced table alive until the last request using it is done.
std::shared_ptr<const fsp::RootTable> LinuxFiles::snapshot() const {
  std::lock_guard lock(mu_);
  return table_;
}

// A full copy, which the caller may keep or change without touching the shared table.
fsp::RootTable LinuxFiles::table() const { return *snapshot(); }

bool LinuxFiles::supports_browse() const { return !snapshot()->roots.empty(); }

// Refreshes first, so a change to the stored list shows here. Creating and deleting refresh too;
// listing, sending and receiving use the table as it was last built.
std::expected<std::vector<corvane_proto::fs::FsRoot>, FsErrorCode> LinuxFiles::roots() const {
  refresh_extras();
  const auto table = snapshot();
  roots_line_.log(std::chrono::steady_clock::now(), logging::Level::Info, kTarget, "[CV-HOST-FS] roots listed",
                  {{"roots", table->roots.size()}});
  return table->wire_roots();
}

std::expected<std::vector<corvane_proto::fs::FsEntry>, FsErrorCode> LinuxFiles::list(std::string_view root_id,
                                                                                     std::string_view rel_path) const {
  const auto table = snapshot();
  auto dir = table->open(root_id, rel_path);
  if (!dir) return std::unexpected(dir.error());
  if (!S_ISDIR(dir->st.st_mode)) return std::unexpected(FsErrorCode::NotADirectory);
  // Points into `table`, so the snapshot has to stay alive while it is used.
  const fsp::RootEntry* root = table->find(root_id);
  if (root == nullptr) return std::unexpected(FsErrorCode::NotFound);
  auto entries = fsp::list_dir_at(*table, *root, *dir);
  if (!entries) return entries;
  listed_line_.log(std::chrono::steady_clock::now(), logging::Level::Info, kTarget, "[CV-HOST-FS] directory listed",
                   {{"root_id", root_id}, {"entries", entries->size()}});
  logging::debug(kTarget, "[CV-HOST-FS] directory listed (names at DEBUG only)",
                 {{"root_id", root_id}, {"rel_path", rel_path}});
  return entries;
}

std::expected<std::unique_ptr<traits::FileSend>, FsErrorCode> LinuxFiles::open_for_send(
    std::string_view root_id, std::string_view rel_path) const {
  // The walk yields a descriptor that cannot be read from; OpenFile::open_at opens the file again
  // for reading and checks that it is the same one.
  const auto table = snapshot();
  auto object = table->open(root_id, rel_path);
  if (!object) return std::unexpected(object.error());
  auto file = fsp::OpenFile::open_at(*object);
  if (!file) return std::unexpected(file.error());
  logging::info(kTarget, "[CV-HOST-FS] transfer start (out)", {{"root_id", root_id}, {"bytes", file->size()}});
  return std::make_unique<LinuxSend>(std::move(*file));
}

std::expected<std::unique_ptr<traits::FileReceive>, FsErrorCode> LinuxFiles::begin_receive(
    std::string_view root_id, std::string_view rel_dir, std::string_view name, std::uint32_t xfer_id) const {
  const auto table = snapshot();
  auto dir = fsp::open_receive_dir(*table, root_id, rel_dir);
  if (!dir) return std::unexpected(dir.error());
  // The empty name passes the path rules (it names the folder itself).
  if (name.empty() || !corvane_proto::fs::validate_rel_path(name) || name.find('/') != std::string_view::npos) {
    // A name with a slash would land in another folder than the one just opened and checked.
    return std::unexpected(FsErrorCode::OutsideRoot);
  }
  // The landing root is the one the walk started from: "home" for the
  // default folder.
  note_part_folder(root_id.empty() && rel_dir.empty() ? std::string_view("home") : root_id, dir->rel);
  // Made after the folder was noted: stopping between the two leaves a record that costs one
  // needless look, while the other order could leave a part file that no sweep knows about.
  auto part = fsp::PartFile::create_in(dir->fd, dir->path, name, xfer_id);
  if (!part) return std::unexpected(part.error());
  logging::info(kTarget, "[CV-HOST-FS] transfer start (in)", {{"root_id", root_id}});
  return std::make_unique<LinuxReceive>(std::move(*part));
}

// The lock spans the read and the write; otherwise two transfers starting together could each read
// the old list and the later write would lose the other's folder. A known pair returns before
// writing.
void LinuxFiles::note_part_folder(std::string_view root_id, const std::string& rel_dir) const {
  std::lock_guard lock(part_mu_);
  auto folders = read_part_folders();
  const PartFolder entry{std::string(root_id), rel_dir};
  if (std::find(folders.begin(), folders.end(), entry) != folders.end()) return;
  folders.push_back(entry);
  write_part_folders(folders);
}

// Holds `part_mu_` throughout, so a folder noted meanwhile is not lost when `kept` is written. The
// part file of a running transfer matches like a stale one, so the sweep belongs before the first
// receive.
std::size_t LinuxFiles::sweep_part_files() const {
  std::lock_guard lock(part_mu_);
  const auto folders = read_part_folders();
  if (folders.empty()) return 0;
  const auto table = snapshot();
  std::size_t removed = 0;
  std::vector<PartFolder> kept;
  for (const auto& folder : folders) {
    auto dir = table->open(folder.first, folder.second);
    // A refusal for leaving the root or for permission, or a path that is now something other than
    // a folder, drops the record for good.
    if (!dir || !S_ISDIR(dir->st.st_mode)) {
      // A volume not mounted now, or a folder gone: looked at again next time
      // while it is missing.
      if (!dir && dir.error() != FsErrorCode::OutsideRoot && dir.error() != FsErrorCode::PermissionDenied) {
        kept.push_back(folder);
      }
      continue;
    }
    removed += fsp::sweep_part_files_at(dir->fd);
  }
  // Folders that were swept are forgotten until the next receive notes them again.
  write_part_folders(kept);
  logging::info(kTarget, "[CV-HOST-FS] part files removed", {{"count", removed}, {"folders", folders.size()}});
  return removed;
}

std::expected<std::string, FsErrorCode> LinuxFiles::create_entry(std::string_view root_id, std::string_view rel_path,
                                                                 corvane_proto::fs::FsCreateKind kind) const {
  // Refreshed so that a folder no longer shared cannot be written to through an old table.
  refresh_extras();
  return fsp::create_entry(*snapshot(), root_id, rel_path, kind);
}

std::expected<corvane_proto::fs::FsDeleteOutcome, FsErrorCode> LinuxFiles::delete_entry(
    std::string_view root_id, std::string_view rel_path) const {
  // The same refresh as for creating: the target is judged by the roots stored now.
  refresh_extras();
  return fsp::delete_entry(*snapshot(), root_id, rel_path);
}

}  // namespace corvane_platform_linux::files
