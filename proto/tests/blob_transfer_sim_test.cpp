// Whole blob transfers on a virtual clock: a sender and a receiver, each
// driven the way the clipboard and file services drive them, exchange
// encoded blob messages over a seeded link that delays, reorders, loses and
// duplicates chunks and acknowledgements.
//
// The link only disturbs chunks and acknowledgements: the session transport
// is ordered and reliable, and the protocol repairs exactly those two (a
// lost chunk through the missing list and the 1500 ms re-send, a lost
// acknowledgement through the next one). Offers, accepts, dones and aborts
// are delayed but always delivered once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "corvane_proto/blob.h"
#include "corvane_proto/blob_engine.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/blob_fakes.h"
#include "corvane_testkit/link_sim.h"
#include "corvane_testkit/temp_dir.h"

namespace blob_transfer_sim_test {
namespace {
using namespace corvane_proto::blob_engine;
using corvane_proto::Bytes;
namespace blob = corvane_proto::blob;
namespace mt = corvane_proto::msg_type;

// The simulation keeps virtual time in whole milliseconds; the engines take
// the instant that many milliseconds in.
constexpr Instant at(std::uint64_t ms) { return Instant{} + std::chrono::milliseconds(ms); }
constexpr auto RESEND_MS = static_cast<std::uint64_t>(BLOB_RESEND_AFTER.count());
constexpr auto STALL_MS = static_cast<std::uint64_t>(BLOB_STALL_TIMEOUT.count());

using Frame = corvane_testkit::SimFrame;
using Link = corvane_testkit::SimLink;
using corvane_testkit::LinkParams;

// The link disturbs chunks and acknowledgements only.
bool disturbed(std::uint8_t type) { return type == mt::BLOB_CHUNK || type == mt::BLOB_ACK; }

Frame frame(std::uint8_t type, Bytes body) { return Frame{type, std::move(body)}; }

// ---------------------------------------------------------------- the two ends

// The sender's driver: offer, then on every 10 ms tick (or every tick in
// fine-grained runs) the time-out check and the chunks the window allows.
struct SendEnd {
  explicit SendEnd(VecSender sender) : tx(std::move(sender)) {}

  VecSender tx;
  bool one_chunk_per_tick = false;  // the clipboard drivers' pace
  std::optional<BlobError> error;
  bool done = false;

  bool over() const { return done || error.has_value(); }

  void start(std::uint64_t now, Link& out) { out.send(now, frame(mt::BLOB_OFFER, *blob::encode_offer(tx.offer()))); }

  void on_frame(const Frame& f, std::uint64_t now) {
    if (over()) return;
    BlobResult<void> r;
    switch (f.type) {
      case mt::BLOB_ACCEPT: r = tx.on_accept(*blob::decode_accept(f.body), at(now)); break;
      case mt::BLOB_ACK: r = tx.on_ack(*blob::decode_ack(f.body), at(now)); break;
      case mt::BLOB_DONE:
        r = tx.on_done(*blob::decode_done(f.body));
        done = r.has_value();
        break;
      case mt::BLOB_ABORT: {
        const auto a = *blob::decode_abort(f.body);
        r = std::unexpected(BlobError::aborted(a.by, a.reason));
        break;
      }
      default: FAIL() << "unexpected type " << int(f.type);
    }
    if (!r) error = r.error();
  }

  void tick(std::uint64_t now, Link& out) {
    if (over()) return;
    if (auto r = tx.on_tick(at(now)); !r) {
      error = r.error();
      out.send(now, frame(mt::BLOB_ABORT, blob::encode_abort({"sess", tx.xfer_id(), blob::AbortBy::Sender,
                                                                "timed out"})));
      return;
    }
    while (auto c = tx.next_chunk(at(now))) {
      out.send(now, frame(mt::BLOB_CHUNK, *blob::encode_chunk(*c)));
      if (one_chunk_per_tick) break;
    }
  }
};

using FileStream = StreamingBlobReceiver<corvane_testkit::TempFileSink, Sha256Hasher>;

// The receiver's driver, in memory (clipboard images) or streaming into a
// temporary file (files).
struct RecvEnd {
  RecvEnd(OfferLimits l, std::filesystem::path f) : limits(l), file(std::move(f)) {}

  OfferLimits limits;
  std::filesystem::path file;  // where a streaming receiver writes
  std::optional<BlobReceiver> memory;
  std::optional<FileStream> stream;
  std::optional<Bytes> payload;  // what arrived and verified
  std::optional<BlobError> error;
  std::uint64_t error_at = 0;
  bool finished = false;

  bool over() const { return finished || error.has_value(); }

  void fail(BlobError e, std::uint64_t now) {
    error = std::move(e);
    error_at = now;
  }

  void on_frame(const Frame& f, std::uint64_t now, Link& out) {
    if (over()) return;
    switch (f.type) {
      case mt::BLOB_OFFER: {
        const auto offer = *blob::decode_offer(f.body);
        auto verdict = BlobReceiver::on_offer(offer, limits, at(now));
        if (auto* a = std::get_if<BlobReceiver::Accept>(&verdict)) {
          out.send(now, frame(mt::BLOB_ACCEPT, blob::encode_accept(a->accept)));
          memory.emplace(std::move(a->receiver));
        } else if (auto* p = std::get_if<BlobReceiver::Pending>(&verdict)) {
          auto [rx, accept] = FileStream::start(p->offer.offer, p->offer.window, corvane_testkit::TempFileSink(file),
                                                Sha256Hasher(), at(now));
          stream.emplace(std::move(rx));
          out.send(now, frame(mt::BLOB_ACCEPT, blob::encode_accept(accept)));
        } else {
          auto& refuse = std::get<BlobReceiver::Refuse>(verdict);
          out.send(now, frame(mt::BLOB_ACCEPT, blob::encode_accept(refuse.decline)));
          fail(refuse.error, now);
        }
        break;
      }
      case mt::BLOB_CHUNK: on_chunk(*blob::decode_chunk(f.body), now, out); break;
      case mt::BLOB_ABORT: {
        const auto a = *blob::decode_abort(f.body);
        if (stream) (void)stream->abort("peer aborted");
        fail(BlobError::aborted(a.by, a.reason), now);
        break;
      }
      default: FAIL() << "unexpected type " << int(f.type);
    }
  }

  void on_chunk(const blob::BlobChunk& c, std::uint64_t now, Link& out) {
    auto r = memory ? memory->on_chunk(c, at(now)) : stream->on_chunk(c, at(now));
    if (!r) {
      out.send(now, frame(mt::BLOB_ABORT, blob::encode_abort(memory ? memory->abort(blob::AbortBy::Receiver,
                                                                                    "bad chunk")
                                                                    : stream->abort("bad chunk"))));
      fail(r.error(), now);
      return;
    }
    if (*r) out.send(now, frame(mt::BLOB_ACK, blob::encode_ack(**r)));
    if (memory && memory->next_needed() == memory->total()) {
      auto bytes = memory->finish(sha256);
      finish_with(bytes ? BlobResult<void>{} : std::unexpected(bytes.error()), now, out,
                  memory->done(bytes.has_value(), bytes ? "" : "verification failed"));
      if (bytes) payload = std::move(*bytes);
    } else if (stream && stream->next_needed() == stream->total()) {
      auto verified = stream->finish();
      if (verified) {
        stream->sink().close();
        payload = read_back();
      }
      finish_with(verified, now, out, stream->done(verified.has_value(), verified ? "" : "verification failed"));
    }
  }

  void finish_with(const BlobResult<void>& r, std::uint64_t now, Link& out, const blob::BlobDone& done) {
    out.send(now, frame(mt::BLOB_DONE, blob::encode_done(done)));
    if (r) {
      finished = true;
    } else {
      fail(r.error(), now);
    }
  }

  void tick(std::uint64_t now, Link& out) {
    if (over()) return;
    if (memory) {
      if (auto r = memory->on_tick(at(now)); !r) {
        out.send(now, frame(mt::BLOB_ABORT, blob::encode_abort(memory->abort(blob::AbortBy::Receiver, "timed out"))));
        fail(r.error(), now);
      }
    } else if (stream && at(now) - std::min(at(now), stream->last_progress()) >= BLOB_STALL_TIMEOUT) {
      // The file drivers' own stall check.
      auto e = stream->fail(BlobError::timed_out());
      out.send(now, frame(mt::BLOB_ABORT, blob::encode_abort(stream->abort("timed out"))));
      fail(e, now);
    }
  }

  Bytes read_back() const {
    Bytes out(std::filesystem::file_size(file));
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return out;
  }
};

struct Transfer {
  SendEnd tx;
  RecvEnd rx;
  Link to_rx;
  Link to_tx;
  std::uint64_t now = 0;

  // Steps the virtual clock by `step` ms until both ends are over and the
  // link is quiet, or `limit` is reached.
  void go(std::uint64_t step, std::uint64_t limit) {
    tx.start(now, to_rx);
    while (now < limit) {
      for (auto& f : to_rx.due(now)) rx.on_frame(f, now, to_tx);
      for (auto& f : to_tx.due(now)) tx.on_frame(f, now);
      tx.tick(now, to_rx);
      rx.tick(now, to_tx);
      if (tx.over() && rx.over() && to_rx.empty() && to_tx.empty()) break;
      now += step;
    }
  }
};

constexpr std::uint8_t kPeerKinds = 0x03;

Bytes make_payload(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes b(n);
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 8 == 0) bits = rng();
    b[i] = static_cast<std::uint8_t>(bits >> (8 * (i % 8)));
  }
  return b;
}

VecSender make_sender(const Bytes& data, BlobKind kind, std::optional<Sha256> digest = std::nullopt) {
  auto s = VecSender::create(kPeerKinds, "sess", 41, kind, "payload.bin", "application/octet-stream", data,
                             digest.value_or(sha256(data)), blob::MAX_BLOB_CHUNK_BYTES, at(0));
  EXPECT_TRUE(s) << s.error().to_string();
  return std::move(*s);
}

// The receiving side's limits: files streamed, images in memory (with a cap
// above the largest test payload).
OfferLimits limits_for(BlobKind kind) {
  if (kind == BlobKind::ClipboardPng) return OfferLimits{8u << 20, 0, 4, false, true};
  return OfferLimits{0x400000, blob::MAX_BLOB_BYTES, 16, true, false};
}

Transfer make_run(const Bytes& data, BlobKind kind, const std::filesystem::path& file, LinkParams link, std::uint64_t seed,
             std::optional<Sha256> digest = std::nullopt) {
  Transfer run{SendEnd(make_sender(data, kind, digest)), RecvEnd(limits_for(kind), file),
          Link(link, seed), Link(link, seed * 7 + 1)};
  run.tx.one_chunk_per_tick = kind == BlobKind::ClipboardPng;
  return run;
}

const LinkParams kRough{0.1, 0.05, 2, 60, disturbed};
const LinkParams kQuiet{0, 0, 1, 1, disturbed};

TEST(BlobTransferSim, PayloadsArriveIdenticalOverARoughLink) {
  corvane_testkit::TempDir dir;
  const std::size_t sizes[] = {1, 64000, 64001, 5u << 20};
  for (const auto kind : {BlobKind::File, BlobKind::ClipboardPng}) {
    for (const std::size_t size : sizes) {
      for (std::uint64_t seed = 1; seed <= 2; ++seed) {
        SCOPED_TRACE(testing::Message() << blob::kind_name(kind) << " size " << size << " seed " << seed);
        const Bytes data = make_payload(size, seed);
        const auto file = dir.path() / ("in-" + std::to_string(size) + "-" + std::to_string(seed));
        Transfer run = make_run(data, kind, file, kRough, seed);
        run.go(10, 600000);
        ASSERT_FALSE(run.tx.error) << run.tx.error->to_string();
        ASSERT_FALSE(run.rx.error) << run.rx.error->to_string();
        EXPECT_TRUE(run.tx.done);
        EXPECT_EQ(run.tx.tx.state(), SendState::Done);
        ASSERT_TRUE(run.rx.finished);
        ASSERT_TRUE(run.rx.payload);
        EXPECT_TRUE(*run.rx.payload == data);
        if (kind == BlobKind::File) {
          EXPECT_TRUE(std::filesystem::exists(file));
          EXPECT_EQ(std::filesystem::file_size(file), size);
        }
      }
    }
  }
}

// Chunk indexes as sent over a link, with their times.
std::vector<std::pair<std::uint64_t, std::uint32_t>> chunks_sent(const Link& link) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
  for (const auto& s : link.log) {
    if (s.frame.type == mt::BLOB_CHUNK) out.emplace_back(s.at, blob::decode_chunk(s.frame.body)->index);
  }
  return out;
}

std::vector<std::pair<std::uint64_t, blob::BlobAck>> acks_sent(const Link& link) {
  std::vector<std::pair<std::uint64_t, blob::BlobAck>> out;
  for (const auto& s : link.log) {
    if (s.frame.type == mt::BLOB_ACK) out.emplace_back(s.at, *blob::decode_ack(s.frame.body));
  }
  return out;
}

bool is_chunk(const Frame& f, std::uint32_t index) {
  return f.type == mt::BLOB_CHUNK && blob::decode_chunk(f.body)->index == index;
}

TEST(BlobTransferSim, ALostChunkIsReportedMissingAndSentAgain) {
  corvane_testkit::TempDir dir;
  const Bytes data = make_payload(3 * 64000, 9);
  Transfer run = make_run(data, BlobKind::File, dir.path() / "f", kQuiet, 9);
  int copies_of_1 = 0;
  run.to_rx.drop = [&](const Frame& f, std::uint64_t) { return is_chunk(f, 1) && copies_of_1++ == 0; };
  run.go(1, 60000);
  ASSERT_TRUE(run.rx.finished);
  EXPECT_TRUE(*run.rx.payload == data);

  const auto acks = acks_sent(run.to_tx);
  ASSERT_FALSE(acks.empty());
  // Chunk 2 arrives over the gap: acknowledged at once, naming chunk 1.
  EXPECT_EQ(acks.front().second.next_needed, 1u);
  EXPECT_EQ(acks.front().second.missing, (std::vector<std::uint32_t>{1}));
  // The sender sends chunk 1 again on its first tick after that ack arrived
  // (one link delay later), long before the 1500 ms timer.
  const auto sent = chunks_sent(run.to_rx);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].second, 1u);
  EXPECT_EQ(sent[3].first, acks.front().first + 1);
}

TEST(BlobTransferSim, AnUnacknowledgedChunkIsSentAgainAfterExactly1500ms) {
  corvane_testkit::TempDir dir;
  const Bytes data = make_payload(3 * 64000, 10);
  Transfer run = make_run(data, BlobKind::File, dir.path() / "f", kQuiet, 10);
  // Chunk 1 is lost and so is the acknowledgement that reports it (the
  // first one, sent when chunk 2 arrived over the gap): only the timer is
  // left to repair the transfer.
  int copies_of_1 = 0;
  run.to_rx.drop = [&](const Frame& f, std::uint64_t) { return is_chunk(f, 1) && copies_of_1++ == 0; };
  bool ack_dropped = false;
  run.to_tx.drop = [&](const Frame& f, std::uint64_t) {
    if (f.type != mt::BLOB_ACK || ack_dropped) return false;
    ack_dropped = true;
    return true;
  };
  run.go(1, 60000);
  ASSERT_TRUE(run.rx.finished) << (run.rx.error ? run.rx.error->to_string() : "");
  EXPECT_TRUE(*run.rx.payload == data);
  // Nothing was acknowledged, so all three chunks go again, together, when
  // they turn 1500 ms old; ticks come every millisecond, so not at 1499.
  const auto sent = chunks_sent(run.to_rx);
  ASSERT_EQ(sent.size(), 6u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].second, i);
    EXPECT_EQ(sent[i + 3].second, i);
    EXPECT_EQ(sent[i + 3].first - sent[i].first, RESEND_MS);
  }
}

TEST(BlobTransferSim, SilenceTimesOutBothEndsAfter30s) {
  corvane_testkit::TempDir dir;
  for (const auto kind : {BlobKind::File, BlobKind::ClipboardPng}) {
    SCOPED_TRACE(blob::kind_name(kind));
    const Bytes data = make_payload(10 * 64000, 11);
    const auto file = dir.path() / "silent";
    Transfer run = make_run(data, kind, file, kQuiet, 11);
    // After the accept, nothing gets through in either direction.
    std::optional<std::uint64_t> accepted_at;
    run.to_tx.drop = [&](const Frame& f, std::uint64_t now) {
      if (f.type == mt::BLOB_ACCEPT) {
        accepted_at = now;
        return false;
      }
      return true;
    };
    run.to_rx.drop = [&](const Frame& f, std::uint64_t) { return accepted_at && f.type != mt::BLOB_OFFER; };
    std::uint64_t tx_failed_at = 0;
    run.go(1, 40000);
    // The sender's progress clock started when the accept arrived (one link
    // delay after it was sent), the receiver's when it accepted.
    ASSERT_TRUE(accepted_at);
    ASSERT_TRUE(run.tx.error);
    EXPECT_EQ(*run.tx.error, BlobError::timed_out());
    ASSERT_TRUE(run.rx.error);
    EXPECT_EQ(*run.rx.error, BlobError::timed_out());
    EXPECT_EQ(run.rx.error_at, *accepted_at + STALL_MS);
    for (const auto& s : run.to_rx.log) {
      if (s.frame.type == mt::BLOB_ABORT) tx_failed_at = s.at;
    }
    EXPECT_EQ(tx_failed_at, *accepted_at + 1 + STALL_MS);
    EXPECT_EQ(blob::decode_abort(run.to_rx.log.back().frame.body)->reason, "timed out");
    if (kind == BlobKind::File) {
      EXPECT_FALSE(std::filesystem::exists(file));  // the partial file is gone
    }
  }
}

TEST(BlobTransferSim, AWrongDigestFailsVerificationAndDiscardsTheFile) {
  corvane_testkit::TempDir dir;
  const Bytes data = make_payload(64001, 12);
  const auto file = dir.path() / "bad";
  Transfer run = make_run(data, BlobKind::File, file, kRough, 12, sha256(make_payload(64001, 13)));
  run.go(10, 120000);
  ASSERT_TRUE(run.rx.error);
  EXPECT_EQ(*run.rx.error, BlobError::digest_mismatch());
  EXPECT_EQ(run.rx.stream->state(), RecvState::Ended);
  EXPECT_EQ(run.rx.stream->sink().state()->discards, 1);
  EXPECT_FALSE(std::filesystem::exists(file));
  ASSERT_TRUE(run.tx.error);
  EXPECT_EQ(*run.tx.error, BlobError::declined("verification failed"));
  EXPECT_EQ(run.tx.tx.state(), SendState::Failed);
}

TEST(BlobTransferSim, AChunkPastTheWindowEndsTheTransfer) {
  // A sender that ignores the granted window: chunk 0 held back, then 1 to
  // 17 sent at once. The 17th early chunk is one too many.
  corvane_testkit::TempDir dir;
  const auto file = dir.path() / "pushy";
  const Bytes data = make_payload(20 * 1000, 14);
  blob::BlobOffer offer;
  offer.session_id = "sess";
  offer.xfer_id = 5;
  offer.kind = BlobKind::File;
  offer.name = "f";
  offer.mime = "application/octet-stream";
  offer.size = data.size();
  offer.sha256 = sha256(data);
  offer.chunk_bytes = 1000;
  RecvEnd rx(limits_for(BlobKind::File), file);
  Link to_tx(kQuiet, 1);
  rx.on_frame(frame(mt::BLOB_OFFER, *blob::encode_offer(offer)), 0, to_tx);
  ASSERT_TRUE(rx.stream);
  EXPECT_EQ(rx.stream->window(), 16u);
  for (std::uint32_t i = 1; i <= 17 && !rx.over(); ++i) {
    const Bytes part(data.begin() + i * 1000, data.begin() + (i + 1) * 1000);
    rx.on_frame(frame(mt::BLOB_CHUNK, *blob::encode_chunk({"sess", 5, i, part})), i, to_tx);
  }
  ASSERT_TRUE(rx.error);
  EXPECT_EQ(*rx.error, BlobError::too_many_pending(16, 16));
  EXPECT_EQ(rx.stream->state(), RecvState::Ended);
  EXPECT_FALSE(std::filesystem::exists(file));
  // Every early chunk was acknowledged with chunk 0 missing; then the abort.
  const auto acks = acks_sent(to_tx);
  ASSERT_EQ(acks.size(), 16u);
  EXPECT_EQ(acks.back().second.missing, (std::vector<std::uint32_t>{0}));
  const auto abort = blob::decode_abort(to_tx.log.back().frame.body);
  ASSERT_TRUE(abort);
  EXPECT_EQ(abort->by, blob::AbortBy::Receiver);
  EXPECT_EQ(abort->reason, "bad chunk");
}

}  // namespace
}  // namespace blob_transfer_sim_test
