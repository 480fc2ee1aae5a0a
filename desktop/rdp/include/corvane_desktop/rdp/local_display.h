// Which local screens an RDP session uses and which keyboard layout it
// announces: the profile's display options applied to this machine's
// screens (GDK's monitors, in device pixels) and keyboard (the X server's
// active XKB layout). The answer is one ordinary viewer window, or the
// remote desktop presented full screen over a list of screens; either way
// the session's connection parameters get their size, scale, layout and
// monitors.
//
// resolve runs on the thread that starts the session; the screens and the
// keyboard are read on the main thread, each read bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane_desktop/rdp/backend.h"
#include "corvane_desktop/rdp/profile.h"
#include "corvane_rdp/display.h"

namespace corvane_desktop::app {
class App;
}

namespace corvane_desktop::rdp::local_display {

// One local screen: its scale factor and its rectangle in the global
// desktop space (device pixels, or points once converted).
struct ScreenPlacement {
  double scale = 1.0;
  corvane_rdp::display::LocalMonitor monitor;
  friend bool operator==(const ScreenPlacement& a, const ScreenPlacement& b) {
    return a.scale == b.scale && a.monitor.x == b.monitor.x && a.monitor.y == b.monitor.y &&
           a.monitor.width == b.monitor.width && a.monitor.height == b.monitor.height;
  }
};

// The session runs in one ordinary viewer window.
struct Window {};
// The session is presented full screen over `screens` (the first is the
// primary); `origin_*` are the smallest x and y, `width` x `height` the
// rectangle they form.
struct Presentation {
  std::vector<ScreenPlacement> screens;
  double scale = 1.0;
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
using ResolvedDisplay = std::variant<Window, Presentation>;

inline constexpr const char* MONITORS_UNREADABLE = "Could not read local monitors.";
inline constexpr const char* PRIMARY_UNREADABLE = "Could not read the primary monitor.";
inline constexpr const char* ENABLE_MULTIMON = "Enable multiple monitors to select more than one display.";
inline constexpr const char* NO_MONITORS = "No local monitors are connected.";
inline constexpr const char* MONITOR_GONE = "A selected monitor is no longer connected.";
inline constexpr const char* SAME_SCALE = "Select monitors with the same display scale.";
inline constexpr const char* LAYOUT_UNREADABLE = "Could not read the local keyboard layout.";
inline constexpr const char* CHOOSE_LAYOUT = "Choose a keyboard layout for this connection.";
inline constexpr std::chrono::seconds KEYBOARD_WAIT{2};

// What resolve reads of the machine. `screens`: the monitors, nothing when
// they cannot be read. `primary`: the primary monitor (none: there is
// none), an error when it cannot be read. `keyboard`: the local layout id,
// or the sentence why there is none.
struct LocalFacts {
  std::function<std::optional<std::vector<ScreenPlacement>>()> screens;
  std::function<std::expected<std::optional<ScreenPlacement>, std::monostate>()> primary;
  std::function<std::expected<std::uint32_t, std::string>()> keyboard;
};

// The machine's facts: GDK's monitors and the XKB layout, read through the
// app's main thread.
LocalFacts machine_facts(app::App& app);

// The Windows layout id of an XKB layout: us 0x0409, de 0x0407, fr 0x040C,
// gb 0x0809; any variant or another layout 0 (with the "unmapped" log
// line); no layout at all is CHOOSE_LAYOUT.
std::expected<std::uint32_t, std::string> layout_for_xkb(std::optional<std::string_view> layout,
                                                         std::string_view variant);
// On the main thread: layout_for_xkb of the X server's active group.
std::expected<std::uint32_t, std::string> local_keyboard_layout();
// local_keyboard_layout on the main thread, waited for at most
// KEYBOARD_WAIT (LAYOUT_UNREADABLE when it does not answer).
std::expected<std::uint32_t, std::string> current_keyboard_layout(app::App& app);
// A sentence becomes 0 (the server's default), with the "unavailable" line.
std::uint32_t keyboard_resolution_or_default(const std::expected<std::uint32_t, std::string>& layout);

struct Selection {
  std::vector<ScreenPlacement> screens;  // the first is the primary
  bool multi = false;
};
// The screens the options choose (with the fallback of automatic
// multi-monitor to the primary screen alone), or the sentence of the
// refusal.
std::expected<Selection, std::string> selected_screens(const profile::DisplayOptions& options,
                                                       const std::vector<ScreenPlacement>& screens,
                                                       std::size_t primary);
// The chosen screens as the presentation uses them: at a desktop scale of
// 100 or less, device pixels to points (scale 1.0); above, unchanged.
std::vector<ScreenPlacement> presentation_screens(const std::vector<ScreenPlacement>& chosen,
                                                  std::uint32_t desktop_scale_factor);

// The displays of `profile` on the machine `facts` describes; `config` gets
// its keyboard layout, desktop scale factor, desktop size and monitors.
std::expected<ResolvedDisplay, std::string> resolve_with(const LocalFacts& facts, const profile::RdpProfile& profile,
                                                         backend::ConnectParams& config);
std::expected<ResolvedDisplay, std::string> resolve(app::App& app, const profile::RdpProfile& profile,
                                                    backend::ConnectParams& config);

}  // namespace corvane_desktop::rdp::local_display
