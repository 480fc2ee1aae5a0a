/*
 * Moves copied files between the local clipboard and memory. Polling compares the pasteboard's
 * sequence number with the last one seen and reads a new file list whole; writing puts received
 * files in a private temporary directory and their paths on the clipboard. The stored number also
 * keeps the program's own writes from being polled back.
 */
#include "corvane_desktop/rdp/file_clipboard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace corvane_desktop::rdp::file_clipboard {

namespace payload = corvane_rdp::clipboard_payload;

namespace {

// Closes its descriptor when it goes out of scope. It must not be copied, or both copies would
// close the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool same_ignoring_ascii_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The file at `path` read whole, at most `budget` bytes; nothing for a
// symbolic link, anything but a regular file, or a larger one.
std::optional<payload::Bytes> read_regular(const std::string& path, std::size_t budget) {
  // O_NOFOLLOW refuses a symbolic link at the end of the path, and O_NONBLOCK keeps a pipe without
  // a writer from blocking the open until the type check below.
  Fd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return std::nullopt;
  struct stat st {};
  // Asks the open descriptor and not the path, so the check and the reads concern the same file.
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > payload::MAX_FILE_BYTES ||
      static_cast<std::size_t>(st.st_size) > budget) {
    return std::nullopt;
  }
  payload::Bytes out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(f.fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    // A file that grew since fstat still stays within the budget.
    if (out.size() + static_cast<std::size_t>(n) > budget) return std::nullopt;
    out.insert(out.end(), chunk, chunk + n);
  }
  return out;
}

// A write may take only part of the data, so the loop goes on from `done` until all of it is out.
bool write_all(int fd, const payload::Bytes& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void remove_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  // The error_code form reports a failure instead of throwing it, which matters because the
  // destructor comes through here.
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

FileClipboard::FileClipboard(std::shared_ptr<corvane_platform_linux::clipboard::FilePasteboard> pasteboard,
                             std::filesystem::path temp_root)
    : pasteboard_(std::move(pasteboard)), temp_root_(std::move(temp_root)) {
  // Files copied before this object existed are not offered.
  mark_seen();
}

FileClipboard::~FileClipboard() {
  if (directories_.empty()) return;
  bool keep = false;
  if (available()) {
    const auto now = pasteboard_->sequence();
    // The directories stay when the sequence number is unknown or equals the last one seen,
    // because the clipboard may still name files in them.
    keep = !change_ || !now || *now == *change_;
  }
  if (keep) return;
  for (const auto& dir : directories_) remove_directory(dir);
}

void FileClipboard::mark_seen() {
  if (!available()) return;
  // If no number is to be had, change_ becomes empty and the next poll that gets one only records
  // it.
  change_ = pasteboard_->sequence();
}

// Returns the files of a clipboard change not seen before. The list is taken whole or not at all:
// one unreadable file, refused name or duplicate drops it.
std::optional<std::vector<ClipboardFile>> FileClipboard::poll() {
  if (!available()) return std::nullopt;
  const auto now = pasteboard_->sequence();
  if (!now) return std::nullopt;
  if (!change_) {
    change_ = now;
    return std::nullopt;
  }
  if (*now == *change_) return std::nullopt;
  auto read = pasteboard_->read_paths();
  if (!read) return std::nullopt;  // no answer in time: looked at again on the next pass
  // Answered, file list or not: this change is looked at once. (Text or a
  // picture would otherwise make every pass ask the clipboard's owner.)
  change_ = now;
  auto& paths = *read;
  // `paths` is empty when the change was something other than a file list.
  if (!paths || paths->empty() || paths->size() > payload::MAX_FILES) return std::nullopt;
  std::vector<ClipboardFile> files;
  std::size_t total = 0;
  for (const auto& path : *paths) {
    const std::string name = std::filesystem::path(path).filename().string();
    if (!payload::safe_name(name)) return std::nullopt;
    for (const auto& earlier : files) {
      // "A.txt" and "a.txt" would be one file on a computer that ignores case in names.
      if (same_ignoring_ascii_case(earlier.name, name)) return std::nullopt;
    }
    // The limit is for all files together, so each one may use only what the earlier ones left.
    // `total` never passes the limit, so the subtraction cannot wrap.
    auto data = read_regular(path, payload::MAX_FILE_BYTES - total);
    if (!data) return std::nullopt;
    total += data->size();
    files.push_back(ClipboardFile{name, std::move(*data)});
  }
  return files;
}

// Returns true only when every file was written and the clipboard took the paths; otherwise the
// new directory is removed and the earlier ones stay.
bool FileClipboard::write(const std::vector<ClipboardFile>& files) {
  if (!available()) return false;
  if (!payload::ClipboardPayload{payload::Files{files}}.valid()) return false;
  std::string pattern = (temp_root_ / (std::string(DIRECTORY_PREFIX) + "XXXXXX")).string();
  // mkdtemp puts the real name into `pattern` in place and makes the directory for this user only.
  if (::mkdtemp(pattern.data()) == nullptr) return false;
  const std::filesystem::path dir(pattern);
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  std::vector<std::string> paths;
  bool ok = d.fd >= 0;
  for (const auto& file : files) {
    if (!ok) break;
    // Created relative to the open directory, so a rename of its path cannot send the file
    // elsewhere. O_EXCL refuses a name that already exists.
    Fd f{::openat(d.fd, file.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    ok = f.fd >= 0 && write_all(f.fd, file.data);
    paths.push_back((dir / file.name).string());
  }
  if (!ok || !pasteboard_->write_paths(paths)) {
    remove_directory(dir);
    return false;
  }
  // Without the new number the next poll would offer these files back to the remote computer.
  change_ = pasteboard_->sequence();
  // Done last, when the clipboard no longer names the old paths.
  for (const auto& earlier : directories_) remove_directory(earlier);
  directories_.assign({dir});
  return true;
}

}  // namespace corvane_desktop::rdp::file_clipboard
