/*
 * Turns a profile's display options and the local screens into what the session needs: either a
 * plain window, or a presentation with one window per chosen screen. resolve_with does the
 * deciding and writes the desktop size, scale factor, keyboard layout and screen list into the
 * caller's ConnectParams as it goes. It reads the machine through the three functions in
 * LocalFacts, which machine_facts builds so that each call hops to the main thread and waits for
 * the answer. Screens are selected and checked in pixels first, and converted for presentation
 * only afterwards.
 */
#include "corvane_desktop/rdp/local_display.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "corvane_core/logging.h"
#include "corvane_desktop/app.h"
#include "corvane_viewer_linux/input.h"
#include "corvane_viewer_linux/window.h"

namespace corvane_desktop::rdp::local_display {

namespace logging = corvane_core::logging;
namespace main_loop = corvane_platform_linux::main_loop;
using corvane_rdp::display::LocalMonitor;

namespace {

constexpr std::string_view kTarget = "corvane_desktop::rdp::local_display";
// The screens are read on the main thread, waited for this long.
constexpr std::chrono::seconds kScreensWait{2};

ScreenPlacement placement_of(const corvane_viewer_linux::window::LocalScreen& s) {
  return ScreenPlacement{s.scale, LocalMonitor{s.x, s.y, s.width, s.height}};
}

// Rounds, then clamps to the range of T, so that the cast is always defined: -5.0 becomes 0 for an
// unsigned T. NaN is caught first because the clamp would let it through. The limits must be exact
// as doubles, which holds for the 32-bit types used here.
template <class T>
T saturate(double v) {
  if (std::isnan(v)) return 0;
  const double lo = static_cast<double>(std::numeric_limits<T>::min());
  const double hi = static_cast<double>(std::numeric_limits<T>::max());
  return static_cast<T>(std::clamp(std::round(v), lo, hi));
}

// Clearing the low bit cannot leave the range, since both bounds are even: 1365.4 rounds to 1365
// and becomes 1364.
std::uint16_t even_clamped(double v) {
  const double c = std::clamp(std::round(v), 640.0, 16384.0);
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(c) & ~1u);
}

std::vector<LocalMonitor> monitors_of(const std::vector<ScreenPlacement>& screens) {
  std::vector<LocalMonitor> out;
  out.reserve(screens.size());
  for (const auto& s : screens) out.push_back(s.monitor);
  return out;
}

// The list holds only screens already chosen, so the order is simply 0, 1, 2 and so on; the caller
// sets the priority by how it sorts the list.
std::expected<corvane_rdp::display::MonitorLayout, std::string> layout_of(const std::vector<ScreenPlacement>& screens) {
  const auto monitors = monitors_of(screens);
  std::vector<std::size_t> order(monitors.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  auto layout = corvane_rdp::display::monitor_layout(monitors, order);
  if (!layout) return std::unexpected(layout.error().display());
  return std::move(*layout);
}

}  // namespace

// Nothing is read here: each function asks the main thread when it is called, so two calls may see
// different arrangements. The keyboard function keeps a reference to the app, so the facts must
// not outlive it.
LocalFacts machine_facts(app::App& app) {
  auto main = app.main_thread();
  LocalFacts facts;
  facts.screens = [main]() -> std::optional<std::vector<ScreenPlacement>> {
    if (!main) return std::nullopt;
    auto got = main_loop::on_main<std::optional<std::vector<ScreenPlacement>>>(
        *main, kScreensWait, [](main_loop::Reply<std::optional<std::vector<ScreenPlacement>>> reply) {
          auto screens = corvane_viewer_linux::window::local_screens();
          if (!screens) {
            reply.send(std::nullopt);
            return;
          }
          std::vector<ScreenPlacement> out;
          for (const auto& s : *screens) out.push_back(placement_of(s));
          reply.send(std::move(out));
        });
    if (!got) return std::nullopt;
    return std::move(*got);
  };
  // Two kinds of absence are kept apart: the error means the main thread could not be asked or did
  // not answer in time, while an empty optional means it answered that there is no primary screen.
  // resolve_with stops on the first and carries on with screen 0 on the second.
  facts.primary = [main]() -> std::expected<std::optional<ScreenPlacement>, std::monostate> {
    if (!main) return std::unexpected(std::monostate{});
    auto got = main_loop::on_main<std::optional<ScreenPlacement>>(
        *main, kScreensWait, [](main_loop::Reply<std::optional<ScreenPlacement>> reply) {
          auto p = corvane_viewer_linux::window::primary_screen();
          reply.send(p ? std::optional(placement_of(*p)) : std::nullopt);
        });
    if (!got) return std::unexpected(std::monostate{});
    return std::move(*got);
  };
  facts.keyboard = [&app] { return current_keyboard_layout(app); };
  return facts;
}

// Only a missing or empty layout name is an error. The table holds plain layouts, so any variant
// skips it: "de" alone gives 0x0407, but "de" with a variant gives 0, as an unknown name does.
std::expected<std::uint32_t, std::string> layout_for_xkb(std::optional<std::string_view> layout,
                                                         std::string_view variant) {
  if (!layout || layout->empty()) return std::unexpected(std::string(CHOOSE_LAYOUT));
  struct Row {
    std::string_view name;
    std::uint32_t id;
  };
  static constexpr Row kTable[] = {{"us", 0x0409}, {"de", 0x0407}, {"fr", 0x040C}, {"gb", 0x0809}};
  if (variant.empty()) {
    for (const auto& row : kTable) {
      if (row.name == *layout) return row.id;
    }
  }
  logging::info(kTarget, "RDP local keyboard layout unmapped; using server default",
                {{"layout", std::string(*layout)}, {"variant", std::string(variant)}});
  return 0u;
}

std::expected<std::uint32_t, std::string> local_keyboard_layout() {
  auto active = corvane_viewer_linux::input::active_xkb_layout();
  if (!active) return layout_for_xkb(std::nullopt, {});
  return layout_for_xkb(active->layout, active->variant);
}

std::expected<std::uint32_t, std::string> current_keyboard_layout(app::App& app) {
  using Answer = std::expected<std::uint32_t, std::string>;
  auto main = app.main_thread();
  if (!main) return std::unexpected(std::string(LAYOUT_UNREADABLE));
  // The answer crosses as a plain pair: g++ 12 at -O2 takes the move of an
  // expected<uint32_t, string> through the channel's error path for a read
  // of an uninitialised member (-Wmaybe-uninitialized).
  using Crossing = std::pair<std::uint32_t, std::optional<std::string>>;
  auto got = main_loop::on_main<Crossing>(*main, KEYBOARD_WAIT, [](main_loop::Reply<Crossing> reply) {
    auto layout = local_keyboard_layout();
    // The second member alone marks failure; the 0 beside an error is never read as a layout.
    reply.send(layout ? Crossing{*layout, std::nullopt} : Crossing{0, std::move(layout.error())});
  });
  if (!got) return std::unexpected(std::string(LAYOUT_UNREADABLE));
  if (got->second) return std::unexpected(std::move(*got->second));
  return Answer(got->first);
}

// Keeps an unreadable keyboard from stopping the connection: the reason is logged and 0 is used,
// the same value an unmapped layout gets.
std::uint32_t keyboard_resolution_or_default(const std::expected<std::uint32_t, std::string>& layout) {
  if (layout) return *layout;
  logging::info(kTarget, "RDP local keyboard layout unavailable; using server default", {{"reason", layout.error()}});
  return 0;
}

std::expected<Selection, std::string> selected_screens(const profile::DisplayOptions& options,
                                                       const std::vector<ScreenPlacement>& screens,
                                                       std::size_t primary) {
  std::vector<std::uint64_t> chosen;
  bool multi = false;
  const bool automatic = options.selected_monitors.empty() && options.use_multimon;
  if (!options.selected_monitors.empty()) {
    // Without multimon a single picked screen is still accepted; two or more are refused rather
    // than cut down to one.
    if (!options.use_multimon && options.selected_monitors.size() != 1) {
      return std::unexpected(std::string(ENABLE_MULTIMON));
    }
    chosen = options.selected_monitors;
    multi = options.use_multimon;
  } else if (options.use_multimon) {
    if (screens.empty()) return std::unexpected(std::string(NO_MONITORS));
    // The primary goes first because the order of this list carries through to the layout and the
    // presentation: with three screens and primary 1 the result is 1, 0, 2.
    chosen.push_back(primary);
    for (std::size_t i = 0; i < screens.size(); ++i) {
      if (i != primary) chosen.push_back(i);
    }
    multi = true;
  } else {
    chosen.push_back(primary);
  }

  // Indices may come from a stored profile, so each is tested against the screens present now.
  // Scales are compared with the first screen's: 1.0 beside 1.5 is refused, while a difference up
  // to 0.01 passes. The layout is computed only to learn whether the arrangement is accepted.
  auto check = [&](const std::vector<std::uint64_t>& indices) -> std::expected<std::vector<ScreenPlacement>, std::string> {
    std::vector<ScreenPlacement> out;
    for (std::uint64_t i : indices) {
      if (i >= screens.size()) return std::unexpected(std::string(MONITOR_GONE));
      if (!out.empty() && std::abs(screens[i].scale - out.front().scale) > 0.01) {
        return std::unexpected(std::string(SAME_SCALE));
      }
      out.push_back(screens[i]);
    }
    if (out.empty()) return std::unexpected(std::string(NO_MONITORS));
    if (auto layout = layout_of(out); !layout) return std::unexpected(layout.error());
    return out;
  };
  auto picked = check(chosen);
  // Only the automatic choice falls back to the primary; screens named in the profile fail with
  // their own error. After the fallback multi is still true, so resolve_with presents that one
  // screen and lists it in local_screens.
  if (!picked && automatic) {
    logging::info(kTarget, "RDP automatic monitor selection cannot span this arrangement; using the OS primary monitor");
    picked = check({primary});
  }
  if (!picked) return std::unexpected(picked.error());
  return Selection{std::move(*picked), multi};
}

// Above 100 the remote desktop is scaled, so the screens stay in pixels. Otherwise each rectangle
// is divided by its scale and marked as scale 1: a 3840x2160 screen at x 3840 with scale 2 becomes
// 1920x1080 at x 1920. The window builder divides by the scale again, so it must be 1 here.
std::vector<ScreenPlacement> presentation_screens(const std::vector<ScreenPlacement>& chosen,
                                                  std::uint32_t desktop_scale_factor) {
  if (desktop_scale_factor > 100) return chosen;
  std::vector<ScreenPlacement> out;
  for (const auto& s : chosen) {
    const double scale = std::max(1.0, s.scale);
    ScreenPlacement p;
    p.scale = 1.0;
    p.monitor.x = saturate<std::int32_t>(s.monitor.x / scale);
    p.monitor.y = saturate<std::int32_t>(s.monitor.y / scale);
    p.monitor.width = saturate<std::uint32_t>(s.monitor.width / scale);
    p.monitor.height = saturate<std::uint32_t>(s.monitor.height / scale);
    out.push_back(p);
  }
  return out;
}

// The config comes in with the requested size and is changed in place. On an error it may be
// partly written, as the keyboard layout is set before the screens are selected, so the caller
// must drop it.
std::expected<ResolvedDisplay, std::string> resolve_with(const LocalFacts& facts, const profile::RdpProfile& profile,
                                                         backend::ConnectParams& config) {
  const auto& options = profile.display;
  if (auto v = options.validate(); !v) return std::unexpected(v.error());

  auto screens = facts.screens();
  if (!screens) return std::unexpected(std::string(MONITORS_UNREADABLE));
  auto primary = facts.primary();
  if (!primary) return std::unexpected(std::string(PRIMARY_UNREADABLE));
  std::size_t primary_index = 0;
  if (*primary) {
    for (std::size_t i = 0; i < screens->size(); ++i) {
      // The primary comes from a separate read, so it is found in the list by its position. If
      // there is none, or no entry matches, index 0 stands.
      if ((*screens)[i].monitor.x == (*primary)->monitor.x && (*screens)[i].monitor.y == (*primary)->monitor.y) {
        primary_index = i;
        break;
      }
    }
  }

  // A layout set in the profile wins, and the machine's keyboard is then not read at all.
  config.keyboard_layout =
      options.keyboard_layout != 0 ? options.keyboard_layout : keyboard_resolution_or_default(facts.keyboard());

  auto selection = selected_screens(options, *screens, primary_index);
  if (!selection) return std::unexpected(selection.error());

  config.desktop_scale_factor = options.desktop_scale_factor >= 101 ? options.desktop_scale_factor : 100;

  const bool presented = !options.selected_monitors.empty() || selection->multi || options.screen_mode == 2;
  if (presented) {
    auto converted = presentation_screens(selection->screens, options.desktop_scale_factor);
    // Computed anew because the conversion may have moved and resized the screens since the check.
    // The size sent is made even, while the presentation keeps the exact one: a width of 1367
    // gives 1366 and 1367.
    auto layout = layout_of(converted);
    if (!layout) return std::unexpected(layout.error());
    config.width = static_cast<std::uint16_t>(layout->width & ~1u);
    config.height = static_cast<std::uint16_t>(layout->height & ~1u);
    if (selection->multi) config.local_screens = monitors_of(converted);
    Presentation out;
    out.scale = converted.front().scale;
    out.origin_x = converted.front().monitor.x;
    out.origin_y = converted.front().monitor.y;
    // The origin is the top left corner of all screens together, so that each window's offset from
    // it is never negative: screens at x 0 and -1920 give origin -1920 and offsets 1920 and 0. All
    // take the first screen's scale, which evens out the small differences the check lets through.
    for (auto& s : converted) {
      out.origin_x = std::min(out.origin_x, s.monitor.x);
      out.origin_y = std::min(out.origin_y, s.monitor.y);
      s.scale = out.scale;
    }
    out.screens = std::move(converted);
    out.width = layout->width;
    out.height = layout->height;
    return out;
  }
  // The requested size is in points, so a scaled desktop needs it in pixels: 1280x800 on a screen
  // of scale 1.5 becomes 1920x1200. The selection is never empty here, so front() is valid. A
  // fixed size is left as it came.
  if (profile.desktop_size.kind == profile::DesktopSize::Kind::MatchWindow) {
    const double factor = options.desktop_scale_factor >= 101 ? selection->screens.front().scale : 1.0;
    config.width = even_clamped(config.width * factor);
    config.height = even_clamped(config.height * factor);
  }
  return Window{};
}

std::expected<ResolvedDisplay, std::string> resolve(app::App& app, const profile::RdpProfile& profile,
                                                    backend::ConnectParams& config) {
  return resolve_with(machine_facts(app), profile, config);
}

}  // namespace corvane_desktop::rdp::local_display
