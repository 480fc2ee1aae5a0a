/*
 * Reads environment variables as views into the process environment, so a result must not outlive
 * a change to that variable; text() drops values that are not valid UTF-8, raw() passes them on.
 */
#include "corvane_core/env.h"

#include <cstdlib>
#include <string>

#include "corvane_core/text.h"

namespace corvane_core::env {

std::optional<std::string_view> text(std::string_view name) {
  const char* raw = std::getenv(std::string(name).c_str());
  if (raw == nullptr) return std::nullopt;
  const std::string_view value(raw);
  if (!text::is_valid_utf8(value)) return std::nullopt;
  return value;
}

std::optional<std::string_view> raw(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace corvane_core::env
