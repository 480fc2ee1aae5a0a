/*
 * Sets and reads the calling thread's name through pthreads.
 */
#include "corvane_core/thread_name.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>

namespace corvane_core::thread_name {

bool set_current(std::string_view name) noexcept {
  char buffer[MAX_LEN + 1] = {};
  // Longer names are cut to MAX_LEN bytes; the zeroed extra byte keeps the buffer terminated.
  const std::size_t n = std::min(name.size(), MAX_LEN);
  std::memcpy(buffer, name.data(), n);
  return pthread_setname_np(pthread_self(), buffer) == 0;
}

std::string_view current(char (&buffer)[MAX_LEN + 1]) noexcept {
  buffer[0] = '\0';
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  // The view points into the caller's buffer and must not outlive it.
  return std::string_view(buffer, ::strnlen(buffer, sizeof buffer));
}

}  // namespace corvane_core::thread_name
