// The note a viewer shows while the host says other processes saturate it
// (HOST_BUSY), and the window title that carries it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_core/instant.h"

namespace corvane_viewer_core::host_busy_note {

using corvane_core::clock::Instant;

// How long a note stays active after it was raised.
inline constexpr std::chrono::seconds NOTE_LIFETIME{15};
// " · Host busy" (13 bytes: space, U+00B7 MIDDLE DOT, space, "Host busy").
inline constexpr std::string_view BUSY_SUFFIX = " \u00b7 Host busy";

struct BusyState {
  bool active = false;
  std::uint8_t severity = 0;  // at least 1 while active; 0 when inactive

  friend bool operator==(const BusyState&, const BusyState&) = default;
};

struct HostBusyNote {
  struct Raised {
    std::uint8_t severity = 0;
    Instant raised_at{};
  };
  std::optional<Raised> note;  // set when a busy HOST_BUSY arrives

  // Active while less than 15 s passed since the note was raised (an
  // instant before it counts as no time passed).
  BusyState active(Instant now) const noexcept;
};

// The base title with " · Host busy" appended when busy (not twice).
std::string busy_title(std::string_view base, bool busy);

// The window title, retitled once per change of the busy state.
class BusyTitle {
 public:
  explicit BusyTitle(std::string base) : base_(std::move(base)) {}

  // The new title when `busy` differs from the state last applied, else none.
  std::optional<std::string> update(bool busy);

  const std::string& base() const noexcept { return base_; }
  bool busy() const noexcept { return busy_; }

 private:
  std::string base_;
  bool busy_ = false;
};

}  // namespace corvane_viewer_core::host_busy_note
