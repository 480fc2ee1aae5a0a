#include "corvane_evidence/store.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "corvane_core/text.h"

namespace corvane_evidence {
namespace fs = std::filesystem;
using corvane_core::IoError;

// ------------------------------------------------------------------ the evidence root

namespace {
std::mutex g_root_mu;
std::optional<fs::path> g_root;
}  // namespace

void configure_evidence_root(fs::path path) {
  std::lock_guard lock(g_root_mu);
  if (!g_root) g_root = std::move(path);
}

std::optional<fs::path> evidence_root() {
  std::lock_guard lock(g_root_mu);
  return g_root;
}

// ------------------------------------------------------------------ files

namespace detail {

namespace {

constexpr mode_t DIR_MODE = 0700;
constexpr mode_t FILE_MODE = 0600;

WriteResult make_dirs(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(partial.c_str(), DIR_MODE) != 0 && errno != EEXIST) {
      return std::unexpected(IoError::from_errno(errno, "create " + partial.string()));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno, "stat " + dir.string()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR, dir.string()));
  return {};
}

}  // namespace

WriteResult write_file_replacing(const fs::path& dir, const std::string& file_name, std::string_view bytes) {
  if (auto made = make_dirs(dir); !made) return made;
  const fs::path target = dir / file_name;
  const fs::path tmp = dir / (file_name + ".tmp");
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(IoError::from_errno(errno, "remove " + tmp.string()));
  }
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "create " + tmp.string()));
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(IoError::from_errno(err, "write " + tmp.string()));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  (void)::fchmod(fd, FILE_MODE);
  if (::close(fd) != 0 && errno != EINTR) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(IoError::from_errno(err, "close " + tmp.string()));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return std::unexpected(IoError::from_errno(errno, "rename " + tmp.string()));
  }
  return {};
}

std::vector<std::string> list_record_file_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!corvane_core::text::is_valid_utf8(name)) continue;
    if (name.size() < 8 || !name.starts_with("session-") || !name.ends_with(".json")) continue;
    names.push_back(std::move(name));
  }
  return names;
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

void delete_entries_named(const fs::path& dir, const std::vector<std::string>& names) {
  std::vector<fs::path> doomed;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!corvane_core::text::is_valid_utf8(name)) continue;
    if (std::find(names.begin(), names.end(), name) != names.end()) doomed.push_back(it->path());
  }
  for (const auto& path : doomed) (void)::unlink(path.c_str());
}

}  // namespace detail

}  // namespace corvane_evidence
