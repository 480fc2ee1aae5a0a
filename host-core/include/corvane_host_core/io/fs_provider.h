// The path policy of the host's file provider and the file primitives every
// provider operation runs through.
//
// A (root id, relative path) pair from the peer becomes a real path only
// through RootTable::resolve: the path is checked by the protocol's rules,
// appended to the root's canonical path, canonicalised (links followed) and
// refused unless the result still lies under that root and under none of the
// never-served prefixes. Creation and removal check the final entry again
// after the fact; an open is compared with the inode that was validated;
// received files land through a hidden part file created exclusively beside
// an empty reservation of the final name.
//
// Everything here is a synchronous file-system call on the caller's thread;
// nothing is cached, no lock is held. Failures are FsErrorCode values:
// 1 NotFound, 2 PermissionDenied, 3 NotADirectory, 4 OutsideRoot, 5 IoError.
// Log lines carry the tag "[CV-HOST-FS]"; paths and names appear only in
// DEBUG lines that say so.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "corvane_core/storage.h"
#include "corvane_proto/fs.h"

namespace corvane_host_core::fs_provider {

// The log target of the file provider and its trash.
inline constexpr std::string_view LOG_TARGET = "corvane_host_core::fs_provider";

using corvane_proto::fs::FsCreateKind;
using corvane_proto::fs::FsDeleteOutcome;
using corvane_proto::fs::FsEntry;
using corvane_proto::fs::FsErrorCode;
using corvane_proto::fs::FsRoot;
using corvane_proto::fs::FsRootKind;
using Path = std::filesystem::path;

template <class T>
using FsResult = std::expected<T, FsErrorCode>;

// One shared root.
struct RootEntry {
  std::string id;       // "home", "system", "vol0", ..., "added-<32 hex>"
  std::string display;  // the name shown to the viewer
  Path path;            // canonical when the table was built
  bool writable = true;
  FsRootKind kind = FsRootKind::Home;
  friend bool operator==(const RootEntry&, const RootEntry&) = default;
};

// The shared roots in the order the viewer sees them, and the prefixes that
// are never served.
struct RootTable {
  std::vector<RootEntry> roots;
  std::vector<Path> denied;
  // Folders served although a denied prefix lies above them: volumes
  // mounted under /run (/run/media/$USER/<disk>). A denied prefix inside
  // one of them still applies.
  std::vector<Path> exempt;

  // The canonical path the pair names, or: 4 for a relative path or root id
  // the protocol refuses, 1 for an unknown root, io_code of a failed
  // canonicalisation (1 when it does not exist), 4 when the result leaves
  // the root, 2 when it lies under a denied prefix. Reads the file system on
  // every call.
  FsResult<Path> resolve(std::string_view root_id, std::string_view rel_path) const;
  // The first root whose id equals `id` byte for byte.
  const RootEntry* find(std::string_view id) const;
  std::vector<FsRoot> wire_roots() const;
  bool is_denied(const Path& path) const;
};

// Whether `root`'s components are a leading run of `path`'s (equality
// included). Repeated separators and interior "." do not count; names compare
// as bytes.
bool is_within(const Path& root, const Path& path);
// Whether some prefix of the list is a leading run of `path` (is_within).
bool is_denied_by(std::span<const Path> denied, const Path& path);

// 1 for "not found", 2 for "permission denied", 5 for everything else.
FsErrorCode io_code(std::error_code ec) noexcept;
FsErrorCode io_code_errno(int err) noexcept;

// A file time as milliseconds since the epoch: seconds * 1000 plus whole
// milliseconds of the nanoseconds, saturating at INT64_MAX; a time before the
// epoch is the negated distance computed the same way.
std::int64_t time_ms(std::int64_t sec, std::int64_t nsec) noexcept;

// The two halves of the deny list. corvane_state_dirs: the per-user and the
// machine-wide state directory, canonical when that succeeds. os_denied_dirs:
// the system's own trees (/System, /private, /usr, /bin, /sbin, /dev,
// /Library/Keychains, /etc, /proc, /sys, /run, /boot, /root, /var, every
// "/lib*" entry of "/") and the user's secrets ($HOME/.ssh, $HOME/.gnupg,
// $XDG_DATA_HOME/keyrings), each canonical when that succeeds, no path twice.
std::vector<Path> corvane_state_dirs();
std::vector<Path> os_denied_dirs();
// corvane_state_dirs() followed by os_denied_dirs().
std::vector<Path> deny_list();

// Where an incoming file lands: the empty pair gives ~/Downloads when that
// is a folder, else the home root itself; otherwise the resolved pair, 3
// when it is not a folder.
FsResult<Path> receive_dir(const RootTable& table, std::string_view root_id, std::string_view rel_path);

// The entries of an already resolved folder of `root`: names that are not
// UTF-8 or that the protocol refuses are left out; directories first, then
// by name as bytes. Unpaged.
FsResult<std::vector<FsEntry>> list_dir(const RootTable& table, const RootEntry& root, const Path& dir);

// Creates a folder (kind Dir) or an empty file under a keep-both name (any
// other kind) and answers its final name. An existing folder answers its
// name and is left alone; an entry this call made that the post-check
// refuses is removed again.
FsResult<std::string> create_entry(const RootTable& table, std::string_view root_id, std::string_view rel_path,
                                   FsCreateKind kind);
FsResult<std::string> create_entry_with_leading_dot(const RootTable& table, std::string_view root_id,
                                                    std::string_view rel_path, FsCreateKind kind,
                                                    bool keep_leading_dot);

// Moves one entry to the Trash. Links are never removed, folders only when
// empty (outcome 3); `trash` gets the canonical path and answers whether the
// entry went to the Trash (false: outcome 5, nothing removed).
using TrashFn = std::function<bool(const Path&)>;
FsResult<FsDeleteOutcome> delete_entry(const RootTable& table, std::string_view root_id, std::string_view rel_path);
FsResult<FsDeleteOutcome> delete_entry_with(const RootTable& table, std::string_view root_id,
                                            std::string_view rel_path, const TrashFn& trash);

// Moves the entry at `path` to the current user's freedesktop trash: the
// home trash ($XDG_DATA_HOME/Trash) for an entry on its file system, else the
// trash at the top of the entry's own file system ($topdir/.Trash/$uid when
// that is a sticky folder, else $topdir/.Trash-$uid). A rename and an info
// file, never a copy or an unlink. Logs "[CV-HOST-FS] trash unavailable —
// nothing removed" with the errno as kind and answers false on failure.
bool trash_to_recycle_bin(const Path& path);

// Creates an empty file under `name` or the first free "stem (i)ext",
// i = 2..10000, in `dir` (exclusive create, so a concurrent writer never gets
// the same name). 5 when all are taken, io_code of any other failure.
FsResult<Path> reserve_keep_both(const Path& dir, std::string_view name);

// Sets "user.app.corvane.quarantine" on the path itself (links not
// followed) to "0081;<unix seconds, lowercase hex>;Corvane;". Failures are
// ignored.
void mark_downloaded(const Path& path);

// A regular file opened for sending, with the identity it was validated by.
class OpenFile {
 public:
  // Opens a canonical path: 4 for a link, 3 for anything but a regular
  // file, 4 when the path changed between the status read and the open
  // (another device or inode), io_code of other failures. Opening never
  // blocks (a FIFO swapped in is refused, not waited on).
  static FsResult<OpenFile> open_verified(const Path& path);
  // The same with `between` run after the status read and before the open
  // (tests swap the file there).
  static FsResult<OpenFile> open_verified_with(const Path& path, const std::function<void()>& between);

  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  std::uint64_t size() const noexcept { return size_; }
  std::int64_t mtime_ms() const noexcept { return mtime_ms_; }
  // True while the open file's size and modification time are as opened.
  bool still_matches() const;
  // Exactly `len` bytes from `offset`; a short read is an error.
  std::expected<std::vector<std::uint8_t>, std::error_code> read_at(std::uint64_t offset, std::size_t len) const;

 private:
  OpenFile(int fd, std::uint64_t size, std::int64_t mtime_ms) : fd_(fd), size_(size), mtime_ms_(mtime_ms) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::int64_t mtime_ms_ = 0;
};

// A file being received: a hidden part file beside the reserved final path.
class PartFile {
 public:
  // Creates "." + final name + "." + n + ".cvpart" beside `final_path`
  // exclusively, never through a link; when that name is taken, "." + name
  // + "." + n + "-" + k + ".cvpart" for k = 2..100. On failure the
  // reservation at `final_path` is removed. 5 without a parent folder.
  static FsResult<PartFile> create(const Path& final_path, std::uint32_t n);

  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&& other) noexcept;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  // Discards an uncommitted part file.
  ~PartFile();

  const Path& part_path() const noexcept { return part_path_; }
  const Path& final_path() const noexcept { return final_path_; }
  bool committed() const noexcept { return committed_; }

  // Appends; starts write-back of every 8 MiB written so that the flush at
  // commit waits only for the tail.
  FsResult<void> write_all(std::span<const std::uint8_t> bytes);
  // Flushes to stable storage, marks the file as downloaded and renames it
  // over the reservation; answers the final path.
  FsResult<Path> commit();
  // Closes and removes what is left: the part file and, unless committed,
  // the reservation. Errors are ignored; a second call does nothing more.
  void discard();

 private:
  PartFile(Path part, Path final_path, int fd)
      : part_path_(std::move(part)), final_path_(std::move(final_path)), fd_(fd) {}
  void close_fd() noexcept;

  Path part_path_;
  Path final_path_;
  int fd_ = -1;
  bool committed_ = false;
  bool discarded_ = false;
  std::uint64_t unsynced_ = 0;
  std::uint64_t written_ = 0;
};

// A folder the user added to the shared roots.
struct ExtraRoot {
  std::string id;  // "added-" + 32 lowercase hex digits
  Path path;
  friend bool operator==(const ExtraRoot&, const ExtraRoot&) = default;
};

inline constexpr std::string_view EXTRA_ROOTS_KEY = "host-extra-roots";

// read_state("host-extra-roots") then parse_extra_roots.
std::vector<ExtraRoot> read_extra_roots();
// A failed read, any parse failure, an object without "id" or "path" or a
// value that is not text: the empty list. Other keys are ignored.
std::vector<ExtraRoot> parse_extra_roots(const corvane_core::storage::Result<std::string>& read);
// serialize_extra_roots then write_state; the store's result unchanged.
corvane_core::storage::Result<void> write_extra_roots(std::span<const ExtraRoot> extras);
// [{"id":...,"path":...},...] without white space. A root whose path is not
// UTF-8 cannot be written as JSON text and is left out (with a warning).
std::string serialize_extra_roots(std::span<const ExtraRoot> extras);

enum class AddRefusal : std::uint8_t { NotAFolder = 0, DenyListed = 1, AlreadyShared = 2 };

// Vets a folder the user wants to share: NotAFolder when it does not
// canonicalise to a folder, DenyListed under a denied prefix, AlreadyShared
// when a stored extra root is the same folder; else a new root with a fresh
// random id and the canonical path.
std::expected<ExtraRoot, AddRefusal> check_addable(const Path& path, std::span<const Path> denied,
                                                   std::span<const ExtraRoot> existing);
// The extra roots that can be served now (they canonicalise to a folder
// that is not denied), in stored order, kind WellKnown.
std::vector<RootEntry> extra_root_entries(std::span<const ExtraRoot> extras, std::span<const Path> denied);
// The last component as text (bad UTF-8 replaced); "Folder" when there is
// none or it holds a separator.
std::string extra_root_display(const Path& path);
bool extra_root_is_available(const ExtraRoot& extra);

}  // namespace corvane_host_core::fs_provider
