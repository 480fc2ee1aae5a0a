// The SSH jump record as the UI and the profile file hand it over: read,
// validated, written and read back to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane_ssh_tunnel/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto jump = corvane_ssh_tunnel::record::parse(text, true);
  if (!jump) return 0;
  (void)jump->validate();
  (void)jump->credential_account("id");
  const auto written = corvane_ssh_tunnel::record::to_json_text(*jump);
  if (written.empty()) return 0;  // a text that is not UTF-8 has no JSON form
  auto again = corvane_ssh_tunnel::record::parse(written);
  if (!again || !(*again == *jump)) __builtin_trap();
  return 0;
}
