/*
 * Builds a context from environment settings and a 64-bit seed joined from two draws of the random
 * device.
 */
#include "corvane_viewer_core/io/context.h"

#include <random>

namespace corvane_viewer_core {

ViewerContext ViewerContext::create() {
  ViewerContext context;
  context.settings = settings::ViewerSettings::from_env();
  std::random_device rd;
  context.reassembler_seed = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  return context;
}

}  // namespace corvane_viewer_core
