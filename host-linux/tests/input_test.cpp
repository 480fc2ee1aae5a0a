// The injector's logic on a recording X connection: the ledger, the
// modifiers pressed for flags, the scroll remainder and cap, the release
// order and the permission cache.
#include "corvane_host_linux/input.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvane_testkit/log_capture.h"

namespace input_test {
namespace {

using namespace corvane_host_linux;
using corvane_host_core::session::classify_inject_error;
using corvane_host_core::session::InjectReject;
using corvane_proto::KeyEvent;
using corvane_proto::MouseEvent;
using corvane_proto::MouseEventType;
using Posts = std::vector<std::string>;

// X keycodes of the keys the cases use (evdev + 8) and the wire codes.
constexpr std::uint16_t kWireA = 0, kWireShift = 56, kWireCommand = 55;

// An X server's input side as far as the injector sees it: the keys and
// buttons down, the pointer, the modifier map of a US evdev keymap; every
// request is written down as text ("key 50 down", "button 1 up",
// "motion 10,20").
struct FakeX {
  bool xtest = true;
  bool usable = true;
  bool state_readable = true;
  bool pointer_readable = true;
  // Counts the calls of xtest_present, which shows whether the injector asked again or used its
  // cached answer.
  int xtest_questions = 0;
  // A request whose text is this fails (EventCreateFailed), once per entry.
  std::multiset<std::string> failing;
  Posts posts;
  std::set<std::uint8_t> keys_down;
  std::pair<std::int16_t, std::int16_t> at{0, 0};

  // The bits are those of the X modifier state. The left and right key of a pair share one bit, so
  // either of them counts as that modifier being held.
  static std::uint16_t mask_of(std::uint8_t keycode) {
    switch (keycode) {
      case 50: case 62: return 1;     // Shift
      case 37: case 105: return 4;    // Control
      case 64: case 108: return 8;    // Mod1: Alt
      case 133: case 134: return 64;  // Mod4: Super
      default: return 0;
    }
  }

  std::expected<void, InjectReject> post(std::string text) {
    if (auto it = failing.find(text); it != failing.end()) {
      // Erasing through the iterator takes out one entry, not all equal ones, so a retry of the
      // same request succeeds unless it was listed twice. A failed request isn't written to posts.
      failing.erase(it);
      return std::unexpected(InjectReject::EventCreateFailed);
    }
    posts.push_back(std::move(text));
    return {};
  }
};

// The injector owns its poster, so the poster keeps its state in a shared FakeX that the test can
// still change and read afterwards.
class RecordingPoster final : public input::Poster {
 public:
  explicit RecordingPoster(std::shared_ptr<FakeX> x) : x_(std::move(x)) {}
  bool xtest_present() override {
    ++x_->xtest_questions;
    return x_->xtest;
  }
  bool usable() override { return x_->usable; }
  std::pair<std::uint8_t, std::uint8_t> keycode_range() override { return {8, 255}; }
  std::expected<void, InjectReject> key(std::uint8_t keycode, bool pressed) override {
    auto r = x_->post(fmt::format("key {} {}", keycode, pressed ? "down" : "up"));
    // Only a request that went through changes the keys down; a failed press must not show up
    // later in modifier_state.
    if (r) pressed ? (void)x_->keys_down.insert(keycode) : (void)x_->keys_down.erase(keycode);
    return r;
  }
  std::expected<void, InjectReject> button(std::uint8_t button, bool pressed) override {
    return x_->post(fmt::format("button {} {}", button, pressed ? "down" : "up"));
  }
  std::expected<void, InjectReject> motion(std::int16_t x, std::int16_t y) override {
    auto r = x_->post(fmt::format("motion {},{}", x, y));
    if (r) x_->at = {x, y};
    return r;
  }
  std::optional<std::uint16_t> modifier_state() override {
    if (!x_->state_readable) return std::nullopt;
    std::uint16_t state = 0;
    // The state is worked out from the keys down at each call, so a modifier the injector has
    // pressed counts as held until its release is posted. With keys 50 and 133 down the state is 1
    // | 64 = 65.
    for (auto k : x_->keys_down) state |= FakeX::mask_of(k);
    return state;
  }
  std::uint16_t modifier_mask(std::uint8_t keycode) override { return FakeX::mask_of(keycode); }
  std::optional<std::pair<std::int16_t, std::int16_t>> pointer() override {
    if (!x_->pointer_readable) return std::nullopt;
    return x_->at;
  }
  std::expected<void, InjectReject> flush() override { return {}; }

 private:
  std::shared_ptr<FakeX> x_;
};

// The nibble holds the modifier flags sent with the key: 1 is Shift, 8 is Command and 0xF is all
// four.
KeyEvent key(std::uint16_t code, bool pressed, std::uint8_t nibble = 0) { return {code, pressed, nibble}; }

MouseEvent mouse(MouseEventType type, double x = 0, double y = 0) {
  MouseEvent m;
  m.event_type = type;
  m.x = x;
  m.y = y;
  return m;
}

MouseEvent scroll(double dx, double dy) {
  MouseEvent m;
  m.event_type = MouseEventType::Scroll;
  m.scroll_delta_x = dx;
  m.scroll_delta_y = dy;
  return m;
}

// n clicks of one button as request texts.
Posts clicks(int button, int n) {
  Posts p;
  for (int i = 0; i < n; ++i) {
    p.push_back(fmt::format("button {} down", button));
    p.push_back(fmt::format("button {} up", button));
  }
  return p;
}

// Joins expected sequences in order; the left side is taken by value, so the caller's list stays
// as it was.
Posts operator+(Posts a, const Posts& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs a real XTestInjector on a FakeX, with a clock that moves only when a test changes now_ms.
// The injector is declared last because its initialiser uses x, and its callbacks reach wakes and
// now_ms through this.
class XTestInjectorLogic : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cached permission lives outside the injector and would carry over from one test to the
    // next. With the last check at 0 and now_ms far beyond it, the first injection asks again.
    input::AX_TRUSTED = false;
    input::AX_LAST_CHECK_MS = 0;
  }

  std::shared_ptr<FakeX> x = std::make_shared<FakeX>();
  std::uint64_t now_ms = 1'700'000'000'000;
  int wakes = 0;
  input::XTestInjector injector{std::make_unique<RecordingPoster>(x),
                                [this]() -> std::expected<void, std::string> {
                                  ++wakes;
                                  return {};
                                },
                                [this] { return now_ms; }};

  // The posts since the last call.
  Posts take() {
    Posts p = std::move(x->posts);
    // A moved-from vector has no promised content, so it is cleared before the next requests are
    // added.
    x->posts.clear();
    return p;
  }
};

// A success maps to Unknown, so a comparison with a specific reason also fails when the call
// unexpectedly went through.
InjectReject reason_of(const input::XTestInjector::Result& r) {
  return r ? InjectReject::Unknown : classify_inject_error(r.error());
}

TEST_F(XTestInjectorLogic, WithoutXtestEverythingIsRefusedUntilARecheckFindsIt) {
  x->xtest = false;
  auto r = injector.inject_key(key(kWireA, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(reason_of(r), InjectReject::AxNotTrusted);
  EXPECT_EQ(reason_of(injector.inject_mouse(mouse(MouseEventType::LeftDown))), InjectReject::AxNotTrusted);
  EXPECT_TRUE(injector.ledger().empty());
  EXPECT_TRUE(take().empty());

  x->xtest = true;  // granted: the cached answer holds for a second
  // The refusal was cached at the first call. 999 ms later it still holds, and one more
  // millisecond makes the full second after which XTEST is asked about again.
  now_ms += 999;
  EXPECT_EQ(reason_of(injector.inject_key(key(kWireA, true))), InjectReject::AxNotTrusted);
  EXPECT_EQ(x->xtest_questions, 1) << "asked once within the second";
  now_ms += 1;
  EXPECT_TRUE(injector.inject_key(key(kWireA, true)));
  EXPECT_EQ(x->xtest_questions, 2);
  EXPECT_EQ(take(), Posts{"key 38 down"});
  EXPECT_EQ(injector.ledger().keys_down, std::vector<std::uint16_t>{kWireA});

  // The clock now reads 5 s before the last check. An unsigned subtraction would wrap to a huge
  // age and force a third question; the count staying at 2 rules that out.
  now_ms -= 5000;  // a clock that went back counts as no time passed
  EXPECT_TRUE(injector.inject_key(key(kWireA, false)));
  EXPECT_EQ(x->xtest_questions, 2);
}

// A held Shift is a real key down in X, so clicks get it without help. The ledger still tracks it
// as flag 0x20000, which must go when the key is released.
TEST_F(XTestInjectorLogic, HeldShiftGoesWithClicksUntilReleased) {
  ASSERT_TRUE(injector.inject_key(key(kWireShift, true, 1)));
  EXPECT_EQ(take(), Posts{"key 50 down"}) << "Shift is the key itself, not pressed again around it";
  EXPECT_EQ(injector.ledger().pointer_flags(), 0x20000u);
  ASSERT_TRUE(injector.inject_mouse(mouse(MouseEventType::LeftDown, 10, 20)));
  ASSERT_TRUE(injector.inject_mouse(mouse(MouseEventType::LeftUp, 10, 20)));
  EXPECT_EQ(take(), (Posts{"motion 10,20", "button 1 down", "motion 10,20", "button 1 up"}))
      << "X holds Shift already: nothing added";

  ASSERT_TRUE(injector.inject_key(key(kWireShift, false)));
  EXPECT_EQ(injector.ledger().pointer_flags(), 0u);
  ASSERT_TRUE(injector.inject_mouse(mouse(MouseEventType::LeftDown, 10, 20)));
  EXPECT_EQ(take(), (Posts{"key 50 up", "motion 10,20", "button 1 down"}));
}

TEST_F(XTestInjectorLogic, TheNibblesModifiersArePressedAroundTheKeyAndCarriedToClicks) {
  ASSERT_TRUE(injector.inject_key(key(kWireA, true, 8)));  // 'a' with Command
  // Command becomes Super, keycode 133. It is pressed only because X doesn't hold it yet, and let
  // go straight after the key goes down, while 'a' itself stays down.
  EXPECT_EQ(take(), (Posts{"key 133 down", "key 38 down", "key 133 up"}));
  EXPECT_EQ(injector.ledger().held_keys_with_flags,
            (std::vector<std::pair<std::uint16_t, std::uint64_t>>{{kWireA, 0x100000}}));
  // X no longer holds Super at this point; the ledger remembers it with the held 'a', and that is
  // where the next click gets it from.
  EXPECT_EQ(injector.ledger().pointer_flags(), 0x100000u);

  ASSERT_TRUE(injector.inject_mouse(mouse(MouseEventType::RightDown, 5, 6)));
  ASSERT_TRUE(injector.inject_mouse(mouse(MouseEventType::Move, 7, 8)));
  EXPECT_EQ(take(), (Posts{"key 133 down", "motion 5,6", "button 3 down", "key 133 up", "motion 7,8"}))
      << "a click carries the held key's Command; a move carries the keyboard as it is";

  ASSERT_TRUE(injector.inject_key(key(kWireA, false, 8)));
  take();
  ASSERT_TRUE(injector.inject_mouse(mouse(MouseEventType::RightUp, 5, 6)));
  // With 'a' released its Command flag is gone too, so the button goes up without Super around it.
  EXPECT_EQ(take(), (Posts{"motion 5,6", "button 3 up"}));

  // Shift, Control, Option and Command at once, only the missing ones.
  ASSERT_TRUE(injector.inject_key(key(kWireShift, true, 1)));
  take();
  ASSERT_TRUE(injector.inject_key(key(kWireA, true, 0xF)));
  // Shift is already down and is left alone. The other three are pressed in a fixed order and
  // released in reverse, so the user's own Shift survives the key.
  EXPECT_EQ(take(), (Posts{"key 37 down", "key 64 down", "key 133 down", "key 38 down", "key 133 up", "key 64 up",
                           "key 37 up"}));
}

TEST_F(XTestInjectorLogic, ModifiersPressedForAKeyAreReleasedWhenTheKeyFails) {
  // Only the main key fails, after both modifiers have gone down; this is the point where they
  // could be left stuck in X.
  x->failing.insert("key 38 down");
  auto r = injector.inject_key(key(kWireA, true, 1 | 8));
  ASSERT_FALSE(r);
  EXPECT_EQ(reason_of(r), InjectReject::EventCreateFailed);
  EXPECT_EQ(take(), (Posts{"key 50 down", "key 133 down", "key 133 up", "key 50 up"}));
  EXPECT_TRUE(x->keys_down.empty());
  EXPECT_TRUE(injector.ledger().empty()) << "a key that was not posted is not held";
}

TEST_F(XTestInjectorLogic, KeysAndButtonsAreHeldOnceEach) {
  ASSERT_TRUE(injector.inject_key(key(kWireA, true, 0)));
  // A repeated press adds no second ledger entry but replaces the flags: first 0, then 0x20000
  // from nibble 1.
  ASSERT_TRUE(injector.inject_key(key(kWireA, true, 1)));
  EXPECT_EQ(injector.ledger().keys_down, std::vector<std::uint16_t>{kWireA});
  EXPECT_EQ(injector.ledger().held_keys_with_flags,
            (std::vector<std::pair<std::uint16_t, std::uint64_t>>{{kWireA, 0x20000}}))
      << "the latest flags";

  ASSERT_TRUE(injector.inject_mouse(mouse(MouseEventType::LeftDown)));
  ASSERT_TRUE(injector.inject_mouse(mouse(MouseEventType::LeftDown)));
  EXPECT_EQ(injector.ledger().buttons_down, std::vector<keymap::MouseKind>{keymap::LEFT_DOWN});
  ASSERT_TRUE(injector.inject_mouse(mouse(MouseEventType::LeftUp)));
  EXPECT_TRUE(injector.ledger().buttons_down.empty());
  // Releasing a button that was never pressed is accepted and leaves the ledger as it was; so does
  // a drag without a press.
  ASSERT_TRUE(injector.inject_mouse(mouse(MouseEventType::RightUp)));
  EXPECT_TRUE(injector.ledger().buttons_down.empty());
  ASSERT_TRUE(injector.inject_mouse(mouse(MouseEventType::LeftDragged, 3, 4)));
  EXPECT_TRUE(injector.ledger().buttons_down.empty());
}

TEST_F(XTestInjectorLogic, CodesOutsideTheTableAreRefusedAndLeaveNothingBehind) {
  for (std::uint16_t code : {std::uint16_t{0x34}, std::uint16_t{0x7F}, std::uint16_t{0x80}, std::uint16_t{0x4000},
                             std::uint16_t{0x4008}, std::uint16_t{0xFFFF}}) {
    // All four modifiers are asked for on purpose: the empty posts below show that the code is
    // checked before any modifier is pressed.
    auto r = injector.inject_key(key(code, true, 0xF));
    ASSERT_FALSE(r) << code;
    EXPECT_EQ(reason_of(r), InjectReject::EventCreateFailed) << code;
  }
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(injector.ledger().empty());
  // 0x400A is 0x000A with the 0x4000 mark. The mark alone doesn't make a code valid, as 0x4000 and
  // 0x4008 above are refused.
  EXPECT_TRUE(injector.inject_key(key(0x400A, true))) << "a marked ISO key is the key";
  EXPECT_EQ(take(), Posts{"key 94 down"});
}

TEST_F(XTestInjectorLogic, ScrollPostsWholeLinesAndKeepsTheRest) {
  // The sums run 0.4, 0.8, 1.2 and 0.6: the third scroll posts one line up and keeps 0.2, to which
  // the fourth adds 0.4.
  const std::vector<Posts> want = {{}, {}, clicks(4, 1), {}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(injector.inject_mouse(scroll(0, 0.4)));
    EXPECT_EQ(take(), want[i]) << "scroll " << i + 1;
  }
  EXPECT_NEAR(injector.scroll_remainder().second, 0.6, 1e-9);
  ASSERT_TRUE(injector.release_held_input());
  EXPECT_EQ(injector.scroll_remainder(), (std::pair<double, double>{0, 0}));
  ASSERT_TRUE(injector.inject_mouse(scroll(0, 0.4)));
  EXPECT_TRUE(take().empty()) << "the 0.6 went with the release";

  // Drops the 0.4 left by the scroll above, so the next sums start from zero.
  ASSERT_TRUE(injector.release_held_input());
  ASSERT_TRUE(injector.inject_mouse(scroll(-2.5, 4.0)));
  EXPECT_EQ(take(), clicks(4, 4) + clicks(7, 2)) << "wheel 1 = 4 (up), wheel 2 = -2 (right)";
  // Each axis keeps its own rest, with its sign: -2.5 gives two clicks to the right and leaves
  // -0.5. Vertical clicks are posted before horizontal ones.
  EXPECT_EQ(injector.scroll_remainder(), (std::pair<double, double>{-0.5, 0}));
  ASSERT_TRUE(injector.inject_mouse(scroll(2.0, -1.0)));
  EXPECT_EQ(take(), clicks(5, 1) + clicks(6, 1)) << "-0.5 + 2 = 1.5 left, one line down";
}

TEST_F(XTestInjectorLogic, AHugeScrollIsCappedPerAxisAndCounted) {
  corvane_testkit::LogCapture log;
  // Both values lie outside a 32-bit signed integer and are held to its ends: -3e9 becomes
  // -2147483648 and 2147483648 becomes 2147483647.
  ASSERT_TRUE(injector.inject_mouse(scroll(-3e9, 2147483648.0)));
  EXPECT_EQ(take(), clicks(4, 100) + clicks(7, 100));
  // Each axis posts 100 clicks and counts the others as dropped, 4294967095 together. They aren't
  // kept as a remainder, or the scroll down at the end would not give exactly one click.
  EXPECT_EQ(injector.scroll_clicks_dropped(), (2147483647u - 100u) + (2147483648u - 100u));
  auto line = log.find("scroll clicks beyond the cap dropped");
  ASSERT_TRUE(line) << log.dump();
  EXPECT_EQ(line->level, corvane_core::logging::Level::Debug);

  auto r = injector.inject_mouse(scroll(std::numeric_limits<double>::infinity(), 0));
  // Infinity has to be refused before it is added to the remainder, which could never become
  // finite again.
  EXPECT_EQ(reason_of(r), InjectReject::NonFiniteCoords);
  ASSERT_TRUE(injector.inject_mouse(scroll(0, -1.0)));
  EXPECT_EQ(take(), clicks(5, 1)) << "the remainder survived the refused scroll";
}

TEST_F(XTestInjectorLogic, ReleaseLetsGoOfKeysInPressOrderThenButtonsAtThePointer) {
  ASSERT_TRUE(injector.inject_key(key(kWireShift, true, 1)));
  ASSERT_TRUE(injector.inject_key(key(kWireA, true, 1)));
  ASSERT_TRUE(injector.inject_mouse(mouse(MouseEventType::LeftDown, 30, 40)));
  // Differs from the press position 30,40, so a release that moved the pointer back would show up
  // as a motion request.
  x->at = {31, 41};  // the local user moved it since
  take();
  ASSERT_TRUE(injector.release_held_input());
  EXPECT_EQ(take(), (Posts{"key 50 up", "key 38 up", "button 1 up"})) << "no motion, no modifiers";
  // The four numbers are the keys and buttons held when the release began, then the keys and
  // buttons actually let go.
  EXPECT_EQ(injector.input_release_evidence(), (corvane_host_core::traits::InputReleaseEvidence{2, 1, 2, 1}));
  EXPECT_EQ(injector.input_release_evidence(), (corvane_host_core::traits::InputReleaseEvidence{2, 1, 2, 1}))
      << "reading keeps it";
  EXPECT_TRUE(injector.ledger().empty());

  ASSERT_TRUE(injector.release_held_input());
  // The evidence describes the latest release only, so one with nothing held overwrites the
  // earlier counts with zeros.
  EXPECT_EQ(injector.input_release_evidence(), (corvane_host_core::traits::InputReleaseEvidence{0, 0, 0, 0}));
}

TEST_F(XTestInjectorLogic, AFailedReleaseStopsAndKeepsWhatIsLeft) {
  ASSERT_TRUE(injector.inject_key(key(kWireShift, true, 1)));
  ASSERT_TRUE(injector.inject_key(key(kWireA, true, 1)));
  ASSERT_TRUE(injector.inject_mouse(mouse(MouseEventType::LeftDown, 30, 40)));
  take();
  // Shift is released first and succeeds, then 'a' fails. The release stops there, so the button
  // isn't tried, although it could have gone up.
  x->failing.insert("key 38 up");
  auto r = injector.release_held_input();
  ASSERT_FALSE(r);
  EXPECT_EQ(reason_of(r), InjectReject::EventCreateFailed);
  EXPECT_EQ(take(), Posts{"key 50 up"});
  // Two keys and one button were held, and one key was let go. What is left stays in the ledger,
  // so that a later release can try again.
  EXPECT_EQ(injector.input_release_evidence(), (corvane_host_core::traits::InputReleaseEvidence{2, 1, 1, 0}));
  EXPECT_EQ(injector.ledger().keys_down, std::vector<std::uint16_t>{kWireA});
  EXPECT_EQ(injector.ledger().buttons_down, std::vector<keymap::MouseKind>{keymap::LEFT_DOWN});

  // The button release needs the pointer's position. The key goes up now, as its failing entry was
  // used up, and the count starts from what was left: one key and one button.
  x->pointer_readable = false;  // the next try gets the key, not the button
  r = injector.release_held_input();
  EXPECT_EQ(reason_of(r), InjectReject::EventCreateFailed);
  EXPECT_EQ(take(), Posts{"key 38 up"});
  EXPECT_EQ(injector.input_release_evidence(), (corvane_host_core::traits::InputReleaseEvidence{1, 1, 1, 0}));

  x->pointer_readable = true;
  x->usable = false;
  r = injector.release_held_input();
  EXPECT_EQ(reason_of(r), InjectReject::SourceCreateFailed);
  x->usable = true;
  // Makes the cached permission stale; otherwise the earlier yes would still hold and the missing
  // XTEST would go unnoticed.
  input::AX_LAST_CHECK_MS = 0;
  x->xtest = false;
  r = injector.release_held_input();
  EXPECT_EQ(reason_of(r), InjectReject::AxNotTrusted);
  // The button was never let go, so it must still be in the ledger after all these failed tries.
  EXPECT_EQ(injector.ledger().buttons_down, std::vector<keymap::MouseKind>{keymap::LEFT_DOWN});
}

TEST_F(XTestInjectorLogic, ABrokenConnectionOrUnreadableStateRefusesWithoutPosting) {
  x->usable = false;
  EXPECT_EQ(reason_of(injector.inject_key(key(kWireA, true))), InjectReject::SourceCreateFailed);
  EXPECT_EQ(reason_of(injector.inject_mouse(mouse(MouseEventType::Move))), InjectReject::SourceCreateFailed);
  x->usable = true;
  x->state_readable = false;
  // The injector reads the modifier state to find out which modifiers are missing. When that can't
  // be read it refuses the key rather than guess, and nothing is posted or held.
  EXPECT_EQ(reason_of(injector.inject_key(key(kWireA, true, 1))), InjectReject::EventCreateFailed);
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(injector.ledger().empty());
  EXPECT_TRUE(injector.inject_key(key(kWireA, true, 0))) << "no modifiers asked: the state is not needed";
}

TEST_F(XTestInjectorLogic, CoordinatesBecomeRootPixels) {
  ASSERT_TRUE(injector.inject_mouse(mouse(MouseEventType::Move, 1279.6, 719.4)));
  ASSERT_TRUE(injector.inject_mouse(mouse(MouseEventType::Move, -1e9, 1e9)));
  // Fractions round to the nearest pixel, and coordinates beyond the 16-bit signed range of an X
  // motion request are held to its ends instead of wrapping round.
  EXPECT_EQ(take(), (Posts{"motion 1280,719", "motion -32768,32767"}));
}

TEST_F(XTestInjectorLogic, WakeDisplayDeclaresUserActivity) {
  EXPECT_TRUE(injector.wake_display());
  EXPECT_EQ(wakes, 1);
  // This second injector gets a wake callback that fails; its text must reach the caller unchanged
  // as the error's message.
  input::XTestInjector failing(std::make_unique<RecordingPoster>(x),
                               []() -> std::expected<void, std::string> { return std::unexpected("no display"); });
  auto r = failing.wake_display();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no display");
}

}  // namespace
}  // namespace input_test
