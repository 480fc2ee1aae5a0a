// The tray's pure parts as tables: the status disc, the file indicator, the
// texts of every entry and a peer's name as plain text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane_desktop/tray_view.h"

namespace tray_view_test {

namespace tray = corvane_desktop::tray;
using tray::IndicatorKind;
using tray::TraySnapshot;

// The filler is 7 in all four channels, alpha included. As painted() asks for alpha 255, an
// untouched pixel can't pass for a painted one, whatever colour is looked for. The width is
// widened to size_t before the product, so the size isn't computed in 32 bits.
std::vector<std::uint8_t> blank(std::uint32_t w, std::uint32_t h) { return std::vector<std::uint8_t>(std::size_t{w} * h * 4, 7); }

// Pixels are rows of four bytes, RGBA: (24,16) in a picture 32 wide starts at byte (16 * 32 + 24)
// * 4 = 2144. There is no bounds check, so x and y must lie inside the picture. Alpha has to be
// 255, so a half-transparent pixel of the right colour counts as not painted.
bool painted(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t x, std::uint32_t y, tray::Rgb c) {
  const std::size_t at = (std::size_t{y} * w + x) * 4;
  return rgba[at] == c.r && rgba[at + 1] == c.g && rgba[at + 2] == c.b && rgba[at + 3] == 255;
}

TEST(TrayView, OverlayDisc) {
  struct Case {
    std::uint32_t w, h;
    float radius;
    std::uint32_t x, y;
    bool inside;
  };
  // The expected pixels put the centre a quarter of the smaller side in from the right and bottom
  // edges. At 32x32 that is 32 - 8 = 24 both ways with radius 8; at 40x20 it is 40 - 5 = 35 and 20
  // - 5 = 15 with radius 5. A pixel exactly on the radius belongs to the disc: (24,16) is 8 away
  // and painted, (24,15) is 9 away and not.
  const Case cases[] = {
      {32, 32, tray::DISC_RADIUS, 24, 24, true},    // the centre
      {32, 32, tray::DISC_RADIUS, 24, 16, true},    // on the radius
      {32, 32, tray::DISC_RADIUS, 16, 24, true},
      {32, 32, tray::DISC_RADIUS, 24, 15, false},   // just past it
      {32, 32, tray::DISC_RADIUS, 31, 31, false},   // the corners
      {32, 32, tray::DISC_RADIUS, 0, 0, false},
      {32, 32, tray::DISC_RADIUS, 31, 0, false},
      {32, 32, tray::DISC_RADIUS, 0, 31, false},
      {32, 32, tray::CENTRE_RADIUS, 24, 27, true},  // the activity centre, radius 3.6
      {32, 32, tray::CENTRE_RADIUS, 24, 28, false},
      {40, 20, tray::DISC_RADIUS, 35, 15, true},    // the smaller side rules: centre (35,15), radius 5
      {40, 20, tray::DISC_RADIUS, 35, 10, true},
      {40, 20, tray::DISC_RADIUS, 30, 15, true},
      {40, 20, tray::DISC_RADIUS, 35, 9, false},
      {40, 20, tray::DISC_RADIUS, 29, 15, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " at " + std::to_string(c.x) + "," +
                 std::to_string(c.y));
    // A new buffer for each case, so that a disc of the case before can't satisfy this one.
    auto rgba = blank(c.w, c.h);
    tray::overlay_disc(rgba, c.w, c.h, tray::VIEWED_COLOUR, c.radius);
    EXPECT_EQ(painted(rgba, c.w, c.x, c.y, tray::VIEWED_COLOUR), c.inside);
    // Lacking the disc's colour isn't enough outside: a blended or cleared pixel would lack it
    // too. The red byte must still hold the filler.
    if (!c.inside) {
      EXPECT_EQ(rgba[(std::size_t{c.y} * c.w + c.x) * 4], 7) << "left as it was";
    }
  }
  // Nothing to paint on, or too few bytes for the size: untouched.
  auto some = blank(4, 4);
  const auto before = some;
  tray::overlay_disc(some, 0, 4, tray::VIEWED_COLOUR, tray::DISC_RADIUS);
  tray::overlay_disc(some, 4, 0, tray::VIEWED_COLOUR, tray::DISC_RADIUS);
  // The buffer holds 4 * 4 * 4 = 64 bytes while 32x32 needs 4096. Painting by the stated size
  // would write past its end.
  tray::overlay_disc(some, 32, 32, tray::VIEWED_COLOUR, tray::DISC_RADIUS);
  EXPECT_EQ(some, before);
}

TEST(TrayView, ActivityIndicatorHasItsLightCentre) {
  corvane_platform_linux::tray::Picture p{32, 32, blank(32, 32)};
  tray::paint_indicator(p, IndicatorKind::Activity);
  // Two discs share one centre. (24,24) shows the inner colour; (24,28) is 4 pixels away, past the
  // inner radius of 3.6 but within the outer 8, and keeps the outer colour. The small disc has to
  // end up on top, or the large one would hide it.
  EXPECT_TRUE(painted(p.rgba, 32, 24, 24, tray::ACTIVITY_CENTRE_COLOUR));
  EXPECT_TRUE(painted(p.rgba, 32, 24, 28, tray::ACTIVITY_COLOUR));
  corvane_platform_linux::tray::Picture none{32, 32, blank(32, 32)};
  tray::paint_indicator(none, IndicatorKind::None);
  EXPECT_EQ(none.rgba, blank(32, 32));
}

TEST(TrayView, FileIndicator) {
  struct Case {
    const char* what;
    TraySnapshot s;
    tray::FileIndicator want;
  };
  TraySnapshot viewed;
  viewed.viewer_name = "laptop";
  TraySnapshot one = viewed;
  one.fs_transfers = 1;
  // No viewer name here: running transfers give the activity indicator without one.
  TraySnapshot three;
  three.fs_transfers = 3;
  three.fs_browsing = true;
  TraySnapshot browsing = viewed;
  browsing.fs_browsing = true;
  // The order of precedence is transfers, then browsing, then a viewer. The text counts files with
  // a singular for 1, and mentions browsing only when no transfer runs. A plain viewer changes the
  // kind but brings no text.
  const Case cases[] = {
      {"nothing", {}, {IndicatorKind::None, std::nullopt}},
      {"viewed", viewed, {IndicatorKind::Viewed, std::nullopt}},
      {"one transfer", one, {IndicatorKind::Activity, "Corvane — transferring 1 file…"}},
      {"three transfers while browsing", three, {IndicatorKind::Activity, "Corvane — transferring 3 files…"}},
      {"browsing while viewed", browsing, {IndicatorKind::Activity, "Corvane — a controller is browsing your files"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tray::fs_indicator_view(c.s), c.want);
  }
}

TEST(TrayView, EntriesFollowTheSnapshot) {
  // Both flags stay false here. The pause entry still reads "Pause" and is disabled; "Resume"
  // needs hosting to be on with accepting off.
  TraySnapshot off;
  TraySnapshot accepting;
  accepting.hosting = accepting.accepting = true;
  TraySnapshot paused_viewed;
  paused_viewed.hosting = true;
  // Hosting without accepting would read "paused", but a viewer's name comes first in the status
  // line. The pause entry still offers to resume.
  paused_viewed.viewer_name = "Ada's laptop";
  TraySnapshot paused;
  paused.hosting = true;
  TraySnapshot countdown = accepting;
  countdown.countdown_s = 42;
  countdown.update_offered = true;
  TraySnapshot queued;
  // A queued update enables the entry and changes its label even though update_offered is false.
  queued.update_queued = true;
  struct Case {
    const char* what;
    TraySnapshot s;
    std::string status, pause;
    bool pause_enabled;
    std::string countdown, update;
    bool update_enabled;
  };
  // Without a countdown the entry's text is one space, not an empty string, the same label the
  // initial menu gives it.
  const Case cases[] = {
      {"no runtime", off, "Hosting: off", "Pause incoming connections", false, " ", "Update", false},
      {"accepting", accepting, "Hosting: accepting", "Pause incoming connections", true, " ", "Update", false},
      {"paused with a viewer", paused_viewed, "Hosting: 1 connected (Ada's laptop)", "Resume incoming connections",
       true, " ", "Update", false},
      {"paused", paused, "Hosting: paused", "Resume incoming connections", true, " ", "Update", false},
      {"countdown", countdown, "Hosting: accepting", "Pause incoming connections", true, "Installing in 42s", "Update",
       true},
      {"queued", queued, "Hosting: off", "Pause incoming connections", false, " ", "Update queued", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto v = tray::view_of(c.s, std::nullopt);
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.pause, c.pause);
    EXPECT_EQ(v.pause_enabled, c.pause_enabled);
    EXPECT_EQ(v.countdown, c.countdown);
    EXPECT_EQ(v.update, c.update);
    EXPECT_EQ(v.update_enabled, c.update_enabled);
  }
}

// The icon changes only with the indicator's kind; the Title follows the
// indicator's text every time.
TEST(TrayView, IconOnlyWhenTheKindChanges) {
  TraySnapshot idle;
  TraySnapshot viewed;
  viewed.hosting = true;
  viewed.viewer_name = "desk";
  TraySnapshot one = viewed;
  one.fs_transfers = 1;
  TraySnapshot three = viewed;
  three.fs_transfers = 3;
  TraySnapshot browsing = viewed;
  browsing.fs_browsing = true;
  // Both activities at once: the kind stays Activity, so the icon is left alone while the title
  // moves from browsing to the transfer.
  TraySnapshot browsing_and_one = browsing;
  browsing_and_one.fs_transfers = 1;
  struct Case {
    const char* what;
    std::optional<TraySnapshot> previous;
    TraySnapshot now;
    std::optional<IndicatorKind> icon;
    std::string title;
  };
  // An empty icon means "leave it", while IndicatorKind::None is a real change that takes the disc
  // away, as when the viewer leaves. A missing previous snapshot counts as kind None, so a first
  // apply with nothing going on sets no icon, and a first apply with a viewer does.
  const Case cases[] = {
      {"first apply, nothing going on", std::nullopt, idle, std::nullopt, "Corvane"},
      {"first apply, viewed", std::nullopt, viewed, IndicatorKind::Viewed, "Corvane"},
      {"viewed", idle, viewed, IndicatorKind::Viewed, "Corvane"},
      {"a transfer starts", viewed, one, IndicatorKind::Activity, "Corvane — transferring 1 file…"},
      {"1 to 3 transfers", one, three, std::nullopt, "Corvane — transferring 3 files…"},
      {"a transfer while browsing", browsing, browsing_and_one, std::nullopt, "Corvane — transferring 1 file…"},
      {"the transfers end", three, viewed, IndicatorKind::Viewed, "Corvane"},
      {"the viewer leaves", viewed, idle, IndicatorKind::None, "Corvane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto v = tray::view_of(c.now, c.previous);
    EXPECT_EQ(v.icon, c.icon);
    EXPECT_EQ(v.title, c.title);
  }
}

TEST(TrayView, PlainName) {
  // U+FFFD in UTF-8, three bytes but one character.
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::string name;
    std::string want;
  };
  // A refused character is replaced one for one, not dropped, so the name shows that something was
  // there. The two bytes C2 85 are one control character and give one replacement. The limit is 64
  // characters, not bytes: 40 x leave room for 24 y, and 64 two-byte letters are kept whole at 128
  // bytes.
  const Case cases[] = {
      {"plain", "Ada’s laptop", "Ada’s laptop"},
      {"a right-to-left override", "evil\u202Efdp.exe", "evil" + replacement + "fdp.exe"},
      {"isolates and marks", "a\u2066b\u2069c\u200Fd\u061C", "a" + replacement + "b" + replacement + "c" + replacement +
                                                                "d" + replacement},
      {"controls", std::string("a\nb\tc\x7f") + "\xC2\x85", "a" + replacement + "b" + replacement + "c" + replacement +
                                                                 replacement},
      {"not UTF-8", "a\xFF", "a" + replacement},
      {"80 characters", std::string(40, 'x') + std::string(40, 'y'), std::string(40, 'x') + std::string(24, 'y')},
      {"80 two-byte characters", [] {
         std::string s;
         for (int i = 0; i < 80; ++i) s += "é";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += "é";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tray::plain_name(c.name), c.want);
  }
  // The replacement uses up one of the 64 places: 80 characters go in, and the replacement plus 63
  // n come out.
  const auto long_override = tray::plain_name("\u202E" + std::string(79, 'n'));
  EXPECT_EQ(long_override, replacement + std::string(63, 'n'));
}

TEST(TrayView, InitialMenu) {
  const auto menu = tray::initial_menu("0.0.103");
  struct Row {
    const char* id;
    const char* label;
    bool enabled;
  };
  // The labels and enabled states match what view_of gives for an empty snapshot, so the menu is
  // right before the first update. The version is a disabled entry, there to be read.
  const Row want[] = {
      {"tray-open", "Open Corvane", true},
      {"", "", true},
      {"tray-version", "Corvane 0.0.103", false},
      {"tray-status", "Hosting: off", false},
      {"tray-countdown", " ", false},
      {"tray-pause", "Pause incoming connections", false},
      {"", "", true},
      {"tray-update", "Update", false},
      {"", "", true},
      {"tray-quit", "Quit Corvane", true},
  };
  // Stops the test on a different length, since the loop below indexes both lists by the menu's
  // size.
  ASSERT_EQ(menu.size(), std::size(want));
  for (std::size_t i = 0; i < menu.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(menu[i].id, want[i].id);
    EXPECT_EQ(menu[i].label, want[i].label);
    // Rows with an empty id have no enabled state worth comparing.
    if (!menu[i].id.empty()) {
      EXPECT_EQ(menu[i].enabled, want[i].enabled);
    }
  }
}

}  // namespace tray_view_test
