// Memory for pixel buffers that the X server can read where they are: a
// buffer of at least MIN_SHARED_BYTES gets a System V shared-memory segment
// of its own, marked for removal as soon as it is made (a crash leaves none
// behind); smaller ones, and every one once segments cannot be had, come
// from the heap. A freed segment is kept for the next buffer of its size (at
// most KEPT_FREE are kept); one let go is reported to on_released, so that
// whoever attached it to an X server detaches it.
//
// The resource stays valid until its last handle and its last buffer are
// gone, whichever is later: buffers may outlive everyone who made them.
// Every call may come from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <vector>

namespace corvane_viewer_linux::shm_pixels {

class ShmPixelMemory final : public std::pmr::memory_resource {
 public:
  static constexpr std::size_t MIN_SHARED_BYTES = 256 * 1024;
  static constexpr std::size_t KEPT_FREE = 3;

  struct Segment {
    int id = -1;
    const std::uint8_t* base = nullptr;
    std::size_t bytes = 0;
  };

  static std::shared_ptr<ShmPixelMemory> create();

  // The segment a buffer from here starts at; nothing for heap buffers and
  // for pointers that are not a buffer's start.
  std::optional<Segment> segment_of(const void* data) const;
  // Called with a segment's id once it is let go, on the thread letting it
  // go (possibly while the resource itself goes).
  void on_released(std::function<void(int)> released);
  // Segments held: in use and kept free.
  std::size_t segments() const;

 private:
  ShmPixelMemory() = default;
  ~ShmPixelMemory() override;

  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  // A kept or new segment for a buffer, or null when the heap is to serve it.
  void* from_segment(std::size_t bytes, std::size_t alignment);
  // Called when the last handle goes.
  void release_handle();
  // Detaches a segment and reports it; outside mu.
  static void let_go(const Segment& s, const std::function<void(int)>& released);

  mutable std::mutex mu_;
  std::vector<Segment> used_, free_;
  std::size_t live_ = 0;  // buffers not yet deallocated
  bool handle_gone_ = false;
  bool unavailable_ = false;  // segments failed once: the heap from then on
  std::function<void(int)> released_;
};

}  // namespace corvane_viewer_linux::shm_pixels
