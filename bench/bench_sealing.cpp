// Sealed payloads against the cipher itself, in one binary and one run:
//   sealed_*  encrypt_v2 / decrypt_v2 (and fragments) of a NoiseSession pair;
//             *_kept opens into the receiver's kept buffer (decrypt_v2_into)
//   raw_*     OpenSSL EVP ChaCha20-Poly1305 encrypt + decrypt of the same
//             sizes with preallocated buffers: the physical limit
// The goal is sealed >= 85% of raw throughput. xx_handshake counts full XX
// handshakes with both ends in this process.
//
// The single-payload size is 65000 bytes, the largest payload that is sealed
// as one message (a 64 KiB plaintext is over the Noise message limit and goes
// as fragments).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <openssl/evp.h>

#include "corvane_core/crypto.h"
#include "corvane_core/logging.h"
#include "common.h"

namespace {
namespace crypto = corvane_core::crypto;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kSingle = 65000;
constexpr std::size_t kLarge = 1 << 20;

using bench::payload;

// Keys made once: the handshake benchmark counts handshakes, not key making.
bench::SessionPair handshake() {
  static const auto viewer_keys = crypto::generate_keypair().value();
  static const auto host_keys = crypto::generate_keypair().value();
  return bench::handshake(viewer_keys, host_keys);
}

void sealed_v2_single(benchmark::State& state) {
  auto p = handshake();
  const Bytes plain = payload(kSingle);
  for (auto _ : state) {
    auto sealed = p.viewer.encrypt_v2(plain);
    auto opened = p.host.decrypt_v2(*sealed);
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSingle));
}
BENCHMARK(sealed_v2_single)->Name("sealed_v2_single_65000");

void sealed_v2_single_kept(benchmark::State& state) {
  auto p = handshake();
  const Bytes plain = payload(kSingle);
  Bytes buffer;
  for (auto _ : state) {
    auto sealed = p.viewer.encrypt_v2(plain);
    auto opened = p.host.decrypt_v2_into(*sealed, buffer);
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSingle));
}
BENCHMARK(sealed_v2_single_kept)->Name("sealed_v2_single_kept_65000");

void sealed_fragments(benchmark::State& state) {
  auto p = handshake();
  const Bytes plain = payload(kLarge);
  // Opening is decrypt_v2 of every fragment; joining the chunks is the
  // reassembler's work and is not timed here.
  for (auto _ : state) {
    auto sealed = p.viewer.encrypt_v2_single_or_fragment(plain, 1, 0);
    std::size_t opened_bytes = 0;
    for (const auto& piece : sealed->pieces) {
      auto opened = p.host.decrypt_v2(piece);
      benchmark::DoNotOptimize(opened->data());
      opened_bytes += opened->size() - crypto::FRAGMENT_HEADER_LEN;
    }
    if (opened_bytes != kLarge) state.SkipWithError("fragments lost bytes");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLarge));
}
BENCHMARK(sealed_fragments)->Name("sealed_v2_fragments_1MiB");

// The cipher alone: one context per direction, keyed once, a new nonce per
// message, output into buffers allocated before the loop.
void raw_evp(benchmark::State& state, std::size_t n) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  unsigned char key[32] = {7};
  unsigned char iv[12] = {};
  EVP_CipherInit_ex2(enc, cipher, key, iv, 1, nullptr);
  EVP_CipherInit_ex2(dec, cipher, key, iv, 0, nullptr);
  const Bytes plain = payload(n);
  Bytes sealed(n + 16);
  Bytes opened(n);
  std::uint64_t nonce = 0;
  for (auto _ : state) {
    std::memcpy(iv + 4, &nonce, 8);
    ++nonce;
    int len = 0;
    EVP_CipherInit_ex2(enc, nullptr, nullptr, iv, 1, nullptr);
    EVP_CipherUpdate(enc, sealed.data(), &len, plain.data(), static_cast<int>(n));
    EVP_CipherFinal_ex(enc, sealed.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + n);
    EVP_CipherInit_ex2(dec, nullptr, nullptr, iv, 0, nullptr);
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + n);
    EVP_CipherUpdate(dec, opened.data(), &len, sealed.data(), static_cast<int>(n));
    if (EVP_CipherFinal_ex(dec, opened.data() + len, &len) != 1) state.SkipWithError("tag mismatch");
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  EVP_CIPHER_free(cipher);
}
BENCHMARK_CAPTURE(raw_evp, single, kSingle)->Name("raw_evp_chachapoly_65000");
BENCHMARK_CAPTURE(raw_evp, large, kLarge)->Name("raw_evp_chachapoly_1MiB");

void xx_handshake(benchmark::State& state) {
  for (auto _ : state) {
    auto p = handshake();
    benchmark::DoNotOptimize(p.viewer.handshake_hash()->data());
  }
  state.counters["handshakes_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                               benchmark::Counter::kIsRate);
}
BENCHMARK(xx_handshake)->Name("xx_handshake_both_ends");

}  // namespace

int main(int argc, char** argv) {
  // The handshake's info line would otherwise be timed with it.
  corvane_core::logging::set_level(corvane_core::logging::Level::Warn);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
