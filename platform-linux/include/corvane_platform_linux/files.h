// The file provider of a Linux host: the folders of this machine that a
// viewer may browse (the home folder, the system's top folder, mounted
// volumes and the folders the user added), served under the path policy of
// corvane_platform_linux::fs_provider.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane_core/logging.h"
#include "corvane_platform_linux/fs_provider.h"
#include "corvane_proto/platform/files.h"

namespace corvane_platform_linux::files {

namespace fsp = corvane_platform_linux::fs_provider;
namespace traits = corvane_proto::platform;
using Path = std::filesystem::path;

// The state key of the folders (root id and folder below it) that received
// files were written into, whose part files a start removes.
inline constexpr std::string_view PART_FOLDERS_KEY = "host-fs-part-folders";

// Where the provider finds the machine's folders.
struct FilesLayout {
  std::optional<Path> home;   // the home root, when set
  Path system_root = "/";     // the "system" root
  // Folders whose subfolders are mounted volumes, scanned in this order.
  std::vector<Path> volume_dirs;

  // HOME; "/"; /media/$USER then /run/media/$USER (the user from USER, else
  // the account of the effective uid).
  static FilesLayout from_env();
};

// A file being sent.
class LinuxSend final : public traits::FileSend {
 public:
  explicit LinuxSend(fsp::OpenFile file) : file_(std::move(file)) {}
  std::uint64_t size() const override { return file_.size(); }
  std::int64_t mtime_ms() const override { return file_.mtime_ms(); }
  traits::FileIdentity identity() const override {
    return {file_.device(), file_.inode(), file_.size(), file_.mtime_ms()};
  }
  // 5 without reading when the file changed since it was opened.
  std::expected<traits::Bytes, traits::FsErrorCode> read_at(std::uint64_t offset, std::size_t len) override;
  bool still_matches() const override { return file_.still_matches(); }

 private:
  fsp::OpenFile file_;
};

// A file being received; destroying it uncommitted discards it.
class LinuxReceive final : public traits::FileReceive {
 public:
  explicit LinuxReceive(fsp::PartFile part) : part_(std::move(part)) {}
  std::expected<void, traits::FsErrorCode> write_all(std::span<const std::uint8_t> bytes) override {
    return part_.write_all(bytes);
  }
  // The name the file landed under (its keep-both name when the offered one
  // was taken).
  std::expected<std::string, traits::FsErrorCode> commit() override;
  void discard() override { part_.discard(); }

 private:
  fsp::PartFile part_;
};

class LinuxFiles final : public traits::FileProvider {
 public:
  // Builds the roots from the environment (FilesLayout::from_env()); never
  // fails, an empty table being the worst case.
  LinuxFiles();
  explicit LinuxFiles(FilesLayout layout);

  // Re-reads the added folders from the state store and recomposes the
  // table; the other roots and the deny list stay as built.
  void refresh_extras() const;
  // A copy of the current table.
  fsp::RootTable table() const;
  const std::vector<Path>& deny_list() const { return denied_; }
  // The mounted volumes served although a denied prefix lies above them.
  const std::vector<Path>& exempt() const { return exempt_; }
  // Removes the part files that receives cut short (a host killed mid-push)
  // left in the folders receives wrote into; answers how many, and logs it.
  std::size_t sweep_part_files() const override;

  bool supports_browse() const override;
  bool supports_create() const override { return supports_browse(); }
  bool supports_delete() const override { return supports_browse(); }
  std::expected<std::vector<corvane_proto::fs::FsRoot>, traits::FsErrorCode> roots() const override;
  std::expected<std::vector<corvane_proto::fs::FsEntry>, traits::FsErrorCode> list(
      std::string_view root_id, std::string_view rel_path) const override;
  std::expected<std::unique_ptr<traits::FileSend>, traits::FsErrorCode> open_for_send(
      std::string_view root_id, std::string_view rel_path) const override;
  std::expected<std::unique_ptr<traits::FileReceive>, traits::FsErrorCode> begin_receive(
      std::string_view root_id, std::string_view rel_dir, std::string_view name,
      std::uint32_t xfer_id) const override;
  std::expected<std::string, traits::FsErrorCode> create_entry(std::string_view root_id, std::string_view rel_path,
                                                               corvane_proto::fs::FsCreateKind kind) const override;
  std::expected<corvane_proto::fs::FsDeleteOutcome, traits::FsErrorCode> delete_entry(
      std::string_view root_id, std::string_view rel_path) const override;

 private:
  std::shared_ptr<const fsp::RootTable> snapshot() const;
  void note_part_folder(std::string_view root_id, const std::string& rel_dir) const;

  std::vector<fsp::RootEntry> base_roots_;
  std::vector<Path> denied_;
  std::vector<Path> exempt_;
  // The operations are const (the trait's), but roots, create and delete
  // recompose the table: a shared snapshot swapped under the lock.
  mutable std::mutex mu_;
  mutable std::shared_ptr<const fsp::RootTable> table_;
  mutable std::mutex part_mu_;  // the recorded part-file folders
  // A viewer asks for roots and listings as often as it likes: each line
  // once per 10 s with a count (listings are read on several threads).
  mutable corvane_core::logging::RateLimitedLog roots_line_;
  mutable corvane_core::logging::RateLimitedLog listed_line_;
};

}  // namespace corvane_platform_linux::files
