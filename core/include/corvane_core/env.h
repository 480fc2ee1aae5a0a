// Reading the process environment: the one reader of variables the
// libraries take settings from.
#pragma once

#include <optional>
#include <string_view>

namespace corvane_core::env {

// The variable's text; none when it is unset or not valid UTF-8. The view
// stays valid until the environment is changed.
std::optional<std::string_view> text(std::string_view name);

// The variable's bytes as set, whatever their encoding (a path, a display
// name, a flag); none when it is unset. The view stays valid until the
// environment is changed.
std::optional<std::string_view> raw(std::string_view name);

}  // namespace corvane_core::env
