// Sinks for the blob engine's streaming receiver: one in memory, one over a
// real temporary file. Both keep their state in a shared record so a test
// can look at it after the sink has moved into a receiver. Header-only;
// include it from tests that link corvane_proto.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "corvane_proto/blob_engine.h"

namespace corvane_testkit {

struct SinkRecord {
  corvane_proto::Bytes data;  // what was written and not discarded
  int writes = 0;
  int discards = 0;
  // When set, the write that would pass this many bytes fails.
  std::optional<std::size_t> fail_after_bytes;
};

class MemorySink final : public corvane_proto::blob_engine::BlobSink {
 public:
  explicit MemorySink(std::shared_ptr<SinkRecord> record = std::make_shared<SinkRecord>())
      : record_(std::move(record)) {}

  corvane_proto::blob_engine::BlobResult<void> write_all(corvane_proto::ByteView bytes) override {
    auto& r = *record_;
    if (r.fail_after_bytes && r.data.size() + bytes.size() > *r.fail_after_bytes) {
      return std::unexpected(corvane_proto::blob_engine::BlobError::sink_write("write failed"));
    }
    ++r.writes;
    r.data.insert(r.data.end(), bytes.begin(), bytes.end());
    return {};
  }
  void discard() override {
    ++record_->discards;
    record_->data.clear();
  }
  const std::shared_ptr<SinkRecord>& record() const { return record_; }

 private:
  std::shared_ptr<SinkRecord> record_;
};

// Writes to `path`; discard closes and removes the file (once).
class TempFileSink final : public corvane_proto::blob_engine::BlobSink {
 public:
  struct State {
    std::filesystem::path path;
    std::ofstream out;
    int discards = 0;
  };

  explicit TempFileSink(std::filesystem::path path) : state_(std::make_shared<State>()) {
    state_->path = std::move(path);
    state_->out.open(state_->path, std::ios::binary | std::ios::trunc);
  }

  corvane_proto::blob_engine::BlobResult<void> write_all(corvane_proto::ByteView bytes) override {
    auto& out = state_->out;
    if (!out.is_open()) {
      return std::unexpected(corvane_proto::blob_engine::BlobError::sink_write("sink already discarded"));
    }
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) return std::unexpected(corvane_proto::blob_engine::BlobError::sink_write("local write failed"));
    return {};
  }
  void discard() override {
    ++state_->discards;
    if (state_->out.is_open()) {
      state_->out.close();
      std::error_code ec;
      std::filesystem::remove(state_->path, ec);
    }
  }
  // Flushes and closes the file (the driver's commit).
  void close() {
    if (state_->out.is_open()) state_->out.close();
  }
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane_testkit
