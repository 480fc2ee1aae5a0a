// What the viewer's runtime sets up once per process and hands to the
// sessions it starts, in place of process-wide state inside the engine: the
// settings read from the environment and the seed of the fragment
// reassembler's hashing.
#pragma once

#include <cstdint>

#include "corvane_viewer_core/io/settings.h"

namespace corvane_viewer_core {

struct ViewerContext {
  settings::ViewerSettings settings;
  // Keys every session's FragmentReassembler (one random seed per process).
  std::uint64_t reassembler_seed = 0;

  // Reads the settings from the environment and draws the seed.
  static ViewerContext create();
};

}  // namespace corvane_viewer_core
