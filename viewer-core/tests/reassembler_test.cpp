#include "corvane_viewer_core/reassembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "corvane_testkit/log_capture.h"

namespace reassembler_test {
namespace {

using corvane_viewer_core::reassembler::FragmentReassembler;
using corvane_viewer_core::reassembler::MAX_BUFFERED_BYTES;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kSeed = 0x5eed;

Bytes fragment(std::uint32_t id, std::uint16_t index, std::uint16_t count, std::uint8_t kind, const Bytes& piece) {
  Bytes out(9 + piece.size());
  const std::uint8_t header[9] = {static_cast<std::uint8_t>(id >> 24),   static_cast<std::uint8_t>(id >> 16),
                                  static_cast<std::uint8_t>(id >> 8),    static_cast<std::uint8_t>(id),
                                  static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index),
                                  static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count),
                                  kind};
  std::copy(std::begin(header), std::end(header), out.begin());
  std::copy(piece.begin(), piece.end(), out.begin() + 9);
  return out;
}

Bytes filled(std::size_t n, std::uint8_t value) { return Bytes(n, value); }

TEST(Reassembler, CompletesInIndexOrderWhateverTheArrivalOrder) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> order;
  } cases[] = {
      {"in order", {0, 1, 2}},
      {"reverse", {2, 1, 0}},
      {"middle first", {1, 2, 0}},
  };
  for (const auto& c : cases) {
    FragmentReassembler r(kSeed);
    const Bytes pieces[] = {{1, 2}, {3}, {4, 5, 6}};
    std::optional<corvane_viewer_core::reassembler::Completed> done;
    for (std::size_t i = 0; i < c.order.size(); ++i) {
      done = r.ingest(fragment(7, c.order[i], 3, 0x22, pieces[c.order[i]]));
      if (i + 1 < c.order.size()) {
        EXPECT_FALSE(done) << c.name;
      }
    }
    ASSERT_TRUE(done) << c.name;
    EXPECT_EQ(done->payload, (Bytes{1, 2, 3, 4, 5, 6})) << c.name;
    EXPECT_EQ(done->kind, 0x22) << c.name;
    EXPECT_EQ(r.partial_messages(), 0u) << c.name;
    EXPECT_EQ(r.buffered_bytes(), 0u) << c.name;
  }
}

TEST(Reassembler, SingleAndEmptyPieces) {
  FragmentReassembler r(kSeed);
  // A one-fragment message comes back at once and leaves nothing behind.
  auto one = r.ingest(fragment(1, 0, 1, 0x01, {9, 9}));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->payload, (Bytes{9, 9}));
  EXPECT_EQ(one->kind, 0x01);
  EXPECT_EQ(r.partial_messages(), 0u);

  // A 9-byte fragment (empty piece) counts as received.
  EXPECT_FALSE(r.ingest(fragment(2, 0, 2, 0, {})));
  auto empty = r.ingest(fragment(2, 1, 2, 0, {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->payload.empty());
}

TEST(Reassembler, RefusedFragments) {
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"8 bytes", {0, 0, 0, 1, 0, 0, 0, 1}},
      {"count 65", fragment(1, 0, 65, 0, {1})},
      {"count 0", fragment(1, 0, 0, 0, {1})},
      {"index equal to count", fragment(1, 3, 3, 0, {1})},
  };
  for (const auto& c : cases) {
    FragmentReassembler r(kSeed);
    EXPECT_FALSE(r.ingest(c.bytes)) << c.name;
    EXPECT_EQ(r.partial_messages(), 0u) << c.name << ": refused before an entry exists";
  }
  // 64 fragments is the bound: accepted.
  FragmentReassembler r(kSeed);
  for (std::uint16_t i = 0; i < 63; ++i) EXPECT_FALSE(r.ingest(fragment(5, i, 64, 0, {static_cast<std::uint8_t>(i)})));
  auto done = r.ingest(fragment(5, 63, 64, 0, {63}));
  ASSERT_TRUE(done);
  ASSERT_EQ(done->payload.size(), 64u);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(done->payload[i], i);
}

TEST(Reassembler, OversizedMessagesAreLoggedOncePerMessage) {
  corvane_testkit::LogCapture logs;
  FragmentReassembler r(kSeed);
  const std::string_view line = "video message refused — more than 64 fragments";
  // Every fragment of a 65-fragment message is refused; the message is
  // logged once, with its id and count.
  for (std::uint16_t i = 0; i < 65; ++i) EXPECT_FALSE(r.ingest(fragment(7, i, 65, 0, {1})));
  EXPECT_EQ(r.partial_messages(), 0u);
  ASSERT_EQ(logs.count(line), 1u) << logs.dump();
  const auto first = logs.find(line);
  EXPECT_EQ(*first->field("message_id"), "7");
  EXPECT_EQ(*first->field("count"), "65");
  EXPECT_EQ(*first->field("refused_total"), "1");
  // Further oversized messages: lines at the 2nd, 4th and 8th only.
  for (std::uint32_t id = 8; id < 15; ++id) {
    for (std::uint16_t i = 0; i < 3; ++i) EXPECT_FALSE(r.ingest(fragment(id, i, 65535, 0, {1})));
  }
  std::vector<std::string> totals;
  for (const auto& rec : logs.with_message(line)) totals.push_back(*rec.field("refused_total"));
  EXPECT_EQ(totals, (std::vector<std::string>{"1", "2", "4", "8"}));
  // A message within the bound is still put together.
  for (std::uint16_t i = 0; i < 63; ++i) EXPECT_FALSE(r.ingest(fragment(20, i, 64, 0, {2})));
  EXPECT_TRUE(r.ingest(fragment(20, 63, 64, 0, {2})));
}

TEST(Reassembler, CountMismatchAndDuplicateKeepTheFirst) {
  FragmentReassembler r(kSeed);
  EXPECT_FALSE(r.ingest(fragment(3, 0, 2, 0x02, {1})));
  // Same id, other count: refused, the entry keeps its own count.
  EXPECT_FALSE(r.ingest(fragment(3, 1, 3, 0x02, {7})));
  // Duplicate index: refused, the first copy stays.
  EXPECT_FALSE(r.ingest(fragment(3, 0, 2, 0x02, {8})));
  EXPECT_EQ(r.buffered_bytes(), 1u);
  auto done = r.ingest(fragment(3, 1, 2, 0x00, {2}));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->payload, (Bytes{1, 2}));
  EXPECT_EQ(done->kind, 0x02) << "the kind of the fragment that created the entry";
}

TEST(Reassembler, PartialMessagesAtTheBoundAndOnePast) {
  FragmentReassembler r(kSeed);
  for (std::uint32_t id = 1; id <= 4; ++id) EXPECT_FALSE(r.ingest(fragment(id, 0, 2, 0, filled(10, 1))));
  EXPECT_EQ(r.partial_messages(), 4u);
  EXPECT_EQ(r.buffered_bytes(), 40u);

  // A fragment of one of the four evicts nothing (and completes it).
  EXPECT_TRUE(r.ingest(fragment(2, 1, 2, 0, filled(5, 2))));
  EXPECT_EQ(r.partial_messages(), 3u);
  EXPECT_FALSE(r.ingest(fragment(2, 0, 2, 0, filled(1, 0))));  // id 2 anew
  EXPECT_EQ(r.partial_messages(), 4u);

  // A fifth id evicts exactly one of the four and its bytes.
  EXPECT_FALSE(r.ingest(fragment(9, 0, 2, 0, filled(3, 3))));
  EXPECT_EQ(r.partial_messages(), 4u);
  const std::size_t after = r.buffered_bytes();
  EXPECT_TRUE(after == 31u + 3u - 10u || after == 31u + 3u - 1u) << after;

  // Exactly one of the earlier ids is gone. With the fifth completed there
  // is room again: completing the survivors works, the evicted id restarts
  // as a new partial message without evicting anything.
  EXPECT_TRUE(r.ingest(fragment(9, 1, 2, 0, {0})));
  int completed = 0;
  for (std::uint32_t id : {1u, 2u, 3u, 4u}) {
    if (r.ingest(fragment(id, 1, 2, 0, {0}))) ++completed;
  }
  EXPECT_EQ(completed, 3);
}

TEST(Reassembler, BufferedBytesAtTheBoundAndOnePast) {
  FragmentReassembler r(kSeed);
  const std::size_t half = MAX_BUFFERED_BYTES / 2;
  EXPECT_FALSE(r.ingest(fragment(1, 0, 3, 0, filled(half, 1))));
  EXPECT_FALSE(r.ingest(fragment(1, 1, 3, 0, filled(half - 10, 2))));
  EXPECT_EQ(r.buffered_bytes(), MAX_BUFFERED_BYTES - 10);

  // 11 bytes would go one past the bound: refused, the entry keeps its pieces.
  EXPECT_FALSE(r.ingest(fragment(2, 0, 2, 0, filled(11, 3))));
  EXPECT_EQ(r.buffered_bytes(), MAX_BUFFERED_BYTES - 10);
  // 10 reach it exactly: accepted.
  EXPECT_FALSE(r.ingest(fragment(2, 0, 2, 0, filled(10, 3))));
  EXPECT_EQ(r.buffered_bytes(), MAX_BUFFERED_BYTES);
  // At the bound an empty piece still fits; a 1-byte piece does not.
  EXPECT_FALSE(r.ingest(fragment(1, 2, 3, 0, filled(1, 4))));
  auto done = r.ingest(fragment(1, 2, 3, 0, {}));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->payload.size(), MAX_BUFFERED_BYTES - 10);
  EXPECT_EQ(r.buffered_bytes(), 10u);
  // Completion freed room: the same 1-byte piece now fits elsewhere.
  EXPECT_TRUE(r.ingest(fragment(2, 1, 2, 0, filled(1, 5))));
  EXPECT_EQ(r.buffered_bytes(), 0u);
}

// Which partial message a fifth id evicts follows from the hashing seed
// alone: the same seed evicts the same one, and the seed the runtime draws
// decides it.
TEST(Reassembler, EvictionFollowsTheSeed) {
  // The id evicted when ids 1 to 5 each leave one fragment of two.
  auto evicted = [](std::uint64_t seed) {
    FragmentReassembler r(seed);
    for (std::uint32_t id = 1; id <= 5; ++id) EXPECT_FALSE(r.ingest(fragment(id, 0, 2, 0, {1})));
    std::uint32_t gone = 0;
    for (std::uint32_t id = 1; id <= 5 && gone == 0; ++id) {
      if (!r.ingest(fragment(id, 1, 2, 0, {2}))) gone = id;
    }
    return gone;
  };
  std::vector<std::uint32_t> victims;
  for (std::uint64_t seed = 0; seed < 64; ++seed) {
    const auto victim = evicted(seed);
    EXPECT_NE(victim, 0u) << seed;
    EXPECT_NE(victim, 5u) << seed << ": the newest id is never the one evicted";
    EXPECT_EQ(evicted(seed), victim) << seed;
    victims.push_back(victim);
  }
  std::sort(victims.begin(), victims.end());
  EXPECT_GT(std::unique(victims.begin(), victims.end()) - victims.begin(), 1) << "the seed changes the victim";
}

}  // namespace
}  // namespace reassembler_test
