#include "corvane_vpn_broker/secret.h"

#include <atomic>
#include <new>

#include <openssl/crypto.h>

namespace corvane_vpn_broker::secret {
namespace {

void* default_allocate(std::size_t bytes) { return ::operator new(bytes); }
void default_release(void* data, std::size_t) { ::operator delete(data); }

std::atomic<void* (*)(std::size_t)> g_allocate{&default_allocate};
std::atomic<void (*)(void*, std::size_t)> g_release{&default_release};

}  // namespace

Memory set_memory(Memory memory) noexcept {
  Memory previous{g_allocate.exchange(memory.allocate), g_release.exchange(memory.release)};
  return previous;
}

void wipe(void* data, std::size_t bytes) noexcept {
  if (data != nullptr && bytes != 0) OPENSSL_cleanse(data, bytes);
}

namespace detail {
void* allocate(std::size_t bytes) { return g_allocate.load()(bytes); }
void release(void* data, std::size_t bytes) noexcept { g_release.load()(data, bytes); }
}  // namespace detail

Text Text::take(std::string& text) {
  Text out(text);
  wipe(text.data(), text.size());
  text.clear();
  return out;
}

}  // namespace corvane_vpn_broker::secret
