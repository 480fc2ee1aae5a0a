// A received file's writes and its SHA-256 on a thread of their own, so
// the task that reads the network goes on while the disk and the digest
// catch up.
//
//   WriteBehind behind(write_fn, "cv-fs-write");  // an empty name: inline
//   behind.write(chunk);            // false once a write failed
//   behind.note_hashed(chunk.size());
//   auto digest = behind.finalize();  // after every write ended
//
// The bytes are gathered into batches of BATCH bytes; one job per batch
// writes it (write_fn runs on the thread) and then hashes what it wrote, so
// the digest is the digest of what was written. A write that fails ends
// the writing: later writes return false and finalize() says so. At most
// MAX_QUEUED bytes wait; a batch beyond that waits for the thread. Without
// a thread (an empty name, or none could be started) every write is made
// on the caller before write() returns. The thread is joined when the
// write-behind goes; batches not yet written are then dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "corvane_core/hash.h"
#include "corvane_core/serial_worker.h"

namespace corvane_core::write_behind {

class WriteBehind {
 public:
  using Write = std::function<bool(std::span<const std::uint8_t>)>;
  static constexpr std::size_t BATCH = 256u << 10;
  static constexpr std::size_t MAX_QUEUED = 4u << 20;

  // What finalize() found: the digest of everything written, and whether
  // every write succeeded and the bytes noted as hashed were those written.
  struct Outcome {
    hash::Sha256 digest{};
    bool ok = false;
  };

  WriteBehind(Write write, std::string thread_name);
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Queues the bytes; false once a write failed.
  bool write(std::span<const std::uint8_t> bytes);
  // The caller's count of the bytes it means to be verified.
  void note_hashed(std::size_t bytes) noexcept { hashed_ += bytes; }
  // Writes what is gathered, waits for every write and starts over.
  Outcome finalize();
  // Drops what is gathered and the batches not yet written.
  void drop();

 private:
  struct State;
  void flush();
  std::shared_ptr<State> state_;
  std::unique_ptr<worker::SerialWorker> worker_;
  std::vector<std::uint8_t> batch_;
  std::uint64_t written_ = 0, hashed_ = 0;
};

}  // namespace corvane_core::write_behind
