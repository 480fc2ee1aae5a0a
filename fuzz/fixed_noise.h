// Noise XX with fixed static keys and ephemerals, for the fuzzers: every
// input then runs the same way. The viewer is the initiator.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "corvane_core/crypto.h"

namespace fuzz_noise {

namespace crypto = corvane_core::crypto;
namespace noise = corvane_core::noise;

// A fresh handshake of `role`: static key 0x11 (initiator) or 0x22
// (responder), ephemeral 0x33 or 0x44, 32 bytes each.
inline noise::HandshakeState fixed_handshake(noise::Role role) {
  const bool initiator = role == noise::Role::Initiator;
  const std::vector<std::uint8_t> key(32, initiator ? 0x11 : 0x22);
  const std::vector<std::uint8_t> ephemeral(32, initiator ? 0x33 : 0x44);
  return noise::HandshakeState::create(noise::Pattern::XX, role, {}, key, std::nullopt,
                                       noise::fixed_ephemeral_key(ephemeral))
      .value();
}

// A finished (viewer, host) session pair: the three messages with empty
// payloads.
inline std::pair<crypto::NoiseSession, crypto::NoiseSession> fixed_session_pair() {
  auto init = fixed_handshake(noise::Role::Initiator);
  auto resp = fixed_handshake(noise::Role::Responder);
  std::vector<std::uint8_t> buf(noise::MAX_MESSAGE_LEN);
  std::vector<std::uint8_t> payload(noise::MAX_MESSAGE_LEN);
  for (int i = 0; i < 3; ++i) {
    auto& w = i % 2 == 0 ? init : resp;
    auto& r = i % 2 == 0 ? resp : init;
    const std::size_t n = w.write_message({}, buf).value();
    (void)r.read_message(std::span(buf).first(n), payload).value();
  }
  crypto::NoiseSession viewer;
  crypto::NoiseSession host;
  (void)viewer.complete_handshake(std::move(init)).value();
  (void)host.complete_handshake(std::move(resp)).value();
  return {std::move(viewer), std::move(host)};
}

}  // namespace fuzz_noise
