/*
 * Supplies pixel memory from System V shared segments, with the heap as fallback for requests that
 * are small, over-aligned or cannot get a segment. Freed segments wait in a short list for a
 * request of the same rounded size. The object outlives its shared_ptr while buffers are live:
 * release_handle() and do_deallocate() both check handle_gone_ and live_ under mu_, and the one
 * that completes the pair deletes it.
 */
#include "corvane_viewer_linux/shm_pixels.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "corvane_core/logging.h"

namespace corvane_viewer_linux::shm_pixels {

namespace {

namespace logging = corvane_core::logging;
constexpr std::string_view kTarget = "corvane_viewer_linux::shm_pixels";

// With 4096-byte pages, 5000 becomes 8192 and 4096 stays. page_rounded(1) is the page size itself.
std::size_t page_rounded(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

// A new segment of `bytes`, attached here and already marked for removal
// (Linux keeps it until its last detach and lets the X server attach it by
// id meanwhile); or the reason there is none.
std::optional<ShmPixelMemory::Segment> make_segment(std::size_t bytes, std::string& why) {
  const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) {
    why = std::string("shmget failed: ") + std::strerror(errno);
    return std::nullopt;
  }
  void* addr = ::shmat(id, nullptr, 0);
  // Saved because the shmctl() below may overwrite errno. That call runs even when attaching
  // failed, so the segment does not linger.
  const int attach_errno = errno;
  ::shmctl(id, IPC_RMID, nullptr);
  if (addr == reinterpret_cast<void*>(-1)) {
    why = std::string("shmat failed: ") + std::strerror(attach_errno);
    return std::nullopt;
  }
  return ShmPixelMemory::Segment{id, static_cast<const std::uint8_t*>(addr), bytes};
}

}  // namespace

std::shared_ptr<ShmPixelMemory> ShmPixelMemory::create() {
  return std::shared_ptr<ShmPixelMemory>(new ShmPixelMemory, [](ShmPixelMemory* m) { m->release_handle(); });
}

ShmPixelMemory::~ShmPixelMemory() {
  for (const auto& s : free_) let_go(s, released_);
  // None is in use by now; a buffer that was never freed keeps its memory.
}

void ShmPixelMemory::release_handle() {
  bool last = false;
  {
    std::lock_guard lock(mu_);
    handle_gone_ = true;
    last = live_ == 0;
  }
  // Deleting must wait until the lock is released, because the mutex is a member.
  if (last) delete this;
}

void ShmPixelMemory::let_go(const Segment& s, const std::function<void(int)>& released) {
  ::shmdt(s.base);
  if (released) released(s.id);
}

std::optional<ShmPixelMemory::Segment> ShmPixelMemory::segment_of(const void* data) const {
  std::lock_guard lock(mu_);
  for (const auto& s : used_) {
    // Only a segment's start address matches; heap buffers and pointers into the middle give
    // nothing.
    if (s.base == data) return s;
  }
  return std::nullopt;
}

void ShmPixelMemory::on_released(std::function<void(int)> released) {
  std::lock_guard lock(mu_);
  released_ = std::move(released);
}

std::size_t ShmPixelMemory::segments() const {
  std::lock_guard lock(mu_);
  return used_.size() + free_.size();
}

void* ShmPixelMemory::do_allocate(std::size_t bytes, std::size_t alignment) {
  {
    std::lock_guard lock(mu_);
    // Heap and segment buffers both count, since either must keep the object alive until freed.
    ++live_;
  }
  try {
    if (void* p = from_segment(bytes, alignment)) return p;
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  } catch (...) {
    std::lock_guard lock(mu_);
    --live_;
    throw;
  }
}

void* ShmPixelMemory::from_segment(std::size_t bytes, std::size_t alignment) {
  // Segments are attached at page boundaries, so a stricter alignment has to come from the heap.
  if (bytes < MIN_SHARED_BYTES || alignment > page_rounded(1)) return nullptr;
  const std::size_t rounded = page_rounded(bytes);
  {
    std::lock_guard lock(mu_);
    if (unavailable_) return nullptr;
    if (auto kept = std::find_if(free_.begin(), free_.end(), [&](const Segment& s) { return s.bytes == rounded; });
        kept != free_.end()) {
      used_.push_back(*kept);
      free_.erase(kept);
      return const_cast<std::uint8_t*>(used_.back().base);
    }
  }
  // The system calls run without the lock. Several threads may therefore fail together, and the
  // exchange below lets only the first one log.
  std::string why;
  auto made = make_segment(rounded, why);
  std::lock_guard lock(mu_);
  if (!made) {
    if (!std::exchange(unavailable_, true)) {
      logging::warn(kTarget, "shared-memory pixel buffers unavailable; using the heap", {{"error", why}});
    }
    return nullptr;
  }
  used_.push_back(*made);
  return const_cast<std::uint8_t*>(made->base);
}

void ShmPixelMemory::do_deallocate(void* p, std::size_t bytes, std::size_t alignment) {
  std::optional<Segment> dropped;
  std::function<void(int)> released;
  bool last = false;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(used_.begin(), used_.end(), [&](const Segment& s) { return s.base == p; });
    if (it == used_.end()) {
      // An address not among the used segments came from the heap fallback.
      std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
    } else {
      // The newest goes in front, so the one dropped from the back has waited longest.
      free_.insert(free_.begin(), *it);
      used_.erase(it);
      if (free_.size() > KEPT_FREE) {
        dropped = free_.back();
        free_.pop_back();
        released = released_;
      }
    }
    --live_;
    last = handle_gone_ && live_ == 0;
  }
  // Runs on a copy of the callback outside the lock, so the callback may call segments() without
  // deadlock.
  if (dropped) let_go(*dropped, released);
  if (last) delete this;
}

}  // namespace corvane_viewer_linux::shm_pixels
