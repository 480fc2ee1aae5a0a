/*
 * Serves files and folders out of an in-memory record, so a test can script what a transfer reads
 * and inspect what it wrote. The provider passes its shared record to the send and receive objects
 * it opens, and they report into it under the record's mutex, even after the provider is gone. A
 * test seeds files with add_file, may hold reads back at a gate, and afterwards looks at the
 * counters, the committed data and the deletions. The condition variable wakes waiters when a read
 * passes, an allowance grows or an open file closes.
 */
#include "corvane_testkit/fake_file_provider.h"

#include <algorithm>

namespace corvane_testkit {

namespace fs = corvane_proto::fs;
using htraits::Bytes;
using htraits::FsErrorCode;

// The content depends on the offset alone, so a receiver can check any chunk without the rest.
// Offset 2 gives 262 % 251 = 11. The division term shifts the pattern every 65,521 bytes, so
// chunks swapped over a long distance do not look alike.
std::uint8_t fake_file_byte(std::uint64_t offset) noexcept {
  return static_cast<std::uint8_t>((offset * 131 + offset / 65'521) % 251);
}

// The allowance is a running total compared with the count of reads so far: with 3 reads done and
// 3 allowed, adding 2 lets the fourth and fifth through.
void FakeFileRecord::allow_reads(std::uint64_t n) {
  std::lock_guard lock(mu);
  reads_allowed += n;
  cv.notify_all();
}

namespace {

// A path with no slash has the empty string as its parent, which is the key the root's own listing
// is stored under.
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string leaf_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class FakeSend final : public htraits::FileSend {
 public:
  FakeSend(std::shared_ptr<FakeFileRecord> record, FakeFile file) : record_(std::move(record)), file_(std::move(file)) {
    std::lock_guard lock(record_->mu);
    ++record_->open_files;
  }
  ~FakeSend() override {
    std::lock_guard lock(record_->mu);
    --record_->open_files;
    record_->cv.notify_all();
  }
  std::uint64_t size() const override { return file_.bytes ? file_.bytes->size() : file_.size; }
  std::int64_t mtime_ms() const override { return 1'700'000'000'000; }
  std::expected<Bytes, FsErrorCode> read_at(std::uint64_t offset, std::size_t len) override {
    {
      std::unique_lock lock(record_->mu);
      record_->cv.wait(lock, [&] { return !record_->gate_reads || record_->reads < record_->reads_allowed; });
      // Counted before the range check, so a read that is then refused still uses up one of the
      // allowed reads.
      ++record_->reads;
      record_->cv.notify_all();
    }
    // Testing the offset first keeps the subtraction from wrapping. With size 10 and offset 8, a
    // length of 5 exceeds the remaining 2 and is refused.
    if (offset > size() || len > size() - offset) return std::unexpected(FsErrorCode::IoError);
    if (file_.bytes) {
      return Bytes(file_.bytes->begin() + static_cast<std::ptrdiff_t>(offset),
                   file_.bytes->begin() + static_cast<std::ptrdiff_t>(offset + len));
    }
    Bytes out(len);
    for (std::size_t i = 0; i < len; ++i) out[i] = fake_file_byte(offset + i);
    return out;
  }
  bool still_matches() const override { return !file_.changes_while_open; }

 private:
  std::shared_ptr<FakeFileRecord> record_;
  FakeFile file_;
};

class FakeReceive final : public htraits::FileReceive {
 public:
  FakeReceive(std::shared_ptr<FakeFileRecord> record, std::string name)
      : record_(std::move(record)), name_(std::move(name)) {}
  ~FakeReceive() override {
    // A receive dropped without commit counts as one discard; done_ keeps a finished one from
    // being counted again.
    if (!done_) discard();
  }
  std::expected<void, FsErrorCode> write_all(std::span<const std::uint8_t> bytes) override {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::expected<std::string, FsErrorCode> commit() override {
    done_ = true;
    std::lock_guard lock(record_->mu);
    record_->committed[name_] = std::move(data_);
    return name_;
  }
  void discard() override {
    done_ = true;
    data_.clear();
    std::lock_guard lock(record_->mu);
    ++record_->discards;
  }

 private:
  std::shared_ptr<FakeFileRecord> record_;
  std::string name_;
  Bytes data_;
  bool done_ = false;
};

}  // namespace

void FakeFileProvider::add_file(std::string root_id, std::string rel_path, FakeFile file) {
  std::lock_guard lock(record_->mu);
  fs::FsEntry entry;
  entry.name = leaf_of(rel_path);
  entry.kind = fs::FsEntryKind::File;
  entry.size = file.bytes ? file.bytes->size() : file.size;
  entry.mtime_ms = 1'700'000'000'000;
  // Must come before the next statement, which moves root_id and rel_path away. Just the direct
  // parent gains an entry: adding "a/b/c" makes "a/b" listable but does not put "b" into "a".
  record_->folders[{root_id, parent_of(rel_path)}].push_back(entry);
  record_->files[{std::move(root_id), std::move(rel_path)}] = std::move(file);
}

bool FakeFileProvider::supports_create() const {
  std::lock_guard lock(record_->mu);
  return record_->can_create;
}

bool FakeFileProvider::supports_delete() const {
  std::lock_guard lock(record_->mu);
  return record_->can_delete;
}

std::expected<std::vector<fs::FsRoot>, FsErrorCode> FakeFileProvider::roots() const {
  std::lock_guard lock(record_->mu);
  return record_->roots;
}

std::expected<std::vector<fs::FsEntry>, FsErrorCode> FakeFileProvider::list(std::string_view root_id,
                                                                            std::string_view rel_path) const {
  std::lock_guard lock(record_->mu);
  ++record_->list_calls;
  auto it = record_->folders.find({std::string(root_id), std::string(rel_path)});
  if (it == record_->folders.end()) return std::unexpected(FsErrorCode::NotFound);
  return it->second;
}

std::expected<std::unique_ptr<htraits::FileSend>, FsErrorCode> FakeFileProvider::open_for_send(
    std::string_view root_id, std::string_view rel_path) const {
  // Copied out so the lock is released before FakeSend is built, because its constructor takes the
  // same mutex. The open file also keeps this copy if the record changes later.
  FakeFile file;
  {
    std::lock_guard lock(record_->mu);
    auto it = record_->files.find({std::string(root_id), std::string(rel_path)});
    if (it == record_->files.end()) return std::unexpected(FsErrorCode::NotFound);
    file = it->second;
  }
  return std::make_unique<FakeSend>(record_, std::move(file));
}

// The root and folder are ignored: committed data is keyed by name alone, so a later commit of the
// same name replaces the earlier one.
std::expected<std::unique_ptr<htraits::FileReceive>, FsErrorCode> FakeFileProvider::begin_receive(
    std::string_view, std::string_view, std::string_view name, std::uint32_t) const {
  return std::make_unique<FakeReceive>(record_, std::string(name));
}

std::expected<std::string, FsErrorCode> FakeFileProvider::create_entry(std::string_view, std::string_view rel_path,
                                                                       fs::FsCreateKind) const {
  return leaf_of(std::string(rel_path));
}

std::expected<fs::FsDeleteOutcome, FsErrorCode> FakeFileProvider::delete_entry(std::string_view root_id,
                                                                               std::string_view rel_path) const {
  std::lock_guard lock(record_->mu);
  // The request is just noted; the entry stays in its listing and can still be opened.
  record_->deleted.emplace_back(root_id, rel_path);
  return fs::FsDeleteOutcome::Deleted;
}

}  // namespace corvane_testkit
