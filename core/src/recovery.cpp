#include "corvane_core/recovery.h"

#include <algorithm>

namespace corvane_core::recovery {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_recovery_name(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view host = url.substr(sep + 3);
  host = host.substr(0, host.find('/'));
  host = host.substr(0, host.find(':'));
  while (host.ends_with('.')) host.remove_suffix(1);
  return std::ranges::equal(host, RECOVERY_RELAY_HOST,
                            [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
}

}  // namespace corvane_core::recovery
