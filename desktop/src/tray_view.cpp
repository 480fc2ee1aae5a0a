/*
 * Turns a snapshot of the hosting state into what the tray shows: menu texts, enabled flags, a
 * title and, when it changed, an icon kind. view_of compares the new snapshot with the previous
 * one through fs_indicator_view, and paint_indicator then draws a kind into a picture the caller
 * owns. Nothing is remembered here between calls, so the caller has to hand back the previous
 * snapshot.
 */
#include "corvane_desktop/tray_view.h"

#include <algorithm>

#include "corvane_core/text.h"

namespace corvane_desktop::tray {

namespace platform_tray = corvane_platform_linux::tray;

// The texts and flags match what view_of gives for a snapshot with hosting off, no countdown and
// no update, so the first refresh of an idle app changes nothing.
std::vector<platform_tray::MenuEntry> initial_menu(std::string_view version) {
  return {
      {std::string(OPEN_ID), std::string(OPEN_TEXT), true},
      {},
      {std::string(VERSION_ID), std::string(TITLE) + " " + std::string(version), false},
      {std::string(STATUS_ID), std::string(HOSTING_OFF), false},
      {std::string(COUNTDOWN_ID), std::string(NO_COUNTDOWN), false},
      {std::string(PAUSE_ID), std::string(PAUSE_TEXT), false},
      {},
      {std::string(UPDATE_ID), std::string(UPDATE_TEXT), false},
      {},
      {std::string(QUIT_ID), std::string(QUIT_TEXT), true},
  };
}

// Cuts after MAX_VIEWER_NAME code points rather than bytes, so a multi-byte character is not
// split.
std::string plain_name(std::string_view name) {
  const std::string drawn = corvane_core::text::drawn_text(name);
  std::size_t at = 0;
  for (std::size_t count = 0; at < drawn.size() && count < MAX_VIEWER_NAME; ++count) {
    const auto b = static_cast<unsigned char>(drawn[at]);
    // The lead byte gives the length: 0xC3 steps 2 bytes, 0xE2 steps 3, 0xF0 steps 4. This relies
    // on drawn being valid UTF-8, since a stray continuation byte would count as 2.
    at += b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  }
  return drawn.substr(0, at);
}

std::string_view kind_name(IndicatorKind kind) noexcept {
  switch (kind) {
    case IndicatorKind::Viewed: return "viewed";
    case IndicatorKind::Activity: return "activity";
    case IndicatorKind::None: break;
  }
  return "none";
}

// The first match wins: with 2 transfers and a viewer connected the result is Activity with
// "transferring 2 files…". Viewed carries no text, so view_of falls back to TITLE.
FileIndicator fs_indicator_view(const TraySnapshot& s) {
  if (s.fs_transfers > 0) {
    return {IndicatorKind::Activity, "Corvane — transferring " + std::to_string(s.fs_transfers) +
                                         (s.fs_transfers == 1 ? " file…" : " files…")};
  }
  if (s.fs_browsing) return {IndicatorKind::Activity, std::string(BROWSING_TEXT)};
  if (s.viewer_name) return {IndicatorKind::Viewed, std::nullopt};
  return {};
}

void overlay_disc(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height, Rgb colour,
                  float radius_factor) {
  if (width == 0 || height == 0) return;
  // Dividing avoids the overflow that width * height * 4 could have. For 32 by 32, 4,096 bytes
  // give 32 rows and pass, while 4,095 give 31 and nothing is drawn.
  if (rgba.size() / 4 / width < height) return;
  const float m = static_cast<float>(std::min(width, height));
  // The centre lies a quarter of the shorter side in from the right and bottom edges: (24, 24) for
  // 32 by 32.
  const float cx = static_cast<float>(width) - m / 4;
  const float cy = static_cast<float>(height) - m / 4;
  const float r = radius_factor * m;
  const float r2 = r * r;
  for (std::uint32_t y = 0; y < height; ++y) {
    const float dy = static_cast<float>(y) - cy;
    for (std::uint32_t x = 0; x < width; ++x) {
      const float dx = static_cast<float>(x) - cx;
      if (dx * dx + dy * dy > r2) continue;
      const std::size_t at = (std::size_t{y} * width + x) * 4;
      rgba[at] = colour.r;
      rgba[at + 1] = colour.g;
      rgba[at + 2] = colour.b;
      rgba[at + 3] = 255;
    }
  }
}

void paint_indicator(platform_tray::Picture& picture, IndicatorKind kind) {
  switch (kind) {
    case IndicatorKind::None: return;
    case IndicatorKind::Viewed:
      overlay_disc(picture.rgba, picture.width, picture.height, VIEWED_COLOUR, DISC_RADIUS);
      return;
    case IndicatorKind::Activity:
      overlay_disc(picture.rgba, picture.width, picture.height, ACTIVITY_COLOUR, DISC_RADIUS);
      // The second disc overwrites the first where they overlap, so the centre has to be painted
      // last.
      overlay_disc(picture.rgba, picture.width, picture.height, ACTIVITY_CENTRE_COLOUR, CENTRE_RADIUS);
      return;
  }
}

TrayView view_of(const TraySnapshot& now, const std::optional<TraySnapshot>& previous) {
  TrayView v;
  // A connected viewer is named even when no new one is accepted.
  if (!now.hosting) v.status = HOSTING_OFF;
  else if (now.viewer_name) v.status = "Hosting: 1 connected (" + *now.viewer_name + ")";
  else if (now.accepting) v.status = HOSTING_ACCEPTING;
  else v.status = HOSTING_PAUSED;
  v.pause = !now.hosting || now.accepting ? PAUSE_TEXT : RESUME_TEXT;
  v.pause_enabled = now.hosting;
  v.countdown = now.countdown_s ? "Installing in " + std::to_string(*now.countdown_s) + "s" : std::string(NO_COUNTDOWN);
  v.update = now.update_queued ? UPDATE_QUEUED_TEXT : UPDATE_TEXT;
  v.update_enabled = now.update_queued || now.update_offered;
  const FileIndicator indicator = fs_indicator_view(now);
  // The icon is set only when the kind changes: going from 1 to 2 transfers alters the title
  // alone. A change back to None is reported too, and paint_indicator erases nothing, so that
  // needs a plain picture.
  if (previous) {
    if (fs_indicator_view(*previous).kind != indicator.kind) v.icon = indicator.kind;
  } else if (indicator.kind != IndicatorKind::None) {
    v.icon = indicator.kind;
  }
  v.title = indicator.text ? *indicator.text : std::string(TITLE);
  return v;
}

}  // namespace corvane_desktop::tray
