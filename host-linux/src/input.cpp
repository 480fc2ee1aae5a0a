/*
 * Turns remote key, mouse and scroll events into posts on a Poster and keeps a ledger of what is
 * held down. Key and mouse events first pass gate(), a cached check that XTest is there, and
 * source(), a check that the poster is usable. Keys, buttons and wheel clicks then go through
 * with_modifiers, which presses missing modifiers around them, while plain motion skips it. The
 * ledger is updated only after a post succeeds, and release_held_input later works through it to
 * let everything go. Scroll fractions are carried from event to event in remainder_x_ and
 * remainder_y_.
 */
#include "corvane_host_linux/input.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "corvane_core/clock.h"
#include "corvane_core/logging.h"
#include "corvane_proto/key_table.h"

namespace corvane_host_linux::input {

namespace input_impl {
namespace {

namespace kt = corvane_proto::key_table;
namespace logging = corvane_core::logging;
using corvane_host_core::session::inject_reject_err;
using corvane_proto::MouseEventType;

// The keys pressed for a flag X does not hold: the left-hand modifier of
// each (Command stands for Super).
struct ModifierKey {
  std::uint64_t flag;
  std::uint16_t wire;
};
// The order here is the order in which with_modifiers presses the keys; it releases them in
// reverse.
constexpr ModifierKey kModifierKeys[] = {
    {keymap::FLAG_SHIFT, kt::WIRE_SHIFT},
    {keymap::FLAG_CONTROL, kt::WIRE_CONTROL},
    {keymap::FLAG_OPTION, kt::WIRE_OPTION},
    {keymap::FLAG_COMMAND, kt::WIRE_COMMAND},
};

// A root-window coordinate: rounded, clamped to X's 16 bits; not a number
// gives 0.
std::int16_t to_coord(double v) noexcept {
  if (std::isnan(v)) return 0;
  // The clamp has to come before the cast, because a value outside 16 bits would not survive it:
  // 40000.0 becomes 32767, and an infinity ends at the nearest limit.
  return static_cast<std::int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
}

// A whole number of lines as 32 bits, clamped; not a number gives 0.
std::int32_t to_lines(double v) noexcept {
  if (std::isnan(v)) return 0;
  // Casting a double that does not fit in 32 bits is undefined in C++, hence the clamp first.
  return static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

// At most MAX_SCROLL_CLICKS of `lines`, with the sign kept; what is cut
// goes to `dropped`.
std::int32_t capped(std::int32_t lines, std::uint64_t& dropped) noexcept {
  // Widened to 64 bits because the negation of -2147483648 does not fit in 32.
  const std::int64_t wide = lines;
  const std::int64_t magnitude = wide < 0 ? -wide : wide;
  if (magnitude <= MAX_SCROLL_CLICKS) return lines;
  // Added, not assigned, so that one counter can collect the excess of both axes.
  dropped += static_cast<std::uint64_t>(magnitude - MAX_SCROLL_CLICKS);
  return lines < 0 ? -MAX_SCROLL_CLICKS : MAX_SCROLL_CLICKS;
}

corvane_host_core::Error err(InjectReject reason) { return inject_reject_err(reason); }

// Drops any value and keeps only success or the reject reason, converted to the host's error type.
template <class T>
XTestInjector::Result as_result(const std::expected<T, InjectReject>& r) {
  if (!r) return std::unexpected(err(r.error()));
  return {};
}

}  // namespace
}  // namespace input_impl

using namespace input_impl;

// Calls the probe at most once per AX_RECHECK_MS and answers from the cached value in between. A
// last time of 0 means "not checked yet" and forces a probe. If the clock steps back, so that
// now_ms is below the last check, the age counts as 0 and the cached answer stands until the clock
// has caught up.
bool ax_trusted(std::uint64_t now_ms, const std::function<bool()>& probe) {
  const std::uint64_t last = AX_LAST_CHECK_MS.load(std::memory_order_relaxed);
  const std::uint64_t age = now_ms > last ? now_ms - last : 0;
  if (last == 0 || age >= AX_RECHECK_MS) {
    AX_TRUSTED.store(probe(), std::memory_order_relaxed);
    AX_LAST_CHECK_MS.store(now_ms, std::memory_order_relaxed);
  }
  return AX_TRUSTED.load(std::memory_order_relaxed);
}

XTestInjector::XTestInjector(std::unique_ptr<Poster> poster, Wake wake, Clock clock)
    : poster_(std::move(poster)), wake_(std::move(wake)), clock_(std::move(clock)) {
  // Guarantees that gate() can call clock_ without testing it.
  if (!clock_) clock_ = [] { return corvane_core::clock::unix_now_ms(); };
}

std::expected<void, InjectReject> XTestInjector::gate() {
  if (!ax_trusted(clock_(), [this] { return poster_->xtest_present(); })) {
    return std::unexpected(InjectReject::AxNotTrusted);
  }
  return {};
}

std::expected<void, InjectReject> XTestInjector::source() {
  if (!poster_->usable()) return std::unexpected(InjectReject::SourceCreateFailed);
  return {};
}

// Gives nothing for an unknown wire code or for a keycode outside the range the poster reports.
// Callers differ in what they make of that: inject_key rejects the event, while with_modifiers
// just leaves that modifier out.
std::optional<std::uint8_t> XTestInjector::keycode_of(std::uint16_t code) {
  const auto key = kt::from_wire(code);
  if (!key) return std::nullopt;
  const auto [min, max] = poster_->keycode_range();
  const std::uint8_t keycode = key->x_keycode();
  if (keycode < min || keycode > max) return std::nullopt;
  return keycode;
}

// Presses the modifiers in flags that X does not already hold, runs post, then releases exactly
// those it pressed. With Shift and Control wanted and Shift already down, it presses Control,
// posts and releases Control. The first error is the one returned, but later steps still run so
// that no modifier stays down needlessly.
std::expected<void, InjectReject> XTestInjector::with_modifiers(
    std::uint64_t flags, const std::function<std::expected<void, InjectReject>()>& post) {
  std::vector<std::uint8_t> pressed;
  std::expected<void, InjectReject> result;
  if (flags != 0) {
    const auto state = poster_->modifier_state();
    // Nothing has been pressed yet, so returning here needs no cleanup.
    if (!state) return std::unexpected(InjectReject::EventCreateFailed);
    for (const auto& m : kModifierKeys) {
      if ((flags & m.flag) == 0) continue;
      const auto keycode = keycode_of(m.wire);
      if (!keycode) continue;
      const std::uint16_t mask = poster_->modifier_mask(*keycode);
      // A modifier already down is neither pressed nor put on the list, since releasing it
      // afterwards would lift a key that is really held. A mask of 0 means the state cannot tell,
      // so the key is pressed anyway.
      if (mask != 0 && (*state & mask) != 0) continue;
      if (auto r = poster_->key(*keycode, true); !r) {
        result = r;
        // Leaves the loop instead of returning, so that the modifiers already pressed are released
        // below.
        break;
      }
      pressed.push_back(*keycode);
    }
  }
  // Skipped when a modifier press failed; the event would otherwise go out with the wrong
  // modifiers.
  if (result) result = post();
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) {
    auto r = poster_->key(*it, false);
    if (result && !r) result = r;
  }
  // Flushed even after an error, because the releases above have to go out as well.
  auto flushed = poster_->flush();
  if (result && !flushed) result = flushed;
  return result;
}

XTestInjector::Result XTestInjector::inject_key(const corvane_proto::KeyEvent& key) {
  if (auto r = gate(); !r) return as_result(r);
  if (auto r = source(); !r) return as_result(r);
  const auto keycode = keycode_of(key.key_code);
  if (!keycode) return std::unexpected(err(InjectReject::EventCreateFailed));
  const std::uint64_t flags = keymap::flags_of_nibble(key.modifiers);
  // A modifier key's own flag is the key itself: it is not pressed again
  // around it (its release would undo the press).
  const std::uint64_t wanted = flags & ~keymap::modifier_flag(key.key_code);
  auto posted = with_modifiers(wanted, [&] { return poster_->key(*keycode, key.pressed); });
  if (!posted) return as_result(posted);
  // Stores the full flags, not the reduced set in wanted: pointer_flags() reads them later for
  // clicks and scrolls.
  ledger_.key_edge(key.key_code, key.pressed, flags);
  return {};
}

XTestInjector::Result XTestInjector::inject_mouse(const corvane_proto::MouseEvent& pointer) {
  if (auto r = gate(); !r) return as_result(r);
  if (auto r = source(); !r) return as_result(r);
  // Scrolls leave here, so their coordinates are not used and the pointer does not move.
  if (pointer.event_type == MouseEventType::Scroll) return as_result(scroll(pointer));

  std::optional<std::pair<std::uint8_t, bool>> button;
  switch (pointer.event_type) {
    case MouseEventType::Move:
    // A drag is posted as plain motion, since the button went down with an earlier event.
    case MouseEventType::LeftDragged: break;
    case MouseEventType::LeftDown: button = {BUTTON_LEFT, true}; break;
    case MouseEventType::LeftUp: button = {BUTTON_LEFT, false}; break;
    case MouseEventType::RightDown: button = {BUTTON_RIGHT, true}; break;
    case MouseEventType::RightUp: button = {BUTTON_RIGHT, false}; break;
    default: return std::unexpected(err(InjectReject::EventCreateFailed));
  }
  const std::int16_t x = to_coord(pointer.x), y = to_coord(pointer.y);
  const auto posted = [&]() -> std::expected<void, InjectReject> {
    if (!button) {
      // Motion carries the keyboard's real state: nothing is pressed for it.
      const auto moved = poster_->motion(x, y);
      // Runs even if the motion failed; the motion's error is then the one reported.
      const auto flushed = poster_->flush();
      if (!moved) return moved;
      return flushed;
    }
    return with_modifiers(ledger_.pointer_flags(), [&]() -> std::expected<void, InjectReject> {
      // The pointer moves first so that the button acts at the event's position. If the move
      // fails, no button is posted.
      if (auto r = poster_->motion(x, y); !r) return r;
      return poster_->button(button->first, button->second);
    });
  }();
  if (!posted) return as_result(posted);
  ledger_.button_edge(pointer.event_type);
  return {};
}

std::expected<void, InjectReject> XTestInjector::scroll(const corvane_proto::MouseEvent& pointer) {
  // An infinite or undefined delta would leave the remainder undefined for
  // every later scroll.
  if (!std::isfinite(pointer.scroll_delta_x) || !std::isfinite(pointer.scroll_delta_y)) {
    return std::unexpected(InjectReject::NonFiniteCoords);
  }
  // Fractions add up until they make a whole click: three deltas of 0.4 give 0.4, 0.8 and 1.2, so
  // the third scroll posts one click and keeps 0.2. Truncation goes toward zero, so -1.5 posts one
  // click the other way and keeps -0.5.
  remainder_x_ += pointer.scroll_delta_x;
  remainder_y_ += pointer.scroll_delta_y;
  const double whole_x = std::trunc(remainder_x_), whole_y = std::trunc(remainder_y_);
  remainder_x_ -= whole_x;
  remainder_y_ -= whole_y;
  const std::int32_t asked_vertical = to_lines(whole_y), asked_horizontal = to_lines(whole_x);
  if (asked_vertical == 0 && asked_horizontal == 0) return {};

  // Whole lines have already been taken off the remainder, so clicks beyond the cap are gone for
  // good and do not come back with the next scroll. They are only counted.
  std::uint64_t dropped = 0;
  const std::int32_t vertical = capped(asked_vertical, dropped);
  const std::int32_t horizontal = capped(asked_horizontal, dropped);
  if (dropped != 0) {
    clicks_dropped_ += dropped;
    logging::debug(LOG_TARGET, "scroll clicks beyond the cap dropped",
                   {{"vertical", asked_vertical}, {"horizontal", asked_horizontal}, {"dropped", dropped}});
  }
  return with_modifiers(ledger_.pointer_flags(), [&]() -> std::expected<void, InjectReject> {
    const auto clicks = [&](std::int32_t lines, std::uint8_t positive,
                            std::uint8_t negative) -> std::expected<void, InjectReject> {
      // A wheel click in X is a press and release of a wheel button. Positive lines mean up, or
      // left on the horizontal axis. For zero lines the loop does not run, so the choice does not
      // matter.
      const std::uint8_t b = lines > 0 ? positive : negative;
      for (std::int32_t i = 0; i < (lines < 0 ? -lines : lines); ++i) {
        if (auto r = poster_->button(b, true); !r) return r;
        if (auto r = poster_->button(b, false); !r) return r;
      }
      return {};
    };
    if (auto r = clicks(vertical, BUTTON_WHEEL_UP, BUTTON_WHEEL_DOWN); !r) return r;
    return clicks(horizontal, BUTTON_WHEEL_LEFT, BUTTON_WHEEL_RIGHT);
  });
}

// Posts one release for the ledger. The gate is asked anew for each entry, while source was
// checked once by the caller and is passed in; when both fail, the gate's reason is returned.
std::expected<void, InjectReject> XTestInjector::post_release(const keymap::HeldRelease& held,
                                                              const std::expected<void, InjectReject>& source) {
  if (auto r = gate(); !r) return r;
  if (!source) return source;
  const auto posted = [&]() -> std::expected<void, InjectReject> {
    if (const auto* key = std::get_if<keymap::KeyRelease>(&held)) {
      const auto keycode = keycode_of(key->code);
      if (!keycode) return std::unexpected(InjectReject::EventCreateFailed);
      return poster_->key(*keycode, false);
    }
    const auto& button = std::get<keymap::ButtonRelease>(held);
    // Released where the pointer is now.
    if (!poster_->pointer()) return std::unexpected(InjectReject::EventCreateFailed);
    return poster_->button(button.kind == keymap::RIGHT_DOWN ? BUTTON_RIGHT : BUTTON_LEFT, false);
  }();
  const auto flushed = poster_->flush();
  if (!posted) return posted;
  return flushed;
}

// Clears the scroll fractions first, so that nothing left over adds to a later scroll, then has
// the ledger post its releases one by one.
XTestInjector::Result XTestInjector::release_held_input() {
  remainder_x_ = 0;
  remainder_y_ = 0;
  const auto src = source();
  auto [summary, error] = ledger_.release([&](const keymap::HeldRelease& held) -> Result {
    return as_result(post_release(held, src));
  });
  // Stored before the error is returned, so the counts are there after a partial release too.
  last_release_ = summary;
  if (error) return std::unexpected(std::move(*error));
  return {};
}

XTestInjector::Result XTestInjector::wake_display() {
  // Without a wake function there is nothing to do, and that counts as success.
  if (!wake_) return {};
  if (auto r = wake_(); !r) return std::unexpected(corvane_host_core::Error(r.error()));
  return {};
}

}  // namespace corvane_host_linux::input
