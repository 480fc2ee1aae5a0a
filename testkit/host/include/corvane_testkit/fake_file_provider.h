// A FileProvider over files that exist only as sizes: each file's bytes are
// a function of the offset (or given bytes), so a test can serve a file of
// 4 GiB or 2^45 bytes without writing one. The provider's state is shared
// with the test (record()), which sees every listing, read, receive and
// delete, and can hold reads at a gate to catch a hashing thread mid-file.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_host_core/platform/files.h"

namespace corvane_testkit {

namespace htraits = corvane_host_core::traits;

// The byte at `offset` of a file served without given bytes.
std::uint8_t fake_file_byte(std::uint64_t offset) noexcept;

struct FakeFile {
  std::uint64_t size = 0;
  std::optional<htraits::Bytes> bytes;  // when set, the contents (size is its length)
  bool changes_while_open = false;      // still_matches answers false
};

struct FakeFileRecord {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<corvane_proto::fs::FsRoot> roots;
  std::map<std::pair<std::string, std::string>, std::vector<corvane_proto::fs::FsEntry>> folders;
  std::map<std::pair<std::string, std::string>, FakeFile> files;
  bool can_create = true;
  bool can_delete = true;
  // What the provider saw.
  int list_calls = 0;
  std::uint64_t reads = 0;
  int open_files = 0;  // FileSend objects alive
  std::map<std::string, htraits::Bytes> committed;  // landed name -> bytes
  int discards = 0;
  std::vector<std::pair<std::string, std::string>> deleted;
  // While set, every read waits until the test lets `reads_allowed` reads through.
  bool gate_reads = false;
  std::uint64_t reads_allowed = 0;

  // Lets `n` more reads through the gate.
  void allow_reads(std::uint64_t n);
  // Waits until `pred` holds (under the lock); false after `timeout_ms`.
  template <class Pred>
  bool wait(Pred pred, int timeout_ms = 10'000) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
  }
};

class FakeFileProvider final : public htraits::FileProvider {
 public:
  explicit FakeFileProvider(std::shared_ptr<FakeFileRecord> record = std::make_shared<FakeFileRecord>())
      : record_(std::move(record)) {}

  const std::shared_ptr<FakeFileRecord>& record() const { return record_; }
  // A file in a folder: also listed in the folder (rel_path's parent).
  void add_file(std::string root_id, std::string rel_path, FakeFile file);

  bool supports_browse() const override { return true; }
  bool supports_create() const override;
  bool supports_delete() const override;
  std::expected<std::vector<corvane_proto::fs::FsRoot>, htraits::FsErrorCode> roots() const override;
  std::expected<std::vector<corvane_proto::fs::FsEntry>, htraits::FsErrorCode> list(
      std::string_view root_id, std::string_view rel_path) const override;
  std::expected<std::unique_ptr<htraits::FileSend>, htraits::FsErrorCode> open_for_send(
      std::string_view root_id, std::string_view rel_path) const override;
  std::expected<std::unique_ptr<htraits::FileReceive>, htraits::FsErrorCode> begin_receive(
      std::string_view root_id, std::string_view rel_dir, std::string_view name, std::uint32_t xfer_id) const override;
  std::expected<std::string, htraits::FsErrorCode> create_entry(std::string_view root_id, std::string_view rel_path,
                                                                corvane_proto::fs::FsCreateKind kind) const override;
  std::expected<corvane_proto::fs::FsDeleteOutcome, htraits::FsErrorCode> delete_entry(
      std::string_view root_id, std::string_view rel_path) const override;

 private:
  std::shared_ptr<FakeFileRecord> record_;
};

}  // namespace corvane_testkit
