// SHA-256, the one digest of the libraries (OpenSSL underneath): the Noise
// hash, key fingerprints and pairing strings, stored-file names and the blob
// payload digest.
#pragma once

#include <array>
#include <cstdint>
#include <span>

struct evp_md_ctx_st;

namespace corvane_core::hash {

using Sha256 = std::array<std::uint8_t, 32>;

// SHA-256 fed in pieces. finalize() gives the digest of everything fed since
// construction or the previous finalize() and starts over. A moved-from
// hasher ignores what it is fed and gives all zeros. Construction throws
// std::bad_alloc when OpenSSL cannot allocate its context; nothing else
// fails.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&& other) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&& other) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  Sha256 finalize();

 private:
  evp_md_ctx_st* ctx_ = nullptr;
};

// The SHA-256 of some bytes.
Sha256 sha256(std::span<const std::uint8_t> bytes);

}  // namespace corvane_core::hash
