// Files on the desktop clipboard during a live RDP session: poll turns a
// file list copied locally into the files' contents for the server, write
// puts the server's files into a fresh private directory and their paths on
// the clipboard. Owned by the session's pump thread.
//
// Local files are read defensively: each is opened without following a
// symbolic link and checked on the open descriptor (a regular file, within
// the size budget), so a path swapped after it was listed cannot lead
// elsewhere. Received files go to a directory made by mkdtemp (mode 0700),
// each created exclusively with mode 0600. Only the newest directory is
// kept while the session runs; at its end that one stays on disk while the
// clipboard still lists its files, so a later paste finds them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "corvane_platform_linux/clipboard.h"
#include "corvane_rdp/clipboard_payload.h"

namespace corvane_desktop::rdp::file_clipboard {

using corvane_rdp::clipboard_payload::ClipboardFile;

inline constexpr const char* DIRECTORY_PREFIX = "corvane-rdp-clipboard-";

class FileClipboard {
 public:
  // Over `pasteboard` (none: not available, every call answers nothing or
  // false); received files go under `temp_root`. The clipboard's change
  // count now is taken as seen, so what it holds already is never offered.
  explicit FileClipboard(std::shared_ptr<corvane_platform_linux::clipboard::FilePasteboard> pasteboard,
                         std::filesystem::path temp_root = std::filesystem::temp_directory_path());
  ~FileClipboard();
  FileClipboard(const FileClipboard&) = delete;
  FileClipboard& operator=(const FileClipboard&) = delete;

  bool available() const { return pasteboard_ != nullptr; }
  // Takes the clipboard's change count now as seen.
  void mark_seen();
  // The files of a file list copied since the last look: 1 to 16 regular
  // files with safe names differing beyond ASCII case, at most 64 MiB
  // together; nothing otherwise or when nothing new was copied.
  std::optional<std::vector<ClipboardFile>> poll();
  // Writes a valid file payload into a new directory and puts its paths on
  // the clipboard; false (and no directory left) on any failure.
  bool write(const std::vector<ClipboardFile>& files);

  const std::vector<std::filesystem::path>& directories() const { return directories_; }

 private:
  std::shared_ptr<corvane_platform_linux::clipboard::FilePasteboard> pasteboard_;
  std::filesystem::path temp_root_;
  std::optional<std::int64_t> change_;
  std::vector<std::filesystem::path> directories_;
};

}  // namespace corvane_desktop::rdp::file_clipboard
