// .rdp files: the parser never fails on what it accepted, and what it
// accepts keeps its bounds (an address, UTF-8 text without control
// characters in the identity, the warning cap, sizes and monitors in range).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane_core/text.h"
#include "corvane_desktop/rdp/import.h"

namespace {

// C0, DEL and C1 (C2 80..C2 9F) in UTF-8 text.
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
  }
  return false;
}

bool utf8(std::string_view s) { return corvane_core::text::is_valid_utf8(s); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ri = corvane_desktop::rdp::import;
  namespace rp = corvane_desktop::rdp::profile;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto r = ri::parse(bytes);
  if (!r) {
    if (r.error().empty()) __builtin_trap();
    return 0;
  }
  if (r->address.empty() || !utf8(r->address) || !utf8(r->username)) __builtin_trap();
  if (has_control(r->address) || has_control(r->username)) __builtin_trap();
  if (r->domain && (r->domain->empty() || !utf8(*r->domain) || has_control(*r->domain))) __builtin_trap();
  if (r->gateway_hostname && !utf8(*r->gateway_hostname)) __builtin_trap();
  if (r->warnings.size() > ri::kMaxLineWarnings + 3) __builtin_trap();
  if (r->desktop_size.kind == rp::DesktopSize::Kind::Fixed) {
    for (auto v : {r->desktop_size.width, r->desktop_size.height}) {
      if (v < 640 || v > 4096 || v % 2 != 0) __builtin_trap();
    }
  }
  if (!r->display.validate()) __builtin_trap();
  if (r->screen_mode != r->display.screen_mode) __builtin_trap();
  rp::ImportedOptions options;
  options.gateway_hostname = r->gateway_hostname;
  options.warnings = r->warnings;
  (void)rp::to_json(options).dump();
  return 0;
}
