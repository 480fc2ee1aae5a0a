// Memory for secrets: every buffer is overwritten with zeros before it goes
// back to the allocator, including the old buffer of a growing one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_vpn_broker::secret {

// Where wiped buffers come from and go to. The defaults are operator new
// and delete; tests put their own in to see what a buffer held when it was
// given back.
struct Memory {
  void* (*allocate)(std::size_t bytes);
  void (*release)(void* data, std::size_t bytes);
};

// Installs `memory` and answers the one it replaced.
Memory set_memory(Memory memory) noexcept;

// Overwrites `bytes` bytes at `data` with zeros in a way the compiler keeps.
void wipe(void* data, std::size_t bytes) noexcept;

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n);
  void deallocate(T* p, std::size_t n) noexcept;

  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

namespace detail {
void* allocate(std::size_t bytes);
void release(void* data, std::size_t bytes) noexcept;
}  // namespace detail

template <class T>
T* WipingAllocator<T>::allocate(std::size_t n) {
  return static_cast<T*>(detail::allocate(n * sizeof(T)));
}

template <class T>
void WipingAllocator<T>::deallocate(T* p, std::size_t n) noexcept {
  wipe(p, n * sizeof(T));
  detail::release(p, n * sizeof(T));
}

// Bytes that are wiped when dropped. Never kept inside the object itself
// (unlike std::string's short form), so every byte passes through the
// wiping allocator.
using Buffer = std::vector<char, WipingAllocator<char>>;

// A secret text.
class Text {
 public:
  Text() = default;
  explicit Text(std::string_view text) : bytes_(text.begin(), text.end()) {}
  // Takes the text and wipes the caller's copy.
  static Text take(std::string& text);

  std::string_view view() const noexcept { return {bytes_.data(), bytes_.size()}; }
  bool operator==(const Text& other) const noexcept { return view() == other.view(); }

 private:
  Buffer bytes_;
};

}  // namespace corvane_vpn_broker::secret
