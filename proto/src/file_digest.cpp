/*
 * Hashes an opened file with SHA-256, at once for small files and on an executor for larger ones.
 * The file moves into the work and comes back with the digest, or is destroyed if hashing fails.
 * After start, the caller polls take until it yields the outcome.
 */
#include "corvane_proto/platform/file_digest.h"

#include <algorithm>
#include <utility>

namespace corvane_proto::platform {

// Reads exactly size bytes: size 10 with piece 4 reads 4, 4 and 2. piece must be above zero or
// offset would not advance. Cancelling is noticed between pieces and reported as IoError.
std::expected<Sha256, FsErrorCode> file_digest(FileSend& file, std::uint64_t size, std::size_t piece,
                                               const std::atomic<bool>& cancel) {
  corvane_core::hash::Sha256Hasher hasher;
  for (std::uint64_t offset = 0; offset < size;) {
    if (cancel.load(std::memory_order_relaxed)) return std::unexpected(FsErrorCode::IoError);
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(piece, size - offset));
    auto bytes = file.read_at(offset, len);
    if (!bytes) return std::unexpected(bytes.error());
    // A short piece would leave a gap in what is hashed: the digest would
    // not be the file's.
    if (bytes->size() != len) return std::unexpected(FsErrorCode::IoError);
    hasher.update(*bytes);
    offset += len;
  }
  return hasher.finalize();
}

namespace {

DigestOutcome digest_of(std::unique_ptr<FileSend> file, std::uint64_t size, std::size_t piece,
                        const std::atomic<bool>& cancel) {
  auto digest = file_digest(*file, size, piece, cancel);
  if (!digest) return std::unexpected(digest.error());
  return DigestedFile{std::move(file), *digest};
}

}  // namespace

std::optional<FileDigest> FileDigest::start(Executor& executor, std::unique_ptr<FileSend> file, std::uint64_t size,
                                            std::size_t piece, std::uint64_t inline_max) {
  FileDigest d;
  if (size <= inline_max) {
    // Nobody can cancel the inline run, so its flag stays false.
    const std::atomic<bool> never{false};
    d.ready_ = digest_of(std::move(file), size, piece, never);
    return d;
  }
  auto [tx, rx] = corvane_core::channel::oneshot<DigestOutcome>();
  // The job owns the opened file until it sends it back.
  struct Job {
    std::unique_ptr<FileSend> file;
    corvane_core::channel::OneshotSender<DigestOutcome> tx;
  };
  // The shared pointer lets the lambda be copied although the file can only be moved.
  auto job = std::make_shared<Job>(Job{std::move(file), std::move(tx)});
  d.cancel_ = executor.post([job, size, piece](const std::atomic<bool>& cancelled) {
    (void)job->tx.send(digest_of(std::move(job->file), size, piece, cancelled));
  });
  if (!d.cancel_) return std::nullopt;
  d.rx_ = std::move(rx);
  return d;
}

FileDigest& FileDigest::operator=(FileDigest&& other) noexcept {
  if (this != &other) {
    // Stops the job being replaced, whose result nobody could collect any more.
    if (cancel_) cancel_->store(true);
    ready_ = std::move(other.ready_);
    rx_ = std::move(other.rx_);
    cancel_ = std::move(other.cancel_);
  }
  return *this;
}

FileDigest::~FileDigest() {
  if (cancel_) cancel_->store(true);
}

// Yields the outcome once. nullopt means either not ready yet or already taken.
std::optional<DigestOutcome> FileDigest::take() {
  if (ready_) return std::exchange(ready_, std::nullopt);
  if (!cancel_) return std::nullopt;
  auto result = rx_.try_recv();
  if (!result && result.error() == corvane_core::channel::RecvError::Empty) return std::nullopt;
  // cancel_ also marks a pending job, so clearing it makes later calls return nullopt.
  cancel_.reset();
  if (!result) return DigestOutcome(std::unexpected(FsErrorCode::IoError));
  return std::move(*result);
}

}  // namespace corvane_proto::platform
