// Local display selection over scripted screen lists, and the live
// session's snapshot before any session.
#include "corvane_desktop/rdp/local_display.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane_desktop/rdp/live_session.h"
#include "corvane_testkit/log_capture.h"

namespace rdp_local_display_test {
namespace {

using namespace corvane_desktop::rdp;
using local_display::Presentation;
using local_display::ScreenPlacement;

constexpr const char* kFallback =
    "RDP automatic monitor selection cannot span this arrangement; using the OS primary monitor";
// Compared for equality with the returned error, so the escaped dash between 1 and 16 has to match
// too; kFallback is only searched for in the log.
constexpr const char* kLayoutRefused =
    "Select 1\u201316 connected monitors forming a rectangle, up to 16384 pixels per side.";

// The scale comes last here, though it is the first member of ScreenPlacement, so that most cases
// can leave it at 1.0.
ScreenPlacement screen(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale = 1.0) {
  return ScreenPlacement{scale, {x, y, w, h}};
}

// A machine of `screens` whose primary is `primary` (none: no primary), and
// a keyboard that counts its reads.
struct Machine {
  std::vector<ScreenPlacement> screens;
  std::optional<ScreenPlacement> primary;
  std::expected<std::uint32_t, std::string> keyboard = 0x0409u;
  // False makes the screen read fail, which is a different case from an empty `screens`: the first
  // gives MONITORS_UNREADABLE, the second NO_MONITORS when the selection is automatic.
  bool screens_readable = true;
  bool primary_readable = true;
  int keyboard_reads = 0;

  // The three callbacks hold `this`, so the Machine must outlive the facts and must not be moved
  // or copied in between. They read the fields when called, so a test can change a field after
  // building the Machine.
  local_display::LocalFacts facts() {
    local_display::LocalFacts f;
    f.screens = [this]() -> std::optional<std::vector<ScreenPlacement>> {
      if (!screens_readable) return std::nullopt;
      return screens;
    };
    // Two layers: an unexpected value means the primary could not be read, while a successful read
    // holding nullopt means that the machine has none. Only the first is refused; the second falls
    // back to the first screen.
    f.primary = [this]() -> std::expected<std::optional<ScreenPlacement>, std::monostate> {
      if (!primary_readable) return std::unexpected(std::monostate{});
      return primary;
    };
    f.keyboard = [this] {
      // Counted before the result is returned, so a read that yields an error counts as well.
      ++keyboard_reads;
      return keyboard;
    };
    return f;
  }
};

profile::RdpProfile profile_with(profile::DisplayOptions display,
                                 profile::DesktopSize size = profile::DesktopSize{}) {
  profile::RdpProfile p;
  p.id = "p";
  p.host = "pc";
  p.username = "u";
  p.display = std::move(display);
  p.desktop_size = size;
  return p;
}

// The size the caller asks for. resolve_with takes this object by reference and writes the
// resolved size, scale, screens and keyboard layout into it, so each case needs a fresh one.
backend::ConnectParams params(std::uint16_t w = 1280, std::uint16_t h = 800) {
  backend::ConnectParams c;
  c.width = w;
  c.height = h;
  return c;
}

// `selected` holds indexes into the machine's screen list; empty means that no screen was chosen
// by hand.
profile::DisplayOptions options(std::vector<std::uint64_t> selected, bool multimon, std::uint32_t scale = 0,
                                std::optional<std::uint8_t> mode = std::nullopt) {
  profile::DisplayOptions d;
  d.selected_monitors = std::move(selected);
  d.use_multimon = multimon;
  d.desktop_scale_factor = scale;
  d.screen_mode = mode;
  return d;
}

TEST(LocalDisplay, SelectionRefusalsAndFallbacks) {
  const auto left = screen(0, 0, 1920, 1080);
  const auto right_hidpi = screen(1920, 0, 1920, 1080, 2.0);
  // Set 200 pixels lower than `left`, so the box around both is 3840 x 1280 with two corners that
  // no screen covers: not a rectangle.
  const auto right_low = screen(1920, 200, 1920, 1080);
  struct Case {
    const char* name;
    std::vector<ScreenPlacement> screens;
    profile::DisplayOptions display;
    std::optional<std::string> error;     // else presented over the primary alone
    bool fallback_logged = false;
  };
  // The same arrangement is treated in two ways: automatic selection falls back to the primary and
  // logs it, while screens chosen by hand are refused with a reason. Index 3 in a list of one
  // screen stands for a monitor that has been unplugged.
  const Case cases[] = {
      {"automatic over different scales: the primary alone", {left, right_hidpi}, options({}, true), std::nullopt,
       true},
      {"the same screens chosen", {left, right_hidpi}, options({0, 1}, true), local_display::SAME_SCALE},
      {"automatic over screens offset vertically: the primary alone", {left, right_low}, options({}, true),
       std::nullopt, true},
      {"the same screens chosen", {left, right_low}, options({0, 1}, true), kLayoutRefused},
      {"two chosen without multi-monitor", {left, right_low}, options({0, 1}, false), local_display::ENABLE_MULTIMON},
      {"a chosen screen no longer attached", {left}, options({3}, false), local_display::MONITOR_GONE},
      {"automatic without screens", {}, options({}, true), local_display::NO_MONITORS},
      {"one chosen screen without multi-monitor: presented", {left, right_low}, options({0}, false), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvane_testkit::LogCapture log;
    // The first screen doubles as the primary, which is why each presented case below expects the
    // screen at x 0 with 1920 x 1080. An empty list has no primary.
    Machine m{c.screens, c.screens.empty() ? std::nullopt : std::optional(c.screens.front())};
    auto config = params();
    auto r = local_display::resolve_with(m.facts(), profile_with(c.display), config);
    // Checked before the error branch, so the refused cases also prove that no fallback line was
    // logged.
    EXPECT_EQ(log.contains(kFallback), c.fallback_logged);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    const auto* p = std::get_if<Presentation>(&*r);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->screens.size(), 1u);
    EXPECT_EQ(p->screens.front().monitor.x, 0);
    EXPECT_EQ(p->width, 1920u);
    EXPECT_EQ(config.width, 1920);
    EXPECT_EQ(config.height, 1080);
    // Automatic multi-monitor counts as multi-monitor: its one screen is the
    // monitor list.
    EXPECT_EQ(config.local_screens.size(), c.display.use_multimon ? 1u : 0u);
  }
}

TEST(LocalDisplay, TwoScreensAutomaticPrimaryFirst) {
  // The primary is the second screen in GDK's order: it comes first.
  Machine m{{screen(-1920, 0, 1920, 1080), screen(0, 0, 1920, 1080)}, screen(0, 0, 1920, 1080)};
  auto config = params();
  auto r = local_display::resolve_with(m.facts(), profile_with(options({}, true)), config);
  ASSERT_TRUE(r) << r.error();
  const auto& p = std::get<Presentation>(*r);
  ASSERT_EQ(p.screens.size(), 2u);
  EXPECT_EQ(p.screens[0].monitor.x, 0);
  // The origin is the left edge of the whole layout, not the position of the first screen: the
  // screens run from -1920 to 1920, which gives the width of 3840.
  EXPECT_EQ(p.origin_x, -1920);
  EXPECT_EQ(p.width, 3840u);
  EXPECT_EQ(p.height, 1080u);
  EXPECT_EQ(config.width, 3840);
  ASSERT_EQ(config.local_screens.size(), 2u);
  EXPECT_EQ(config.local_screens[0].x, 0);
}

TEST(LocalDisplay, ScalesAndSizes) {
  // The size is in device pixels: at scale 2.0, 2880 x 1800 pixels are 1440 x 900 points.
  const auto retina = screen(0, 0, 2880, 1800, 2.0);
  {
    SCOPED_TRACE("a HiDPI screen at desktop scale 0: points, scale 1");
    Machine m{{retina}, retina};
    auto config = params();
    // Screen mode 2 is what yields a Presentation here; the window cases below leave the mode
    // unset, choose no screens and get a Window.
    auto r = local_display::resolve_with(m.facts(), profile_with(options({}, false, 0, 2)), config);
    ASSERT_TRUE(r) << r.error();
    const auto& p = std::get<Presentation>(*r);
    EXPECT_EQ(p.screens.front(), screen(0, 0, 1440, 900, 1.0));
    EXPECT_EQ(p.scale, 1.0);
    EXPECT_EQ(config.width, 1440);
    // The profile's 0 does not reach the engine settings; 100 is sent instead.
    EXPECT_EQ(config.desktop_scale_factor, 100u);
  }
  {
    SCOPED_TRACE("at desktop scale 200: device pixels, the server scales");
    Machine m{{retina}, retina};
    auto config = params();
    auto r = local_display::resolve_with(m.facts(), profile_with(options({}, false, 200, 2)), config);
    ASSERT_TRUE(r) << r.error();
    const auto& p = std::get<Presentation>(*r);
    EXPECT_EQ(p.screens.front(), retina);
    EXPECT_EQ(p.scale, 2.0);
    EXPECT_EQ(config.width, 2880);
    EXPECT_EQ(config.desktop_scale_factor, 200u);
  }
  struct WindowCase {
    std::uint32_t scale_factor;
    profile::DesktopSize size;
    std::uint16_t w, h;  // the caller's size
    std::uint16_t want_w, want_h;
  };
  // The factor of two is the screen's own scale, not the profile's 150, which only has to be
  // nonzero: 1280 x 801 becomes 2560 x 1602. 9000 doubles to 18000 and is cut to 16384, while 8000
  // gives 16000 and fits. With scale 0 nothing is doubled: 1281 drops to 1280 and 500 rises to
  // 640.
  const WindowCase windows[] = {
      {150, profile::DesktopSize{}, 1280, 801, 2560, 1602},       // doubled, made even
      {150, profile::DesktopSize{}, 9000, 8000, 16384, 16000},    // clamped
      {0, profile::DesktopSize{}, 1281, 500, 1280, 640},          // only clamped and made even
      {150, profile::DesktopSize::fixed(1000, 700), 1000, 700, 1000, 700},  // a fixed size unchanged
  };
  for (const auto& c : windows) {
    SCOPED_TRACE(c.scale_factor);
    Machine m{{retina}, retina};
    auto config = params(c.w, c.h);
    auto r = local_display::resolve_with(m.facts(), profile_with(options({}, false, c.scale_factor), c.size), config);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(std::holds_alternative<local_display::Window>(*r));
    EXPECT_EQ(config.width, c.want_w);
    EXPECT_EQ(config.height, c.want_h);
    EXPECT_TRUE(config.local_screens.empty());
  }
}

TEST(LocalDisplay, UnreadableScreensAndKeyboard) {
  const auto one = screen(0, 0, 1920, 1080);
  {
    Machine m{{one}, one};
    m.screens_readable = false;
    auto config = params();
    // Default display options still depend on both reads: this failure and the primary's below
    // each stop the resolution with their own sentence.
    EXPECT_EQ(local_display::resolve_with(m.facts(), profile_with({}), config).error(),
              local_display::MONITORS_UNREADABLE);
  }
  {
    Machine m{{one}, one};
    m.primary_readable = false;
    auto config = params();
    EXPECT_EQ(local_display::resolve_with(m.facts(), profile_with({}), config).error(),
              local_display::PRIMARY_UNREADABLE);
  }
  {
    SCOPED_TRACE("no primary: the first screen");
    // The first screen is deliberately the smaller one: a width of 800 proves that list order
    // decided, where 1920 would mean the other screen was taken.
    Machine m{{screen(0, 0, 800, 600), one}, std::nullopt};
    auto config = params();
    auto r = local_display::resolve_with(m.facts(), profile_with(options({}, false, 0, 2)), config);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<Presentation>(*r).width, 800u);
  }
  {
    SCOPED_TRACE("a profile layout: the keyboard is not read");
    // The machine's keyboard reports 0x0409, so the 0x0407 expected below can only come from the
    // profile.
    Machine m{{one}, one};
    auto display = options({}, false);
    display.keyboard_layout = 0x0407;
    auto config = params();
    ASSERT_TRUE(local_display::resolve_with(m.facts(), profile_with(display), config));
    EXPECT_EQ(config.keyboard_layout, 0x0407u);
    EXPECT_EQ(m.keyboard_reads, 0);
  }
  {
    SCOPED_TRACE("an unreadable keyboard: the server's default, with its line");
    corvane_testkit::LogCapture log;
    Machine m{{one}, one};
    // Unlike unreadable screens, this does not fail the resolution: the layout becomes 0 and the
    // log records it.
    m.keyboard = std::unexpected(std::string(local_display::LAYOUT_UNREADABLE));
    auto config = params();
    ASSERT_TRUE(local_display::resolve_with(m.facts(), profile_with({}), config));
    EXPECT_EQ(config.keyboard_layout, 0u);
    EXPECT_EQ(m.keyboard_reads, 1);
    EXPECT_TRUE(log.contains("RDP local keyboard layout unavailable; using server default"));
  }
}

TEST(LocalDisplay, XkbLayoutTable) {
  struct Case {
    std::optional<std::string_view> layout;
    std::string_view variant;
    std::optional<std::uint32_t> id;  // none: the "choose" sentence
    bool unmapped = false;
  };
  // A known layout without an entry, such as "se", or "us" with the dvorak variant, succeeds with
  // 0 and is logged as unmapped. A missing or empty layout name is an error instead, asks the user
  // to choose, and logs no unmapped line.
  const Case cases[] = {
      {"us", "", 0x0409}, {"de", "", 0x0407}, {"fr", "", 0x040C}, {"gb", "", 0x0809},
      {"us", "dvorak", 0, true}, {"se", "", 0, true}, {std::nullopt, "", std::nullopt}, {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.layout.value_or("(none)")) + " " + std::string(c.variant));
    corvane_testkit::LogCapture log;
    auto r = local_display::layout_for_xkb(c.layout, c.variant);
    if (c.id) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.id);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), local_display::CHOOSE_LAYOUT);
      // The error also ends as 0 once the default is applied, so both paths give the session the
      // same value.
      EXPECT_EQ(local_display::keyboard_resolution_or_default(r), 0u);
    }
    EXPECT_EQ(log.contains("RDP local keyboard layout unmapped; using server default"), c.unmapped);
  }
}

// The snapshot is shared by the whole process, so this holds only while no earlier test has left
// one behind.
TEST(LiveSession, SnapshotBeforeAnySessionIsIdle) {
  const auto state = live_session::live::snapshot();
  // Compared as text, so key order matters; the unset certificate and failure have no key at all.
  EXPECT_EQ(state.to_json().dump(),
            R"({"phase":"idle","needs_password":false,"logon_hint":false,"width":0,"height":0,"tiles":0})");
  EXPECT_FALSE(live_session::live::is_live());
  std::string password = "typed";
  EXPECT_EQ(live_session::live::supply_password(secret::Secret(std::move(password))).error(),
            "That connection has already ended.");
  // The standard leaves a moved-from string's content open; this check demands that the typed text
  // is gone from the caller's variable even though the password was refused.
  EXPECT_TRUE(password.empty());
  EXPECT_EQ(live_session::live::send(live_session::live::control::End{}).error(), "That connection has already ended.");
}

}  // namespace
}  // namespace rdp_local_display_test
