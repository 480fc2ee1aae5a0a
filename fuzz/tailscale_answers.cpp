// What the local Tailscale daemon and a discovery peer send: the HTTP
// answer splitter, the status and whois readers and the discovery answer
// reader. The first byte picks the reader; the rest is its input. An
// accepted discovery answer must read back the same from the line it is
// written as.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvane_host_core/tailnet_discovery.h"
#include "corvane_host_core/tailscale_whois.h"
#include "quiet_logs.h"

namespace tw = corvane_host_core::tailscale_whois;
namespace td = corvane_host_core::tailnet_discovery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_logs::quiet();
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      const auto answer = tw::split_http_response(input);
      if (answer && answer->status == 200) {
        (void)tw::parse_self_identity(answer->body);
        (void)tw::parse_same_user_peers(answer->body);
      }
      break;
    }
    case 1: {
      const auto peer = tw::parse_whois(input);
      if (peer && peer->stable_id.empty()) std::abort();
      break;
    }
    case 2: {
      const auto answer = td::parse_answer(input);
      if (answer) {
        const auto line = td::answer_line(*answer);
        if (!line || line->back() != '\n') std::abort();
        if (td::parse_answer(std::string_view(*line).substr(0, line->size() - 1)) != answer) std::abort();
      }
      break;
    }
    default: {
      const auto devices = tw::parse_same_user_peers(input);
      if (devices) {
        for (const auto& d : *devices) {
          if (d.stable_id.empty() || d.name.empty()) std::abort();
        }
      }
      (void)tw::parse_pin_text(input);
      break;
    }
  }
  return 0;
}
