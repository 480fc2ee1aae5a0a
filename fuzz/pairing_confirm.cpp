// The readers of a PAIRING_CONFIRM body from a peer: the form test, the
// codeless tailnet read and the full check with an armed code, with and
// without the operator's hold. A confirm that pairs is stored in an
// in-memory roster, empty for every input. Nothing may crash, abort or trip
// a sanitizer.
//
// Input: one byte of switches (bit 0: a round is armed, bit 1: hold relay
// confirms), then the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "corvane_host_core/pairing.h"
#include "corvane_host_core/session_driver.h"
#include "corvane_testkit/fake_roster_store.h"
#include "quiet_logs.h"

namespace {

namespace sd = corvane_host_core::session_driver;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_logs::quiet();
  if (size == 0) return 0;
  corvane_testkit::FakeRosterStore roster;
  const std::uint8_t switches = data[0];
  const corvane_proto::ByteView body(data + 1, size - 1);
  const sd::HostIdentity host{"host-1", "Fuzz Host", "Linux", corvane_proto::Bytes(32, 1),
                              corvane_proto::Bytes(32, 2)};

  (void)corvane_host_core::pairing::is_relay_form(body, host.device_id);
  (void)corvane_host_core::pairing::peek_direct_confirm(body, host.device_id);
  const auto outcome = corvane_host_core::pairing::handle_pairing_confirm(
      body, host, (switches & 1) ? std::optional<std::string_view>("123456") : std::nullopt, switches & 2, roster);
  if (const auto* held = outcome.get_if<corvane_host_core::pairing::ConfirmOutcome::Held>()) {
    (void)corvane_host_core::pairing::approve_held_relay_pairing(held->confirm, roster);
  }
  return 0;
}
