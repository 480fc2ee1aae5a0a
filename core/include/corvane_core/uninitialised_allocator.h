// An allocator over a memory resource that leaves elements uninitialised
// when a container sizes itself (vector::resize), for buffers of plain
// bytes that are written in full right afterwards: std::pmr's allocator
// value-initialises them, a second pass over every byte. Containers whose
// allocator is not std::allocator also construct copied elements one at a
// time; fill such a buffer with resize and memcpy instead of assign.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane_core::uninitialised_allocator {

template <class T>
class UninitialisedAllocator : public std::pmr::polymorphic_allocator<T> {
 public:
  using std::pmr::polymorphic_allocator<T>::polymorphic_allocator;
  UninitialisedAllocator() noexcept = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>& other) noexcept  // NOLINT: converting, as allocators are
      : std::pmr::polymorphic_allocator<T>(other.resource()) {}

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  // std::pmr's destroy is deprecated; this one hides it.
  template <class U>
  void destroy(U* p) noexcept {
    p->~U();
  }
  // A copy of a container goes to the default resource, as std::pmr's does.
  UninitialisedAllocator select_on_container_copy_construction() const noexcept { return {}; }
};

// Bytes in memory from a resource, not cleared when sized.
using ByteBuffer = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

}  // namespace corvane_core::uninitialised_allocator
