/*
 * Finds a value among a service's TXT entries by key, ignoring ASCII case; the first match in
 * order wins.
 */
#include "corvane_core/platform/mdns.h"

#include "corvane_core/text.h"

namespace corvane_core::platform::mdns {

std::optional<std::string> ServiceResolved::txt_value(std::string_view key) const {
  for (const auto& [k, v] : txt) {
    if (corvane_core::text::eq_ignore_ascii_case(k, key)) return v;
  }
  return std::nullopt;
}

}  // namespace corvane_core::platform::mdns
