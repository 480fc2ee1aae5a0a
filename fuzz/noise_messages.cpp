// Peer bytes into the Noise code: the first byte picks what the rest is fed
// to (a handshake message of the responder or the initiator, or a sealed v2
// payload of an established session). Keys and ephemerals are fixed so that
// every input runs the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "corvane_core/crypto.h"
#include "fixed_noise.h"
#include "quiet_logs.h"

namespace {
namespace crypto = corvane_core::crypto;
namespace noise = corvane_core::noise;
using Bytes = std::vector<std::uint8_t>;

using fuzz_noise::fixed_handshake;
using fuzz_noise::fixed_session_pair;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_logs::quiet();
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  Bytes buf(noise::MAX_MESSAGE_LEN);
  switch (data[0] % 4) {
    case 0: {  // message 1 at the host, then its answer
      auto resp = fixed_handshake(noise::Role::Responder);
      if (resp.read_message(input, buf)) (void)resp.write_message({}, buf);
      break;
    }
    case 1: {  // message 2 at the viewer
      auto init = fixed_handshake(noise::Role::Initiator);
      (void)init.write_message({}, buf).value();
      if (init.read_message(input, buf) && init.write_message({}, buf)) {
        if (!std::move(init).into_transport()) std::abort();
      }
      break;
    }
    case 2: {  // message 3 at the host
      auto init = fixed_handshake(noise::Role::Initiator);
      auto resp = fixed_handshake(noise::Role::Responder);
      Bytes payload(noise::MAX_MESSAGE_LEN);
      const std::size_t n1 = init.write_message({}, buf).value();
      (void)resp.read_message(std::span(buf).first(n1), payload).value();
      (void)resp.write_message({}, buf).value();
      if (resp.read_message(input, payload)) {
        crypto::NoiseSession s;
        if (!s.complete_handshake(std::move(resp))) std::abort();
      }
      break;
    }
    case 3: {  // sealed payloads, after one genuine message
      auto [viewer, host] = fixed_session_pair();
      const Bytes hello = {1, 2, 3};
      auto sealed = viewer.encrypt_v2(hello).value();
      if (host.decrypt_v2(sealed).value() != hello) std::abort();
      const auto before = host.receiving_nonce();
      auto opened = host.decrypt_v2_with_skip(input);
      // A failed open never moves the window; a forged one cannot open.
      if (!opened && host.receiving_nonce() != before) std::abort();
      if (opened && opened->skipped > crypto::MAX_NONCE_SKIP) std::abort();
      break;
    }
  }
  return 0;
}
