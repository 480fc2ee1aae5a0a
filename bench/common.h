// What several benchmarks build the same way: a payload of a given size and
// a finished viewer/host NoiseSession pair.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "corvane_core/crypto.h"

namespace bench {

// n bytes of a fixed pattern.
inline std::vector<std::uint8_t> payload(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13);
  return b;
}

struct SessionPair {
  corvane_core::crypto::NoiseSession viewer;  // initiator
  corvane_core::crypto::NoiseSession host;    // responder
};

// A full XX handshake between the two key pairs, both ends in this process.
inline SessionPair handshake(const corvane_core::crypto::KeyPair& viewer_keys,
                             const corvane_core::crypto::KeyPair& host_keys) {
  namespace crypto = corvane_core::crypto;
  auto init = crypto::NoiseInitiator::create(viewer_keys.private_key).value();
  auto [host, hs] = crypto::NoiseSession::new_responder(host_keys.private_key).value();
  std::vector<std::uint8_t> buf(crypto::HANDSHAKE_BUFFER_LEN);
  (void)hs.read_message(init.write_message().value(), buf).value();
  const std::size_t n2 = hs.write_message({}, buf).value();
  (void)init.read_message(std::span(buf).first(n2)).value();
  (void)hs.read_message(init.write_message().value(), buf).value();
  auto viewer = init.into_transport().value();
  (void)host.complete_handshake(std::move(hs)).value();
  return SessionPair{std::move(viewer), std::move(host)};
}

}  // namespace bench
