// The readers of a PAIRING_CONFIRM body from a peer: the form test, the
// codeless tailnet read and the full check with an armed code, with and
// without the operator's hold. A confirm that pairs is stored in a private
// state directory, emptied before every input. Nothing may crash, abort or
// trip a sanitizer.
//
// Input: one byte of switches (bit 0: a round is armed, bit 1: hold relay
// confirms), then the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "corvane_core/logging.h"
#include "corvane_host_core/pairing.h"
#include "corvane_host_core/session_driver.h"

namespace {

namespace sd = corvane_host_core::session_driver;

const std::filesystem::path& roster_path() {
  static const std::filesystem::path p = [] {
    char tmpl[] = "/tmp/corvane-fuzz-pairing-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    ::setenv("XDG_CONFIG_HOME", tmpl, 1);
    corvane_core::logging::set_level(corvane_core::logging::Level::Off);
    return std::filesystem::path(tmpl) / "corvane-agent" / "paired-clients";
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::error_code ec;
  std::filesystem::remove(roster_path(), ec);
  if (size == 0) return 0;
  const std::uint8_t switches = data[0];
  const corvane_proto::ByteView body(data + 1, size - 1);
  const sd::HostIdentity host{"host-1", "Fuzz Host", "Linux", corvane_proto::Bytes(32, 1),
                              corvane_proto::Bytes(32, 2)};

  (void)corvane_host_core::pairing::is_relay_form(body, host.device_id);
  (void)corvane_host_core::pairing::peek_direct_confirm(body, host.device_id);
  const auto outcome = corvane_host_core::pairing::handle_pairing_confirm(
      body, host, (switches & 1) ? std::optional<std::string_view>("123456") : std::nullopt, switches & 2);
  if (const auto* held = outcome.get_if<corvane_host_core::pairing::ConfirmOutcome::Held>()) {
    (void)corvane_host_core::pairing::approve_held_relay_pairing(held->confirm);
  }
  return 0;
}
