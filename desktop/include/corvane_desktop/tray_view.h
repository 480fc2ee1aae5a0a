// What the tray shows, worked out from facts alone: the menu's entries, the
// snapshot of the states the refresh polls, the file indicator, the status
// disc painted into the icon and the texts of every entry. Nothing here
// touches the item, a clock or a lock (tray.h does).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_platform_linux/tray.h"

namespace corvane_desktop::tray {

inline constexpr std::string_view ITEM_ID = "corvane-tray";
inline constexpr std::string_view TITLE = "Corvane";

// The icon picture compiled into the program (a 32 × 32 RGBA PNG).
std::span<const std::uint8_t> icon_png();

// The menu's entries, by id.
inline constexpr std::string_view OPEN_ID = "tray-open";
inline constexpr std::string_view VERSION_ID = "tray-version";
inline constexpr std::string_view STATUS_ID = "tray-status";
inline constexpr std::string_view COUNTDOWN_ID = "tray-countdown";
inline constexpr std::string_view PAUSE_ID = "tray-pause";
inline constexpr std::string_view UPDATE_ID = "tray-update";
inline constexpr std::string_view QUIT_ID = "tray-quit";

inline constexpr std::string_view OPEN_TEXT = "Open Corvane";
inline constexpr std::string_view HOSTING_OFF = "Hosting: off";
inline constexpr std::string_view HOSTING_ACCEPTING = "Hosting: accepting";
inline constexpr std::string_view HOSTING_PAUSED = "Hosting: paused";
inline constexpr std::string_view NO_COUNTDOWN = " ";
inline constexpr std::string_view PAUSE_TEXT = "Pause incoming connections";
inline constexpr std::string_view RESUME_TEXT = "Resume incoming connections";
inline constexpr std::string_view UPDATE_TEXT = "Update";
inline constexpr std::string_view UPDATE_QUEUED_TEXT = "Update queued";
inline constexpr std::string_view QUIT_TEXT = "Quit Corvane";
inline constexpr std::string_view BROWSING_TEXT = "Corvane — a controller is browsing your files";

// A viewer's name as the status entry shows it: at most this many
// characters.
inline constexpr std::size_t MAX_VIEWER_NAME = 64;

// The ten entries in order, with their first texts and enabled states; the
// separators have no id.
std::vector<corvane_platform_linux::tray::MenuEntry> initial_menu(std::string_view version);

// The states the refresh compares, field by field.
struct TraySnapshot {
  std::string version;
  std::optional<std::string> viewer_name;  // the streaming viewer's name, as plain_name gives it
  std::optional<std::uint32_t> countdown_s;
  std::uint32_t fs_transfers = 0;
  bool hosting = false;
  bool accepting = false;
  bool update_offered = false;
  bool update_queued = false;
  bool fs_browsing = false;
  friend bool operator==(const TraySnapshot&, const TraySnapshot&) = default;
};

// A name a peer chose, as plain text for a menu: bytes that are not UTF-8,
// control characters (C0, DEL, C1), the line and paragraph separators and
// the bidirectional marks, embeddings, overrides and isolates become
// U+FFFD, and only the first MAX_VIEWER_NAME characters are kept.
std::string plain_name(std::string_view name);

enum class IndicatorKind : std::uint8_t { None, Viewed, Activity };

// "none", "viewed", "activity": the icon file is tray-<name>.png.
std::string_view kind_name(IndicatorKind kind) noexcept;

struct FileIndicator {
  IndicatorKind kind = IndicatorKind::None;
  std::optional<std::string> text;
  friend bool operator==(const FileIndicator&, const FileIndicator&) = default;
};

// Transfers first, then browsing, then a viewer, else none.
FileIndicator fs_indicator_view(const TraySnapshot& snapshot);

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

inline constexpr Rgb VIEWED_COLOUR{229, 46, 46};
inline constexpr Rgb ACTIVITY_COLOUR{245, 163, 0};
inline constexpr Rgb ACTIVITY_CENTRE_COLOUR{255, 246, 224};
inline constexpr float DISC_RADIUS = 0.25f;
inline constexpr float CENTRE_RADIUS = 0.1125f;

// Paints a disc of `colour` (alpha 255) into the RGBA rows in place: centred
// a quarter of the smaller side in from the right and bottom edges, radius
// `radius_factor` × the smaller side, every pixel (x, y) within it, no
// blending. Nothing is painted when a side is 0 or `rgba` is shorter than
// the picture.
void overlay_disc(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height, Rgb colour,
                  float radius_factor);

// The indicator's picture: the icon as it is (none), with the red disc
// (viewed) or with the amber disc and its light centre (activity).
void paint_indicator(corvane_platform_linux::tray::Picture& picture, IndicatorKind kind);

// Every text and state the tray shows for `now`; `icon` is set when the
// icon must change (the indicator's kind differs from `previous`'s, or on
// the first apply when it is not none).
struct TrayView {
  std::string status;
  std::string pause;
  bool pause_enabled = false;
  std::string countdown;
  std::string update;
  bool update_enabled = false;
  std::optional<IndicatorKind> icon;
  std::string title;
  friend bool operator==(const TrayView&, const TrayView&) = default;
};
TrayView view_of(const TraySnapshot& now, const std::optional<TraySnapshot>& previous);

}  // namespace corvane_desktop::tray
