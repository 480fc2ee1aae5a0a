#include "corvane_host_core/pairing.h"

namespace corvane_host_core::pairing {

std::string_view pairing_mode_name(PairingMode mode) noexcept {
  switch (mode) {
    case PairingMode::Qr: return "qr";
    case PairingMode::Code: return "code";
    case PairingMode::Unstated: return "unstated";
    case PairingMode::Tailnet: return "tailnet";
  }
  return "unstated";
}

}  // namespace corvane_host_core::pairing
