// The indented JSON form of the files people may open: two spaces per level,
// each member and element on its own line, ": " between key and value, []
// and {} when empty, non-ASCII as UTF-8, no line break at the end. Written
// by the same writer as dump_compact (corvane_core/json.h).
#pragma once

#include "corvane_core/json.h"

namespace corvane_core::json {

Expected<std::string> dump_indented(const Json& value);

}  // namespace corvane_core::json
