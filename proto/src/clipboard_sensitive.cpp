/*
 * Gives each clipboard wipe outcome a fixed name, and "Unknown" for a value outside the enum.
 */
#include "corvane_proto/clipboard_sensitive.h"

namespace corvane_proto::clipboard_sensitive {

std::string_view outcome_name(WipeOutcome outcome) noexcept {
  switch (outcome) {
    case WipeOutcome::Wiped: return "Wiped";
    case WipeOutcome::Superseded: return "Superseded";
    case WipeOutcome::Unavailable: return "Unavailable";
  }
  return "Unknown";
}

}  // namespace corvane_proto::clipboard_sensitive
