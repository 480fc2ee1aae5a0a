/*
 * Installs a downloaded package as a new version folder and switches the `current` link to it. A
 * caller first takes the InstallLock, then install() unpacks into a staging folder under
 * `versions`, checks the version file and starts the new program once, flushes the tree and
 * renames it to its final name. Until the link is replaced, the old version stays the current one,
 * so a failure before that leaves it in use. Older trees are removed only after the switch.
 */
#include "corvane_desktop/installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <system_error>
#include <vector>

#include "corvane_core/files.h"
#include "corvane_core/logging.h"
#include "corvane_core/process.h"
#include "corvane_core/text.h"

namespace corvane_desktop::installer {

namespace fs = std::filesystem;
namespace logging = corvane_core::logging;

namespace {

constexpr std::string_view kInstallerLog = "corvane_desktop::installer";

// Empty parts are kept so callers can judge them: "a//b" gives "a", "" and "b", and "a/" ends in
// an empty part. An empty name gives one empty part, so the result is never empty.
std::vector<std::string_view> name_parts(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto slash = name.find('/', start);
    parts.push_back(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Repeated prefixes go too: "././bin" becomes "bin", and "./" becomes an empty name.
std::string_view without_dot_slash(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  return name;
}

// Flushes every file and folder of a tree (links are not opened).
std::expected<void, std::string> sync_tree(const fs::path& dir) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Opening a link with O_NOFOLLOW would fail and end the flush, so links are passed over.
    if (it->is_symlink()) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected("cannot flush " + it->path().string() + ": " + std::strerror(errno));
    const int rc = ::fsync(fd);
    // Saved before close(), which may change errno.
    const int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected("cannot flush " + it->path().string() + ": " + std::strerror(err));
  }
  if (ec) return std::unexpected("cannot flush " + dir.string() + ": " + ec.message());
  // The iterator yields what is inside the folder but not the folder itself, so its own entries
  // are flushed here.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot flush " + dir.string() + ": " + std::strerror(errno));
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return std::unexpected("cannot flush " + dir.string());
  return {};
}

// Failures are ignored: it is called after a rename that has already taken effect, when there is
// nothing left to refuse.
void sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

std::string archive_failure(archive* a, std::string_view what) {
  std::string text = std::string(what) + ": ";
  const char* s = archive_error_string(a);
  text += s != nullptr ? s : "unknown error";
  // The system's error text is added only when libarchive's own message does not already contain
  // it.
  if (const int e = archive_errno(a); e != 0 && (s == nullptr || std::strstr(s, std::strerror(e)) == nullptr)) {
    text += std::string(" (") + std::strerror(e) + ")";
  }
  return text;
}

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Unpacks the package into `staging` under our rules.
std::expected<void, std::string> unpack(const fs::path& package, const fs::path& staging) {
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return std::unexpected(std::string("cannot start unpacking"));
  // Only gzip and tar support is switched on, so a package in another format fails to open or
  // read.
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // No flag against absolute names is set, because each entry is given the absolute staging path
  // below; absolute names in the package are refused by member_name_allowed().
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_filename(in.get(), package.c_str(), 1 << 16) != ARCHIVE_OK) {
    return std::unexpected(archive_failure(in.get(), "cannot read the package"));
  }
  std::uint64_t unpacked = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Anything but ARCHIVE_OK ends the unpacking, so a mere libarchive warning is refused as well.
    if (r != ARCHIVE_OK) return std::unexpected(archive_failure(in.get(), "the package cannot be read"));
    // Our own rule decides each name before libarchive writes anything;
    // libarchive is handed the staging path (absolute) joined to it.
    const char* raw_name = archive_entry_pathname(entry);
    // Copied because setting the entry's pathname below replaces the string behind `raw_name`, and
    // the later messages still need the name.
    const std::string raw_copy = raw_name != nullptr ? raw_name : "";
    const char* raw = raw_copy.c_str();
    const std::string name_copy(without_dot_slash(raw_copy));
    std::string_view name = name_copy;
    const bool is_dir = archive_entry_filetype(entry) == AE_IFDIR;
    // A folder may be stored as "bin/". Left in place, the slash would yield an empty last part
    // and the name would be refused.
    if (is_dir && name.ends_with('/')) name.remove_suffix(1);
    if (name.empty() && is_dir) continue;  // the top folder "./" itself
    if (!member_name_allowed(name)) return std::unexpected("the package holds a refused name: " + std::string(raw ? raw : ""));
    const auto type = archive_entry_filetype(entry);
    // Tested apart from the file type, since an entry that is a hard link can otherwise look like
    // a regular file.
    if (archive_entry_hardlink(entry) != nullptr) {
      return std::unexpected("the package holds a hard link: " + std::string(name));
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !link_stays_inside(name, std::string(target))) {
        return std::unexpected("the package holds a link out of its tree: " + std::string(name));
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return std::unexpected("the package holds a special file: " + std::string(name));
    }
    if (type == AE_IFREG) {
      // The declared size is added before any data is written, so the limit stops the entry that
      // would pass it. A negative size counts as zero. The earlier sum is within the limit and one
      // size fits in 63 bits, so the addition cannot wrap.
      unpacked += static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)));
      if (unpacked > MAX_UNPACKED_BYTES) return std::unexpected(std::string("the package unpacks to more than 2 GiB"));
    }
    const std::string target_path = (staging / std::string(name)).string();
    archive_entry_set_pathname(entry, target_path.c_str());
    // Permission bits only: no set-user-id, set-group-id or sticky bit, and
    // the files are this user's.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    archive_entry_set_uid(entry, ::geteuid());
    archive_entry_set_gid(entry, ::getegid());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return std::unexpected(archive_failure(out.get(), "cannot unpack " + std::string(name)));
    }
    if (type == AE_IFREG) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int rr = archive_read_data_block(in.get(), &buf, &size, &offset);
        if (rr == ARCHIVE_EOF) break;
        if (rr != ARCHIVE_OK) return std::unexpected(archive_failure(in.get(), "the package cannot be read"));
        if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK) {
          return std::unexpected(archive_failure(out.get(), "cannot unpack " + std::string(name)));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return std::unexpected(archive_failure(out.get(), "cannot unpack " + std::string(name)));
    }
  }
  // libarchive puts off some folder attributes until the close, so unpacking has not succeeded
  // before this returns ARCHIVE_OK.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return std::unexpected(archive_failure(out.get(), "cannot unpack"));
  return {};
}

// Checks the tree while it is still in staging. The version file must match the offer after
// trimming, and an unreadable file counts as no version. Then the new program is run, so a build
// that cannot start on this computer is refused before the switch.
std::expected<void, std::string> check_unpacked(const fs::path& tree, std::string_view version) {
  auto held = corvane_core::files::read_whole_file(tree / "VERSION");
  const std::string found = held ? std::string(corvane_core::text::trim_unicode_whitespace(*held)) : std::string();
  if (found != version) {
    return std::unexpected("the package holds version " + (held ? found : std::string("(none)")) +
                           ", the feed offered " + std::string(version));
  }
  const fs::path program = tree / "bin" / install_root::PROGRAM_NAME;
  auto ran = corvane_core::process::run({program.string(), "--version"},
                                        {.stdin_data = "", .env = {}, .timeout = std::chrono::seconds(10)});
  if (!ran) return std::unexpected("the new program did not start: " + ran.error().to_string());
  if (ran->timed_out) return std::unexpected(std::string("the new program did not start: it did not answer --version within 10 s"));
  if (ran->exit_code != 0) {
    return std::unexpected("the new program did not start: --version exited with code " + std::to_string(ran->exit_code));
  }
  const std::string_view printed = corvane_core::text::trim_unicode_whitespace(ran->out);
  // Both "1.4.0" and "name 1.4.0" are accepted. The space in the comparison keeps "11.4.0" from
  // passing as "1.4.0".
  if (printed != version && !printed.ends_with(" " + std::string(version))) {
    return std::unexpected("the new program did not start: --version printed \"" +
                           corvane_core::text::log_safe(printed, 200) + "\"");
  }
  return {};
}

std::string random_suffix() {
  std::random_device rd;
  std::uniform_int_distribution<unsigned> d(0, 15);
  std::string s;
  for (int i = 0; i < 12; ++i) s += "0123456789abcdef"[d(rd)];
  return s;
}

}  // namespace

// Closing the descriptor gives up the lock; there is no separate unlock.
InstallLock::~InstallLock() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left at -1, so its destructor does not close the descriptor that now belongs to
// this object.
InstallLock::InstallLock(InstallLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

std::expected<InstallLock, std::string> InstallLock::acquire(const install_root::InstallRoot& root) {
  // O_CLOEXEC matters for the lock: a started program that inherited the descriptor would keep it
  // held after this process ends.
  const int fd = ::open(root.lock_file().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("cannot open " + root.lock_file().string() + ": " + std::strerror(errno));
  // LOCK_NB gives an answer at once instead of waiting. The supervisor compares the error with
  // this very text to put the package aside.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::unexpected(std::string(ALREADY_INSTALLING));
  }
  return InstallLock(fd);
}

// Twelve hex digits of the package hash follow the version, so two packages with the same version
// but different bytes get separate folders.
std::string version_folder_name(std::string_view version, const corvane_core::hash::Sha256& sha256) {
  return std::string(version) + "-" + corvane_core::text::to_hex(sha256).substr(0, 12);
}

// "./bin/tool" is allowed; "/bin/tool", "bin//tool", "bin/" and "bin/../tool" are refused. Folder
// names must therefore lose their final slash before they come here.
bool member_name_allowed(std::string_view name) {
  name = without_dot_slash(name);
  if (name.empty() || name.front() == '/') return false;
  for (auto part : name_parts(name)) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

bool link_stays_inside(std::string_view name, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  auto parts = name_parts(without_dot_slash(name));
  parts.pop_back();  // the link's own folder
  // Counts how many folders below the top the link sits. For "bin/tool" it starts at 1: "../lib/x"
  // goes 0, 1, 2 and is accepted, while "../../x" reaches -1 and is refused. The test is made at
  // each "..", so a target that leaves the tree and comes back is refused too.
  long depth = static_cast<long>(parts.size());
  for (auto part : name_parts(target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

std::expected<fs::path, std::string> install(const install_root::InstallRoot& root, const InstallLock& /*held*/,
                                             const fs::path& package, const corvane_core::hash::Sha256& sha256,
                                             std::string_view version) {
  std::error_code ec;
  const fs::path versions = root.versions();
  const std::string name = version_folder_name(version, sha256);
  const fs::path final_dir = versions / name;
  // Read before the switch, as afterwards the link names the new tree. If it cannot be read, the
  // path is empty and no previous tree is spared below.
  const fs::path previous_target = fs::read_symlink(root.current(), ec);
  ec.clear();

  // A folder gets its final name only after passing all the checks, and that name carries the
  // hash, so an existing one is used again without unpacking.
  if (!fs::is_directory(final_dir, ec)) {
    // Staging lies inside `versions` so that the later rename stays within one file system.
    const fs::path staging = versions / (".staging-" + random_suffix());
    auto failed = [&](std::string why) -> std::expected<fs::path, std::string> {
      std::error_code ignored;
      fs::remove_all(staging, ignored);
      logging::warn(kInstallerLog, "update install refused", {{"version", version}, {"error", why}});
      return std::unexpected(std::move(why));
    };
    if (::mkdir(staging.c_str(), 0755) != 0) return failed("cannot make " + staging.string() + ": " + std::strerror(errno));
    if (auto r = unpack(package, staging); !r) return failed(r.error());
    if (auto r = check_unpacked(staging, version); !r) return failed(r.error());
    // The flush comes before the rename, so that the final name does not appear on disk ahead of
    // the contents it stands for.
    if (auto r = sync_tree(staging); !r) return failed(r.error());
    if (::rename(staging.c_str(), final_dir.c_str()) != 0) return failed("cannot rename " + staging.string() + ": " + std::strerror(errno));
    sync_folder(versions);
  }

  // The one switch: a new link renamed over `current`.
  const fs::path next = root.root / "current.new";
  // A link left by an interrupted run would make the creation below fail.
  fs::remove(next, ec);
  ec.clear();
  // The target is relative, "versions/NAME", which is the form install_root_of() demands; it
  // refuses an absolute one.
  fs::create_directory_symlink(fs::path("versions") / name, next, ec);
  if (ec) return std::unexpected("cannot link " + next.string() + ": " + ec.message());
  // rename() replaces the old link in one step, so a program starting meanwhile finds either the
  // old version or the new one.
  if (::rename(next.c_str(), root.current().c_str()) != 0) {
    const std::string why = std::strerror(errno);
    fs::remove(next, ec);
    return std::unexpected("cannot switch " + root.current().string() + ": " + why);
  }
  sync_folder(root.root);
  logging::info(kInstallerLog, "update installed", {{"version", version}, {"folder", final_dir.string()}});

  // Every tree but the new one and the previous one goes, with leftovers
  // of earlier runs.
  const std::string previous_name = previous_target.filename().string();
  for (const auto& e : fs::directory_iterator(versions, ec)) {
    const std::string entry = e.path().filename().string();
    // The previous tree is spared because this process may still be running from it.
    if (entry == name || entry == previous_name) continue;
    std::error_code ignored;
    fs::remove_all(e.path(), ignored);
  }
  return final_dir;
}

}  // namespace corvane_desktop::installer
