// Wake-on-LAN sends on Linux: a UDP socket bound to 0.0.0.0:0 with
// SO_BROADCAST.
#pragma once

#include "corvane_host_core/platform/wol_sender.h"

namespace corvane_host_linux::wol {

class UdpWolSender final : public corvane_host_core::traits::WolSender {
 public:
  std::expected<std::unique_ptr<corvane_host_core::traits::WolSocket>, std::string> open_broadcast() override;
};

}  // namespace corvane_host_linux::wol
