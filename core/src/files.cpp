/*
 * Replaces, removes and reads files through POSIX calls, reporting failures as IoError with the
 * step and the path. Both writers go through replace_through: the bytes are written to a temporary
 * beside the target and renamed over it, so a reader who opens the path finds either the old
 * content or the new. write_file_durably and remove_durably also flush to disk, including the
 * folder entry.
 */
#include "corvane_core/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane_core::files {
namespace fs = std::filesystem;

namespace {

// Sole owner of a descriptor, so that early returns close it too; a copy would close the same
// number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result (a failed close can lose data).
  Result<void> close(const fs::path& what) {
    const int fd = fd_;
    // Cleared first so that the destructor doesn't close the number again, by then perhaps another
    // file's. EINTR isn't retried for the same reason: on Linux the descriptor is already gone.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno, "close " + what.string()));
    return {};
  }

 private:
  int fd_;
};

// Writes all of `data`, retrying on EINTR and short writes.
Result<void> write_all(int fd, std::string_view data, const fs::path& what) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno, "write " + what.string()));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> fsync_fd(int fd, const fs::path& what) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno, "fsync " + what.string()));
  }
  return {};
}

// The temporary's bytes, mode, flush (when durable) and close; the caller
// removes it on failure.
Result<void> write_temporary(const fs::path& tmp, std::string_view bytes, bool durable) {
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PRIVATE_FILE_MODE);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "create " + tmp.string()));
  Fd file(fd);
  // The mode given to open is reduced by the umask; this sets it exactly.
  if (::fchmod(file.get(), PRIVATE_FILE_MODE) != 0) {
    return std::unexpected(IoError::from_errno(errno, "chmod " + tmp.string()));
  }
  if (auto w = write_all(file.get(), bytes, tmp); !w) return w;
  // Must come before the rename in replace_through, or a power cut can leave the final name on
  // incomplete data.
  if (durable) {
    if (auto s = fsync_fd(file.get(), tmp); !s) return s;
  }
  return file.close(tmp);
}

Result<void> sync_folder(const fs::path& dir) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::unexpected(IoError::from_errno(errno, "open " + dir.string()));
  Fd folder(dfd);
  return fsync_fd(folder.get(), dir);
}

fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

Result<void> replace_through(const fs::path& path, std::string_view bytes, const fs::path& tmp, bool durable) {
  // A leftover from an interrupted run would make the O_EXCL open fail.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(IoError::from_errno(errno, "remove " + tmp.string()));
  }
  auto written = write_temporary(tmp, bytes, durable);
  // rename swaps the target in one step but can't cross file systems, which is why the temporary
  // belongs in the target's folder.
  if (written && ::rename(tmp.c_str(), path.c_str()) != 0) {
    written = std::unexpected(IoError::from_errno(errno, "rename " + tmp.string()));
  }
  if (!written) (void)::unlink(tmp.c_str());
  return written;
}

}  // namespace

// For a/b/c makes a, a/b and a/b/c in turn. Folders already there keep their mode.
Result<void> create_private_dirs(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(partial.c_str(), PRIVATE_DIR_MODE) != 0 && errno != EEXIST) {
      return std::unexpected(IoError::from_errno(errno, "create " + partial.string()));
    }
  }
  // mkdir gives EEXIST for a plain file as well, so the final path is checked to be a directory.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno, "stat " + dir.string()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR, dir.string()));
  return {};
}

// Nothing is flushed here, so a power cut may lose the update.
Result<void> replace_file(const fs::path& path, std::string_view bytes, std::string_view temp_name) {
  return replace_through(path, bytes, path.parent_path() / fs::path(temp_name), false);
}

Result<void> write_file_durably(const fs::path& path, std::string_view bytes) {
  // state/a.json uses state/.a.json.tmp. The name is fixed per target, so two writers of one path
  // must not overlap.
  const fs::path tmp = folder_of(path) / ("." + path.filename().string() + ".tmp");
  if (auto r = replace_through(path, bytes, tmp, true); !r) return r;
  // The new directory entry must reach the disk too, or a power cut can
  // leave the file's data without its name.
  return sync_folder(folder_of(path));
}

Result<void> remove_durably(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) {
    // An absent file already meets the goal, so a removal can be repeated.
    if (errno == ENOENT) return {};
    return std::unexpected(IoError::from_errno(errno, "remove " + path.string()));
  }
  return sync_folder(folder_of(path));
}

namespace {

Result<std::string> read_all(const Fd& file, const fs::path& path) {
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno, "read " + path.string()));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace

Result<std::string> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "read " + path.string()));
  Fd file(fd);
  return read_all(file, path);
}

Result<std::string> read_regular_file_nofollow(const fs::path& path) {
  // Non-blocking so that a FIFO planted at the path cannot hold the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "read " + path.string()));
  Fd file(fd);
  struct stat st {};
  // Checked on the open descriptor, so the test and the read concern the same file even if the
  // path changes meanwhile.
  if (::fstat(file.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno, "read " + path.string()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::invalid_input("read " + path.string() + ": not a regular file"));
  return read_all(file, path);
}

}  // namespace corvane_core::files
