// The freedesktop.org trash layout (files/ and info/ under a trash folder), as
// the file managers of this desktop read it: an entry is renamed into
// <trash>/files/<name> after <trash>/info/<name>.trashinfo was made
// exclusively, and nothing is ever copied or unlinked in its place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <expected>
#include <string>
#include <utility>

#include "corvane_core/logging.h"
#include "corvane_core/storage.h"
#include "corvane_platform_linux/fs_provider.h"
#include "corvane_proto/blob.h"

namespace corvane_platform_linux::fs_provider {

namespace {

constexpr std::size_t kMaxName = 255;
constexpr std::string_view kInfoSuffix = ".trashinfo";

using Result = std::expected<void, int>;

// A trash folder ready for use: its files/ and info/ folders opened, and how
// its entries' paths are written (absolute for the home trash, relative to
// the top of the file system for the others).
struct TrashDir {
  Fd files;
  Fd info;
  Path relative_to;  // empty: absolute paths
};

// mkdir that accepts an existing folder.
int make_dir_at(int dirfd, const char* name) {
  if (::mkdirat(dirfd, name, 0700) == 0 || errno == EEXIST) return 0;
  return errno;
}

// Opens `name` under `dirfd` as a folder owned by us, never through a link.
std::expected<int, int> open_own_dir_at(int dirfd, const char* name) {
  const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return std::unexpected(EACCES);
  }
  return fd;
}

// files/ and info/ of a trash folder opened at `trash`.
std::expected<TrashDir, int> open_trash(int trash_fd, Path relative_to) {
  for (const char* sub : {"files", "info"}) {
    if (const int err = make_dir_at(trash_fd, sub)) return std::unexpected(err);
  }
  auto files = open_own_dir_at(trash_fd, "files");
  if (!files) return std::unexpected(files.error());
  auto info = open_own_dir_at(trash_fd, "info");
  if (!info) {
    ::close(*files);
    return std::unexpected(info.error());
  }
  return TrashDir{Fd(*files), Fd(*info), std::move(relative_to)};
}

// The nearest folder at or above `path` that exists, for its device.
std::expected<dev_t, int> device_of_nearest(Path path) {
  for (;;) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return st.st_dev;
    if (errno != ENOENT || !path.has_relative_path()) return std::unexpected(errno);
    path = path.parent_path();
  }
}

std::expected<TrashDir, int> home_trash(const Path& home_trash_path) {
  std::error_code ec;
  std::filesystem::create_directories(home_trash_path, ec);
  if (ec) return std::unexpected(ec.value());
  ::chmod(home_trash_path.c_str(), 0700);
  Fd trash(::open(home_trash_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!trash.ok()) return std::unexpected(errno);
  return open_trash(trash.get(), {});
}

// The top folder of the file system `entry` lives on: the highest folder
// above it on the same device.
std::expected<Path, int> top_dir(const Path& entry, dev_t dev) {
  Path top = entry.parent_path();
  while (top.has_relative_path()) {
    const Path up = top.parent_path();
    struct stat st {};
    if (::stat(up.c_str(), &st) != 0) return std::unexpected(errno);
    if (st.st_dev != dev) break;
    top = up;
  }
  return top;
}

// $topdir/.Trash/$uid when $topdir/.Trash is a sticky folder (not a link),
// else $topdir/.Trash-$uid.
std::expected<TrashDir, int> top_trash(const Path& top) {
  Fd top_fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top_fd.ok()) return std::unexpected(errno);
  const std::string uid = std::to_string(::geteuid());
  struct stat st {};
  if (::fstatat(top_fd.get(), ".Trash", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
      (st.st_mode & S_ISVTX) != 0) {
    Fd shared(::openat(top_fd.get(), ".Trash", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (shared.ok() && make_dir_at(shared.get(), uid.c_str()) == 0) {
      if (auto own = open_own_dir_at(shared.get(), uid.c_str())) {
        Fd trash(*own);
        if (auto dir = open_trash(trash.get(), top)) return dir;
      }
    }
  }
  const std::string name = ".Trash-" + uid;
  if (const int err = make_dir_at(top_fd.get(), name.c_str())) return std::unexpected(err);
  auto own = open_own_dir_at(top_fd.get(), name.c_str());
  if (!own) return std::unexpected(own.error());
  Fd trash(*own);
  return open_trash(trash.get(), top);
}

// The Path key's value: every byte outside the unreserved set and "/" as %XX.
std::string escape_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

std::string deletion_date() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return std::string(buf, n);
}

Result write_fully(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Renames `entry` into the trash under the first free name: the entry's own
// name, then "<name>.2", "<name>.3", ...; the info file is made first and
// claims the name.
Result move_into(const TrashDir& trash, int from_dir, const std::string& from_name, const Path& entry) {
  std::string base = entry.filename().native();
  // Room for ".trashinfo" and a number.
  const std::size_t room = kMaxName - kInfoSuffix.size() - 6;
  if (base.size() > room) base = std::string(corvane_proto::blob::truncate_bytes(base, room));
  std::string shown = entry.native();
  if (!trash.relative_to.empty()) shown = entry.lexically_relative(trash.relative_to).native();
  const std::string info_text =
      "[Trash Info]\nPath=" + escape_path(shown) + "\nDeletionDate=" + deletion_date() + "\n";
  for (int i = 1; i <= 10000; ++i) {
    const std::string name = i == 1 ? base : base + "." + std::to_string(i);
    const std::string info_name = name + std::string(kInfoSuffix);
    const int info_fd =
        ::openat(trash.info.get(), info_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (info_fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(errno);
    }
    Fd info(info_fd);
    auto drop_info = [&](int err) {
      (void)::unlinkat(trash.info.get(), info_name.c_str(), 0);
      return std::unexpected(err);
    };
    if (auto w = write_fully(info.get(), info_text); !w) return drop_info(w.error());
    if (::fsync(info.get()) != 0) return drop_info(errno);
    if (::renameat2(from_dir, from_name.c_str(), trash.files.get(), name.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    if (err == EINVAL) {
      // A file system without RENAME_NOREPLACE: look, then rename.
      struct stat st {};
      if (::fstatat(trash.files.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        err = EEXIST;
      } else if (::renameat(from_dir, from_name.c_str(), trash.files.get(), name.c_str()) == 0) {
        return {};
      } else {
        err = errno;
      }
    }
    (void)drop_info(err);
    if (err != EEXIST) return std::unexpected(err);
  }
  return std::unexpected(EEXIST);
}

// Moves the entry `from_name` of the folder open at `from_dir` (AT_FDCWD
// with the whole path for a plain path), which lies at `entry`.
Result move_to_trash(int from_dir, const std::string& from_name, const Path& entry) {
  struct stat st {};
  if (::fstatat(from_dir, from_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  if (!entry.is_absolute() || !entry.has_relative_path()) return std::unexpected(EINVAL);
  const Path home_trash_path = corvane_core::storage::data_dir() / "Trash";
  if (auto dev = device_of_nearest(home_trash_path); dev && *dev == st.st_dev) {
    auto trash = home_trash(home_trash_path);
    if (!trash) return std::unexpected(trash.error());
    return move_into(*trash, from_dir, from_name, entry);
  }
  auto top = top_dir(entry, st.st_dev);
  if (!top) return std::unexpected(top.error());
  auto trash = top_trash(*top);
  if (!trash) return std::unexpected(trash.error());
  return move_into(*trash, from_dir, from_name, entry);
}

}  // namespace

namespace {

bool report(const Result& moved) {
  if (!moved) {
    corvane_core::logging::info(LOG_TARGET, "[CV-HOST-FS] trash unavailable — nothing removed", {{"kind", moved.error()}});
    return false;
  }
  return true;
}

}  // namespace

bool trash_to_recycle_bin(const Path& path) { return report(move_to_trash(AT_FDCWD, path.native(), path)); }

bool trash_entry_at(int dirfd, const Path& dir_path, std::string_view name) {
  const std::string n(name);
  return report(move_to_trash(dirfd, n, dir_path / n));
}

}  // namespace corvane_platform_linux::fs_provider
