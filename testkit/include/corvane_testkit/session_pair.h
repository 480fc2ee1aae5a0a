// Builds a viewer/host pair of NoiseSessions through a real XX handshake.
#pragma once

#include <gtest/gtest.h>

#include "corvane_core/crypto.h"

namespace corvane_testkit {

// Two sessions joined by one XX handshake run in memory, kept with the key pairs they were made
// from. message_sizes holds the handshake messages' lengths in the order sent: viewer, host,
// viewer.
struct SessionPair {
  corvane_core::crypto::KeyPair viewer_keys;
  corvane_core::crypto::KeyPair host_keys;
  corvane_core::crypto::NoiseSession viewer;  // initiator
  corvane_core::crypto::NoiseSession host;    // responder
  std::vector<std::size_t> message_sizes;
};

// Runs the three messages with empty payloads; fails the test on any error.
inline SessionPair make_session_pair() {
  namespace crypto = corvane_core::crypto;
  SessionPair p;
  p.viewer_keys = crypto::generate_keypair().value();
  p.host_keys = crypto::generate_keypair().value();
  // Each side gets only its own private key, since in XX the static public keys travel inside the
  // handshake.
  auto init = crypto::NoiseInitiator::create(p.viewer_keys.private_key);
  EXPECT_TRUE(init) << init.error();
  auto resp = crypto::NoiseSession::new_responder(p.host_keys.private_key);
  EXPECT_TRUE(resp) << resp.error();
  auto& [host_session, hs] = *resp;
  std::vector<std::uint8_t> buf(crypto::HANDSHAKE_BUFFER_LEN);

  auto m1 = init->write_message().value();
  p.message_sizes.push_back(m1.size());
  EXPECT_TRUE(hs.read_message(m1, buf));
  auto n2 = hs.write_message({}, buf).value();
  p.message_sizes.push_back(n2);
  // buf is sized for the largest message, so only the n2 bytes just written are passed on.
  EXPECT_TRUE(init->read_message(std::span(buf).first(n2)));
  auto m3 = init->write_message().value();
  p.message_sizes.push_back(m3.size());
  auto viewer = init->into_transport();
  EXPECT_TRUE(viewer) << viewer.error();
  // The host must read this third message, which carries the viewer's static key, before it
  // completes; the viewer, as last sender, has nothing left to read.
  EXPECT_TRUE(hs.read_message(m3, buf));
  auto done = host_session.complete_handshake(std::move(hs));
  EXPECT_TRUE(done) << done.error();
  p.viewer = std::move(*viewer);
  p.host = std::move(host_session);
  return p;
}

}  // namespace corvane_testkit
