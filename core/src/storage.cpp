#include "corvane_core/storage.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "corvane_core/text.h"

namespace corvane_core::storage {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// Writes all of `data` to `fd`, retrying on EINTR and short writes.
Result<void> write_all(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno, "write"));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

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
  Result<void> close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno, "close"));
    return {};
  }

 private:
  int fd_;
};

}  // namespace

fs::path config_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return fs::path(xdg);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return fs::path(home) / ".config";
  }
  return fs::path(".");
}

fs::path data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return fs::path(xdg);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return fs::path(home) / ".local" / "share";
  }
  return fs::path(".");
}

namespace {
std::mutex g_override_mu;
std::optional<fs::path> g_override;
}  // namespace

void set_state_dir(fs::path dir) {
  std::lock_guard lock(g_override_mu);
  if (!g_override) g_override = std::move(dir);
}

Result<fs::path> state_dir() {
  fs::path dir;
  {
    std::lock_guard lock(g_override_mu);
    dir = g_override ? *g_override : config_dir() / "corvane-agent";
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(IoError::from_code(ec, "create state directory " + dir.string()));
  (void)::chmod(dir.c_str(), kDirMode);  // best effort: a failure is ignored
  return dir;
}

Result<void> validate_state_key(std::string_view key) {
  if (key.empty() || key.find('/') != std::string_view::npos || key.find('\\') != std::string_view::npos ||
      key.find("..") != std::string_view::npos) {
    return std::unexpected(IoError::invalid_input("Invalid state key: " + text::debug_quote(key)));
  }
  return {};
}

Result<std::string> read_state(std::string_view key) {
  if (auto v = validate_state_key(key); !v) return std::unexpected(v.error());
  auto dir = state_dir();
  if (!dir) return std::unexpected(dir.error());
  return read_state_file(*dir / std::string(key));
}

Result<std::string> read_state_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "read " + path.string()));
  Fd file(fd);
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno, "read " + path.string()));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  if (!text::is_valid_utf8(content)) {
    return std::unexpected(IoError::invalid_data("stream did not contain valid UTF-8: " + path.string()));
  }
  return std::string(text::trim_unicode_whitespace(content));
}

Result<void> write_state(std::string_view key, std::string_view value) {
  if (auto v = validate_state_key(key); !v) return std::unexpected(v.error());
  auto dir = state_dir();
  if (!dir) return std::unexpected(dir.error());
  const fs::path target = *dir / std::string(key);
  const fs::path tmp = *dir / ("." + std::string(key) + ".tmp");

  // Created 0600 from the start; an existing temporary file left by a failed
  // write is truncated and reused, and its mode is put right through the fd.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "open " + tmp.string()));
  Fd file(fd);
  if (::fchmod(file.get(), kFileMode) != 0) return std::unexpected(IoError::from_errno(errno, "chmod " + tmp.string()));
  if (auto w = write_all(file.get(), value); !w) return w;
  if (auto c = file.close(); !c) return c;
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return std::unexpected(IoError::from_errno(errno, "rename " + tmp.string()));
  }
  return {};
}

Result<void> write_durable_secret(const fs::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "open " + path.string()));
  Fd file(fd);
  if (auto w = write_all(file.get(), content); !w) return w;
  if (::fchmod(file.get(), kFileMode) != 0) return std::unexpected(IoError::from_errno(errno, "chmod " + path.string()));
  while (::fsync(file.get()) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno, "fsync " + path.string()));
  }
  if (auto c = file.close(); !c) return c;
  // The new directory entry must reach the disk too, or a power cut can
  // leave the file's data without its name.
  fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::unexpected(IoError::from_errno(errno, "open " + parent.string()));
  Fd dir(dfd);
  while (::fsync(dir.get()) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno, "fsync " + parent.string()));
  }
  return {};
}

fs::path machine_wide_state_dir() { return config_dir() / "Corvane" / "agent-machine-wide"; }

StoreEntry probe_store_entry(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return StoreEntry::Present;
  return errno == ENOENT ? StoreEntry::Absent : StoreEntry::Unreadable;
}

}  // namespace corvane_core::storage
