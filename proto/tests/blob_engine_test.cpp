/*
 * Tests chunked blob transfer from both ends: the sender with its window, re-sends and timeouts,
 * the ledger that tracks chunks on their own, the verdicts on offers, and the in-memory and
 * streaming receivers. The two ends are not joined here; each test plays the peer by hand,
 * building accepts, acknowledgements and chunks through small helpers. Those helpers share session
 * "sess" and transfer 7, and a message with other values is refused as unknown. Time is passed in
 * as a number of milliseconds, so each deadline is checked just before and exactly when it falls.
 */
#include "corvane_proto/blob_engine.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "corvane_testkit/blob_fakes.h"

namespace blob_engine_test {
namespace {
using namespace corvane_proto::blob_engine;
using corvane_proto::Bytes;
using corvane_testkit::MemorySink;
using corvane_testkit::SinkRecord;

// Capability bits under which both kinds can be sent; with 0x01 alone a File is refused, as
// CreationRules shows.
constexpr std::uint8_t kBoth = 0x03;

// The instant `ms` milliseconds into a test's virtual time.
constexpr Instant at(std::uint64_t ms) { return Instant{} + std::chrono::milliseconds(ms); }

// i * 31 alone would repeat every 256 bytes. The i / 251 term shifts the pattern, so byte 0 is 0
// but byte 256 is 1, and blocks from different offsets can be told apart.
Bytes payload(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  return b;
}

// Makes a sender in the Offered state. now starts its progress timer, so it matters to the timeout
// tests even before an accept arrives.
VecSender sender(std::size_t size, std::uint32_t chunk_bytes, BlobKind kind = BlobKind::File, std::uint64_t now = 0) {
  Bytes p = payload(size);
  // The digest must be taken here, because p is moved away in the next statement.
  const auto digest = sha256(p);
  auto s = VecSender::create(kBoth, "sess", 7, kind, "f.bin", "application/octet-stream", std::move(p), digest,
                             chunk_bytes, at(now));
  EXPECT_TRUE(s) << s.error().to_string();
  return std::move(*s);
}

BlobAccept accept_for(std::uint16_t window, std::uint32_t start = 0) { return {"sess", 7, true, start, window, ""}; }
BlobAck ack_of(std::uint32_t next, std::vector<std::uint32_t> missing = {}) { return {"sess", 7, next, missing}; }

// Takes chunks until the sender offers none and returns their indexes in sending order. Nothing is
// acknowledged on the way, so the count shows how much room the window had, unless the payload ran
// out first.
std::vector<std::uint32_t> drain(VecSender& s, std::uint64_t now) {
  std::vector<std::uint32_t> sent;
  while (auto c = s.next_chunk(at(now))) sent.push_back(c->index);
  return sent;
}

// ---------------------------------------------------------------- shape

TEST(BlobShape, ValidateShapeInOrder) {
  // The size is judged before the chunk length, which is why the rows with a bad size report it
  // although their chunk length of 0 is bad as well. Counts round up, so 64001 bytes in chunks of
  // 64000 make 2. The highest count allowed is 4294967295: 2^32 one-byte chunks are one too many,
  // and one byte less passes.
  struct Case {
    std::uint64_t size;
    std::uint32_t chunk;
    std::string want;
  } cases[] = {
      {0, 0, R"(Malformed("empty payload"))"},
      {MAX_BLOB_BYTES + 1, 0, R"(Malformed("size above the structural ceiling"))"},
      {1, 0, R"(Malformed("chunk_bytes outside 1..=MAX_BLOB_CHUNK_BYTES"))"},
      {1, 64001, R"(Malformed("chunk_bytes outside 1..=MAX_BLOB_CHUNK_BYTES"))"},
      {MAX_BLOB_BYTES, 8192, R"(Malformed("more chunks than a u32 index can name"))"},
      {MAX_BLOB_BYTES, 8193, "ok 4294443072"},
      {std::uint64_t{1} << 32, 1, R"(Malformed("more chunks than a u32 index can name"))"},
      {(std::uint64_t{1} << 32) - 1, 1, "ok 4294967295"},
      {64001, 64000, "ok 2"},
      {1, 64000, "ok 1"},
  };
  for (const auto& c : cases) {
    const auto r = validate_shape(c.size, c.chunk);
    // Success and failure are both turned into text so that one column can hold either
    // expectation.
    EXPECT_EQ(r ? "ok " + std::to_string(*r) : r.error().to_string(), c.want) << c.size << "/" << c.chunk;
  }
  EXPECT_EQ(chunk_count(MAX_BLOB_BYTES, 1), 0xffffffffu);  // saturates
  EXPECT_EQ(expected_chunk_len(64001, 64000, 0), 64000u);
  // The last chunk holds the remainder, 64001 - 64000 = 1, and an index past the end has length 0.
  EXPECT_EQ(expected_chunk_len(64001, 64000, 1), 1u);
  EXPECT_EQ(expected_chunk_len(64001, 64000, 2), 0u);
  // The offset of this index does not fit in 32 bits; a product cut to that width could land back
  // inside the payload.
  EXPECT_EQ(expected_chunk_len(MAX_BLOB_BYTES, 64000, 0xffffffffu), 0u);
}

TEST(BlobShape, ErrorTexts) {
  EXPECT_EQ(BlobError::over_cap(4194305, 4194304).to_string(), "OverCap { offered: 4194305, cap: 4194304 }");
  EXPECT_EQ(BlobError::peer_lacks_capability(BlobKind::File).to_string(), "PeerLacksCapability(File)");
  EXPECT_EQ(BlobError::aborted(AbortBy::Receiver, "peer aborted").to_string(), R"(Aborted(Receiver, "peer aborted"))");
  EXPECT_EQ(BlobError::timed_out().to_string(), "TimedOut");
  EXPECT_EQ(BlobError::chunk_length_mismatch(1, 0, 1).to_string(), "ChunkLengthMismatch { idx: 1, got: 0, want: 1 }");
  // Pins the number of this kind, so inserting another kind before it makes the test fail.
  EXPECT_EQ(static_cast<int>(BlobError::Kind::Aborted), 15);
}

// ---------------------------------------------------------------- sender

TEST(BlobSender, CreationRules) {
  const Bytes p = payload(10);
  auto lacks = VecSender::create(0x01, "s", 1, BlobKind::File, "n", "m", p, sha256(p), 4, at(0));
  // ASSERT is needed because the next line reads the error, which exists only when creation
  // failed.
  ASSERT_FALSE(lacks);
  EXPECT_EQ(lacks.error(), BlobError::peer_lacks_capability(BlobKind::File));
  EXPECT_TRUE(VecSender::create(0x03, "s", 1, BlobKind::File, "n", "m", p, sha256(p), 4, at(0)));
  EXPECT_TRUE(VecSender::create(0x01, "s", 1, BlobKind::ClipboardPng, "n", "m", p, sha256(p), 4, at(0)));
  auto empty = VecSender::create(0x03, "s", 1, BlobKind::File, "n", "m", Bytes{}, sha256({}), 4, at(0));
  EXPECT_EQ(empty.error(), BlobError::malformed("empty payload"));

  // One byte more than a full chunk gives the smallest two-chunk transfer, sent below as 64000
  // bytes and then 1.
  VecSender s = sender(64001, 64000);
  EXPECT_EQ(s.total(), 2u);
  EXPECT_EQ(s.state(), SendState::Offered);
  const BlobOffer o = s.offer();
  EXPECT_EQ(o.size, 64001u);
  EXPECT_EQ(o.sha256, sha256(payload(64001)));
  EXPECT_EQ(o.dest_root, "");
  EXPECT_FALSE(o.sensitive);
  ASSERT_TRUE(s.on_accept(accept_for(4), at(0)));
  EXPECT_EQ(s.next_chunk(at(0))->data.size(), 64000u);
  EXPECT_EQ(s.next_chunk(at(0))->data.size(), 1u);
}

// The receiver's window is only a proposal. It is raised to at least 1, since a window of 0 would
// let nothing be sent, and lowered to at most 16 for files and 4 for clipboard images.
TEST(BlobSender, AcceptClampsTheWindow) {
  struct Case {
    BlobKind kind;
    std::uint16_t offered;
    std::uint16_t want;
  } cases[] = {
      {BlobKind::File, 0, 1},          {BlobKind::File, 100, 16},        {BlobKind::File, 7, 7},
      {BlobKind::ClipboardPng, 9, 4},  {BlobKind::ClipboardPng, 0, 1},   {BlobKind::ClipboardPng, 3, 3},
  };
  for (const auto& c : cases) {
    // 100 one-byte chunks are more than any window here, so drain stops at the window and not at
    // the end of the payload.
    VecSender s = sender(100, 1, c.kind);
    ASSERT_TRUE(s.on_accept(accept_for(c.offered), at(0)));
    EXPECT_EQ(s.window(), c.want);
    EXPECT_EQ(drain(s, 0).size(), c.want);
  }
}

TEST(BlobSender, AcceptOutcomes) {
  VecSender s = sender(10, 1);
  // An accept for another session or transfer is an error but leaves the sender waiting for its
  // own.
  EXPECT_EQ(s.on_accept({"other", 7, true, 0, 4, ""}, at(0)).error(), BlobError::unknown_transfer());
  EXPECT_EQ(s.on_accept({"sess", 8, true, 0, 4, ""}, at(0)).error(), BlobError::unknown_transfer());
  EXPECT_EQ(s.state(), SendState::Offered);

  VecSender declined = sender(10, 1);
  EXPECT_EQ(declined.on_accept({"sess", 7, false, 0, 0, "no consent surface"}, at(0)).error(),
            BlobError::declined("no consent surface"));
  EXPECT_EQ(declined.state(), SendState::Failed);

  // A start index may equal the number of chunks but not exceed it. With 10 chunks, 11 fails the
  // transfer, while 10 below means that the receiver already has everything and nothing is sent.
  VecSender past = sender(10, 1);
  EXPECT_EQ(past.on_accept(accept_for(4, 11), at(0)).error(), BlobError::chunk_out_of_range(11, 10));
  EXPECT_EQ(past.state(), SendState::Failed);

  VecSender at_end = sender(10, 1);
  ASSERT_TRUE(at_end.on_accept(accept_for(4, 10), at(0)));
  EXPECT_EQ(at_end.state(), SendState::AllAcked);
  EXPECT_FALSE(at_end.next_chunk(at(0)));

  // Resuming at 6 counts chunks 0 to 5 as received, so they are never read or sent.
  VecSender resumed = sender(10, 1);
  ASSERT_TRUE(resumed.on_accept(accept_for(16, 6), at(0)));
  EXPECT_EQ(drain(resumed, 0), (std::vector<std::uint32_t>{6, 7, 8, 9}));
  EXPECT_EQ(resumed.on_accept(accept_for(16), at(0)).error(), BlobError::wrong_state("accept outside the offered state"));
}

TEST(BlobSender, WindowLimitsChunksInFlight) {
  VecSender s = sender(10, 1, BlobKind::ClipboardPng);
  ASSERT_TRUE(s.on_accept(accept_for(4), at(0)));
  EXPECT_EQ(drain(s, 0), (std::vector<std::uint32_t>{0, 1, 2, 3}));
  // An ack of 2 covers chunks 0 and 1. Chunks 2 and 3 still fill half of the window of 4, leaving
  // room for two more.
  ASSERT_TRUE(s.on_ack(ack_of(2), at(10)));
  EXPECT_EQ(drain(s, 10), (std::vector<std::uint32_t>{4, 5}));
}

TEST(BlobSender, MissingChunksAreResentBeforeNewOnes) {
  VecSender s = sender(10, 1);
  ASSERT_TRUE(s.on_accept(accept_for(6), at(0)));
  EXPECT_EQ(drain(s, 0), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  // The receiver holds 0, 1, 2 and 5.
  ASSERT_TRUE(s.on_ack(ack_of(3, {3, 4}), at(20)));
  EXPECT_EQ(s.acked_below(), 3u);
  // Chunks 0 to 2 are acknowledged, and 3 and 4 have moved to the re-send queue, which does not
  // count as in flight.
  EXPECT_EQ(s.in_flight(), 1u);  // only 5
  EXPECT_EQ(s.resend_queue(), (std::deque<std::uint32_t>{3, 4}));
  // The same missing index again, and one below acked_below: queued once, skipped.
  ASSERT_TRUE(s.on_ack(ack_of(3, {1, 3, 4}), at(21)));
  EXPECT_EQ(s.resend_queue(), (std::deque<std::uint32_t>{3, 4}));
  EXPECT_EQ(s.next_chunk(at(22))->index, 3u);
  EXPECT_EQ(s.next_chunk(at(22))->index, 4u);
  // Once the queue is empty, sending goes on with the first chunk not sent before.
  EXPECT_EQ(s.next_chunk(at(22))->index, 6u);
  // Out of range: the earlier entries stay handled, the state is kept.
  ASSERT_TRUE(s.on_ack(ack_of(3, {7}), at(23)));
  // Entries are handled in order: 8 is queued, 10 stops the walk because the last index is 9, and
  // the 9 after it is not reached.
  EXPECT_EQ(s.on_ack(ack_of(3, {8, 10, 9}), at(24)).error(), BlobError::chunk_out_of_range(10, 10));
  EXPECT_EQ(s.resend_queue(), (std::deque<std::uint32_t>{7, 8}));
  EXPECT_EQ(s.on_ack(ack_of(11), at(25)).error(), BlobError::chunk_out_of_range(11, 10));
  EXPECT_EQ(s.state(), SendState::Sending);
  // The next index of 10 would complete this transfer, so the unchanged acked_below shows that the
  // identity is checked before anything is applied.
  EXPECT_EQ(s.on_ack({"sess", 99, 10, {}}, at(25)).error(), BlobError::unknown_transfer());
  EXPECT_EQ(s.acked_below(), 3u);
}

// Each chunk has its own timer, started when it was sent. Chunk 0 goes out at 1000 and is due at
// 2500; chunks 1 and 2 go out at 1200 and are due at 2700.
TEST(BlobSender, UnacknowledgedChunksAreResentAfter1500ms) {
  VecSender s = sender(3, 1);
  ASSERT_TRUE(s.on_accept(accept_for(16), at(1000)));
  ASSERT_EQ(s.next_chunk(at(1000))->index, 0u);
  ASSERT_EQ(s.next_chunk(at(1200))->index, 1u);
  ASSERT_EQ(s.next_chunk(at(1200))->index, 2u);
  ASSERT_TRUE(s.on_tick(at(2499)));
  // The window has room for 16, so nothing comes back here because nothing is due, not because the
  // window is full.
  EXPECT_FALSE(s.next_chunk(at(2499)));
  ASSERT_TRUE(s.on_tick(at(2500)));  // chunk 0 is 1500 ms old
  EXPECT_EQ(s.next_chunk(at(2500))->index, 0u);
  EXPECT_FALSE(s.next_chunk(at(2500)));
  ASSERT_TRUE(s.on_tick(at(2700)));
  EXPECT_EQ(drain(s, 2700), (std::vector<std::uint32_t>{1, 2}));
  // Acknowledged chunks never come back.
  ASSERT_TRUE(s.on_ack(ack_of(3), at(2800)));
  EXPECT_EQ(s.state(), SendState::AllAcked);
  ASSERT_TRUE(s.on_tick(at(9000)));
  EXPECT_FALSE(s.next_chunk(at(9000)));
}

// The limit runs from creation until the first progress: created at 100, the offer still lives at
// 30099 and fails at 30100. In the second part only the ack at 25000 moves the deadline, from
// 30000 to 55000.
TEST(BlobSender, ThirtySecondsWithoutProgressTimesOut) {
  VecSender offered = sender(3, 1, BlobKind::File, 100);
  ASSERT_TRUE(offered.on_tick(at(30099)));
  EXPECT_EQ(offered.on_tick(at(30100)).error(), BlobError::timed_out());  // an unanswered offer
  EXPECT_EQ(offered.state(), SendState::Failed);
  EXPECT_TRUE(offered.on_tick(at(90000)));  // nothing more once failed

  VecSender s = sender(3, 1);
  ASSERT_TRUE(s.on_accept(accept_for(1), at(0)));
  ASSERT_TRUE(s.next_chunk(at(0)));
  ASSERT_TRUE(s.on_tick(at(20000)));  // re-sending is not progress
  // The window is 1 and chunk 0 was never acknowledged, so this is chunk 0 going out again, long
  // after its 1500 ms.
  ASSERT_TRUE(s.next_chunk(at(20000)));
  ASSERT_TRUE(s.on_ack(ack_of(1), at(25000)));  // an advance is
  ASSERT_TRUE(s.on_tick(at(54999)));
  EXPECT_EQ(s.on_tick(at(55000)).error(), BlobError::timed_out());
  EXPECT_FALSE(s.next_chunk(at(55000)));
}

TEST(BlobSender, DoneEndsTheTransfer) {
  VecSender ok = sender(3, 1);
  EXPECT_EQ(ok.on_done({"sess", 8, true, ""}).error(), BlobError::unknown_transfer());
  // The sender is still in the Offered state here; no accept has been handled.
  ASSERT_TRUE(ok.on_done({"sess", 7, true, ""}));  // accepted in any live state
  EXPECT_EQ(ok.state(), SendState::Done);
  EXPECT_EQ(ok.on_ack(ack_of(3), at(0)).error(), BlobError::wrong_state("ack after the transfer ended"));

  VecSender failed = sender(3, 1);
  ASSERT_TRUE(failed.on_accept(accept_for(4), at(0)));
  // A negative done is reported as a decline that carries the receiver's reason.
  EXPECT_EQ(failed.on_done({"sess", 7, false, "verification failed"}).error(),
            BlobError::declined("verification failed"));
  EXPECT_EQ(failed.state(), SendState::Failed);
  EXPECT_EQ(failed.on_done({"sess", 7, true, ""}).error(), BlobError::wrong_state("done after the transfer ended"));
}

// A source that fails or returns the wrong length on one chunk.
class FlakySource final : public BlobByteSource {
 public:
  explicit FlakySource(bool short_read) : short_read_(short_read) {}
  // Offset 0 reads normally so that a transfer can get under way; every later offset fails in the
  // way chosen by short_read_.
  BlobResult<Bytes> read_chunk(std::uint64_t offset, std::size_t len) override {
    if (offset == 0) return Bytes(len, 1);
    if (short_read_) return Bytes(len - 1, 1);
    return std::unexpected(BlobError::source_read("the file changed or could not be read"));
  }

 private:
  bool short_read_;
};

TEST(BlobSender, AFailedReadFailsTheSender) {
  for (const bool short_read : {false, true}) {
    // 8 bytes in chunks of 4 give two reads, of which the second one fails.
    auto s = BlobSenderOf<FlakySource>::create(kBoth, "sess", 7, BlobKind::File, "f", "m", FlakySource(short_read),
                                               8, Sha256{}, 4, at(0));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->on_accept(accept_for(4), at(0)));
    ASSERT_TRUE(s->next_chunk(at(0)));
    // An empty result also means that there is nothing to send just now, so a caller has to look
    // at state() and read_failure() to tell a failed read from a pause.
    EXPECT_FALSE(s->next_chunk(at(0)));
    EXPECT_EQ(s->state(), SendState::Failed);
    ASSERT_TRUE(s->read_failure());
    EXPECT_EQ(*s->read_failure(), BlobError::source_read(short_read ? "source returned the wrong length"
                                                                    : "the file changed or could not be read"));
  }
  VecSource v(payload(4));
  // Offset 2 plus 3 bytes reaches 5 in a buffer of 4. The next line shows that an offset past the
  // end is refused even for a length of 0, and the one after it that a range ending exactly at the
  // end is allowed.
  EXPECT_EQ(v.read_chunk(2, 3).error(), BlobError::source_read("range past the end of the buffer"));
  EXPECT_EQ(v.read_chunk(5, 0).error(), BlobError::source_read("range past the end of the buffer"));
  EXPECT_EQ(v.read_chunk(1, 3)->size(), 3u);
}

// ---------------------------------------------------------------- paced senders

std::vector<std::uint32_t> take_all(ChunkLedger& l, std::uint64_t now) {
  std::vector<std::uint32_t> sent;
  while (auto i = l.take_next()) {
    l.sent(*i, at(now));
    sent.push_back(*i);
  }
  return sent;
}

TEST(ChunkLedger, ResendsComeFirstAndAcknowledgedOnesAreDropped) {
  ChunkLedger l(8, at(0));
  // Starting at 2 leaves six of the eight chunks to send.
  l.start_at(2, at(5));
  EXPECT_EQ(take_all(l, 10), (std::vector<std::uint32_t>{2, 3, 4, 5, 6, 7}));
  // 3, 4 and 6 are missing; 3 and 6 are named twice and queued once.
  EXPECT_FALSE(l.on_ack(3, std::vector<std::uint32_t>{3, 4, 6, 3, 6}, at(20)));
  EXPECT_EQ(l.resend_queue(), (std::deque<std::uint32_t>{3, 4, 6}));
  EXPECT_EQ(l.in_flight(), 2u);  // 5 and 7
  // 3 and 4 arrive before they go again: only 6 is sent.
  EXPECT_FALSE(l.on_ack(5, std::vector<std::uint32_t>{}, at(30)));
  EXPECT_EQ(take_all(l, 40), (std::vector<std::uint32_t>{6}));
  EXPECT_FALSE(l.all_acked());
  EXPECT_FALSE(l.on_ack(8, std::vector<std::uint32_t>{}, at(50)));
  EXPECT_TRUE(l.all_acked());
  EXPECT_EQ(l.in_flight(), 0u);
}

// Where the sender's on_ack stops at the first bad index, the ledger goes on: of 9, 2, 4 and 0 it
// reports 9, still queues 2, and passes over 4, since the last index is 3.
TEST(ChunkLedger, IndexesPastTheEndArePassedOverAndTheFirstIsNamed) {
  ChunkLedger l(4, at(0));
  l.start_at(0, at(0));
  (void)take_all(l, 0);
  EXPECT_EQ(l.on_ack(1, std::vector<std::uint32_t>{9, 2, 4, 0}, at(10)), 9u);
  EXPECT_EQ(l.resend_queue(), (std::deque<std::uint32_t>{2}));  // 0 is below the base
}

TEST(ChunkLedger, OverdueChunksGoAgainAndOnlyProgressPutsOffTheStall) {
  ChunkLedger l(3, at(0));
  // The stall limit counts from this start at 1000, not from the creation at 0, hence 31000 below.
  l.start_at(0, at(1000));
  EXPECT_EQ(take_all(l, 1000), (std::vector<std::uint32_t>{0, 1, 2}));
  l.requeue_overdue(at(2499));
  EXPECT_TRUE(l.resend_queue().empty());
  l.requeue_overdue(at(2500));
  EXPECT_EQ(l.resend_queue(), (std::deque<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(l.in_flight(), 0u);
  // Re-sending is not progress; a missing chunk already sent is.
  EXPECT_EQ(take_all(l, 2500), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_FALSE(l.stalled(at(30999)));
  EXPECT_TRUE(l.stalled(at(31000)));
  // The base stays at 0, yet naming a chunk that was sent counts as progress at 20000 and puts the
  // stall off to 50000.
  EXPECT_FALSE(l.on_ack(0, std::vector<std::uint32_t>{1}, at(20000)));
  EXPECT_FALSE(l.stalled(at(49999)));
  EXPECT_TRUE(l.stalled(at(50000)));
  // The same ack again moves nothing.
  EXPECT_FALSE(l.on_ack(0, std::vector<std::uint32_t>{1}, at(25000)));
  EXPECT_TRUE(l.stalled(at(50000)));
}

// ---------------------------------------------------------------- offers

BlobOffer offer_of(BlobKind kind, std::uint64_t size, std::uint32_t chunk_bytes = 1000) {
  BlobOffer o;
  o.session_id = "sess";
  o.xfer_id = 7;
  o.kind = kind;
  o.name = kind == BlobKind::ClipboardPng ? "clipboard.png" : "f.bin";
  o.mime = kind == BlobKind::ClipboardPng ? "image/png" : "application/octet-stream";
  o.size = size;
  o.chunk_bytes = chunk_bytes;
  return o;
}

// Takes clipboard images of up to 0x400000 = 4194304 bytes at once and refuses files.
const OfferLimits kViewerPng{0x400000, 0, 4, false, true};
// Leaves files pending for a later decision and refuses images, although its first limit is the
// same as above.
const OfferLimits kHostFiles{0x400000, MAX_BLOB_BYTES, 16, true, false};

// An offer ends in one of three ways. Refuse holds both the decline for the peer, with a short
// reason, and the detailed error for this side; Accept holds a running receiver and its answer;
// Pending holds the offer until someone decides.
TEST(BlobOffers, Verdicts) {
  {
    auto v = BlobReceiver::on_offer(offer_of(BlobKind::File, 10), kViewerPng, at(0));
    auto* r = std::get_if<BlobReceiver::Refuse>(&v);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->decline, (BlobAccept{"sess", 7, false, 0, 0, "kind not accepted"}));
    EXPECT_EQ(r->error, BlobError::kind_not_accepted(BlobKind::File));
  }
  {
    // One byte over the cap is refused; the Accept case below offers exactly the cap and passes.
    auto v = BlobReceiver::on_offer(offer_of(BlobKind::ClipboardPng, 0x400001), kViewerPng, at(0));
    auto* r = std::get_if<BlobReceiver::Refuse>(&v);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->decline.reason, "over cap");
    EXPECT_EQ(r->error, BlobError::over_cap(4194305, 4194304));
  }
  {
    auto v = BlobReceiver::on_offer(offer_of(BlobKind::ClipboardPng, 0), kViewerPng, at(0));
    auto* r = std::get_if<BlobReceiver::Refuse>(&v);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->decline.reason, "malformed offer");
    EXPECT_EQ(r->error, BlobError::malformed("empty payload"));
  }
  {
    OfferLimits zero = kViewerPng;
    zero.window = 0;
    auto v = BlobReceiver::on_offer(offer_of(BlobKind::ClipboardPng, 0x400000), zero, at(0));
    auto* a = std::get_if<BlobReceiver::Accept>(&v);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->accept, (BlobAccept{"sess", 7, true, 0, 1, ""}));
    EXPECT_EQ(a->receiver.window(), 1u);
    EXPECT_EQ(a->receiver.state(), RecvState::Receiving);
    // 4194304 bytes in chunks of 1000 make 4194 full ones and a short last one.
    EXPECT_EQ(a->receiver.total(), 4195u);
  }
  {
    OfferLimits wide = kHostFiles;
    wide.window = 100;
    BlobOffer o = offer_of(BlobKind::File, 10);
    o.dest_root = "home";
    auto v = BlobReceiver::on_offer(o, wide, at(0));
    auto* p = std::get_if<BlobReceiver::Pending>(&v);
    ASSERT_TRUE(p);
    // The window is clamped before the offer is parked, so a later answer starts from 16 and not
    // from 100.
    EXPECT_EQ(p->offer.window, 16u);
    EXPECT_EQ(p->offer.offer, o);
    EXPECT_EQ(std::move(p->offer).decline("no destination"), (BlobAccept{"sess", 7, false, 0, 0, "no destination"}));
  }
  {
    auto v = BlobReceiver::on_offer(offer_of(BlobKind::ClipboardPng, 5), kHostFiles, at(0));
    EXPECT_TRUE(std::holds_alternative<BlobReceiver::Refuse>(v));  // the host takes no images here
  }
}

// ---------------------------------------------------------------- in-memory receiver

BlobReceiver png_receiver(std::uint64_t size, std::uint32_t chunk_bytes, std::uint64_t now = 0,
                          const Bytes* data = nullptr) {
  // The digest covers all of data, not just size bytes of it. BadChunksEndTheReceiver relies on
  // this: it offers 2000 bytes with the digest of 5000 to get a mismatch.
  BlobOffer o = offer_of(BlobKind::ClipboardPng, size, chunk_bytes);
  o.sha256 = data ? sha256(*data) : Sha256{};
  o.sensitive = true;
  auto v = BlobReceiver::on_offer(o, kViewerPng, at(now));
  // std::get throws unless the verdict was Accept, so size and chunk_bytes must stay within what
  // kViewerPng takes.
  return std::move(std::get<BlobReceiver::Accept>(v).receiver);
}

// Cuts chunk index out of p, and min shortens the last one. The index must lie inside the payload,
// or start would pass end; tests that need a bad index build a good chunk and change its index
// afterwards.
BlobChunk chunk_of(const Bytes& p, std::uint32_t chunk_bytes, std::uint32_t index) {
  const std::size_t start = static_cast<std::size_t>(index) * chunk_bytes;
  const std::size_t end = std::min(p.size(), start + chunk_bytes);
  return BlobChunk{"sess", 7, index, Bytes(p.begin() + start, p.begin() + end)};
}

// Tells three outcomes apart in one string: an error by its text, a chunk taken without an ack
// being due as "-", and an ack by its next index and missing list.
std::string ack_text(const BlobResult<std::optional<BlobAck>>& r) {
  if (!r) return r.error().to_string();
  if (!*r) return "-";
  std::string s = "next " + std::to_string((*r)->next_needed) + " missing [";
  for (std::size_t i = 0; i < (*r)->missing.size(); ++i) s += (i ? "," : "") + std::to_string((*r)->missing[i]);
  return s + "]";
}

// Chunks 1 and 3 complete a pair and trigger an ack. Chunk 4 is alone but the last one, so it is
// acknowledged without waiting for a partner.
TEST(BlobMemoryReceiver, AcknowledgesEverySecondChunkInOrder) {
  const Bytes p = payload(5000);
  BlobReceiver r = png_receiver(5000, 1000, 0, &p);
  EXPECT_TRUE(r.sensitive());
  const std::string want[] = {"-", "next 2 missing []", "-", "next 4 missing []", "next 5 missing []"};
  for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(ack_text(r.on_chunk(chunk_of(p, 1000, i), at(10 + i))), want[i]) << i;
  const auto got = r.finish([](corvane_proto::ByteView b) { return sha256(b); });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, p);
  EXPECT_EQ(r.state(), RecvState::Finished);
  // A finished receiver takes neither another finish nor more chunks, but can still build the done
  // message for the peer.
  EXPECT_EQ(r.finish(sha256).error(), BlobError::wrong_state("finish after the transfer ended"));
  EXPECT_EQ(r.on_chunk(chunk_of(p, 1000, 0), at(20)).error(), BlobError::wrong_state("chunk after the transfer ended"));
  EXPECT_EQ(r.done(true, ""), (BlobDone{"sess", 7, true, ""}));
}

TEST(BlobMemoryReceiver, GapsAndDuplicatesAreAcknowledgedAtOnce) {
  const Bytes p = payload(5000);
  BlobReceiver r = png_receiver(5000, 1000, 0, &p);
  EXPECT_EQ(r.ack(), (BlobAck{"sess", 7, 0, {}}));  // before any chunk
  EXPECT_EQ(ack_text(r.on_chunk(chunk_of(p, 1000, 0), at(1))), "-");
  // Chunk 2 leaves 1 open, so the ack goes out at once, without waiting for the pair, and lets the
  // sender fill the gap early.
  EXPECT_EQ(ack_text(r.on_chunk(chunk_of(p, 1000, 2), at(2))), "next 1 missing [1]");
  EXPECT_EQ(ack_text(r.on_chunk(chunk_of(p, 1000, 4), at(3))), "next 1 missing [1,3]");
  // Chunk 2 was already held, so filling 1 moves the next index by two, to 3.
  EXPECT_EQ(ack_text(r.on_chunk(chunk_of(p, 1000, 1), at(4))), "next 3 missing [3]");
  // A duplicate: an immediate ack, nothing else changes (not even the clock).
  EXPECT_EQ(ack_text(r.on_chunk(chunk_of(p, 1000, 0), at(5000))), "next 3 missing [3]");
  // Chunk 1, at 4, was the last new one.
  EXPECT_EQ(r.last_progress(), at(4));
  EXPECT_EQ(r.held(), 4u);
  // Finishing too early is an error that keeps the receiver alive, so the last chunk can still
  // arrive and finish can be called again.
  EXPECT_EQ(r.finish(sha256).error(), BlobError::incomplete(4, 5));
  EXPECT_EQ(r.state(), RecvState::Receiving);
  EXPECT_EQ(ack_text(r.on_chunk(chunk_of(p, 1000, 3), at(6))), "next 5 missing []");
  EXPECT_TRUE(r.finish(sha256));
}

// A chunk of this transfer with a bad index or length ends the receiver. One from another session
// is only refused, so stray traffic cannot stop a running transfer.
TEST(BlobMemoryReceiver, BadChunksEndTheReceiver) {
  const Bytes p = payload(5000);
  {
    BlobReceiver r = png_receiver(5000, 1000, 0, &p);
    BlobChunk past = chunk_of(p, 1000, 4);
    past.index = 5;
    EXPECT_EQ(r.on_chunk(past, at(1)).error(), BlobError::chunk_out_of_range(5, 5));
    EXPECT_EQ(r.state(), RecvState::Ended);
  }
  {
    BlobReceiver r = png_receiver(5000, 1000, 0, &p);
    BlobChunk short_last = chunk_of(p, 1000, 4);
    short_last.data.pop_back();
    EXPECT_EQ(r.on_chunk(short_last, at(1)).error(), BlobError::chunk_length_mismatch(4, 999, 1000));
    EXPECT_EQ(r.state(), RecvState::Ended);
  }
  {
    BlobReceiver r = png_receiver(5000, 1000, 0, &p);
    BlobChunk foreign = chunk_of(p, 1000, 0);
    foreign.session_id = "other";
    EXPECT_EQ(r.on_chunk(foreign, at(1)).error(), BlobError::unknown_transfer());
    EXPECT_EQ(r.state(), RecvState::Receiving);
    EXPECT_EQ(r.abort(AbortBy::Receiver, "bad chunk"), (BlobAbort{"sess", 7, AbortBy::Receiver, "bad chunk"}));
    EXPECT_EQ(r.state(), RecvState::Ended);
  }
  {
    BlobReceiver r = png_receiver(2000, 1000, 0, &p);  // digest of another payload
    ASSERT_TRUE(r.on_chunk(chunk_of(p, 1000, 0), at(1)));
    ASSERT_TRUE(r.on_chunk(chunk_of(p, 1000, 1), at(1)));
    EXPECT_EQ(r.finish(sha256).error(), BlobError::digest_mismatch());
    EXPECT_EQ(r.state(), RecvState::Ended);
  }
}

// The limit counts from chunk 0 at 1000, not from the offer at 100 or the duplicate at 30999, so
// it falls at 31000. Ending drops what was held, and later ticks do not report the timeout again.
TEST(BlobMemoryReceiver, TimesOutThirtySecondsAfterTheLastNewChunk) {
  const Bytes p = payload(3000);
  BlobReceiver r = png_receiver(3000, 1000, 100, &p);
  ASSERT_TRUE(r.on_chunk(chunk_of(p, 1000, 0), at(1000)));
  ASSERT_TRUE(r.on_tick(at(30999)));
  ASSERT_TRUE(r.on_chunk(chunk_of(p, 1000, 0), at(30999)));  // a duplicate does not count
  EXPECT_EQ(r.on_tick(at(31000)).error(), BlobError::timed_out());
  EXPECT_EQ(r.state(), RecvState::Ended);
  EXPECT_EQ(r.held(), 0u);
  EXPECT_TRUE(r.on_tick(at(90000)));
}

TEST(BlobMemoryReceiver, TheMissingListIsBounded) {
  // A hostile sender's far chunk cannot make the receiver list millions of
  // indexes in one acknowledgement.
  OfferLimits big = kViewerPng;
  // Raised because 8000000 is above the normal cap of 4194304 and the offer would be refused.
  big.png_cap = 8'000'000;
  BlobOffer o = offer_of(BlobKind::ClipboardPng, 8'000'000, 1);
  auto v = BlobReceiver::on_offer(o, big, at(0));
  BlobReceiver r = std::move(std::get<BlobReceiver::Accept>(v).receiver);
  // This is the last of 8000000 one-byte chunks, so 7999999 before it are missing. The ack lists
  // only the first MAX_ACK_MISSING, counted from 0, where the sender needs to begin.
  auto a = r.on_chunk(BlobChunk{"sess", 7, 7'999'999, Bytes{1}}, at(1));
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->missing.size(), MAX_ACK_MISSING);
  EXPECT_EQ((*a)->missing.front(), 0u);
  EXPECT_EQ((*a)->missing.back(), MAX_ACK_MISSING - 1);
}

// ---------------------------------------------------------------- streaming receiver

using MemStream = StreamingBlobReceiver<MemorySink, Sha256Hasher>;

// Keeps a streaming receiver together with what a test compares it to. record is shared with the
// sink, which is moved into the receiver, so the written data and the discard count stay readable
// from outside. rx is optional because the receiver exists only once start has run.
struct Stream {
  std::shared_ptr<SinkRecord> record = std::make_shared<SinkRecord>();
  Bytes data;
  std::optional<MemStream> rx;
  BlobAccept accept;
};

Stream stream(std::size_t size, std::uint32_t chunk_bytes, std::uint16_t window, BlobKind kind = BlobKind::File,
              std::uint64_t now = 0) {
  Stream s;
  s.data = payload(size);
  BlobOffer o = offer_of(kind, size, chunk_bytes);
  o.sha256 = sha256(s.data);
  // start takes the window directly and gives back the accept to send, with no verdict on limits
  // in between.
  auto [rx, accept] = MemStream::start(o, window, MemorySink(s.record), Sha256Hasher(), at(now));
  s.rx.emplace(std::move(rx));
  s.accept = accept;
  return s;
}

TEST(BlobStreamingReceiver, StartClampsTheWindowByKind) {
  EXPECT_EQ(stream(10, 1, 0).accept, (BlobAccept{"sess", 7, true, 0, 1, ""}));
  EXPECT_EQ(stream(10, 1, 100).accept.window, 16u);
  EXPECT_EQ(stream(10, 1, 9, BlobKind::ClipboardPng).accept.window, 4u);
}

// Windows 1 and 3 acknowledge every chunk, 4 and 16 every second one and the last. With a window
// of 1, waiting for a pair would stall both ends, because the sender may not send chunk 1 before
// chunk 0 is acknowledged.
TEST(BlobStreamingReceiver, AckCadenceByWindow) {
  struct Case {
    std::uint16_t window;
    std::vector<std::string> acks;  // after chunks 0..4 in order
  } cases[] = {
      {1, {"next 1 missing []", "next 2 missing []", "next 3 missing []", "next 4 missing []", "next 5 missing []"}},
      {3, {"next 1 missing []", "next 2 missing []", "next 3 missing []", "next 4 missing []", "next 5 missing []"}},
      {4, {"-", "next 2 missing []", "-", "next 4 missing []", "next 5 missing []"}},
      {16, {"-", "next 2 missing []", "-", "next 4 missing []", "next 5 missing []"}},
  };
  for (const auto& c : cases) {
    Stream s = stream(5000, 1000, c.window);
    for (std::uint32_t i = 0; i < 5; ++i) {
      EXPECT_EQ(ack_text(s.rx->on_chunk(chunk_of(s.data, 1000, i), at(i))), c.acks[i]) << c.window << " " << i;
    }
    ASSERT_TRUE(s.rx->finish());
    EXPECT_EQ(s.rx->state(), RecvState::Finished);
    EXPECT_EQ(s.record->data, s.data);
    EXPECT_EQ(s.record->discards, 0);
  }
}

TEST(BlobStreamingReceiver, EarlyChunksWaitAndAreWrittenInOrder) {
  Stream s = stream(6000, 1000, 16);
  EXPECT_EQ(ack_text(s.rx->on_chunk(chunk_of(s.data, 1000, 2), at(1))), "next 0 missing [0,1]");
  EXPECT_EQ(ack_text(s.rx->on_chunk(chunk_of(s.data, 1000, 4), at(2))), "next 0 missing [0,1,3]");
  // The sink takes bytes in order only, so chunks 2 and 4 wait in memory until 0 arrives.
  EXPECT_TRUE(s.record->data.empty());
  EXPECT_EQ(ack_text(s.rx->on_chunk(chunk_of(s.data, 1000, 0), at(3))), "next 1 missing [1,3]");
  EXPECT_EQ(ack_text(s.rx->on_chunk(chunk_of(s.data, 1000, 2), at(4))), "next 1 missing [1,3]");  // duplicate
  // Chunk 1 releases the waiting chunk 2 as well, so both are written and the next index is 3.
  EXPECT_EQ(ack_text(s.rx->on_chunk(chunk_of(s.data, 1000, 1), at(5))), "next 3 missing [3]");
  // The count is of chunks written in order: 4 has arrived but still waits, so it is 3 and not 4.
  // The in-memory receiver counts every chunk it holds.
  EXPECT_EQ(s.rx->finish().error(), BlobError::incomplete(3, 6));
  EXPECT_EQ(ack_text(s.rx->on_chunk(chunk_of(s.data, 1000, 3), at(6))), "-");  // in order again: every second
  EXPECT_EQ(s.rx->pending(), 0u);
  // Chunk 5 is the last one, so it is acknowledged at once.
  EXPECT_EQ(ack_text(s.rx->on_chunk(chunk_of(s.data, 1000, 5), at(7))), "next 6 missing []");
  EXPECT_EQ(ack_text(s.rx->on_chunk(chunk_of(s.data, 1000, 0), at(8))), "next 6 missing []");
  ASSERT_TRUE(s.rx->finish());
  EXPECT_EQ(s.record->data, s.data);
}

TEST(BlobStreamingReceiver, TooManyEarlyChunksEndTheTransfer) {
  Stream s = stream(20, 1, 16);
  // Chunk 0 is held back, so none of these can be written and each adds to the waiting chunks, up
  // to 16.
  for (std::uint32_t i = 1; i <= 16; ++i) ASSERT_TRUE(s.rx->on_chunk(chunk_of(s.data, 1, i), at(i))) << i;
  EXPECT_EQ(s.rx->pending(), 16u);
  // The seventeenth waiting chunk ends the transfer, which bounds the memory a sender can tie up
  // by withholding chunk 0.
  EXPECT_EQ(s.rx->on_chunk(chunk_of(s.data, 1, 17), at(17)).error(), BlobError::too_many_pending(16, 16));
  EXPECT_EQ(s.rx->state(), RecvState::Ended);
  EXPECT_EQ(s.rx->pending(), 0u);
  EXPECT_EQ(s.record->discards, 1);
}

// Each way of failing must discard the partial output exactly once, even when an abort or a second
// failure follows.
TEST(BlobStreamingReceiver, FailuresDiscardTheSinkOnce) {
  {
    Stream s = stream(3000, 1000, 16);
    ASSERT_TRUE(s.rx->on_chunk(chunk_of(s.data, 1000, 0), at(1)));
    BlobChunk past = chunk_of(s.data, 1000, 2);
    past.index = 3;
    EXPECT_EQ(s.rx->on_chunk(past, at(2)).error(), BlobError::chunk_out_of_range(3, 3));
    EXPECT_EQ(s.record->discards, 1);
    EXPECT_TRUE(s.record->data.empty());
    // The driver aborts afterwards: the abort is built, the sink is not discarded twice.
    EXPECT_EQ(s.rx->abort("bad chunk"), (BlobAbort{"sess", 7, AbortBy::Receiver, "bad chunk"}));
    EXPECT_EQ(s.record->discards, 1);
  }
  {
    Stream s = stream(3000, 1000, 16);
    BlobChunk longer = chunk_of(s.data, 1000, 1);
    longer.data.push_back(0);
    EXPECT_EQ(s.rx->on_chunk(longer, at(1)).error(), BlobError::chunk_length_mismatch(1, 1001, 1000));
    EXPECT_EQ(s.record->discards, 1);
  }
  {
    Stream s = stream(3000, 1000, 16);
    // Chunk 0 releases the held chunk 1, so a single call has 2000 bytes to write against a limit
    // of 1500.
    s.record->fail_after_bytes = 1500;
    ASSERT_TRUE(s.rx->on_chunk(chunk_of(s.data, 1000, 1), at(1)));  // held, not written
    EXPECT_EQ(s.rx->on_chunk(chunk_of(s.data, 1000, 0), at(2)).error(), BlobError::sink_write("write failed"));
    EXPECT_EQ(s.rx->state(), RecvState::Ended);
    EXPECT_EQ(s.record->discards, 1);
  }
  {
    Stream s = stream(3000, 1000, 16);
    EXPECT_EQ(s.rx->abort("peer aborted"), (BlobAbort{"sess", 7, AbortBy::Receiver, "peer aborted"}));
    EXPECT_EQ(s.rx->state(), RecvState::Ended);
    EXPECT_EQ(s.record->discards, 1);
    // fail hands back the error it was given even when the transfer has already ended.
    EXPECT_EQ(s.rx->fail(BlobError::timed_out()), BlobError::timed_out());
    EXPECT_EQ(s.record->discards, 1);
  }
  {
    // A verified payload is never thrown away by a late abort.
    Stream s = stream(1000, 1000, 16);
    ASSERT_TRUE(s.rx->on_chunk(chunk_of(s.data, 1000, 0), at(1)));
    ASSERT_TRUE(s.rx->finish());
    (void)s.rx->abort("peer aborted");
    EXPECT_EQ(s.record->discards, 0);
    EXPECT_EQ(s.rx->state(), RecvState::Finished);
    EXPECT_EQ(s.record->data, s.data);
  }
}

TEST(BlobStreamingReceiver, ADigestMismatchDiscardsTheSink) {
  Stream s = stream(2000, 1000, 16);
  BlobChunk flipped = chunk_of(s.data, 1000, 1);
  // One flipped bit keeps the length right, so on_chunk takes the chunk and the damage shows only
  // in the digest at finish.
  flipped.data[10] ^= 0x01;
  ASSERT_TRUE(s.rx->on_chunk(chunk_of(s.data, 1000, 0), at(1)));
  ASSERT_TRUE(s.rx->on_chunk(flipped, at(2)));
  EXPECT_EQ(s.rx->finish().error(), BlobError::digest_mismatch());
  EXPECT_EQ(s.rx->state(), RecvState::Ended);
  // The bytes had already gone to the sink before they could be verified, so the mismatch has to
  // take them back.
  EXPECT_EQ(s.record->discards, 1);
  EXPECT_EQ(s.rx->finish().error(), BlobError::wrong_state("finish after the transfer ended"));
  EXPECT_EQ(s.rx->done(false, "verification failed"), (BlobDone{"sess", 7, false, "verification failed"}));
}

TEST(BlobStreamingReceiver, ProgressTimeMovesOnlyWithNewChunks) {
  Stream s = stream(3000, 1000, 16, BlobKind::File, 500);
  EXPECT_EQ(s.rx->last_progress(), at(500));
  ASSERT_TRUE(s.rx->on_chunk(chunk_of(s.data, 1000, 2), at(800)));  // early chunks count
  // Chunk 2 cannot be written yet, but its arrival shows that the peer is alive. The limit
  // therefore becomes 800 + 30000 = 30800.
  EXPECT_EQ(s.rx->last_progress(), at(800));
  ASSERT_TRUE(s.rx->on_chunk(chunk_of(s.data, 1000, 2), at(900)));  // duplicates do not
  EXPECT_EQ(s.rx->last_progress(), at(800));
  EXPECT_FALSE(s.rx->stalled(at(30799)));
  EXPECT_TRUE(s.rx->stalled(at(30800)));
  (void)s.rx->abort("gone");
  EXPECT_FALSE(s.rx->stalled(at(30800)));  // an ended transfer is not waited for
}

}  // namespace
}  // namespace blob_engine_test
