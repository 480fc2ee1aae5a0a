// The fuzzers run with logging off: a decoder that warns about every bad
// input would otherwise spend the run writing log lines.
#pragma once

#include "corvane_core/logging.h"

namespace fuzz_logs {

// Turns logging off the first time it is called; each later call costs a
// check of a function-local static. Call it at the top of the target.
inline void quiet() {
  static const bool done = [] {
    corvane_core::logging::set_level(corvane_core::logging::Level::Off);
    return true;
  }();
  (void)done;
}

}  // namespace fuzz_logs
