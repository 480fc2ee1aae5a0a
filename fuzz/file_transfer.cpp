// The viewer's file transfer fed by a peer: file-system and blob frames from
// the input into the remote file-system client and the transfer engine
// (pulls written to a sink in memory), between ticks and the viewer's own
// requests. The input is a run of operations, each a selector byte and its
// arguments: raw frames for the decoders, and frames made from input values
// for the running push or pull so that the engine's later states are
// reached. Beyond not crashing: no transfer ends twice, nothing follows a
// transfer's end, a pull never writes more than its offer's size, and at
// most eight requests are outstanding.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "corvane_proto/blob.h"
#include "corvane_proto/blob_engine.h"
#include "corvane_viewer_core/fs_client.h"
#include "corvane_viewer_core/fs_frame.h"
#include "corvane_viewer_core/fs_transfer.h"
#include "quiet_logs.h"

namespace {

namespace ft = corvane_viewer_core::fs_transfer;
namespace fc = corvane_viewer_core::fs_client;
namespace blob = corvane_proto::blob;
namespace be = corvane_proto::blob_engine;
using corvane_proto::Bytes;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Input {
  std::span<const std::uint8_t> rest;
  bool empty() const { return rest.empty(); }
  std::uint8_t u8() {
    if (rest.empty()) return 0;
    const std::uint8_t b = rest[0];
    rest = rest.subspan(1);
    return b;
  }
  std::uint32_t u16() { return (std::uint32_t{u8()} << 8) | u8(); }
  std::uint32_t u24() { return (u16() << 8) | u8(); }
  std::span<const std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, rest.size());
    auto out = rest.first(n);
    rest = rest.subspan(n);
    return out;
  }
};

class PatternSource final : public be::BlobByteSource {
 public:
  be::BlobResult<Bytes> read_chunk(std::uint64_t offset, std::size_t len) override {
    Bytes b(len);
    for (std::size_t i = 0; i < len; ++i) b[i] = static_cast<std::uint8_t>((offset + i) * 7);
    return b;
  }
};

// Counts what a pull writes; keeps nothing.
struct SinkCount {
  std::uint64_t written = 0;
  int discards = 0;
};
class CountingSink final : public be::BlobSink {
 public:
  explicit CountingSink(std::shared_ptr<SinkCount> c) : c_(std::move(c)) {}
  be::BlobResult<void> write_all(corvane_proto::ByteView bytes) override {
    c_->written += bytes.size();
    return {};
  }
  void discard() override { ++c_->discards; }

 private:
  std::shared_ptr<SinkCount> c_;
};

// Every transfer's events, in order: Started opens it; Progress and the one
// end (Completed or Failed) need it open; reset closes all silently.
struct Ledger {
  std::set<std::pair<std::uint32_t, bool>> open, ended;

  void see(const ft::Events& events) {
    for (const auto& e : events) {
      const auto key = std::pair{e.xfer_id(), e.inbound()};
      if (std::holds_alternative<ft::TransferEvent::Started>(e.value)) {
        check(!open.contains(key) && !ended.contains(key));
        open.insert(key);
      } else if (std::holds_alternative<ft::TransferEvent::Progress>(e.value)) {
        check(open.contains(key));
      } else if (open.erase(key) > 0) {
        ended.insert(key);
      } else {
        // An end without a start is a refusal before the transfer began
        // (an offer refused by local policy); never one of an ended transfer.
        check(!ended.contains(key));
        check(std::holds_alternative<ft::TransferEvent::Failed>(e.value));
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_logs::quiet();
  Input in{std::span(data, size)};
  const std::string sid = "fz";
  ft::FileTransfers transfers(sid, (in.u8() & 1) != 0, std::uint64_t{1} << 45);
  fc::FsClient client(sid, in.u8());
  Ledger ledger;
  auto sink = std::make_shared<SinkCount>();
  std::uint64_t offered = 0;
  auto now = corvane_core::clock::Instant{} + std::chrono::seconds(1);
  static constexpr std::uint8_t FS_TYPES[] = {72, 73, 74, 75, 76, 77, 78, 79, 93, 94};

  auto open = [&](const blob::BlobOffer& offer) -> std::optional<std::pair<ft::SinkBox, ft::HasherBox>> {
    if ((offer.xfer_id & 3) == 3) return std::nullopt;  // some pulls have no destination
    sink = std::make_shared<SinkCount>();
    offered = offer.size;
    return std::pair{ft::SinkBox(std::make_unique<CountingSink>(sink)),
                     ft::HasherBox(std::make_unique<be::Sha256Hasher>())};
  };
  auto feed = [&](const blob::BlobMessage& m) {
    bool solicited = false;
    if (const auto* o = std::get_if<blob::BlobOffer>(&m); o && client.owns_pull(o->xfer_id)) {
      solicited = client.resolve_pull(o->xfer_id).has_value();
    }
    ledger.see(transfers.on_frame(m, now, solicited, open).second);
  };

  while (!in.empty()) {
    switch (in.u8() % 12) {
      case 0: {  // a blob frame as the peer sent it
        const std::uint8_t type = static_cast<std::uint8_t>(66 + in.u8() % 6);
        const auto body = in.bytes(in.u16());
        if (auto m = blob::decode_message(type, body)) feed(*m);
        break;
      }
      case 1: {  // a file-system frame as the peer sent it
        const std::uint8_t type = FS_TYPES[in.u8() % 10];
        const auto body = in.bytes(in.u16());
        if (auto f = corvane_viewer_core::fs_frame::decode(type, body)) {
          if (const auto* e = std::get_if<corvane_proto::fs::FsError>(&f->message)) {
            ledger.see(transfers.on_send_refused(e->req_id, "io_error"));
          }
          (void)client.on_frame(*f);
        }
        break;
      }
      case 2: {
        now += std::chrono::milliseconds(in.u8() * 50);
        ledger.see(transfers.tick(now).second);
        (void)client.on_tick(now);
        break;
      }
      case 3: {
        const std::uint8_t caps = in.u8();
        transfers.set_transport_class(in.u8() % 4);
        const std::uint64_t bytes = in.u24();
        auto started = transfers.begin_send(caps, "f", "application/octet-stream",
                                            ft::SourceBox(std::make_unique<PatternSource>()), bytes, {}, "home", "",
                                            now);
        if (started) ledger.see({started->started});
        break;
      }
      case 4:
        (void)client.request_pull("home", "f", transfers.mint_xfer_id(), now);
        break;
      case 5: {  // an accept of the running push
        if (auto id = transfers.running_push()) {
          const std::uint8_t flags = in.u8();
          feed(blob::BlobAccept{(flags & 2) ? sid : "x", *id, (flags & 1) != 0, in.u16(),
                                static_cast<std::uint16_t>(in.u8()), "r"});
        }
        break;
      }
      case 6: {  // an ack of the running push
        if (auto id = transfers.running_push()) {
          blob::BlobAck ack{sid, *id, in.u16(), {}};
          for (std::uint8_t n = in.u8() % 5; n > 0; --n) ack.missing.push_back(in.u16());
          feed(ack);
        }
        break;
      }
      case 7: {  // a done of the running push
        if (auto id = transfers.running_push()) feed(blob::BlobDone{sid, *id, (in.u8() & 1) != 0, "a (2).bin"});
        break;
      }
      case 8: {  // an offer, for an outstanding pull when there is one
        std::uint32_t id = in.u24();
        for (const auto& [req, p] : client.pending()) {
          if (auto x = p.pull_xfer_id()) id = *x;
        }
        const std::uint64_t bytes = in.u24();
        const std::uint32_t chunk = 1 + in.u16() % 64000;
        feed(blob::BlobOffer{sid, id, (in.u8() & 1) ? blob::BlobKind::File : blob::BlobKind::ClipboardPng, "f",
                             "application/octet-stream", bytes, {}, chunk, "", "", false});
        break;
      }
      case 9: {  // a chunk of the running pull
        if (const auto* inbound = transfers.inbound()) {
          const auto& rx = inbound->receiver;
          const std::uint32_t index = in.u16() % (rx.total() + 2);
          std::uint64_t len = be::expected_chunk_len(rx.size(), rx.chunk_bytes(), index);
          const std::uint8_t skew = in.u8();
          if (skew == 1) ++len;
          if (skew == 2 && len > 1) --len;
          if (len == 0) len = 1;
          feed(blob::BlobChunk{sid, rx.xfer_id(), index, Bytes(static_cast<std::size_t>(len), skew)});
          check(sink->written <= offered);
        }
        break;
      }
      case 10:
        ledger.see(transfers.cancel().second);
        break;
      default:
        transfers.reset();
        client.reset();
        ledger.open.clear();
        break;
    }
    check(client.outstanding() <= fc::MAX_OUTSTANDING);
    // The engine's slots are the ledger's open transfers.
    std::size_t pushes = 0, pulls = 0;
    for (const auto& [id, inbound] : ledger.open) (inbound ? pulls : pushes) += 1;
    check(pushes == (transfers.has_outbound() ? 1u : 0u) && pulls == (transfers.has_inbound() ? 1u : 0u));
    if (auto id = transfers.running_push()) check(ledger.open.contains({*id, false}));
    if (auto id = transfers.running_pull()) check(ledger.open.contains({*id, true}));
  }
  return 0;
}
