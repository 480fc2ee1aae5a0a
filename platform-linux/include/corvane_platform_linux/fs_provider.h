// The path policy of the host's file provider and the file primitives every
// provider operation runs through.
//
// A (root id, relative path) pair from the peer becomes a file only through
// RootTable::open: the path is checked by the protocol's rules, then walked
// name by name from an open descriptor of the root, each step opened without
// following a link. A link met on the way is read through its own descriptor
// and followed only while its target stays inside the root; every folder on
// the way and the object reached are compared by device and inode with the
// never-served prefixes. Opens, creations, removals and received files then
// work relative to the descriptors of that walk, so a folder swapped for a
// link after the check leads nowhere. Received files are written to a hidden
// part file and take their final (keep-both) name only when committed.
//
// Everything here is a synchronous file-system call on the caller's thread;
// nothing is cached, no lock is held. Failures are FsErrorCode values:
// 1 NotFound, 2 PermissionDenied, 3 NotADirectory, 4 OutsideRoot, 5 IoError.
// Log lines carry the tag "[CV-HOST-FS]"; paths and names appear only in
// DEBUG lines that say so.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "corvane_core/storage.h"
#include "corvane_proto/fs.h"

namespace corvane_platform_linux::fs_provider {

// The log target of the file provider and its trash.
// The target its lines have always been logged under.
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

// A file descriptor, closed with its holder.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const noexcept { return fd_; }
  bool ok() const noexcept { return fd_ >= 0; }
  // A second descriptor of the same open file (invalid when dup fails).
  Fd dup() const;

 private:
  int fd_;
};

// An object reached by walking a request from its root's descriptor.
struct Opened {
  Fd fd;              // O_PATH descriptor of the object (never a link)
  Fd parent;          // O_PATH descriptor of the folder holding it; invalid for the root itself
  std::string name;   // its name in that folder; empty for the root itself
  Path path;          // the root's path and the names walked: where it is, for logs and the trash
  std::string rel;    // the names walked below the root, "/"-joined
  struct stat st {};  // the object's status
};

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
  // The same walk, answering the object itself: use it to act on what was
  // checked.
  FsResult<Opened> open(std::string_view root_id, std::string_view rel_path) const;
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
// The same, except under an exempt folder (a volume mounted under a denied
// tree) that lies strictly below the denied prefix.
bool is_denied_by(std::span<const Path> denied, std::span<const Path> exempt, const Path& path);

// 1 for "not found", 2 for "permission denied", 5 for everything else.
FsErrorCode io_code(std::error_code ec) noexcept;
FsErrorCode io_code_errno(int err) noexcept;

// A file time as milliseconds since the epoch: seconds * 1000 plus whole
// milliseconds of the nanoseconds, saturating at INT64_MAX; a time before the
// epoch is the negated distance computed the same way.
std::int64_t time_ms(std::int64_t sec, std::int64_t nsec) noexcept;

// The two halves of the deny list. corvane_state_dirs: the state directory
// in use, the default per-user one when that is another, and the
// machine-wide one, canonical when that succeeds. os_denied_dirs:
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
FsResult<Opened> open_receive_dir(const RootTable& table, std::string_view root_id, std::string_view rel_path);

// The entries of an already resolved folder of `root`: names that are not
// UTF-8 or that the protocol refuses are left out; directories first, then
// by name as bytes. Unpaged.
FsResult<std::vector<FsEntry>> list_dir(const RootTable& table, const RootEntry& root, const Path& dir);
// The same for a folder opened by RootTable::open: its entries are read
// through its descriptor.
FsResult<std::vector<FsEntry>> list_dir_at(const RootTable& table, const RootEntry& root, const Opened& dir);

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
// The same for the entry `name` of the folder open at `dirfd`, which lies at
// `dir_path`: the entry is renamed through that descriptor.
bool trash_entry_at(int dirfd, const Path& dir_path, std::string_view name);

// Creates an empty file under `name` or the first free "stem (i)ext",
// i = 2..10000, in `dir` (exclusive create, so a concurrent writer never gets
// the same name). 5 when all are taken, io_code of any other failure.
FsResult<Path> reserve_keep_both(const Path& dir, std::string_view name);
// The names tried for `name`, in order: the name, then "stem (i)ext" for
// i = 2..10000.
std::string keep_both_candidate(std::string_view name, std::uint32_t i);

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
  // Opens the object a walk reached, through its folder's descriptor: 3 for
  // anything but a regular file, 4 when the name no longer leads to that
  // object.
  static FsResult<OpenFile> open_at(const Opened& object);

  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  std::uint64_t size() const noexcept { return size_; }
  std::int64_t mtime_ms() const noexcept { return mtime_ms_; }
  std::uint64_t device() const noexcept { return dev_; }
  std::uint64_t inode() const noexcept { return ino_; }
  // True while the open file's size and modification time are as opened.
  bool still_matches() const;
  // Exactly `len` bytes from `offset`; a short read is an error.
  std::expected<std::vector<std::uint8_t>, std::error_code> read_at(std::uint64_t offset, std::size_t len) const;

 private:
  OpenFile(int fd, const struct stat& st);
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::int64_t mtime_ms_ = 0;
  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
};

// A file being received: a hidden part file in the landing folder, renamed
// to its final name only when committed. Nothing is ever made under the
// final name before that, so a receive cut short leaves only the part file,
// which sweep_part_files removes.
class PartFile {
 public:
  // Creates "." + name + "." + n + ".cvpart" in the folder open at `dir`
  // (lying at `dir_path`) exclusively, never through a link; when that name
  // is taken, "." + name + "." + n + "-" + k + ".cvpart" for k = 2..100. A
  // name that is not UTF-8 is written as "received" in the part name.
  static FsResult<PartFile> create_in(const Fd& dir, const Path& dir_path, std::string_view name, std::uint32_t n);
  // The same in the folder of `final_path`, landing as its file name.
  static FsResult<PartFile> create(const Path& final_path, std::uint32_t n);

  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&& other) noexcept;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  // Discards an uncommitted part file.
  ~PartFile();

  const Path& part_path() const noexcept { return part_path_; }
  // Where the file lands (its keep-both name once committed).
  const Path& final_path() const noexcept { return final_path_; }
  bool committed() const noexcept { return committed_; }

  // Appends; starts write-back of every 8 MiB written so that the flush at
  // commit waits only for the tail.
  FsResult<void> write_all(std::span<const std::uint8_t> bytes);
  // Flushes to stable storage, marks the file as downloaded and renames it
  // to the first free keep-both name of the landing name (never over an
  // existing entry); answers the final path.
  FsResult<Path> commit();
  // Closes and removes the part file. Errors are ignored; a second call
  // does nothing more.
  void discard();

 private:
  PartFile(Fd dir, Path dir_path, std::string name, std::string part_name, int fd);
  void close_fd() noexcept;

  Fd dir_;
  Path dir_path_;
  std::string name_;
  std::string part_name_;
  Path part_path_;
  Path final_path_;
  int fd_ = -1;
  bool committed_ = false;
  bool discarded_ = false;
  std::uint64_t unsynced_ = 0;
  std::uint64_t written_ = 0;
};

// Whether `name` has the shape of a part file this module writes:
// "." + name + "." + digits + optionally "-" + digits + ".cvpart".
bool is_part_file_name(std::string_view name);
// Removes the part files (regular files of this user whose name
// is_part_file_name) directly in the folder open at `dir`; answers how many.
std::size_t sweep_part_files_at(const Fd& dir);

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
// `exempt`: the mounted volumes served although a denied prefix lies above
// them (RootTable::exempt).
std::expected<ExtraRoot, AddRefusal> check_addable(const Path& path, std::span<const Path> denied,
                                                   std::span<const ExtraRoot> existing,
                                                   std::span<const Path> exempt = {});
// The extra roots that can be served now (they canonicalise to a folder
// that is not denied), in stored order, kind WellKnown.
std::vector<RootEntry> extra_root_entries(std::span<const ExtraRoot> extras, std::span<const Path> denied,
                                          std::span<const Path> exempt = {});
// The last component as text (bad UTF-8 replaced); "Folder" when there is
// none or it holds a separator.
std::string extra_root_display(const Path& path);
bool extra_root_is_available(const ExtraRoot& extra);

}  // namespace corvane_platform_linux::fs_provider
