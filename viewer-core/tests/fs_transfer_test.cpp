/*
 * Drives FileTransfers by hand: a test makes a fresh object, feeds it frames through on_frame and
 * instants through tick or begin_send, and checks the frames and events that come back. A push
 * runs from begin_send through the host's accept, ticks that emit chunks, and acks, to a done; a
 * pull starts with a solicited offer and is then fed chunks. Instants are T0 plus an offset, so
 * nothing here sleeps or reads a clock. Expected ids rely on a fresh object starting at
 * 0x80000000, and the result of a pull is read from a sink record that outlives the transfer.
 */
#include "corvane_viewer_core/fs_transfer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvane_proto/message_type.h"
#include "corvane_testkit/blob_fakes.h"
#include "corvane_testkit/log_capture.h"

namespace fs_transfer_test {
namespace {

namespace ft = corvane_viewer_core::fs_transfer;
namespace blob = corvane_proto::blob;
namespace be = corvane_proto::blob_engine;
namespace mt = corvane_proto::msg_type;
using corvane_proto::Bytes;
using ft::FileTransfers;
using ft::SendRefusal;
using ft::TransferEvent;
using namespace std::chrono_literals;

// The instant the tests count from.
constexpr be::Instant T0{};

constexpr const char* kSid = "sess-1";
// 2^32 bytes, the largest size begin_send takes without the 0x08 bit. The one is widened to 64
// bits first, since shifting a 32-bit value by 32 is undefined.
constexpr std::uint64_t k4G = std::uint64_t{1} << 32;
// The size limit passed to each FileTransfers here. A file of exactly this size still goes through
// when 0x08 is set; one byte more does not.
constexpr std::uint64_t k2e45 = std::uint64_t{1} << 45;

// A source of `size` bytes, each the low byte of its offset.
class PatternSource final : public be::BlobByteSource {
 public:
  // The default argument is evaluated at each call, so a source made without one gets its own
  // counter. A caller's pointer must not be null, because read_chunk dereferences it.
  explicit PatternSource(std::shared_ptr<int> reads = std::make_shared<int>(0)) : reads_(std::move(reads)) {}
  // The source knows no end and gives exactly `len` bytes at any offset. The size told to
  // begin_send alone decides how much is read, which lets tests offer 2^45 bytes without holding
  // them.
  be::BlobResult<Bytes> read_chunk(std::uint64_t offset, std::size_t len) override {
    ++*reads_;
    Bytes b(len);
    // The cast keeps the offset modulo 256, so offset 257 gives byte 1. pattern_bytes must follow
    // the same rule, because a reassembled push is compared with it.
    for (std::size_t i = 0; i < len; ++i) b[i] = static_cast<std::uint8_t>(offset + i);
    return b;
  }

 private:
  std::shared_ptr<int> reads_;
};

ft::SourceBox pattern() { return ft::SourceBox(std::make_unique<PatternSource>()); }

Bytes pattern_bytes(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

std::vector<std::uint8_t> types(const ft::Frames& frames) {
  std::vector<std::uint8_t> t;
  for (const auto& f : frames) t.push_back(f.first);
  return t;
}

// Walks from the back, so of several events of type E the newest is returned, or null when there
// is none. The pointer points into `events`: keep that list alive while using it.
template <class E>
const E* last_of(const ft::Events& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (const auto* e = std::get_if<E>(&it->value)) return e;
  }
  return nullptr;
}

// Returns copies rather than pointers, so it may be called on a temporary list. Callers check the
// size as well, because a transfer must not report its failure twice.
std::vector<TransferEvent::Failed> failures(const ft::Events& events) {
  std::vector<TransferEvent::Failed> out;
  for (const auto& e : events) {
    if (const auto* f = std::get_if<TransferEvent::Failed>(&e.value)) out.push_back(*f);
  }
  return out;
}

// A wrong frame type is only recorded and the decoding still runs; value() then throws if the
// bytes are no chunk, which ends the test.
blob::BlobChunk chunk_of(const std::pair<std::uint8_t, Bytes>& frame) {
  EXPECT_EQ(frame.first, mt::BLOB_CHUNK);
  return blob::decode_chunk(frame.second).value();
}

// `start` is the first chunk index the host still wants: 0 asks for the whole file, and 3 for a
// file of three chunks asks for nothing more.
blob::BlobAccept accept_for(std::uint32_t id, std::uint16_t window = 16, std::uint32_t start = 0) {
  return blob::BlobAccept{kSid, id, true, start, window, ""};
}

// A push begun at `now` with a pattern source.
std::uint32_t begin(FileTransfers& t, std::uint64_t size, be::Instant now = T0, std::uint8_t caps = 0x06) {
  // The default caps 0x06 contain the file bit 0x02; 0x04 alone is refused with NoFileCap. The
  // slot is taken from here on, so a second begin_send gets Busy until this push ends.
  auto started = t.begin_send(caps, "a.bin", "application/octet-stream", pattern(), size, {}, "home", "inbox", now);
  EXPECT_TRUE(started.has_value());
  // 0 marks a refused push. It cannot be mistaken for a minted id, since those have the top bit
  // set.
  return started ? started->xfer_id : 0;
}

TEST(FileTransfersIds, RunFromTheTopHalfAndWrapBackToIt) {
  FileTransfers t(kSid, true, k2e45);
  EXPECT_EQ(t.mint_xfer_id(), 0x8000'0000u);
  EXPECT_EQ(t.mint_xfer_id(), 0x8000'0001u);
  // Jumps to the last 32-bit value instead of minting 2^31 ids. The next step must go to
  // 0x80000000; plain overflow would give 0 and leave the top half.
  t.set_next_xfer_id(0xFFFF'FFFF);
  EXPECT_EQ(t.mint_xfer_id(), 0xFFFF'FFFFu);
  EXPECT_EQ(t.mint_xfer_id(), 0x8000'0000u);
}

// The checks run in the order busy, size, id taken, file bit, shape. A refusal by either of the
// first two therefore leaves the id counter alone, while the later ones use up an id although no
// push starts.
TEST(FileTransfersSend, RefusalsComeInOrderAndTakeAnIdOnlyPastTheSizeCheck) {
  struct Case {
    const char* name;
    std::uint8_t caps;
    std::uint64_t size;
    bool busy;
    SendRefusal refusal;
    bool takes_id;
  } cases[] = {
      {"a push runs", 0x06, 10, true, SendRefusal::Busy, false},
      {"over 4 GiB without 0x08", 0x06, k4G + 1, false, SendRefusal::TooLarge, false},
      {"over 2^45 even with 0x08", 0x0E, k2e45 + 1, false, SendRefusal::TooLarge, false},
      {"no file bit", 0x04, 10, false, SendRefusal::NoFileCap, true},
      {"empty file", 0x06, 0, false, SendRefusal::BadShape, true},
      // Busy comes first even for a file the host could not take.
      {"busy beats too large", 0x00, k4G + 1, true, SendRefusal::Busy, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileTransfers t(kSid, true, k2e45);
    if (c.busy) begin(t, 10);
    // Read after the helper push, which takes an id of its own; read earlier, the busy cases would
    // seem to take one.
    const auto before = t.next_xfer_id();
    auto r = t.begin_send(c.caps, "a.bin", "application/octet-stream", pattern(), c.size, {}, "home", "", T0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.refusal);
    EXPECT_EQ(t.next_xfer_id() != before, c.takes_id);
  }
}

TEST(FileTransfersSend, FourGibibytesNeedNoLargeFileBitOneByteMoreDoes) {
  struct Case {
    std::uint64_t size;
    std::uint8_t caps;
    bool accepted;
  } cases[] = {
      {k4G, 0x06, true}, {k4G + 1, 0x06, false}, {k4G + 1, 0x0E, true}, {k2e45, 0x0E, true}, {k2e45 + 1, 0x0E, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Captured anew for each case, because the refusal line must appear exactly when that case is
    // refused.
    corvane_testkit::LogCapture logs;
    FileTransfers t(kSid, true, k2e45);
    auto r = t.begin_send(c.caps, "big", "application/octet-stream", pattern(), c.size, {}, "home", "", T0);
    EXPECT_EQ(r.has_value(), c.accepted);
    EXPECT_EQ(logs.contains("[CV-VIEW-FS] file refused locally: larger than the host can take"), !c.accepted);
    if (r) {
      // Decodes the frame that would go out, so a size cut to 32 bits on the wire would show: 2^32
      // + 1 would come back as 1.
      const auto offer = blob::decode_offer(r->offer.second).value();
      EXPECT_EQ(offer.size, c.size);
    }
  }
}

// Classes 0 to 2 get 64000-byte chunks and class 3 gets 16000. The class is set before begin_send
// because the offer already states the chunk size.
TEST(FileTransfersSend, TheOfferCarriesTheChunkSizeOfTheTransportClass) {
  struct Case {
    std::uint8_t klass;
    std::uint32_t chunk;
  } cases[] = {{0, 64000}, {1, 64000}, {2, 64000}, {3, 16000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.klass));
    FileTransfers t(kSid, true, k2e45);
    t.set_transport_class(c.klass);
    auto r = t.begin_send(0x06, "a.bin", "application/octet-stream", pattern(), 100000, {}, "home", "inbox", T0);
    ASSERT_TRUE(r.has_value());
    const auto offer = blob::decode_offer(r->offer.second).value();
    EXPECT_EQ(offer.chunk_bytes, c.chunk);
    EXPECT_EQ(offer.kind, blob::BlobKind::File);
    EXPECT_EQ(offer.xfer_id, 0x8000'0000u);
    EXPECT_EQ(offer.dest_root, "home");
    EXPECT_EQ(offer.dest_dir, "inbox");
    // The last field tells the direction: false for a push, true in the Started event that the
    // pull tests expect.
    EXPECT_EQ(r->started, (TransferEvent{TransferEvent::Started{"a.bin", 100000, 0x8000'0000u, false}}));
  }
}

// The override counts for classes 2 and 3 only. Class 0 is unpaced and class 1 paced whatever the
// override says, and a relay with no override keeps a rate of its own. The log line must appear
// just when the override takes effect.
TEST(FileTransfersSend, TheRelayBudgetOverrideAppliesOnlyOnRelaysAndSaysSo) {
  struct Case {
    std::uint8_t klass;
    ft::RelayBudget budget;
    bool logged;
    bool paced;
  } cases[] = {
      {2, ft::RelayBudget::unlimited(), true, false},
      {3, ft::RelayBudget::fixed(8e6), true, true},
      {0, ft::RelayBudget::unlimited(), false, false},
      {1, ft::RelayBudget::unlimited(), false, true},
      {2, ft::RelayBudget::none(), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.klass));
    corvane_testkit::LogCapture logs;
    FileTransfers t(kSid, true, k2e45);
    t.set_transport_class(c.klass);
    t.set_relay_budget(c.budget);
    begin(t, 1000);
    EXPECT_EQ(logs.contains("[CV-VIEW-FS] TEST SEAM ACTIVE: relay file budget overridden"), c.logged) << logs.dump();
    // An empty rate_bps means no pacing. Class 1 with an unlimited override must still have a
    // rate, which shows that the override was ignored there.
    EXPECT_EQ(t.outbound()->pacer.rate_bps.has_value(), c.paced);
    if (c.budget.kind == ft::RelayBudget::Kind::Fixed) {
      EXPECT_EQ(*t.outbound()->pacer.rate_bps, 8e6);
    }
  }
}

// A push of three chunks on the LAN: accept, ticks, acks, done.
TEST(FileTransfersSend, AcceptTicksAcksAndDoneCompleteThePush) {
  FileTransfers t(kSid, true, k2e45);
  // 128005 bytes make two full chunks and a last one of 5 bytes, so the short tail is covered too.
  const std::uint64_t size = 64000 * 2 + 5;
  const auto id = begin(t, size);
  // Nothing goes before the accept.
  EXPECT_TRUE(t.tick(T0 + 5ms).first.empty());
  // The accept only opens the window. Chunks are sent by the next tick, so this call returns
  // nothing.
  auto [f0, e0] = t.on_frame(accept_for(id), T0 + 10ms, false, {});
  EXPECT_TRUE(f0.empty());
  EXPECT_TRUE(e0.empty());
  auto [f1, e1] = t.tick(T0 + 20ms);
  ASSERT_EQ(types(f1), (std::vector<std::uint8_t>{mt::BLOB_CHUNK, mt::BLOB_CHUNK, mt::BLOB_CHUNK}));
  Bytes got;
  for (const auto& f : f1) {
    const auto c = chunk_of(f);
    got.insert(got.end(), c.data.begin(), c.data.end());
  }
  EXPECT_EQ(got, pattern_bytes(size));
  // The third field is the next index the host needs: 2 means chunks 0 and 1 are in, so progress
  // is 2 * 64000 = 128000.
  auto [f2, e2] = t.on_frame(blob::BlobAck{kSid, id, 2, {}}, T0 + 30ms, false, {});
  ASSERT_NE(last_of<TransferEvent::Progress>(e2), nullptr);
  EXPECT_EQ(last_of<TransferEvent::Progress>(e2)->done, 128000u);
  auto [f3, e3] = t.on_frame(blob::BlobAck{kSid, id, 3, {}}, T0 + 31ms, false, {});
  // Three chunks of 64000 would be 192000, so progress has to be cut to the real size of 128005.
  EXPECT_EQ(last_of<TransferEvent::Progress>(e3)->done, size);
  // State 2: every chunk is acked but the slot is still held. Only the host's done completes the
  // push, since the host may yet reject the file.
  EXPECT_EQ(t.outbound()->state, 2);
  // The host may store the file under another name. The Completed event carries both, the local
  // name first and the landed one second.
  auto [f4, e4] = t.on_frame(blob::BlobDone{kSid, id, true, "a (2).bin"}, T0 + 40ms, false, {});
  ASSERT_EQ(e4.size(), 1u);
  EXPECT_EQ(e4[0], (TransferEvent{TransferEvent::Completed{"a.bin", "a (2).bin", size, id, false}}));
  EXPECT_FALSE(t.has_outbound());
  // A late done finds no slot.
  EXPECT_TRUE(t.on_frame(blob::BlobDone{kSid, id, true, "x"}, T0 + 50ms, false, {}).second.empty());
}

TEST(FileTransfersSend, ResumingAtTheEndSendsNoChunk) {
  FileTransfers t(kSid, true, k2e45);
  const auto id = begin(t, 64000 * 3);
  // Three chunks have indexes 0 to 2, so a start of 3 is the highest valid one and means the host
  // has them all. The push goes straight to state 2 and waits for the done; a start beyond the
  // count is taken as a decline.
  t.on_frame(accept_for(id, 16, 3), T0 + 10ms, false, {});
  EXPECT_EQ(t.outbound()->state, 2);
  EXPECT_TRUE(t.tick(T0 + 20ms).first.empty());
}

TEST(FileTransfersSend, MissingIndexesAreResentOnceAndBadAcksFailThePush) {
  FileTransfers t(kSid, true, k2e45);
  // Eight chunks are more than the first window of four, so resends and new chunks compete for the
  // next frames.
  const auto id = begin(t, 64000 * 8);
  t.on_frame(accept_for(id), T0, false, {});
  auto first = t.tick(T0 + 10ms).first;  // chunks 0..3 (the unpaced window)
  ASSERT_EQ(first.size(), 4u);
  // The host has 0 and 2..3 but misses 1: one resend of 1, then the new 4.
  auto [f, e] = t.on_frame(blob::BlobAck{kSid, id, 1, {1}}, T0 + 20ms, false, {});
  ASSERT_FALSE(f.empty());
  // The resend has to come ahead of any new chunk, because the host can't write past the gap at 1.
  EXPECT_EQ(chunk_of(f[0]).index, 1u);
  // The same index named again while queued is not queued twice.
  auto [f2, e2] = t.on_frame(blob::BlobAck{kSid, id, 1, {1, 1}}, T0 + 21ms, false, {});
  std::size_t ones = 0;
  // Adds 1 for each frame with index 1. chunk_of also checks on the way that nothing but chunks
  // was sent.
  for (const auto& fr : f2) ones += chunk_of(fr).index == 1;
  EXPECT_LE(ones, 1u);
  EXPECT_LE(t.outbound()->ledger.resend_queue().size(), 1u);
  // An index past the end fails the push with no frame.
  auto [f3, e3] = t.on_frame(blob::BlobAck{kSid, id, 1, {9}}, T0 + 22ms, false, {});
  // Valid indexes are 0 to 7, so 9 makes the whole ack invalid. The push ends locally and the host
  // is sent no abort.
  EXPECT_TRUE(f3.empty());
  ASSERT_EQ(failures(e3).size(), 1u);
  EXPECT_EQ(failures(e3)[0].reason, "ack rejected");
  EXPECT_FALSE(t.has_outbound());
}

// The limit is 30 seconds from begin_send. The offer goes at 1000 ms, so 30999 is still one
// millisecond short and 31000 ends it. Starting away from T0 shows that the time counts from the
// offer and not from zero.
TEST(FileTransfersSend, AnUnansweredOfferTimesOutWithOneAbort) {
  FileTransfers t(kSid, true, k2e45);
  const auto id = begin(t, 1000, T0 + 1000ms);
  EXPECT_TRUE(t.tick(T0 + 30'999ms).first.empty());
  auto [f, e] = t.tick(T0 + 31'000ms);
  ASSERT_EQ(types(f), std::vector<std::uint8_t>{mt::BLOB_ABORT});
  const auto abort = blob::decode_abort(f[0].second).value();
  EXPECT_EQ(abort.by, blob::AbortBy::Sender);
  EXPECT_EQ(abort.reason, "timed out");
  EXPECT_EQ(abort.xfer_id, id);
  ASSERT_EQ(failures(e).size(), 1u);
  EXPECT_EQ(failures(e)[0].reason, "timed out");
  // The slot was freed with the abort, so later ticks must not send a second one.
  EXPECT_TRUE(t.tick(T0 + 40'000ms).first.empty());
}

TEST(FileTransfersSend, ChunksUnackedFor1500msGoAgain) {
  FileTransfers t(kSid, true, k2e45);
  const auto id = begin(t, 64000 * 2);
  t.on_frame(accept_for(id), T0, false, {});
  ASSERT_EQ(t.tick(T0 + 10ms).first.size(), 2u);
  // The chunks left at 10 ms: at 1509 they are 1499 ms old and stay quiet, at 1510 they reach 1500
  // and both go again, lowest index first.
  EXPECT_TRUE(t.tick(T0 + 1509ms).first.empty());
  const auto again = t.tick(T0 + 1510ms).first;
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(chunk_of(again[0]).index, 0u);
  EXPECT_EQ(chunk_of(again[1]).index, 1u);
}

// A failing source for the read-failure case.
class FailingSource final : public be::BlobByteSource {
 public:
  // Fails at the first read, with a text that differs from both the abort reason and the failure
  // reason the test expects, so a leaked source text would be noticed.
  be::BlobResult<Bytes> read_chunk(std::uint64_t, std::size_t) override {
    return std::unexpected(be::BlobError::source_read("local read failed"));
  }
};

TEST(FileTransfersSend, EveryEndOfAPushGivesExactlyOneFailure) {
  using Step = std::function<ft::Events(FileTransfers&, std::uint32_t, ft::Frames&)>;
  // Wraps a frame as a step that delivers it 100 ms in. The frame is captured by value, because
  // the step runs long after the argument of `on` is gone.
  auto on = [](corvane_viewer_core::blob_frame::BlobFrame frame) {
    return Step([frame](FileTransfers& t, std::uint32_t, ft::Frames& out) {
      auto [f, e] = t.on_frame(frame, T0 + 100ms, false, {});
      out = std::move(f);
      return e;
    });
  };
  struct Case {
    const char* name;
    bool accept_first;
    Step step;
    std::string reason;
    std::vector<std::uint8_t> frames;  // what the end sends
  };
  // The cases are built before any push exists, so the id is written out here; the loop asserts
  // that begin really returns it.
  const std::uint32_t id = 0x8000'0000;
  std::vector<Case> cases;
  cases.push_back({"declined", false, on(blob::BlobAccept{kSid, id, false, 0, 0, "no room"}), "declined by the host", {}});
  cases.push_back({"accept of another session", false, on(blob::BlobAccept{"other", id, true, 0, 16, ""}),
                   "declined by the host", {}});
  // The push has three chunks, so resuming at 99 makes no sense and the accept counts as a
  // decline.
  cases.push_back({"resume past the end", false, on(blob::BlobAccept{kSid, id, true, 99, 16, ""}),
                   "declined by the host", {}});
  cases.push_back({"done not ok", true, on(blob::BlobDone{kSid, id, false, "digest"}), "the host rejected the file", {}});
  cases.push_back({"abort by the host", true, on(blob::BlobAbort{kSid, id, blob::AbortBy::Receiver, "x"}),
                   "aborted by the host", {}});
  cases.push_back({"ack of another session", true, on(blob::BlobAck{"other", id, 1, {}}), "ack rejected", {}});
  cases.push_back({"refused by the host's file service", true,
                   Step([](FileTransfers& t, std::uint32_t xfer, ft::Frames&) {
                     // on_send_refused returns events only, so `frames` stays empty. The text
                     // given to it becomes the failure reason unchanged.
                     return t.on_send_refused(xfer, "permission_denied");
                   }),
                   "permission_denied", {}});
  // Of these ends only the cancel sends a frame. It starts on this side, so the host has to be
  // told; the others are reactions to something the host sent.
  cases.push_back({"cancel", true, Step([](FileTransfers& t, std::uint32_t, ft::Frames& out) {
                     auto [f, e] = t.cancel();
                     out = std::move(f);
                     return e;
                   }),
                   "cancelled", {mt::BLOB_ABORT}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileTransfers t(kSid, true, k2e45);
    ASSERT_EQ(begin(t, 64000 * 3), id);
    // Declines have to meet an unanswered offer, while the later ends need a push that is already
    // accepted.
    if (c.accept_first) t.on_frame(accept_for(id), T0, false, {});
    ft::Frames frames;
    const auto events = c.step(t, id, frames);
    // Counts every event and not only failures, so a stray Progress or Completed beside the
    // failure is caught as well.
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(failures(events).size(), 1u);
    EXPECT_EQ(failures(events)[0].reason, c.reason);
    EXPECT_FALSE(failures(events)[0].inbound);
    EXPECT_EQ(types(frames), c.frames);
    // A slot left behind would pass the 30-second limit by the tick at 100 seconds and report a
    // second failure.
    EXPECT_FALSE(t.has_outbound());
    // Nothing more comes of it.
    EXPECT_TRUE(t.tick(T0 + 100'000ms).second.empty());
  }
}

TEST(FileTransfersSend, AFailedReadAbortsWithoutRetrying) {
  FileTransfers t(kSid, true, k2e45);
  auto r = t.begin_send(0x06, "a.bin", "application/octet-stream", ft::SourceBox(std::make_unique<FailingSource>()),
                        64000 * 2, {}, "home", "", T0);
  ASSERT_TRUE(r);
  t.on_frame(accept_for(r->xfer_id), T0, false, {});
  auto [f, e] = t.tick(T0 + 10ms);
  // Two chunks were due, yet a single abort is the whole output: the first failed read ends the
  // push, with no later chunk and no retry.
  ASSERT_EQ(types(f), std::vector<std::uint8_t>{mt::BLOB_ABORT});
  EXPECT_EQ(blob::decode_abort(f[0].second)->reason, "source read failed");
  ASSERT_EQ(failures(e).size(), 1u);
  EXPECT_EQ(failures(e)[0].reason, "the local file could not be read");
}

// With nothing running, cancel must not send an abort, report an event or log a cancellation.
TEST(FileTransfersBoth, CancelOrResetWithNothingRunningDoNothing) {
  corvane_testkit::LogCapture logs;
  FileTransfers t(kSid, true, k2e45);
  auto [f, e] = t.cancel();
  EXPECT_TRUE(f.empty());
  EXPECT_TRUE(e.empty());
  EXPECT_FALSE(logs.contains("[CV-VIEW-FS] transfer cancelled"));
  // reset during a push: nothing sent, no event, and the ids go on.
  begin(t, 1000);
  t.set_video_rate(4e6);
  t.reset();
  EXPECT_FALSE(t.has_outbound());
  EXPECT_FALSE(t.video_rate());
  // The push took 0x80000000, so the next id is one higher. Starting over after a reset could give
  // a new transfer the id of one whose frames are still on the way.
  EXPECT_EQ(t.mint_xfer_id(), 0x8000'0001u);
}

// ---------------------------------------------------------------- pulls

struct PullRig {
  // The second argument allows local files; with false, solicited file offers are declined by
  // policy.
  FileTransfers t{kSid, true, k2e45};
  // Shared with the MemorySink that the transfer owns. The record stays readable after the pull
  // has ended and dropped its sink, which is when most checks run.
  std::shared_ptr<corvane_testkit::SinkRecord> sink = std::make_shared<corvane_testkit::SinkRecord>();
  int opened = 0;

  ft::OpenDestination open() {
    // The opener captures `this`, so the rig must stay in place while the opener is in use.
    // `opened` counts how often a destination was really asked for.
    return [this](const blob::BlobOffer&) -> std::optional<std::pair<ft::SinkBox, ft::HasherBox>> {
      ++opened;
      return std::pair{ft::SinkBox(std::make_unique<corvane_testkit::MemorySink>(sink)),
                       ft::HasherBox(std::make_unique<be::Sha256Hasher>())};
    };
  }

  blob::BlobOffer offer(const Bytes& payload, std::uint32_t chunk, std::uint32_t id = 0x8000'0005) {
    // The digest is taken from the full payload, so a changed byte in a later chunk no longer
    // matches it. The default id equals the one in chunk(), which ties the two together.
    return blob::BlobOffer{kSid, id, blob::BlobKind::File, "report.pdf", "application/octet-stream",
                           payload.size(), be::sha256(payload), chunk, "", "", false};
  }

  std::pair<ft::Frames, ft::Events> chunk(const Bytes& payload, std::uint32_t chunk_bytes, std::uint32_t index,
                                          be::Instant now, std::uint32_t id = 0x8000'0005) {
    // Widened before multiplying, so the offset is computed in 64 bits.
    const auto begin = std::uint64_t{index} * chunk_bytes;
    // The last chunk may be short: 25 bytes in chunks of 10 give index 2 the offset 20 and the
    // length 5.
    const auto len = be::expected_chunk_len(payload.size(), chunk_bytes, index);
    Bytes data(payload.begin() + static_cast<std::ptrdiff_t>(begin),
               payload.begin() + static_cast<std::ptrdiff_t>(begin + len));
    return t.on_frame(blob::BlobChunk{kSid, id, index, std::move(data)}, now, false, {});
  }
};

// A decline is an ordinary accept frame with accepted false, a zero window and a reason. Only the
// refusal by local policy also raises a Failed event; the others are answered to the host and
// nothing more.
TEST(FileTransfersPull, OffersAreDeclinedForEachReasonInOrder) {
  struct Case {
    const char* name;
    blob::BlobKind kind;
    bool solicited;
    bool running;
    bool local_files;
    bool destination;
    std::string reason;
    bool failed_event;
  } cases[] = {
      {"clipboard lane", blob::BlobKind::ClipboardPng, true, false, true, true, "wrong lane", false},
      {"not requested", blob::BlobKind::File, false, false, true, true, "not requested", false},
      {"a pull runs", blob::BlobKind::File, true, true, true, true, "a transfer is already in progress", false},
      {"no local files", blob::BlobKind::File, true, false, false, true, "kind not accepted", true},
      {"no destination", blob::BlobKind::File, true, false, true, false, "no destination", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvane_testkit::LogCapture logs;
    // The tested object is this one, not rig.t, because local_files varies by case. The rig only
    // lends its opener and offer builder.
    FileTransfers t(kSid, c.local_files, k2e45);
    PullRig rig;
    auto open = rig.open();
    ft::OpenDestination none = [](const blob::BlobOffer&) { return std::nullopt; };
    // Runs a first pull under an id ending in 9. The offer under test ends in 5, so the check on
    // running_pull shows that the decline left the first pull in place.
    if (c.running) t.on_frame(rig.offer(Bytes(10, 1), 64000, 0x8000'0009), T0, true, open);
    auto offer = rig.offer(Bytes(10, 1), 64000);
    offer.kind = c.kind;
    auto [f, e] = t.on_frame(offer, T0, c.solicited, c.destination ? open : none);
    ASSERT_EQ(types(f), std::vector<std::uint8_t>{mt::BLOB_ACCEPT});
    const auto accept = blob::decode_accept(f[0].second).value();
    EXPECT_FALSE(accept.accepted);
    EXPECT_EQ(accept.window, 0);
    EXPECT_EQ(accept.start_index, 0u);
    EXPECT_EQ(accept.reason, c.reason);
    EXPECT_EQ(failures(e).size(), c.failed_event ? 1u : 0u);
    if (c.failed_event) {
      EXPECT_EQ(failures(e)[0].reason, "refused by local policy");
    }
    if (c.running) {
      EXPECT_EQ(t.running_pull(), 0x8000'0009u);
    }
    if (!c.solicited) {
      ASSERT_TRUE(logs.find("[CV-VIEW-FS] unsolicited file offer declined"));
      EXPECT_EQ(*logs.find("[CV-VIEW-FS] unsolicited file offer declined")->field("total"), "1");
      // The first offer logged a total of 1. A second on the same object must raise the count to
      // 2, so the counter is kept per object and not per offer.
      t.on_frame(offer, T0, false, open);
      EXPECT_EQ(t.unsolicited_offers(), 2u);
    }
  }
}

TEST(FileTransfersPull, ChunksOutOfOrderAreEachAckedAndWrittenInOrder) {
  PullRig rig;
  const Bytes payload = pattern_bytes(25);
  auto [fa, ea] = rig.t.on_frame(rig.offer(payload, 10), T0, true, rig.open());
  ASSERT_EQ(types(fa), std::vector<std::uint8_t>{mt::BLOB_ACCEPT});
  EXPECT_TRUE(blob::decode_accept(fa[0].second)->accepted);
  EXPECT_EQ(blob::decode_accept(fa[0].second)->window, 16);
  ASSERT_EQ(ea.size(), 1u);
  EXPECT_EQ(ea[0], (TransferEvent{TransferEvent::Started{"report.pdf", 25, 0x8000'0005, true}}));
  EXPECT_EQ(rig.opened, 1);

  // Three chunks of 10, 10 and 5 bytes arrive last first. Each gap is acked at once with the list
  // of what is missing, so the host can resend without waiting.
  auto [f2, e2] = rig.chunk(payload, 10, 2, T0 + 1ms);
  ASSERT_EQ(types(f2), std::vector<std::uint8_t>{mt::BLOB_ACK});
  EXPECT_EQ(blob::decode_ack(f2[0].second)->next_needed, 0u);
  EXPECT_EQ(blob::decode_ack(f2[0].second)->missing, (std::vector<std::uint32_t>{0, 1}));
  auto [f1, e1] = rig.chunk(payload, 10, 1, T0 + 2ms);
  ASSERT_EQ(types(f1), std::vector<std::uint8_t>{mt::BLOB_ACK});
  EXPECT_EQ(blob::decode_ack(f1[0].second)->missing, (std::vector<std::uint32_t>{0}));
  // Chunks 1 and 2 are held back: the sink takes bytes in order, and chunk 0 is still missing.
  EXPECT_EQ(rig.sink->writes, 0);
  // Chunk 0 closes the gap, so all three are written in this call, the digest is checked, and the
  // ack goes out before the done.
  auto [f0, e0] = rig.chunk(payload, 10, 0, T0 + 3ms);
  EXPECT_EQ(types(f0), (std::vector<std::uint8_t>{mt::BLOB_ACK, mt::BLOB_DONE}));
  EXPECT_EQ(blob::decode_ack(f0[0].second)->next_needed, 3u);
  EXPECT_TRUE(blob::decode_done(f0[1].second)->ok);
  EXPECT_EQ(rig.sink->writes, 3);
  EXPECT_EQ(rig.sink->data, payload);
  // Progress reaches the size on the last chunk although 25 is not a
  // multiple of the chunk count.
  ASSERT_NE(last_of<TransferEvent::Progress>(e0), nullptr);
  EXPECT_EQ(last_of<TransferEvent::Progress>(e0)->done, 25u);
  ASSERT_NE(last_of<TransferEvent::Completed>(e0), nullptr);
  // The landed name is empty because it comes from a host's done, which a pull never receives.
  EXPECT_EQ(*last_of<TransferEvent::Completed>(e0),
            (TransferEvent::Completed{"report.pdf", std::nullopt, 25, 0x8000'0005, true}));
  EXPECT_EQ(rig.sink->discards, 0);
  EXPECT_FALSE(rig.t.has_inbound());
}

// Only a clean, ordered stream saves acks. A gap, a duplicate or the last chunk is acked at once,
// which is why the fifth chunk gets an ack despite its odd position.
TEST(FileTransfersPull, InOrderChunksAreAckedEverySecondOne) {
  PullRig rig;
  const Bytes payload = pattern_bytes(50);
  rig.t.on_frame(rig.offer(payload, 10), T0, true, rig.open());
  std::vector<std::size_t> acks;
  for (std::uint32_t i = 0; i < 5; ++i) acks.push_back(rig.chunk(payload, 10, i, T0 + std::chrono::milliseconds(1 + i)).first.size());
  // 1: none, 2: ack, 3: none, 4: ack, 5: ack and done.
  EXPECT_EQ(acks, (std::vector<std::size_t>{0, 1, 0, 1, 2}));
  EXPECT_EQ(rig.sink->data, payload);
}

TEST(FileTransfersPull, ADuplicateIsAckedAtOnceWithoutExtendingTheIdleTime) {
  PullRig rig;
  const Bytes payload = pattern_bytes(50);
  rig.t.on_frame(rig.offer(payload, 10), T0, true, rig.open());
  EXPECT_TRUE(rig.chunk(payload, 10, 0, T0 + 1000ms).first.empty());
  const auto dup = rig.chunk(payload, 10, 0, T0 + 20'000ms).first;
  ASSERT_EQ(types(dup), std::vector<std::uint8_t>{mt::BLOB_ACK});
  EXPECT_EQ(blob::decode_ack(dup[0].second)->next_needed, 1u);
  // The idle time counts from the last new chunk at 1000, not the duplicate.
  EXPECT_TRUE(rig.t.tick(T0 + 30'999ms).first.empty());
  // 1000 + 30000 = 31000. Had the duplicate at 20000 counted, the pull would have lived until
  // 50000, and a host repeating one chunk could hold the slot for good.
  auto [f, e] = rig.t.tick(T0 + 31'000ms);
  ASSERT_EQ(types(f), std::vector<std::uint8_t>{mt::BLOB_ABORT});
  EXPECT_EQ(blob::decode_abort(f[0].second)->reason, "timed out");
  EXPECT_EQ(blob::decode_abort(f[0].second)->by, blob::AbortBy::Receiver);
  ASSERT_EQ(failures(e).size(), 1u);
  EXPECT_EQ(failures(e)[0].reason, "timed out");
  EXPECT_EQ(rig.sink->discards, 1);
  EXPECT_TRUE(rig.sink->data.empty());
}

TEST(FileTransfersPull, EveryEndOfAPullGivesExactlyOneFailureAndDropsThePartialFile) {
  struct Case {
    const char* name;
    std::function<std::pair<ft::Frames, ft::Events>(PullRig&, const Bytes&)> step;
    std::string reason;
    std::vector<std::uint8_t> frames;
    std::string sent_reason;  // the abort's reason or the done's text
  };
  const std::vector<Case> cases = {
      {"digest mismatch",
       [](PullRig& r, const Bytes& p) {
         Bytes bad = p;
         // Flips one bit in the last byte. Index and length stay valid, so only the digest over
         // the whole file can tell.
         bad[29] ^= 1;
         r.chunk(bad, 10, 0, T0 + 1ms);
         r.chunk(bad, 10, 1, T0 + 1ms);
         // Only the result of the last chunk is returned. The ack for the second chunk belongs to
         // an earlier call, so the case expects a single ack and then the done.
         return r.chunk(bad, 10, 2, T0 + 1ms);
       },
       "verification failed", {mt::BLOB_ACK, mt::BLOB_DONE}, "verification failed"},
      {"chunk of the wrong length",
       [](PullRig& r, const Bytes&) {
         // Index 0 of this file must have 10 bytes; 3 are refused even though the index is right.
         return r.t.on_frame(blob::BlobChunk{kSid, 0x8000'0005, 0, Bytes(3, 0)}, T0 + 1ms, false, {});
       },
       "bad chunk", {mt::BLOB_ABORT}, "bad chunk"},
      {"chunk past the end",
       [](PullRig& r, const Bytes&) {
         // The length is that of a full chunk, so it is the index that fails: 30 bytes in chunks
         // of 10 have only 0 to 2.
         return r.t.on_frame(blob::BlobChunk{kSid, 0x8000'0005, 7, Bytes(10, 0)}, T0 + 1ms, false, {});
       },
       "bad chunk", {mt::BLOB_ABORT}, "bad chunk"},
      {"abort by the host",
       [](PullRig& r, const Bytes&) {
         return r.t.on_frame(blob::BlobAbort{kSid, 0x8000'0005, blob::AbortBy::Sender, "x"}, T0 + 1ms, false, {});
       },
       "aborted by the host", {}, ""},
      {"cancel", [](PullRig& r, const Bytes&) { return r.t.cancel(); }, "cancelled", {mt::BLOB_ABORT}, "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PullRig rig;
    const Bytes payload = pattern_bytes(30);
    rig.t.on_frame(rig.offer(payload, 10), T0, true, rig.open());
    auto [f, e] = c.step(rig, payload);
    // Counts failures only and leaves other events alone, since chunks that arrived may report
    // progress in the same call.
    ASSERT_EQ(failures(e).size(), 1u);
    EXPECT_EQ(failures(e)[0].reason, c.reason);
    EXPECT_TRUE(failures(e)[0].inbound);
    EXPECT_EQ(types(f), c.frames);
    if (!f.empty() && f.back().first == mt::BLOB_ABORT) {
      EXPECT_EQ(blob::decode_abort(f.back().second)->reason, c.sent_reason);
      EXPECT_EQ(blob::decode_abort(f.back().second)->by, blob::AbortBy::Receiver);
    }
    if (!f.empty() && f.back().first == mt::BLOB_DONE) {
      // Once all chunks are in, a bad digest is answered by a done with ok false; an abort is used
      // for pulls that stop earlier.
      EXPECT_FALSE(blob::decode_done(f.back().second)->ok);
      EXPECT_EQ(blob::decode_done(f.back().second)->detail, c.sent_reason);
    }
    EXPECT_GE(rig.sink->discards, 1);
    EXPECT_TRUE(rig.sink->data.empty());
    EXPECT_FALSE(rig.t.has_inbound());
  }
}

TEST(FileTransfersPull, ResetDropsThePartialFileSilently) {
  PullRig rig;
  const Bytes payload = pattern_bytes(30);
  rig.t.on_frame(rig.offer(payload, 10), T0, true, rig.open());
  // One chunk arrives first, so that the reset meets a pull already under way.
  rig.chunk(payload, 10, 0, T0 + 1ms);
  rig.t.reset();
  EXPECT_EQ(rig.sink->discards, 1);
  EXPECT_FALSE(rig.t.has_inbound());
  // 100 seconds is well past the idle limit, so a pull that survived the reset would show up here
  // as a timeout.
  EXPECT_TRUE(rig.t.tick(T0 + 100'000ms).first.empty());
  EXPECT_TRUE(rig.t.tick(T0 + 100'000ms).second.empty());
}

// A name is kept whole or refused, never repaired. Refused are path parts, control characters,
// overlong names and the marks that reorder text: with U+202E, "evil", the mark and "fdp.exe" are
// displayed as "evilexe.pdf". Letters beyond ASCII are fine.
TEST(FileTransfersNames, LandedNamesAreKeptOnlyWhenHarmless) {
  struct Case {
    std::string name;
    bool kept;
  } cases[] = {
      {"report (2).pdf", true}, {"", false},           {"a/b", false},         {"evil\u202Efdp.exe", false},
      {"x\u2066y", false},      {"..", false},         {"~", false},           {"a:b", false},
      {"tab\tname", false},     {"caf\u00e9", true},   {std::string(256, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ft::validated_landed_name(c.name);
    EXPECT_EQ(got.has_value(), c.kept);
    if (got) {
      EXPECT_EQ(*got, c.name);
    }
  }
}

}  // namespace
}  // namespace fs_transfer_test
