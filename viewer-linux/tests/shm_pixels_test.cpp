/*
 * Checks the memory resource that puts large pixel buffers into System V shared memory segments
 * and small ones on the heap. Buffers draw from it through their allocator, and a freed segment is
 * kept for the next buffer up to a fixed number, beyond which it is let go. The tests follow this
 * through segment_of(), segments() and the on_released callback. A buffer keeps the resource alive
 * even after the last handle to it is gone.
 */
#include "corvane_viewer_linux/shm_pixels.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_core/uninitialised_allocator.h"

namespace shm_pixels_test {
namespace {

using corvane_core::uninitialised_allocator::ByteBuffer;
using corvane_viewer_linux::shm_pixels::ShmPixelMemory;

// 3,686,400 bytes: a 1280x720 picture at four bytes a pixel.
constexpr std::size_t kBig = 1280 * 720 * 4;

// Whether the segment still exists and is marked for removal.
bool marked_for_removal(int id) {
  // For an id that no longer exists shmctl fails, so the answer is false. Linux keeps a marked
  // segment until its last user detaches, which also happens when a process dies.
  shmid_ds ds{};
  return ::shmctl(id, IPC_STAT, &ds) == 0 && (ds.shm_perm.mode & SHM_DEST) != 0;
}

ByteBuffer filled(ShmPixelMemory& memory, std::size_t bytes, std::uint8_t value) {
  ByteBuffer b(&memory);
  b.resize(bytes);
  std::memset(b.data(), value, b.size());
  return b;
}

TEST(ShmPixelMemory, LargeBuffersGetSegmentsMarkedForRemovalAndSmallOnesTheHeap) {
  auto memory = ShmPixelMemory::create();
  struct Case {
    std::size_t bytes;
    bool shared;
  };
  // The two middle cases sit on either side of the threshold: one byte less stays on the heap, the
  // exact size gets a segment.
  for (const Case c : {Case{16, false}, Case{ShmPixelMemory::MIN_SHARED_BYTES - 1, false},
                       Case{ShmPixelMemory::MIN_SHARED_BYTES, true}, Case{kBig, true}}) {
    SCOPED_TRACE(c.bytes);
    auto b = filled(*memory, c.bytes, 0x5a);
    const auto segment = memory->segment_of(b.data());
    ASSERT_EQ(segment.has_value(), c.shared);
    if (!segment) continue;
    EXPECT_EQ(segment->base, b.data());
    EXPECT_GE(segment->bytes, c.bytes);
    EXPECT_TRUE(marked_for_removal(segment->id)) << "a crash would leave it behind";
    EXPECT_FALSE(memory->segment_of(b.data() + 4)) << "only a buffer's start names its segment";
  }
}

TEST(ShmPixelMemory, FreedSegmentsAreReusedUpToTheKeptNumberAndTheRestLetGo) {
  auto memory = ShmPixelMemory::create();
  std::vector<int> released;
  memory->on_released([&](int id) { released.push_back(id); });
  const void* first = nullptr;
  {
    auto b = filled(*memory, kBig, 1);
    first = b.data();
  }
  EXPECT_EQ(memory->segments(), 1u);
  {
    auto b = filled(*memory, kBig, 2);
    EXPECT_EQ(b.data(), first) << "the kept segment serves the next buffer of its size";
  }
  std::vector<ByteBuffer> many;
  std::vector<int> ids;
  // All of these are alive at once, so at most one can take the segment kept from above and the
  // others need new ones.
  for (std::size_t i = 0; i < ShmPixelMemory::KEPT_FREE + 2; ++i) {
    many.push_back(filled(*memory, kBig, static_cast<std::uint8_t>(i)));
    ids.push_back(memory->segment_of(many.back().data())->id);
  }
  EXPECT_TRUE(released.empty());
  // Each buffer kept its own bytes.
  for (std::size_t i = 0; i < many.size(); ++i) EXPECT_EQ(many[i][kBig - 1], static_cast<std::uint8_t>(i));
  many.clear();
  EXPECT_EQ(released.size(), 2u) << "two more than can be kept";
  EXPECT_EQ(memory->segments(), ShmPixelMemory::KEPT_FREE);
  for (int id : released) EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end());
  // The kept ones go with the resource.
  memory.reset();
  // Every id is now accounted for: two were released by clear() and KEPT_FREE more by the reset.
  EXPECT_EQ(released.size(), ids.size());
}

TEST(ShmPixelMemory, BuffersOutliveTheLastHandle) {
  // Declared before the buffers so that it is destroyed after them, because freeing the last one
  // runs the callback that writes here.
  std::vector<int> released;
  // Constructed from the buffers (a move-assignment would copy them into
  // the heap: the allocator does not travel with an assignment).
  std::optional<ByteBuffer> big, small;
  {
    auto memory = ShmPixelMemory::create();
    memory->on_released([&](int id) { released.push_back(id); });
    big.emplace(filled(*memory, kBig, 7));
    small.emplace(filled(*memory, 64, 8));
    ASSERT_TRUE(memory->segment_of(big->data()));
  }
  std::memset(big->data(), 9, big->size());
  EXPECT_EQ((*big)[kBig - 1], 9);
  EXPECT_EQ((*small)[63], 8);
  // The small buffer lives on the heap, and the big one still holds the resource, so nothing is
  // released yet.
  small.reset();
  EXPECT_TRUE(released.empty());
  big.reset();
  EXPECT_EQ(released.size(), 1u) << "the last buffer takes the resource, and its kept segment, with it";
}

}  // namespace
}  // namespace shm_pixels_test
