#include "corvane_core/hash.h"

#include <cstdlib>
#include <new>
#include <utility>

#include <openssl/err.h>
#include <openssl/evp.h>

namespace corvane_core::hash {
namespace {

// Fetched once; OpenSSL's algorithm objects are immutable and may be shared
// by every thread.
const EVP_MD* sha256_md() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// Digest steps on a live context fail only when OpenSSL itself is broken
// (no SHA-256 provider); there is no sound way on.
void check(int rc) {
  if (rc != 1) {
    ERR_clear_error();
    std::abort();
  }
}

}  // namespace

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  check(EVP_DigestInit_ex2(ctx_, sha256_md(), nullptr));
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(ctx_); }

Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256Hasher::update(std::span<const std::uint8_t> bytes) {
  if (ctx_ == nullptr) return;
  check(EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()));
}

Sha256 Sha256Hasher::finalize() {
  Sha256 out{};
  if (ctx_ == nullptr) return out;
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(ctx_, out.data(), &len));
  check(EVP_DigestInit_ex2(ctx_, sha256_md(), nullptr));
  return out;
}

Sha256 sha256(std::span<const std::uint8_t> bytes) {
  Sha256 out{};
  unsigned int len = 0;
  check(EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, sha256_md(), nullptr));
  return out;
}

}  // namespace corvane_core::hash
