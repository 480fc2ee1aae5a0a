// The VPN helper's reply bytes, read by the desktop after a request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane_vpn_broker/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reply = corvane_vpn_broker::wire::read_reply({reinterpret_cast<const char*>(data), size});
  if (reply) (void)reply->to_text();
  return 0;
}
