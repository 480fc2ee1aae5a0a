/*
 * Turns a root id and a relative path into open descriptors, and lists, sends, receives, creates
 * and trashes files with them. RootTable::open is the way in: it checks the text, then walk() goes
 * name by name from the root's descriptor and judges links, the bounds of the root and the deny
 * list. The resulting Opened holds the object and its parent folder open, so later steps can work
 * relative to a descriptor instead of looking a path up anew. OpenFile and PartFile are the two
 * ends of a transfer, and the deny list and extra root functions supply what a RootTable is built
 * from.
 */
#include "corvane_platform_linux/fs_provider.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <memory>

#include "corvane_core/clock.h"
#include "corvane_core/env.h"
#include "corvane_core/json.h"
#include "corvane_core/logging.h"
#include "corvane_core/random.h"
#include "corvane_core/system_random.h"
#include "corvane_core/text.h"
#include "corvane_proto/blob.h"

namespace corvane_platform_linux::fs_provider {

namespace logging = corvane_core::logging;
namespace storage = corvane_core::storage;
namespace pfs = corvane_proto::fs;

namespace {

// Attributes in the "user." space are the ones an ordinary process may set on its own files.
constexpr std::string_view kQuarantineAttr = "user.app.corvane.quarantine";
// 8 MiB, or 8388608 bytes: the amount write_all lets pile up before it starts write-back, so that
// the fsync in commit() has less left to wait for.
constexpr std::uint64_t kWritebackBytes = 8ull << 20;

std::unexpected<FsErrorCode> fail(FsErrorCode code) { return std::unexpected(code); }
// Takes errno as a value, because a close() made before the report could overwrite it; callers
// that close first save it.
std::unexpected<FsErrorCode> fail_errno(int err) { return std::unexpected(io_code_errno(err)); }

// A path split into its names: separators collapsed, "." dropped.
struct Components {
  bool absolute = false;
  // Views into the string given to split(), which has to outlive them.
  std::vector<std::string_view> names;
};

// "/a//b/./c/" gives absolute with the names a, b, c. A ".." is kept as a name, and the empty text
// gives no names and is not absolute.
Components split(const std::string& native) {
  Components c;
  std::string_view s = native;
  c.absolute = !s.empty() && s.front() == '/';
  while (!s.empty()) {
    const std::size_t slash = s.find('/');
    const std::string_view name = s.substr(0, slash);
    if (!name.empty() && name != ".") c.names.push_back(name);
    // The last name has no slash after it. Going on would remove npos + 1, which wraps to 0, and
    // the loop would never advance.
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  return c;
}

// realpath(3): every link followed, "." and ".." resolved.
std::expected<Path, int> real_path(const Path& path) {
  // With a null buffer realpath allocates the result with malloc, so it must go back through free.
  std::unique_ptr<char, decltype(&std::free)> out(::realpath(path.c_str(), nullptr), &std::free);
  if (!out) return std::unexpected(errno);
  return Path(out.get());
}

// Follows links, so a link to a folder counts as one. A path that cannot be looked at is not a
// folder.
bool is_dir(const Path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct CloseDir {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, CloseDir>;

std::int64_t mtime_of(const struct stat& st) { return time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }

// Parent and name of a relative path split at its last "/"; none for the
// empty path or a trailing "/".
std::optional<std::pair<std::string_view, std::string_view>> split_parent(std::string_view rel_path) {
  // "a/b/c" gives ("a/b", "c") and "c" gives ("", "c"), where the empty parent stands for the root
  // itself. Both parts are views into `rel_path`.
  if (rel_path.empty() || rel_path.back() == '/') return std::nullopt;
  const std::size_t slash = rel_path.rfind('/');
  if (slash == std::string_view::npos) return std::pair{std::string_view{}, rel_path};
  return std::pair{rel_path.substr(0, slash), rel_path.substr(slash + 1)};
}

// "added-" followed by 32 hex digits for 16 random bytes. Without random bytes there is no id, and
// check_addable refuses the folder.
std::optional<std::string> new_extra_root_id() {
  std::array<std::uint8_t, 16> b{};
  if (!corvane_core::random::system_random().fill(b)) return std::nullopt;
  // Sets the version and variant bits of a version 4 UUID: 0xab in byte 6 becomes 0x4b, and 0xff
  // in byte 8 becomes 0xbf.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "added-";
  for (const std::uint8_t byte : b) {
    id.push_back(kHex[byte >> 4]);
    id.push_back(kHex[byte & 0x0f]);
  }
  return id;
}

// The path itself when canonicalising fails.
Path canonical_or_as_written(const Path& path) {
  // A folder that does not exist yet stays in the deny list as written, so it is covered once
  // somebody makes it.
  auto c = real_path(path);
  return c ? *c : path;
}

// Drops exact repeats only and keeps the order of first arrival; a folder inside another listed
// one stays as an entry of its own.
void push_unique(std::vector<Path>& list, Path path) {
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(std::move(path));
}

}  // namespace


// ---------------------------------------------------------------- descriptors

Fd& Fd::operator=(Fd&& other) noexcept {
  // Assigning an object to itself would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// The copy refers to the same open file but has its own lifetime. F_DUPFD_CLOEXEC keeps it out of
// child processes, which plain dup() would not. An empty Fd, or a failure, gives an Fd that is not
// ok.
Fd Fd::dup() const { return Fd(fd_ >= 0 ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 0) : -1); }

namespace {

// Counted over the whole walk, not per name, so two links that point at each other end with ELOOP
// at the 41st link.
constexpr int kMaxLinks = 40;

// One name opened under `dirfd` as an O_PATH descriptor, a link as itself.
// openat2 keeps the step beneath the folder and refuses every kind of link
// on the way where the kernel has it; a single name holds no separator, so
// openat with O_NOFOLLOW is the same step elsewhere.
std::expected<Fd, int> open_step(int dirfd, const std::string& name) {
  // Shared by all calls. Relaxed order is enough, since a thread that misses the store only makes
  // one more failing system call before it falls back too.
  static std::atomic<bool> no_openat2{false};
  if (!no_openat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
      const long fd = ::syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how);
      if (fd >= 0) return Fd(static_cast<int>(fd));
      // EAGAIN is openat2's answer when a rename going on at the same time keeps it from telling
      // whether the step stayed beneath the folder; the call is simply made again.
      if (errno == EINTR || errno == EAGAIN) continue;
      // ENOSYS, E2BIG and EPERM lead on to openat. The first two are remembered for later calls,
      // while after EPERM the next step tries openat2 again. Anything else, such as ENOENT, is the
      // answer for this name.
      if (errno != ENOSYS && errno != EPERM && errno != E2BIG) return std::unexpected(errno);
      break;
    }
    // Not this kernel, or a sandbox that filters the call.
    if (errno == ENOSYS || errno == E2BIG) no_openat2.store(true, std::memory_order_relaxed);
  }
  const int fd = ::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return Fd(fd);
}

// Device and inode together name an object whatever path led to it; the inode number alone repeats
// across file systems.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

FileId id_of(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }

// The identities of the listed folders that exist now.
std::vector<FileId> ids_of(std::span<const Path> paths) {
  // Looked up anew for every walk, because a listed folder may be made, removed or mounted over
  // between two requests. A path that is missing now adds nothing; the comparison by path text in
  // walk() still covers it.
  std::vector<FileId> out;
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) out.push_back(id_of(st));
  }
  return out;
}

bool contains(const std::vector<FileId>& ids, FileId id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// Outside and Denied are refusals that walk_code logs and turns into fixed codes; Io carries the
// errno of the call that failed.
enum class WalkFault : std::uint8_t { Outside, Denied, Io };
struct WalkError {
  WalkFault fault;
  int err = 0;  // for Io
};

// The names of a relative text, "." and empty ones dropped.
void push_names_front(std::deque<std::string>& todo, std::string_view text) {
  // Inserted at the front because a link's target comes before what remains of the request: with c
  // left to do, a link to "x/y" makes the list x, y, c. Names of ".." are kept for walk() to
  // handle.
  std::vector<std::string> names;
  while (!text.empty()) {
    const std::size_t slash = text.find('/');
    const std::string_view name = text.substr(0, slash);
    if (!name.empty() && name != ".") names.emplace_back(name);
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  todo.insert(todo.begin(), names.begin(), names.end());
}

// Walks `rel_path` (already validated) from the root's descriptor. Links are
// read through their own descriptor: a relative target continues from the
// folder holding the link, an absolute one must name a place under the
// root's path and continues from the root; ".." never climbs above the root.
// Every folder on the way and the object reached are tested against the
// deny list by identity (and by the walked names), exemptions included.
std::expected<Opened, WalkError> walk(const RootTable& table, const RootEntry& root, std::string_view rel_path) {
  // The stack holds every folder from the root down to the current place, each with its
  // descriptor. A ".." pops back to the folder the walk came through instead of asking the file
  // system for a parent, so a folder moved meanwhile cannot lead the walk out of the root.
  struct Step {
    Fd fd;
    std::string name;
    struct stat st {};
  };
  std::vector<Step> stack;
  {
    // O_PATH needs no read permission on the folder and gives a descriptor for lookups and fstat
    // only. O_DIRECTORY makes sure that the bottom of the stack is a folder.
    Fd fd(::open(root.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) return std::unexpected(WalkError{WalkFault::Io, errno});
    Step s{std::move(fd), {}, {}};
    if (::fstat(s.fd.get(), &s.st) != 0) return std::unexpected(WalkError{WalkFault::Io, errno});
    stack.push_back(std::move(s));
  }
  std::deque<std::string> todo;
  push_names_front(todo, rel_path);
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      // Refused rather than held at the root: "a/../.." steps back to the root at the first ".."
      // and fails at the second.
      if (stack.size() == 1) return std::unexpected(WalkError{WalkFault::Outside});
      stack.pop_back();
      continue;
    }
    // "file.txt/x" ends here, and callers see ENOTDIR as IoError through io_code_errno.
    if (!S_ISDIR(stack.back().st.st_mode)) return std::unexpected(WalkError{WalkFault::Io, ENOTDIR});
    auto fd = open_step(stack.back().fd.get(), name);
    if (!fd) return std::unexpected(WalkError{WalkFault::Io, fd.error()});
    struct stat st {};
    // Asked of the descriptor, not of the name, so the type and identity belong to the very object
    // the next step goes on from.
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(WalkError{WalkFault::Io, errno});
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return std::unexpected(WalkError{WalkFault::Io, ELOOP});
      std::string target(PATH_MAX, '\0');
      // The empty name makes readlinkat read the link behind the descriptor, the same one fstat
      // has just seen. The call adds no terminator, so the length it returns sets the size of the
      // text.
      const ssize_t n = ::readlinkat(fd->get(), "", target.data(), target.size());
      if (n < 0) return std::unexpected(WalkError{WalkFault::Io, errno});
      target.resize(static_cast<std::size_t>(n));
      if (!target.empty() && target.front() == '/') {
        // Compared name by name, not as text. Under the root /home/u1 a target /home/u1/docs/a
        // leaves "docs/a/" to walk, while /home/u10/a differs in its second name and is refused.
        // The root "/" has no names, so any absolute target lies under it.
        const Components t = split(target);
        const Components r = split(root.path.native());
        if (t.names.size() < r.names.size() || !std::equal(r.names.begin(), r.names.end(), t.names.begin())) {
          return std::unexpected(WalkError{WalkFault::Outside});
        }
        // Back to the root. The rest of the target is walked before what was left of the request,
        // and links found in it are judged like any other.
        stack.resize(1);
        std::string rest;
        for (std::size_t i = r.names.size(); i < t.names.size(); ++i) {
          rest += t.names[i];
          rest += '/';
        }
        push_names_front(todo, rest);
      } else {
        push_names_front(todo, target);
      }
      continue;
    }
    stack.push_back(Step{std::move(*fd), std::move(name), st});
  }

  Opened out;
  out.path = root.path;
  // Starts at 1 because the root has no name of its own. Path and rel are built from the names
  // walked, so links and ".." are gone: "link/f" through a link to "real" gives rel "real/f".
  for (std::size_t i = 1; i < stack.size(); ++i) {
    out.path /= stack[i].name;
    if (!out.rel.empty()) out.rel += '/';
    out.rel += stack[i].name;
  }
  // Denied when a folder on the way (or the object) is a denied prefix and
  // no exempt folder lies between it and the object.
  const std::vector<FileId> denied_ids = ids_of(table.denied);
  const std::vector<FileId> exempt_ids = ids_of(table.exempt);
  // The test by text also sees the folders above the root, which are not on the stack. The test by
  // identity below catches a denied folder reached under another name, such as a bind mount.
  bool denied = table.is_denied(out.path);
  for (std::size_t i = 0; i < stack.size() && !denied; ++i) {
    if (!contains(denied_ids, id_of(stack[i].st))) continue;
    bool exempt = false;
    // Only exempt folders below the denied one count. With /run denied and /run/media/u1/usb
    // exempt, a walk from "/" to usb/a passes, while one that stops at /run/media stays denied.
    for (std::size_t j = i + 1; j < stack.size() && !exempt; ++j) exempt = contains(exempt_ids, id_of(stack[j].st));
    denied = !exempt;
  }
  if (denied) return std::unexpected(WalkError{WalkFault::Denied});
  out.st = stack.back().st;
  out.fd = std::move(stack.back().fd);
  // When the object is the root itself, name and parent stay empty; OpenFile::open_at relies on
  // that to refuse it.
  if (stack.size() >= 2) {
    out.name = stack.back().name;
    out.parent = std::move(stack[stack.size() - 2].fd);
  }
  return out;
}

// A walk's failure as the code the callers answer, with the given lines.
FsErrorCode walk_code(const WalkError& e, std::string_view root_id, std::string_view outside_line,
                      std::string_view denied_line) {
  // The two refusals are logged with the root id alone, without the path that was asked for.
  switch (e.fault) {
    case WalkFault::Outside:
      logging::info(LOG_TARGET, std::string(outside_line), {{"root_id", root_id}});
      return FsErrorCode::OutsideRoot;
    case WalkFault::Denied:
      logging::info(LOG_TARGET, std::string(denied_line), {{"root_id", root_id}});
      return FsErrorCode::PermissionDenied;
    case WalkFault::Io: break;
  }
  return io_code_errno(e.err);
}

}  // namespace

// ---------------------------------------------------------------- comparisons

bool is_within(const Path& root, const Path& path) {
  // Works on whole names, so /home/u1 holds itself and /home/u1/x but not /home/u10. Nothing is
  // looked up on disk: links and ".." are not resolved, and both paths should be canonical to give
  // a useful answer.
  const Components r = split(root.native());
  const Components p = split(path.native());
  if (r.absolute != p.absolute || r.names.size() > p.names.size()) return false;
  return std::equal(r.names.begin(), r.names.end(), p.names.begin());
}

bool is_denied_by(std::span<const Path> denied, const Path& path) {
  // The plain form without exemptions; an empty list denies nothing.
  return std::any_of(denied.begin(), denied.end(), [&](const Path& prefix) { return is_within(prefix, path); });
}

FsErrorCode io_code_errno(int err) noexcept {
  // Whatever is not about existence or permission comes out as IoError, such as ENOTDIR, ELOOP or
  // a full disk.
  switch (err) {
    case ENOENT: return FsErrorCode::NotFound;
    case EACCES:
    case EPERM: return FsErrorCode::PermissionDenied;
    default: return FsErrorCode::IoError;
  }
}

FsErrorCode io_code(std::error_code ec) noexcept {
  // On Linux both of these categories carry plain errno values. Codes of other categories are
  // compared through the portable conditions below.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return io_code_errno(ec.value());
  }
  if (ec == std::errc::no_such_file_or_directory) return FsErrorCode::NotFound;
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    return FsErrorCode::PermissionDenied;
  }
  return FsErrorCode::IoError;
}

// Milliseconds since the epoch, rounded towards zero and held within plus or minus INT64_MAX. 1 s
// and 1500000 ns give 1001; -1 s and 500000000 ns, half a second before the epoch, give -500.
std::int64_t time_ms(std::int64_t sec, std::int64_t nsec) noexcept {
  constexpr std::uint64_t kMax = INT64_MAX;
  constexpr std::int64_t kNsPerSec = 1'000'000'000;
  // Brings the nanoseconds into 0 to 999999999: 5 s and -1 ns become 4 s and 999999999 ns.
  sec += nsec / kNsPerSec;
  nsec %= kNsPerSec;
  if (nsec < 0) {
    nsec += kNsPerSec;
    sec -= 1;
  }
  // The distance from the epoch in whole seconds and nanoseconds.
  std::uint64_t dist_sec = 0;
  std::uint64_t dist_ns = 0;
  if (sec >= 0) {
    dist_sec = static_cast<std::uint64_t>(sec);
    dist_ns = static_cast<std::uint64_t>(nsec);
  } else if (nsec == 0) {
    // Adding 1 before the sign change and again after it avoids negating INT64_MIN, which does not
    // fit in the signed type.
    dist_sec = static_cast<std::uint64_t>(-(sec + 1)) + 1;
  } else {
    // Before the epoch the nanoseconds count forward from `sec`, so the distance is one second
    // less, plus the rest of that second: -1 s and 500000000 ns are 0 s and 500000000 ns away.
    dist_sec = static_cast<std::uint64_t>(-(sec + 1));
    dist_ns = static_cast<std::uint64_t>(kNsPerSec - nsec);
  }
  std::uint64_t ms = kMax;
  // The guard keeps the multiplication within 64 unsigned bits. At the largest second let through
  // the sum can still pass INT64_MAX by a little, which std::min cuts off.
  if (dist_sec <= kMax / 1000) ms = std::min(kMax, dist_sec * 1000 + dist_ns / 1'000'000);
  return sec >= 0 ? static_cast<std::int64_t>(ms) : -static_cast<std::int64_t>(ms);
}

// ---------------------------------------------------------------- deny list

std::vector<Path> corvane_state_dirs() {
  // When state_dir() gives no folder, the default and the machine-wide one are listed all the
  // same.
  std::vector<Path> out;
  if (auto dir = storage::state_dir()) out.push_back(canonical_or_as_written(*dir));
  // With the state folder moved elsewhere, the default one may still hold
  // keys written before the move (or by an earlier version).
  push_unique(out, canonical_or_as_written(storage::default_state_dir()));
  push_unique(out, canonical_or_as_written(storage::machine_wide_state_dir()));
  return out;
}

std::vector<Path> os_denied_dirs() {
  std::vector<Path> out;
  // Each entry is resolved, because the paths it is compared with have their links resolved: where
  // /bin is a link to /usr/bin, the list holds /usr/bin. One that does not exist here stays as
  // written.
  for (const char* dir : {"/System", "/private", "/usr", "/bin", "/sbin", "/dev", "/Library/Keychains", "/etc",
                          "/proc", "/sys", "/run", "/boot", "/root", "/var"}) {
    push_unique(out, canonical_or_as_written(dir));
  }
  // Every /lib* entry of the top folder (lib, lib32, lib64, libx32, ...).
  if (DIR* top = ::opendir("/")) {
    std::vector<std::string> libs;
    while (const dirent* e = ::readdir(top)) {
      if (std::string_view(e->d_name).starts_with("lib")) libs.emplace_back(e->d_name);
    }
    ::closedir(top);
    // Sorted so that the list does not depend on the order readdir happens to give.
    std::sort(libs.begin(), libs.end());
    for (const auto& name : libs) push_unique(out, canonical_or_as_written(Path("/") / name));
  }
  // A relative HOME is ignored, since it would be resolved against the current folder of the
  // process.
  if (auto home = corvane_core::env::raw("HOME"); home && home->starts_with('/')) {
    push_unique(out, canonical_or_as_written(Path(std::string(*home)) / ".ssh"));
    push_unique(out, canonical_or_as_written(Path(std::string(*home)) / ".gnupg"));
  }
  push_unique(out, canonical_or_as_written(storage::data_dir() / "keyrings"));
  return out;
}

std::vector<Path> deny_list() {
  // Repeats between the two parts are left in; a path is denied if any entry holds it, so they
  // change nothing.
  std::vector<Path> out = corvane_state_dirs();
  for (auto& p : os_denied_dirs()) out.push_back(std::move(p));
  return out;
}

// ---------------------------------------------------------------- RootTable

const RootEntry* RootTable::find(std::string_view id) const {
  // The first entry wins if two share an id. The pointer leads into `roots` and is good only while
  // that vector is unchanged.
  for (const auto& root : roots) {
    if (root.id == id) return &root;
  }
  return nullptr;
}

std::vector<FsRoot> RootTable::wire_roots() const {
  std::vector<FsRoot> out;
  out.reserve(roots.size());
  // The root's absolute path is left out of what is handed on; requests name a root by its id.
  for (const auto& r : roots) out.push_back(FsRoot{r.id, r.display, r.kind, r.writable});
  return out;
}

bool is_denied_by(std::span<const Path> denied, std::span<const Path> exempt, const Path& path) {
  // Each prefix is judged by itself, and an exempt folder helps only against a prefix it lies
  // strictly below. With /run denied and /run/media/u1/usb exempt, usb/a is served and /run/media
  // is not. If a folder inside usb is denied as well, it stays denied.
  for (const auto& prefix : denied) {
    if (!is_within(prefix, path)) continue;
    const bool served = std::any_of(exempt.begin(), exempt.end(), [&](const Path& e) {
      return is_within(e, path) && is_within(prefix, e) && !is_within(e, prefix);
    });
    if (!served) return true;
  }
  return false;
}

bool RootTable::is_denied(const Path& path) const { return is_denied_by(denied, exempt, path); }

FsResult<Opened> RootTable::open(std::string_view root_id, std::string_view rel_path) const {
  // The text is checked before the file system is touched. An id that is well formed but not in
  // the table gives NotFound, unlike a malformed one.
  if (!pfs::validate_rel_path(rel_path)) return fail(FsErrorCode::OutsideRoot);
  if (!pfs::validate_root_id(root_id)) return fail(FsErrorCode::OutsideRoot);
  const RootEntry* root = find(root_id);
  if (root == nullptr) return fail(FsErrorCode::NotFound);
  auto opened = walk(*this, *root, rel_path);
  if (!opened) {
    return fail(walk_code(opened.error(), root_id, "[CV-HOST-FS] refused: resolves outside its root",
                          "[CV-HOST-FS] refused: deny-listed prefix"));
  }
  return std::move(*opened);
}

FsResult<Path> RootTable::resolve(std::string_view root_id, std::string_view rel_path) const {
  auto opened = open(root_id, rel_path);
  if (!opened) return std::unexpected(opened.error());
  // The descriptors close on return, so this is only the path as it was at the check. Code that
  // goes on to open the object should keep the result of open() instead.
  return std::move(opened->path);
}

// ---------------------------------------------------------------- folders

FsResult<Opened> open_receive_dir(const RootTable& table, std::string_view root_id, std::string_view rel_path) {
  if (root_id.empty() && rel_path.empty()) {
    // A request that names neither root nor folder lands in Downloads under home. If that is
    // missing, refused or not a folder, home itself is used and the error is dropped.
    if (auto downloads = table.open("home", "Downloads"); downloads && S_ISDIR(downloads->st.st_mode)) {
      return downloads;
    }
    // Needs no folder check, because the walk opens a root with O_DIRECTORY.
    return table.open("home", "");
  }
  auto dir = table.open(root_id, rel_path);
  if (!dir) return dir;
  // The walk accepts any kind of object as its end, so the type is tested here.
  if (!S_ISDIR(dir->st.st_mode)) return fail(FsErrorCode::NotADirectory);
  return dir;
}

FsResult<Path> receive_dir(const RootTable& table, std::string_view root_id, std::string_view rel_path) {
  auto dir = open_receive_dir(table, root_id, rel_path);
  if (!dir) return std::unexpected(dir.error());
  return std::move(dir->path);
}

namespace {

FsResult<std::vector<FsEntry>> list_open_dir(const RootTable& table, const RootEntry& root, const Path& dir,
                                             DirHandle d);

}  // namespace

FsResult<std::vector<FsEntry>> list_dir(const RootTable& table, const RootEntry& root, const Path& dir) {
  // Opens by path and follows links, so it is for a path that has already been resolved;
  // list_dir_at is the form that stays with an open descriptor.
  DirHandle d(::opendir(dir.c_str()));
  if (!d) return fail_errno(errno);
  return list_open_dir(table, root, dir, std::move(d));
}

FsResult<std::vector<FsEntry>> list_dir_at(const RootTable& table, const RootEntry& root, const Opened& dir) {
  // An O_PATH descriptor cannot be read. Opening "." from it gives a readable one for the same
  // folder, even if the folder was renamed after the walk.
  const int fd = ::openat(dir.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  DirHandle d(::fdopendir(fd));
  if (!d) {
    // errno is saved before close() can change it. fdopendir takes over the descriptor only when
    // it succeeds, so on failure it is still closed here.
    const int err = errno;
    ::close(fd);
    return fail_errno(err);
  }
  return list_open_dir(table, root, dir.path, std::move(d));
}

namespace {

FsResult<std::vector<FsEntry>> list_open_dir(const RootTable& table, const RootEntry& root, const Path& dir,
                                             DirHandle d) {
  // A deny or exempt path bears on an entry of the folder only when it lies
  // on the folder's line (the folder, a folder above it, or a path under
  // it); the others are left out of the check made for every entry, which
  // in a folder of many entries is most of the read's work.
  const auto on_line = [&](const std::vector<Path>& paths) {
    std::vector<Path> kept;
    // When /home/u1 is listed, /home/u1/.ssh is kept and /usr is dropped. No answer changes,
    // because a prefix that holds dir/name either holds `dir` or is that entry.
    for (const auto& p : paths) {
      if (is_within(p, dir) || is_within(dir, p)) kept.push_back(p);
    }
    return kept;
  };
  const std::vector<Path> denied = on_line(table.denied);
  const std::vector<Path> exempt = on_line(table.exempt);
  std::vector<FsEntry> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) break;  // an error ends the walk like its end
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // A name that could not be sent back as a valid path is left out, since no later request could
    // refer to it.
    if (!corvane_core::text::is_valid_utf8(name) || !pfs::validate_rel_path(name) ||
        name.find('/') != std::string_view::npos) {
      continue;
    }
    struct stat st {};
    // Links are reported as themselves. An entry removed since readdir is skipped without failing
    // the listing.
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const Path own = dir / std::string(name);
    FsEntry entry;
    entry.name = std::string(name);
    if (S_ISREG(st.st_mode)) {
      entry.kind = pfs::FsEntryKind::File;
      entry.size = static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      entry.kind = pfs::FsEntryKind::Dir;
    } else if (S_ISLNK(st.st_mode)) {
      entry.kind = pfs::FsEntryKind::Symlink;
    } else {
      entry.kind = pfs::FsEntryKind::Other;
    }
    if (name.front() == '.') entry.flags |= pfs::entry_flags::HIDDEN;
    // Set only when owner, group and others all lack the write bit: mode 0444 gets the flag and
    // 0644 does not. It does not tell whether this process may write.
    if ((st.st_mode & 0222) == 0) entry.flags |= pfs::entry_flags::READ_ONLY;
    if (entry.kind == pfs::FsEntryKind::Symlink) {
      auto target = real_path(own);
      // A link that does not resolve gets the flag too. The target can lie anywhere, so the
      // table's full lists are asked here and not the ones cut down for this folder.
      if (!target || !is_within(root.path, *target) || table.is_denied(*target)) {
        entry.flags |= pfs::entry_flags::SYMLINK_OUTSIDE_ROOT;
      }
    }
    // Denied entries are still listed, with the flag; it is the walk that refuses to open them.
    if (is_denied_by(denied, exempt, own)) entry.flags |= pfs::entry_flags::UNREADABLE;
    entry.mtime_ms = mtime_of(st);
    out.push_back(std::move(entry));
  }
  // Names within one folder are unique, so the order is total and a plain sort
  // gives the same result as a stable one.
  std::sort(out.begin(), out.end(), [](const FsEntry& a, const FsEntry& b) {
    const bool a_dir = a.kind == pfs::FsEntryKind::Dir;
    const bool b_dir = b.kind == pfs::FsEntryKind::Dir;
    // Folders come first, then names by their bytes, so "B" sorts before "a".
    if (a_dir != b_dir) return a_dir;
    return a.name < b.name;
  });
  return out;
}

}  // namespace

// ---------------------------------------------------------------- keep-both names

std::string keep_both_candidate(std::string_view name, std::uint32_t i) {
  // For "a.tar.gz" number 1 is the name itself and number 2 is "a.tar (2).gz". A dot in first
  // place starts no extension, so ".profile" becomes ".profile (2)".
  if (i <= 1) return std::string(name);
  std::string_view stem = name;
  std::string_view ext;
  if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  return std::string(stem) + " (" + std::to_string(i) + ")" + std::string(ext);
}

namespace {

// Shared by the reservation of an empty file and by PartFile::commit(); when this many names are
// taken, both answer IoError.
constexpr std::uint32_t kKeepBothMax = 10000;

// An empty file made exclusively under the first free keep-both name in the
// folder open at `dirfd`; answers the name.
FsResult<std::string> reserve_keep_both_at(int dirfd, std::string_view name) {
  for (std::uint32_t i = 1; i <= kKeepBothMax; ++i) {
    std::string candidate = keep_both_candidate(name, i);
    // O_EXCL tests and creates in one step, so two callers cannot be given the same name, and a
    // link of that name counts as taken.
    const int fd = ::openat(dirfd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    // Another error, such as a missing permission, would come back for each number, so the search
    // stops at once.
    if (errno != EEXIST) return fail_errno(errno);
  }
  return fail(FsErrorCode::IoError);
}

std::string quarantine_value() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t secs = corvane_core::clock::unix_now_secs();
  std::string hex;
  // Takes the lowest four bits each time and puts the digit in front: 255 gives "ff". The body
  // runs once even for zero, which gives "0" and not an empty field.
  do {
    hex.insert(hex.begin(), kHex[secs & 0xf]);
    secs >>= 4;
  } while (secs != 0);
  return "0081;" + hex + ";Corvane;";
}

}  // namespace

FsResult<Path> reserve_keep_both(const Path& dir, std::string_view name) {
  Fd d(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!d.ok()) return fail_errno(errno);
  // The empty file stays in place as the claim on the name; from here it is the caller's to fill
  // or remove.
  auto made = reserve_keep_both_at(d.get(), name);
  if (!made) return std::unexpected(made.error());
  return dir / *made;
}

// ---------------------------------------------------------------- quarantine

void mark_downloaded(const Path& path) {
  // c_str() would end at an embedded zero byte and the mark would go to another path.
  if (path.native().find('\0') != std::string::npos) return;
  const std::string value = quarantine_value();
  (void)::lsetxattr(path.c_str(), std::string(kQuarantineAttr).c_str(), value.data(), value.size(), 0);
}

// ---------------------------------------------------------------- OpenFile

OpenFile::OpenFile(int fd, const struct stat& st)
    : fd_(fd),
      size_(static_cast<std::uint64_t>(st.st_size)),
      mtime_ms_(mtime_of(st)),
      dev_(static_cast<std::uint64_t>(st.st_dev)),
      ino_(static_cast<std::uint64_t>(st.st_ino)) {}

FsResult<OpenFile> OpenFile::open_verified(const Path& path) { return open_verified_with(path, {}); }

namespace {

FsResult<OpenFile> changed_between() {
  logging::info(LOG_TARGET, "[CV-HOST-FS] refused: the path changed between validate and open");
  return fail(FsErrorCode::OutsideRoot);
}

// The stat of a just-opened `fd` when it is still the validated regular
// file; the descriptor is closed otherwise. The type is checked again as
// well: an inode number freed by removing the file can come back at once
// for whatever is made in its place.
std::expected<struct stat, FsErrorCode> same_regular_file(int fd, const struct stat& validated) {
  struct stat after {};
  if (::fstat(fd, &after) != 0) {
    const int err = errno;
    ::close(fd);
    return fail_errno(err);
  }
  if (after.st_dev != validated.st_dev || after.st_ino != validated.st_ino || !S_ISREG(after.st_mode)) {
    ::close(fd);
    logging::info(LOG_TARGET, "[CV-HOST-FS] refused: the path changed between validate and open");
    return fail(FsErrorCode::OutsideRoot);
  }
  // The later stat is the one returned, so size and time in OpenFile describe the file as it was
  // opened and not as it was first looked at.
  return after;
}

}  // namespace

FsResult<OpenFile> OpenFile::open_verified_with(const Path& path, const std::function<void()>& between) {
  // Looks at the path first and opens it afterwards, then compares device and inode, so a file
  // swapped in between is refused. Anything that is neither a link nor a regular file is answered
  // with NotADirectory.
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return fail_errno(errno);
  if (S_ISLNK(before.st_mode)) return fail(FsErrorCode::OutsideRoot);
  if (!S_ISREG(before.st_mode)) return fail(FsErrorCode::NotADirectory);
  // Runs in exactly the gap that the identity check below covers.
  if (between) between();
  // O_NONBLOCK: a FIFO put in the file's place must not block the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return changed_between();  // a link took the file's place
    return fail_errno(errno);
  }
  auto after = same_regular_file(fd, before);
  if (!after) return std::unexpected(after.error());
  return OpenFile(fd, *after);
}

FsResult<OpenFile> OpenFile::open_at(const Opened& object) {
  // The root itself has no parent descriptor and ends here as well, along with folders and special
  // files.
  if (!S_ISREG(object.st.st_mode) || !object.parent.ok()) return fail(FsErrorCode::NotADirectory);
  // The descriptor from the walk cannot be read, so the name is opened again in the parent held
  // open. same_regular_file then proves that it is the object the walk judged, and closes `fd` if
  // it is not.
  const int fd = ::openat(object.parent.get(), object.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return changed_between();
    return fail_errno(errno);
  }
  auto after = same_regular_file(fd, object.st);
  if (!after) return std::unexpected(after.error());
  return OpenFile(fd, *after);
}

// The source is left with -1, so the descriptor is closed once, by the object that now holds it.
OpenFile::OpenFile(OpenFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      mtime_ms_(other.mtime_ms_),
      dev_(other.dev_),
      ino_(other.ino_) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    mtime_ms_ = other.mtime_ms_;
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool OpenFile::still_matches() const {
  struct stat st {};
  // Asks the open descriptor, so it notices a change made in place. A file renamed away or
  // replaced under its old name does not matter: the opened one goes on being read.
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_size) == size_ && mtime_of(st) == mtime_ms_;
}

std::expected<std::vector<std::uint8_t>, std::error_code> OpenFile::read_at(std::uint64_t offset,
                                                                            std::size_t len) const {
  // Gives exactly `len` bytes or an error, so the caller has to keep its range within the size.
  // pread leaves the file position alone, and blocks can be asked for in any order.
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  // off_t is signed, so a larger offset would turn negative.
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::vector<std::uint8_t> buf(len);
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = ::pread(fd_, buf.data() + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    // The end came before the block was full. In a file of 10 bytes, 4 bytes from offset 8 bring
    // 2, then 0, and the call fails.
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));  // short read
    got += static_cast<std::size_t>(n);
  }
  return buf;
}

// ---------------------------------------------------------------- PartFile

namespace {

// create_in writes this ending and is_part_file_name looks for it. With another value, files left
// under the old one would no longer be swept.
constexpr std::string_view kPartSuffix = ".cvpart";

}  // namespace

// part_path_ and final_path_ are built from the members, not from the moved-out parameters, so
// dir_path_, name_ and part_name_ must be declared before them in the class.
PartFile::PartFile(Fd dir, Path dir_path, std::string name, std::string part_name, int fd)
    : dir_(std::move(dir)),
      dir_path_(std::move(dir_path)),
      name_(std::move(name)),
      part_name_(std::move(part_name)),
      part_path_(dir_path_ / part_name_),
      final_path_(dir_path_ / name_),
      fd_(fd) {}

FsResult<PartFile> PartFile::create_in(const Fd& dir, const Path& dir_path, std::string_view name, std::uint32_t n) {
  if (!dir.ok() || name.empty()) return fail(FsErrorCode::IoError);
  // A descriptor of its own lets the part file outlive the folder handle the caller walked with.
  Fd own = dir.dup();
  if (!own.ok()) return fail_errno(errno);
  // A name that is not UTF-8 is replaced only inside the temporary name; commit() still lands
  // under the bytes given.
  const std::string shown = corvane_core::text::is_valid_utf8(name) ? std::string(name) : std::string("received");
  const std::string base = "." + shown + "." + std::to_string(n);
  // Exclusive and never through a link: a name planted in advance is never
  // opened, the next one is tried.
  for (int k = 1; k <= 100; ++k) {
    // For "a.txt" and 7 the first try is ".a.txt.7.cvpart" and the second ".a.txt.7-2.cvpart".
    // is_part_file_name has to accept both forms.
    std::string part_name = base;
    if (k > 1) part_name += "-" + std::to_string(k);
    part_name += kPartSuffix;
    const int fd = ::openat(own.get(), part_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return PartFile(std::move(own), dir_path, std::string(name), std::move(part_name), fd);
    if (errno != EEXIST) return fail_errno(errno);
  }
  return fail(FsErrorCode::IoError);
}

FsResult<PartFile> PartFile::create(const Path& final_path, std::uint32_t n) {
  const Path parent = final_path.parent_path();
  // A bare "a.txt" has no parent part and is refused, and so is a path that ends in a slash.
  if (parent.empty() || !final_path.has_filename()) return fail(FsErrorCode::IoError);
  Fd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return fail_errno(errno);
  return create_in(dir, parent, final_path.filename().native(), n);
}

// The source is marked as discarded and loses its descriptor, so its destructor does not remove
// the file the new object now owns.
PartFile::PartFile(PartFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      dir_path_(std::move(other.dir_path_)),
      name_(std::move(other.name_)),
      part_name_(std::move(other.part_name_)),
      part_path_(std::move(other.part_path_)),
      final_path_(std::move(other.final_path_)),
      fd_(std::exchange(other.fd_, -1)),
      committed_(other.committed_),
      discarded_(std::exchange(other.discarded_, true)),
      unsynced_(other.unsynced_),
      written_(other.written_) {}

PartFile& PartFile::operator=(PartFile&& other) noexcept {
  if (this != &other) {
    // An unfinished file held by the target is removed before its names are overwritten, since
    // nothing would know of it afterwards.
    if (!committed_) discard();
    close_fd();
    dir_ = std::move(other.dir_);
    dir_path_ = std::move(other.dir_path_);
    name_ = std::move(other.name_);
    part_name_ = std::move(other.part_name_);
    part_path_ = std::move(other.part_path_);
    final_path_ = std::move(other.final_path_);
    fd_ = std::exchange(other.fd_, -1);
    committed_ = other.committed_;
    discarded_ = std::exchange(other.discarded_, true);
    unsynced_ = other.unsynced_;
    written_ = other.written_;
  }
  return *this;
}

PartFile::~PartFile() {
  // Each way out without a commit, be it an error or a cancel, removes the part file. A process
  // that is killed leaves it for the sweep.
  if (!committed_) discard();
  close_fd();
}

void PartFile::close_fd() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

FsResult<void> PartFile::write_all(std::span<const std::uint8_t> bytes) {
  // commit() and discard() both close the descriptor, so a write after either fails here.
  if (fd_ < 0) return fail(FsErrorCode::IoError);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write() may take only part of the bytes, so the loop goes on from what was accepted. On an
    // error some bytes may already be in the file although `written_` does not count them.
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  written_ += bytes.size();
  unsynced_ += bytes.size();
  // With blocks of 3 MiB the third brings `unsynced_` to 9 MiB, and write-back starts for the
  // range from 0 to 9 MiB; the next range begins at 9 MiB.
  if (unsynced_ >= kWritebackBytes) {
    // Start write-back of what is written so far without waiting for it.
    (void)::sync_file_range(fd_, static_cast<off_t>(written_ - unsynced_), static_cast<off_t>(unsynced_),
                            SYNC_FILE_RANGE_WRITE);
    unsynced_ = 0;
  }
  return {};
}

FsResult<Path> PartFile::commit() {
  // One commit per object: after a commit, a discard or a move away it fails without touching any
  // file.
  if (fd_ < 0 || committed_ || discarded_) return fail(FsErrorCode::IoError);
  // The data reaches the disk before the rename, so a crash does not leave the final name on a
  // file whose contents were never written. A failure leaves the part file uncommitted, and the
  // destructor removes it.
  if (::fsync(fd_) != 0) return fail_errno(errno);
  // Marked through the descriptor while it still has its temporary name, so the file does not show
  // up under the final one before the mark was tried. The result is ignored, as some file systems
  // take no such attributes.
  const std::string value = quarantine_value();
  (void)::fsetxattr(fd_, std::string(kQuarantineAttr).c_str(), value.data(), value.size(), 0);
  // From here a failed commit cannot be tried again: the descriptor is gone, a second call is
  // refused and the destructor removes the part file.
  close_fd();
  // The first free keep-both name, never replacing what is there.
  for (std::uint32_t i = 1; i <= kKeepBothMax; ++i) {
    const std::string candidate = keep_both_candidate(name_, i);
    // The test for a free name and the claim on it are one step, so nothing can slip in between.
    // With "a.txt" present, the first round ends in EEXIST and the second lands as "a (2).txt".
    if (::renameat2(dir_.get(), part_name_.c_str(), dir_.get(), candidate.c_str(), RENAME_NOREPLACE) == 0) {
      committed_ = true;
    } else if (errno == EINVAL) {
      // A file system without RENAME_NOREPLACE: a hard link claims the name
      // exclusively just the same.
      if (::linkat(dir_.get(), part_name_.c_str(), dir_.get(), candidate.c_str(), 0) == 0) {
        (void)::unlinkat(dir_.get(), part_name_.c_str(), 0);
        // The file counts as landed once the link is made, even if the removal of the temporary
        // name failed; that would be only a second name for the same file.
        committed_ = true;
      } else if (errno != EEXIST) {
        return fail_errno(errno);
      }
    } else if (errno != EEXIST) {
      return fail_errno(errno);
    }
    if (committed_) {
      // Name and path now tell where the file landed, not what was asked for.
      name_ = candidate;
      final_path_ = dir_path_ / candidate;
      return final_path_;
    }
  }
  return fail(FsErrorCode::IoError);
}

void PartFile::discard() {
  close_fd();
  // Safe to call repeatedly. After a commit it does no more than close the descriptor, so the
  // landed file stays.
  if (discarded_ || committed_) return;
  discarded_ = true;
  // Removed by name within the folder held open, so a folder renamed during the transfer makes no
  // difference.
  if (dir_.ok()) (void)::unlinkat(dir_.get(), part_name_.c_str(), 0);
}

bool is_part_file_name(std::string_view name) {
  // "." + name + "." + digits [+ "-" + digits] + ".cvpart"
  if (name.size() < 1 + 1 + 1 + 1 + kPartSuffix.size() || name.front() != '.' || !name.ends_with(kPartSuffix)) {
    return false;
  }
  // ".a.txt.7-2.cvpart" leaves "a.txt.7-2". Its last digits go, the "-" leads to the digits before
  // it, and "a.txt." remains, which passes. The shortest match is ".a.1.cvpart" with 11
  // characters.
  std::string_view body = name.substr(1, name.size() - 1 - kPartSuffix.size());
  auto take_digits = [](std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && s[s.size() - 1 - n] >= '0' && s[s.size() - 1 - n] <= '9') ++n;
    s.remove_suffix(n);
    return n;
  };
  const std::size_t last = take_digits(body);
  if (last == 0 || body.empty()) return false;
  // The retry number counts only after digits that themselves follow a dot. In ".a-2.cvpart" the
  // part before the dash is "a", so the body stays "a-" and the name is refused.
  if (body.back() == '-') {
    std::string_view before = body.substr(0, body.size() - 1);
    if (take_digits(before) > 0 && !before.empty() && before.back() == '.') body = before;
  }
  // At least one character of a name has to stand before the closing dot.
  return body.size() >= 2 && body.back() == '.';
}

std::size_t sweep_part_files_at(const Fd& dir) {
  const int fd = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  DirHandle d(::fdopendir(fd));
  if (!d) {
    ::close(fd);
    return 0;
  }
  // Names are gathered first and removed afterwards, because readdir gives no firm promise about a
  // folder that changes while it is read.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d.get())) {
    if (is_part_file_name(e->d_name)) names.emplace_back(e->d_name);
  }
  std::size_t removed = 0;
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A folder, a link or another user's file with a fitting name is left alone. Only removals
    // that succeed are counted.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlinkat(dir.get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

// ---------------------------------------------------------------- create

namespace {

// The folder a create or remove request works in, and the name it names:
// 4 for a path the protocol refuses, the empty path or a trailing "/", the
// parent's resolution error, 3 when the parent is not a folder.
struct Where {
  Opened parent;
  // These two are views into the request's path, which must outlive this object.
  std::string_view parent_rel;
  std::string_view name;
};

FsResult<Where> open_parent(const RootTable& table, std::string_view root_id, std::string_view rel_path) {
  if (!pfs::validate_rel_path(rel_path)) return fail(FsErrorCode::OutsideRoot);
  const auto parts = split_parent(rel_path);
  if (!parts) return fail(FsErrorCode::OutsideRoot);
  // Only the parent is resolved. The last name may not exist yet when creating, and when deleting
  // it may be a link, which a walk would follow.
  auto parent = table.open(root_id, parts->first);
  if (!parent) return std::unexpected(parent.error());
  if (!S_ISDIR(parent->st.st_mode)) return fail(FsErrorCode::NotADirectory);
  return Where{std::move(*parent), parts->first, parts->second};
}

// The check of an entry after the fact, by walking to it again: it must
// lie in its root (else `outside` is logged, 4) and under no denied prefix
// (else `denied` is logged, 2).
FsResult<Opened> check_final(const RootTable& table, std::string_view root_id, std::string_view rel,
                             std::string_view outside, std::string_view denied) {
  const RootEntry* root = table.find(root_id);
  if (root == nullptr) return fail(FsErrorCode::NotFound);
  // Calls walk() directly and not open(), so the refusal is logged in the caller's own words. The
  // walk starts at the root again and so notices a parent that was moved since it was opened.
  auto opened = walk(table, *root, rel);
  if (!opened) return fail(walk_code(opened.error(), root_id, outside, denied));
  return std::move(*opened);
}

std::string join_rel(std::string_view parent, std::string_view name) {
  // Without this case an entry directly under the root would get a leading slash.
  if (parent.empty()) return std::string(name);
  return std::string(parent) + "/" + std::string(name);
}

}  // namespace

FsResult<std::string> create_entry(const RootTable& table, std::string_view root_id, std::string_view rel_path,
                                   FsCreateKind kind) {
  return create_entry_with_leading_dot(table, root_id, rel_path, kind, false);
}

FsResult<std::string> create_entry_with_leading_dot(const RootTable& table, std::string_view root_id,
                                                    std::string_view rel_path, FsCreateKind kind,
                                                    bool keep_leading_dot) {
  auto where = open_parent(table, root_id, rel_path);
  if (!where) return std::unexpected(where.error());
  // Borrowed from `where`, which has to stay alive and keep its descriptor until the function
  // ends.
  const int parent = where->parent.fd.get();
  const std::string name = keep_leading_dot
                               ? corvane_proto::blob::sanitize_file_name_for_windows_viewer_pull(where->name, 0)
                               : corvane_proto::blob::sanitize_file_name(where->name, 0);
  // Checked again after the cleaning, because this text and not the requested one is what gets
  // used as a single name in the parent.
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      !pfs::validate_rel_path(name)) {
    return fail(FsErrorCode::OutsideRoot);
  }

  const bool make_dir = kind == FsCreateKind::Dir;
  bool created = false;
  std::string final_name;
  if (make_dir) {
    // The umask narrows the mode. A folder that is already there counts as success with `created`
    // left false, so asking twice is not an error.
    if (::mkdirat(parent, name.c_str(), 0777) == 0) {
      created = true;
    } else if (errno == EEXIST) {
      struct stat st {};
      // Follows a link here, so a link to a folder passes for the moment; check_final then judges
      // where it leads. Anything else under that name gives NotADirectory.
      if (::fstatat(parent, name.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) {
        return fail(FsErrorCode::NotADirectory);
      }
    } else {
      return fail_errno(errno);
    }
    final_name = name;
  } else {
    // A file never takes over an existing name: with "a.txt" there, the new one is "a (2).txt".
    auto reserved = reserve_keep_both_at(parent, name);
    if (!reserved) return std::unexpected(reserved.error());
    final_name = std::move(*reserved);
    created = true;
    // The name has to go back to the caller as text; if it cannot, the file just made is taken
    // away again.
    if (!corvane_core::text::is_valid_utf8(final_name)) {
      (void)::unlinkat(parent, final_name.c_str(), 0);
      return fail(FsErrorCode::IoError);
    }
  }

  // The parent was open throughout, but it may have been moved, and only the finished name shows
  // whether the entry itself falls under a denied folder.
  auto checked = check_final(table, root_id, join_rel(where->parent_rel, final_name),
                             "[CV-HOST-FS] refused: created entry resolves outside its root",
                             "[CV-HOST-FS] refused: created entry is under a deny-listed prefix");
  if (!checked) {
    // Undoes only what this call made, so a folder that existed before is kept. AT_REMOVEDIR
    // removes an empty folder only.
    if (created) (void)::unlinkat(parent, final_name.c_str(), make_dir ? AT_REMOVEDIR : 0);
    return std::unexpected(checked.error());
  }
  logging::info(LOG_TARGET, "[CV-HOST-FS] entry created",
                {{"root_id", root_id}, {"kind", make_dir ? "dir" : "empty_file"}, {"created", created}});
  logging::debug(LOG_TARGET, "[CV-HOST-FS] entry created (names at DEBUG only)",
                 {{"root_id", root_id}, {"rel_path", rel_path}, {"final_name", final_name}});
  // The caller needs this name, because cleaning or the keep-both search may have changed the one
  // it asked for.
  return final_name;
}

// ---------------------------------------------------------------- delete

namespace {

using TrashAtFn = std::function<bool(const Opened& parent, const std::string& name, const Path& path)>;

// Does the checks shared by both delete functions and leaves the last step to `trash`, which gets
// the open parent, the name and the resolved path and uses what it needs.
FsResult<FsDeleteOutcome> delete_with(const RootTable& table, std::string_view root_id, std::string_view rel_path,
                                      const TrashAtFn& trash) {
  auto where = open_parent(table, root_id, rel_path);
  if (!where) return std::unexpected(where.error());
  const std::string name(where->name);
  struct stat st {};
  // Looks at the entry itself, so that a link is seen as one. The check below would follow it and
  // judge its target instead.
  if (::fstatat(where->parent.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno(errno);
  if (S_ISLNK(st.st_mode)) {
    logging::info(LOG_TARGET, "[CV-HOST-FS] refused: a removal named a link", {{"root_id", root_id}});
    return fail(FsErrorCode::OutsideRoot);
  }
  // The parent may be allowed while the entry is not, as with ".ssh" in the home folder, so the
  // entry is walked to as well.
  auto target = check_final(table, root_id, join_rel(where->parent_rel, name),
                            "[CV-HOST-FS] refused: removal target resolves outside its root",
                            "[CV-HOST-FS] refused: removal target is under a deny-listed prefix");
  if (!target) return std::unexpected(target.error());
  if (S_ISDIR(st.st_mode)) {
    // Folders are removed only when empty, and O_NOFOLLOW refuses a link put in the folder's place
    // since the look above.
    const int fd = ::openat(where->parent.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail_errno(errno);
    DirHandle d(::fdopendir(fd));
    if (!d) {
      const int err = errno;
      ::close(fd);
      return fail_errno(err);
    }
    bool any = false;
    for (;;) {
      // readdir returns null both at the end and on an error, and only errno tells them apart. A
      // folder that could not be read through is thus treated as not empty.
      errno = 0;
      const dirent* e = ::readdir(d.get());
      if (e == nullptr) {
        any = any || errno != 0;  // an error counts as an item
        break;
      }
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") {
        any = true;
        break;
      }
    }
    if (any) {
      logging::info(LOG_TARGET, "[CV-HOST-FS] removal refused", {{"root_id", root_id}, {"outcome", "refused_not_empty"}});
      // The two refusals are outcomes, not errors: the caller gets a value that says why nothing
      // was removed.
      return FsDeleteOutcome::RefusedNotEmpty;
    }
  }
  // When the trash does not take the entry, the request ends with a refusal; there is no permanent
  // removal to fall back on.
  if (!trash(where->parent, name, target->path)) {
    logging::info(LOG_TARGET, "[CV-HOST-FS] removal refused",
                  {{"root_id", root_id}, {"outcome", "refused_trash_unavailable"}});
    return FsDeleteOutcome::RefusedTrashUnavailable;
  }
  logging::info(LOG_TARGET, "[CV-HOST-FS] removal done", {{"root_id", root_id}, {"outcome", "deleted"}, {"count", 1}});
  logging::debug(LOG_TARGET, "[CV-HOST-FS] removal done (names at DEBUG only)",
                 {{"root_id", root_id}, {"rel_path", rel_path}});
  return FsDeleteOutcome::Deleted;
}

}  // namespace

FsResult<FsDeleteOutcome> delete_entry(const RootTable& table, std::string_view root_id, std::string_view rel_path) {
  // Hands on the parent's descriptor and the name, so the entry need not be found again by its
  // full path.
  return delete_with(table, root_id, rel_path, [](const Opened& parent, const std::string& name, const Path&) {
    return trash_entry_at(parent.fd.get(), parent.path, name);
  });
}

FsResult<FsDeleteOutcome> delete_entry_with(const RootTable& table, std::string_view root_id,
                                            std::string_view rel_path, const TrashFn& trash) {
  // The caller's function sees the resolved path alone.
  return delete_with(table, root_id, rel_path,
                     [&](const Opened&, const std::string&, const Path& path) { return trash(path); });
}

// ---------------------------------------------------------------- extra roots

std::vector<ExtraRoot> read_extra_roots() { return parse_extra_roots(storage::read_state(EXTRA_ROOTS_KEY)); }

std::vector<ExtraRoot> parse_extra_roots(const storage::Result<std::string>& read) {
  namespace json = corvane_core::json;
  // A failed read, text that does not parse and a value that is not an array all mean no extra
  // folders.
  if (!read) return {};
  auto doc = json::parse(*read, json::DuplicateKeys::Keep);
  if (!doc || !doc->is_array()) return {};
  std::vector<ExtraRoot> out;
  for (const auto& element : *doc) {
    // One malformed element voids the whole list, not just itself: a good entry followed by a bare
    // number gives no folders at all.
    if (!element.is_object()) return {};
    const auto id = element.find("id");
    const auto path = element.find("path");
    if (id == element.end() || path == element.end() || !id->is_string() || !path->is_string()) return {};
    out.push_back(ExtraRoot{id->get<std::string>(), Path(path->get<std::string>())});
  }
  return out;
}

std::string serialize_extra_roots(std::span<const ExtraRoot> extras) {
  namespace json = corvane_core::json;
  json::Json list = json::Json::array();
  for (const auto& extra : extras) {
    // JSON text has to be UTF-8, so such a folder is missing from what is stored and will not be
    // there at the next read.
    if (!corvane_core::text::is_valid_utf8(extra.path.native()) || !corvane_core::text::is_valid_utf8(extra.id)) {
      logging::warn(LOG_TARGET, "[CV-HOST-FS] shared folder left out of the stored list: its path is not UTF-8",
                    {{"id", corvane_core::text::to_utf8_lossy(extra.id)}});
      continue;
    }
    json::Json item = json::Json::object();
    item["id"] = extra.id;
    item["path"] = extra.path.native();
    list.push_back(std::move(item));
  }
  auto text = json::dump_compact(list);
  return text ? *text : std::string("[]");
}

storage::Result<void> write_extra_roots(std::span<const ExtraRoot> extras) {
  return storage::write_state(EXTRA_ROOTS_KEY, serialize_extra_roots(extras));
}

std::expected<ExtraRoot, AddRefusal> check_addable(const Path& path, std::span<const Path> denied,
                                                   std::span<const ExtraRoot> existing, std::span<const Path> exempt) {
  // The path is resolved first, so the deny list and the comparison with the other folders both
  // judge the real place, and that place is what the new entry holds.
  auto canon = real_path(path);
  if (!canon || !is_dir(*canon)) return std::unexpected(AddRefusal::NotAFolder);
  if (is_denied_by(denied, exempt, *canon)) return std::unexpected(AddRefusal::DenyListed);
  for (const auto& extra : existing) {
    auto theirs = real_path(extra.path);
    // A shared folder that cannot be resolved now is compared as it was stored. Only the same
    // folder counts as a repeat; one inside a shared folder can still be added.
    if ((theirs && *theirs == *canon) || extra.path == *canon) return std::unexpected(AddRefusal::AlreadyShared);
  }
  auto id = new_extra_root_id();
  // A failure to draw a random id is reported with the same code as a path that is not a folder.
  if (!id) return std::unexpected(AddRefusal::NotAFolder);
  return ExtraRoot{std::move(*id), std::move(*canon)};
}

std::vector<RootEntry> extra_root_entries(std::span<const ExtraRoot> extras, std::span<const Path> denied,
                                          std::span<const Path> exempt) {
  std::vector<RootEntry> out;
  for (const auto& extra : extras) {
    auto canon = real_path(extra.path);
    // Tested again each time a table is built, since the folder may have gone, or its path may
    // lead to a denied place, after it was added. It is only skipped; `extras` is not changed.
    if (!canon || !is_dir(*canon) || is_denied_by(denied, exempt, *canon)) continue;
    out.push_back(RootEntry{extra.id, extra_root_display(*canon), *canon, true, FsRootKind::WellKnown});
  }
  return out;
}

std::string extra_root_display(const Path& path) {
  // "/mnt/data" shows as "data". The top folder has no names and shows as "Folder", as does a name
  // with a backslash in it.
  const Components c = split(path.native());
  if (c.names.empty()) return "Folder";
  const std::string_view last = c.names.back();
  if (last.empty() || last.find('/') != std::string_view::npos || last.find('\\') != std::string_view::npos) {
    return "Folder";
  }
  return corvane_core::text::to_utf8_lossy(last);
}

bool extra_root_is_available(const ExtraRoot& extra) {
  // Looks only at whether the folder is there now. The deny list is not asked, so an available
  // folder can still be absent from extra_root_entries.
  auto canon = real_path(extra.path);
  return canon && is_dir(*canon);
}

}  // namespace corvane_platform_linux::fs_provider
