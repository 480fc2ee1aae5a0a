// The note a viewer shows while the host says other processes saturate it
// (HOST_BUSY), and the window title that carries it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_viewer_core::host_busy_note {

// How long a note stays active after it was raised.
inline constexpr std::uint64_t NOTE_LIFETIME_MS = 15000;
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
    std::uint64_t raised_at_ms = 0;
  };
  std::optional<Raised> note;  // set when a busy HOST_BUSY arrives

  // Active while fewer than 15000 ms passed since the note was raised (a
  // clock that went backwards counts as no time passed).
  BusyState active(std::uint64_t now_ms) const noexcept;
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
