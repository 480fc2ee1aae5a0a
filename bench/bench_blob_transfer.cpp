// A 256 MiB blob transfer in memory: the sender (SHA-256 of the payload for
// its offer, chunks read from the payload), every message encoded and
// decoded, and the streaming receiver writing into a memory sink while it
// hashes. Beside it, one plain SHA-256 pass over the same bytes: both ends
// of a transfer must hash, so on one core a transfer reaches at most half
// the rate of that pass; the goal is at least 40 %.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "corvane_proto/blob.h"
#include "corvane_proto/blob_engine.h"

namespace {
using namespace corvane_proto;
using namespace corvane_proto::blob_engine;

constexpr std::size_t kBytes = std::size_t{256} << 20;

const Bytes& payload() {
  static const Bytes bytes = [] {
    Bytes b(kBytes);
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i < b.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(b.data() + i, &v, 8);
    }
    return b;
  }();
  return bytes;
}

// Reads from bytes it does not own, as a file reader would.
class ViewSource final : public BlobByteSource {
 public:
  explicit ViewSource(ByteView bytes) : bytes_(bytes) {}
  BlobResult<Bytes> read_chunk(std::uint64_t offset, std::size_t len) override {
    if (offset > bytes_.size() || len > bytes_.size() - offset) {
      return std::unexpected(BlobError::source_read("range past the end of the buffer"));
    }
    const auto part = bytes_.subspan(static_cast<std::size_t>(offset), len);
    return Bytes(part.begin(), part.end());
  }

 private:
  ByteView bytes_;
};

// Appends to a buffer the benchmark owns (and has faulted in beforehand).
class BufferSink final : public BlobSink {
 public:
  explicit BufferSink(Bytes* out) : out_(out) {}
  BlobResult<void> write_all(ByteView bytes) override {
    out_->insert(out_->end(), bytes.begin(), bytes.end());
    return {};
  }
  void discard() override { out_->clear(); }

 private:
  Bytes* out_;
};

template <class T>
T must(std::optional<T> v) {
  if (!v) std::abort();
  return std::move(*v);
}

void sha256_256MiB(benchmark::State& state) {
  const Bytes& data = payload();
  for (auto _ : state) {
    auto digest = sha256(data);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(sha256_256MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void transfer_256MiB(benchmark::State& state) {
  const Bytes& data = payload();
  Bytes received;
  received.resize(kBytes);  // fault the pages in outside the timed loop
  received.clear();
  const OfferLimits limits{0x400000, MAX_BLOB_BYTES, MAX_FILE_WINDOW, true, false};
  std::uint64_t acks = 0;

  for (auto _ : state) {
    received.clear();
    Instant now{};
    auto tx = BlobSenderOf<ViewSource>::create(0x03, "session", 1, BlobKind::File, "big.bin",
                                               "application/octet-stream", ViewSource(data), kBytes, sha256(data),
                                               MAX_BLOB_CHUNK_BYTES, now);
    if (!tx) std::abort();

    const auto offer = must(blob::decode_offer(must(blob::encode_offer(tx->offer()))));
    auto verdict = BlobReceiver::on_offer(offer, limits, now);
    auto& pending = std::get<BlobReceiver::Pending>(verdict).offer;
    auto [rx, accept] = StreamingBlobReceiver<BufferSink, Sha256Hasher>::start(
        pending.offer, pending.window, BufferSink(&received), Sha256Hasher(), now);
    if (!tx->on_accept(must(blob::decode_accept(blob::encode_accept(accept))), now)) std::abort();

    while (auto chunk = tx->next_chunk(now)) {
      const auto wire = must(blob::encode_chunk(*chunk));
      auto ack = rx.on_chunk(must(blob::decode_chunk(wire)), now);
      if (!ack) std::abort();
      if (*ack) {
        ++acks;
        if (!tx->on_ack(must(blob::decode_ack(blob::encode_ack(**ack))), now)) std::abort();
      }
      now += std::chrono::milliseconds(1);
    }
    if (tx->state() != SendState::AllAcked || !rx.finish()) std::abort();
    if (!tx->on_done(must(blob::decode_done(blob::encode_done(rx.done(true, "")))))) std::abort();
    benchmark::DoNotOptimize(received.data());
  }
  if (received.size() != kBytes || std::memcmp(received.data(), data.data(), kBytes) != 0) std::abort();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  state.counters["acks"] = benchmark::Counter(static_cast<double>(acks), benchmark::Counter::kAvgIterations);
}
BENCHMARK(transfer_256MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
