#include "corvane_core/platform/mdns.h"

namespace corvane_core::platform::mdns {

namespace {
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
}  // namespace

std::optional<std::string> ServiceResolved::txt_value(std::string_view key) const {
  for (const auto& [k, v] : txt) {
    if (same_key(k, key)) return v;
  }
  return std::nullopt;
}

}  // namespace corvane_core::platform::mdns
