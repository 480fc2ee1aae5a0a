/*
 * Fills a buffer with random bytes from the kernel, and succeeds at once for an empty one.
 */
#include "corvane_ssh_tunnel/io/random.h"

#include <cerrno>
#include <sys/random.h>

namespace corvane_ssh_tunnel::random {

std::expected<void, corvane_core::IoError> fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // May return fewer bytes than asked or be interrupted, so the loop continues from `done`.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(corvane_core::IoError::from_errno(errno, "entropy source"));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace corvane_ssh_tunnel::random
