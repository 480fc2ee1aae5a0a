// The SHA-256 of an opened file about to be sent, read through FileSend in
// pieces. Small files are digested on the calling thread; larger ones as a
// job of a CancellableExecutor handed in (a worker thread in the product,
// the caller's own thread in tests), whose outcome the caller takes when
// it is there.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "corvane_core/channel_sync.h"
#include "corvane_core/executor.h"
#include "corvane_core/hash.h"
#include "corvane_proto/platform/files.h"

namespace corvane_proto::platform {

using Sha256 = corvane_core::hash::Sha256;

// Files up to this size are digested on the calling thread.
inline constexpr std::uint64_t INLINE_DIGEST_MAX = 8u << 20;

// SHA-256 of the first `size` bytes of `file`, read `piece` bytes at a
// time. IoError when `cancel` is set before a piece or a read brings fewer
// bytes than asked; the read's code when a read fails.
std::expected<Sha256, FsErrorCode> file_digest(FileSend& file, std::uint64_t size, std::size_t piece,
                                               const std::atomic<bool>& cancel);

// The opened file back, with its digest.
struct DigestedFile {
  std::unique_ptr<FileSend> file;
  Sha256 digest{};
};
using DigestOutcome = std::expected<DigestedFile, FsErrorCode>;

// One file being digested. Dropping it raises the job's cancel flag: the
// job stops before its next piece and drops the file.
class FileDigest {
 public:
  using Executor = corvane_core::executor::CancellableExecutor;

  // Digests `file` (of `size` bytes) at once when size <= inline_max, else
  // posts the work to `executor`; nothing (and the file dropped) when the
  // executor cannot take it.
  static std::optional<FileDigest> start(Executor& executor, std::unique_ptr<FileSend> file, std::uint64_t size,
                                         std::size_t piece, std::uint64_t inline_max);

  FileDigest(FileDigest&& other) noexcept = default;
  FileDigest& operator=(FileDigest&& other) noexcept;
  ~FileDigest();

  // Whether the work went to the executor.
  bool posted() const noexcept { return cancel_ != nullptr; }
  // The outcome once it is there (IoError when the job ended without
  // one); nothing while the job runs. Taken once.
  std::optional<DigestOutcome> take();

 private:
  FileDigest() = default;

  std::optional<DigestOutcome> ready_;
  corvane_core::channel::OneshotReceiver<DigestOutcome> rx_;
  corvane_core::executor::CancellableExecutor::Flag cancel_;
};

}  // namespace corvane_proto::platform
