// Frame building and parsing of a 64 KiB video frame, and writing and
// reading a directory-listing body of about 56,000 bytes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"

namespace {
using namespace corvane_proto;

// Times producing and consuming two formats, each as a pair of benchmarks working purely in
// memory. Fixed inputs are built ahead of each timed loop, and DoNotOptimize keeps the compiler
// from dropping results nobody reads. The list pair shares ListFixture: the writer re-encodes its
// entries, the reader decodes its finished body.
constexpr std::size_t kVideoBytes = 64 * 1024;

void BM_BuildVideoFrame64K(benchmark::State& state) {
  const Bytes payload(kVideoBytes, 0x42);
  for (auto _ : state) {
    Bytes frame = build_raw_message(msg_type::VIDEO_FRAME, FLAGS_SEALED | FLAG_KEYFRAME, 7, payload);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kVideoBytes + FRAME_HEADER_LEN)));
}
BENCHMARK(BM_BuildVideoFrame64K);

void BM_ParseVideoFrame64K(benchmark::State& state) {
  const Bytes frame = build_raw_message(msg_type::VIDEO_FRAME, FLAGS_SEALED | FLAG_TIMESTAMP, 7,
                                        Bytes(kVideoBytes, 0x42));
  for (auto _ : state) {
    auto f = parse_frame(frame, BodyLength::Exact);
    auto media = split_media_plaintext(f->header.flags, f->body);
    benchmark::DoNotOptimize(media.payload.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_ParseVideoFrame64K);

// Entries of [name, is_dir, size, modified] until the body reaches 56,000 bytes.
struct ListFixture {
  std::vector<std::string> names;
  std::vector<Value> entries;
  Bytes body;

  ListFixture() {
    // The reserve keeps the strings from moving while entries point into them. In MessagePack an
    // entry takes at least 25 bytes, so the limit is reached within 2240 names, well under 4096.
    names.reserve(4096);  // entries borrow these strings
    // The 40 covers the fields ahead of the list: two 18-character strings at 19 bytes each and a
    // one-byte integer make 39.
    std::size_t size = msgpack::encoded_size(Value::array({})) + 40;
    for (std::size_t i = 0;; ++i) {
      names.push_back("document-" + std::to_string(i) + (i % 3 == 0 ? ".pdf" : "-draft.txt"));
      Value entry = Value::array({Value::str(names.back()), Value::boolean(i % 7 == 0),
                                  Value::uint(1000 + i * 4099), Value::uint(1700000000 + i)});
      size += msgpack::encoded_size(entry);
      // The entry that crosses the limit is dropped but its name stays, so names ends one longer
      // than entries.
      if (size > 56000) break;
      entries.push_back(std::move(entry));
    }
    body = write();
  }
  Bytes write() const {
    // The outer values are built on each call, so the write benchmark times that as well as the
    // encoding.
    return write_body({Value::str("session-0123456789"), Value::uint(1), Value::str("Documents/Projects"),
                       Value::array(entries)});
  }
};

void BM_WriteListBody56000(benchmark::State& state) {
  const ListFixture fx;
  for (auto _ : state) {
    Bytes b = fx.write();
    benchmark::DoNotOptimize(b.data());
  }
  state.counters["body_bytes"] = static_cast<double>(fx.body.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fx.body.size()));
}
BENCHMARK(BM_WriteListBody56000);

void BM_ReadListBody56000(benchmark::State& state) {
  const ListFixture fx;
  for (auto _ : state) {
    auto items = read_body(fx.body);
    std::size_t names = 0;
    // Index 3 is the entry list, the fourth value write() passes; in an entry, 0 is the name and 2
    // the size.
    for (const auto& e : *items->at(3).as_array()) {
      const auto& fields = *e.as_array();
      names += v_string(fields[0])->size();
      benchmark::DoNotOptimize(v_int<std::uint64_t>(fields[2]));
    }
    benchmark::DoNotOptimize(names);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fx.body.size()));
}
BENCHMARK(BM_ReadListBody56000);

}  // namespace

BENCHMARK_MAIN();
