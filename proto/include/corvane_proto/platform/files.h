// File access: the interfaces the Linux layer implements to serve this
// machine's shared folders and the viewer's own files (and the test fakes
// stand in for). A provider
// maps a root id and a relative path, checked by the file-system protocol's
// rules, to the files it serves; FileSend and FileReceive are the open
// files of one transfer each. Nothing here touches the system.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_proto/fs.h"

namespace corvane_proto::platform {

using Bytes = std::vector<std::uint8_t>;
using corvane_proto::fs::FsErrorCode;

// Which file an open file is: two opens of one unchanged file agree.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// An open regular file being sent. May be moved to another thread.
class FileSend {
 public:
  virtual ~FileSend() = default;
  virtual std::uint64_t size() const = 0;
  virtual std::int64_t mtime_ms() const = 0;
  // The file's device and inode where the provider has them, with the size
  // and modification time of the open.
  virtual FileIdentity identity() const { return FileIdentity{0, 0, size(), mtime_ms()}; }
  // Exactly `len` bytes from `offset`, or a code.
  virtual std::expected<Bytes, FsErrorCode> read_at(std::uint64_t offset, std::size_t len) = 0;
  // False once the file's size or modification time differs from the open.
  virtual bool still_matches() const = 0;
};

// A file being received. Destroying one that was not committed discards it.
class FileReceive {
 public:
  virtual ~FileReceive() = default;
  virtual std::expected<void, FsErrorCode> write_all(std::span<const std::uint8_t> bytes) = 0;
  // The name the file landed under.
  virtual std::expected<std::string, FsErrorCode> commit() = 0;
  // Removes what the receive left on disk.
  virtual void discard() = 0;
};

// Access to the folders this host shares. Root ids and relative paths
// follow the file-system protocol's rules.
class FileProvider {
 public:
  virtual ~FileProvider() = default;
  virtual bool supports_browse() const = 0;
  virtual bool supports_create() const = 0;
  virtual bool supports_delete() const = 0;
  virtual std::expected<std::vector<corvane_proto::fs::FsRoot>, FsErrorCode> roots() const = 0;
  virtual std::expected<std::vector<corvane_proto::fs::FsEntry>, FsErrorCode> list(std::string_view root_id,
                                                                                  std::string_view rel_path) const = 0;
  virtual std::expected<std::unique_ptr<FileSend>, FsErrorCode> open_for_send(std::string_view root_id,
                                                                             std::string_view rel_path) const = 0;
  // A new file `name` in the folder `rel_dir`; `xfer_id` only names the
  // partial file.
  virtual std::expected<std::unique_ptr<FileReceive>, FsErrorCode> begin_receive(std::string_view root_id,
                                                                                std::string_view rel_dir,
                                                                                std::string_view name,
                                                                                std::uint32_t xfer_id) const = 0;
  // The created entry's final name.
  virtual std::expected<std::string, FsErrorCode> create_entry(std::string_view root_id, std::string_view rel_path,
                                                               corvane_proto::fs::FsCreateKind kind) const = 0;
  // Every provider of this platform answers Unsupported.
  virtual std::expected<std::string, FsErrorCode> create_empty_file_for_windows_viewer_pull(
      std::string_view /*location*/) const {
    return std::unexpected(FsErrorCode::Unsupported);
  }
  virtual std::expected<corvane_proto::fs::FsDeleteOutcome, FsErrorCode> delete_entry(
      std::string_view root_id, std::string_view rel_path) const = 0;
  // Removes what receives cut short by an earlier run of the process left
  // behind; answers how many files. Run once when the host starts.
  virtual std::size_t sweep_part_files() const { return 0; }
};

// A provider that refuses everything with one code; the Windows-viewer
// operation answers Unsupported whatever the code.
class RefusingFileProvider final : public FileProvider {
 public:
  explicit RefusingFileProvider(FsErrorCode code) : code_(code) {}

  FsErrorCode code() const noexcept { return code_; }

  bool supports_browse() const override { return false; }
  bool supports_create() const override { return false; }
  bool supports_delete() const override { return false; }
  std::expected<std::vector<corvane_proto::fs::FsRoot>, FsErrorCode> roots() const override {
    return std::unexpected(code_);
  }
  std::expected<std::vector<corvane_proto::fs::FsEntry>, FsErrorCode> list(std::string_view,
                                                                          std::string_view) const override {
    return std::unexpected(code_);
  }
  std::expected<std::unique_ptr<FileSend>, FsErrorCode> open_for_send(std::string_view,
                                                                     std::string_view) const override {
    return std::unexpected(code_);
  }
  std::expected<std::unique_ptr<FileReceive>, FsErrorCode> begin_receive(std::string_view, std::string_view,
                                                                        std::string_view,
                                                                        std::uint32_t) const override {
    return std::unexpected(code_);
  }
  std::expected<std::string, FsErrorCode> create_entry(std::string_view, std::string_view,
                                                       corvane_proto::fs::FsCreateKind) const override {
    return std::unexpected(code_);
  }
  std::expected<corvane_proto::fs::FsDeleteOutcome, FsErrorCode> delete_entry(std::string_view,
                                                                             std::string_view) const override {
    return std::unexpected(code_);
  }

 private:
  FsErrorCode code_;
};

}  // namespace corvane_proto::platform
