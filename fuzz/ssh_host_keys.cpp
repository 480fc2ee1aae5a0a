// The jump host's key lines as ssh-keyscan prints them, and the key choice
// made from them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane_ssh_tunnel/keyscan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto keys = corvane_ssh_tunnel::keyscan::parse_keys(text);
  for (const auto& k : keys) {
    if (k.fingerprint.size() != 50 || k.key.size() > 8192) __builtin_trap();
  }
  auto chosen = corvane_ssh_tunnel::keyscan::select_key(keys, std::nullopt);
  if (chosen.has_value() == keys.empty()) __builtin_trap();
  if (chosen) (void)corvane_ssh_tunnel::keyscan::select_key(keys, chosen->fingerprint);
  return 0;
}
