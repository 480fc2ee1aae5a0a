// The host's input injector on X11: the viewer's keys, clicks, moves and
// scrolls replayed through the XTEST extension, so the shared screen
// behaves as if a local keyboard and mouse were used.
//
// XTestInjector turns wire records into X requests on a Poster (the X
// connection's side: xtest.h has the xcb one; tests use a recording one):
//  - permission: XTEST present on the server, asked at most once a second
//    (AX_TRUSTED, AX_LAST_CHECK_MS: process-wide, they outlive injectors);
//    without it every operation is refused with AxNotTrusted;
//  - event source: the X connection; a broken one is SourceCreateFailed;
//  - key: a fake press or release of the key's X keycode (key_table); a
//    code the table or the server's keycode range lacks is
//    EventCreateFailed and leaves the ledger as it was. The record's
//    modifier nibble asks for modifiers: those X does not hold already are
//    pressed (left Shift, Control, Alt, Super) around the key and released
//    after it, also when the key's post fails;
//  - pointer: absolute fake motion to the record's position (root-window
//    pixels), then for a press or release button 1 (Left*) or 3 (Right*),
//    as the event type says (the record's button field is not used);
//    buttons are wrapped in the modifiers of the keys the viewer holds, the
//    way a click carries the held keys' flags;
//  - scroll: whole lines of the deltas plus the kept remainder, one click
//    per line, buttons 4/5 (up/down) and 6/7 (left/right), at most
//    MAX_SCROLL_CLICKS per axis and event (the rest is dropped and counted)
//    under the current pointer;
//  - release: every held key up (press order), then every held button up
//    at the pointer's current position (QueryPointer), no modifiers added;
//    the first failure stops it and what was not released stays held.
// Nothing here logs but the dropped scroll clicks (debug).
//
// Used mutably, one call at a time, from the host runtime's event loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvane_host_core/error.h"
#include "corvane_host_core/platform/input_injector.h"
#include "corvane_host_core/session.h"
#include "corvane_host_linux/keymap.h"

namespace corvane_host_linux::input {

namespace traits = corvane_host_core::traits;
using corvane_host_core::session::InjectReject;

inline constexpr std::string_view LOG_TARGET = "corvane_host_linux::input";

// The permission cache: the last answer and when it was asked (Unix
// milliseconds, 0 = never).
inline std::atomic<bool> AX_TRUSTED{false};
inline std::atomic<std::uint64_t> AX_LAST_CHECK_MS{0};
inline constexpr std::uint64_t AX_RECHECK_MS = 1000;

// The permission at `now_ms`: `probe` is asked when the cache is empty or
// at least AX_RECHECK_MS old (a clock that went back counts as 0 old), and
// its answer and `now_ms` are stored.
bool ax_trusted(std::uint64_t now_ms, const std::function<bool()>& probe);

inline constexpr std::int32_t MAX_SCROLL_CLICKS = 100;

// X pointer buttons.
inline constexpr std::uint8_t BUTTON_LEFT = 1;
inline constexpr std::uint8_t BUTTON_RIGHT = 3;
inline constexpr std::uint8_t BUTTON_WHEEL_UP = 4;
inline constexpr std::uint8_t BUTTON_WHEEL_DOWN = 5;
inline constexpr std::uint8_t BUTTON_WHEEL_LEFT = 6;
inline constexpr std::uint8_t BUTTON_WHEEL_RIGHT = 7;

// The X connection's side of the injector: one fake input request each,
// and the few facts of the server it needs. Requests are buffered until
// flush().
class Poster {
 public:
  virtual ~Poster() = default;
  // Whether the server has the XTEST extension.
  virtual bool xtest_present() = 0;
  // Whether the connection still works.
  virtual bool usable() = 0;
  // The server's smallest and largest keycode.
  virtual std::pair<std::uint8_t, std::uint8_t> keycode_range() = 0;
  virtual std::expected<void, InjectReject> key(std::uint8_t keycode, bool pressed) = 0;
  virtual std::expected<void, InjectReject> button(std::uint8_t button, bool pressed) = 0;
  // Absolute, in root-window pixels.
  virtual std::expected<void, InjectReject> motion(std::int16_t x, std::int16_t y) = 0;
  // The modifier bits X holds now (QueryPointer's mask: Shift 1, Lock 2,
  // Control 4, Mod1 8 ... Mod5 128), or nothing when it cannot be read.
  virtual std::optional<std::uint16_t> modifier_state() = 0;
  // The modifier bit `keycode` sets in the server's modifier map, 0 for none.
  virtual std::uint16_t modifier_mask(std::uint8_t keycode) = 0;
  // The pointer's position on the root window, or nothing.
  virtual std::optional<std::pair<std::int16_t, std::int16_t>> pointer() = 0;
  virtual std::expected<void, InjectReject> flush() = 0;
};

class XTestInjector final : public traits::InputInjector {
 public:
  using Result = std::expected<void, corvane_host_core::Error>;
  // Wall-clock milliseconds since the Unix epoch.
  using Clock = std::function<std::uint64_t()>;
  // Declares user activity (wake_display); an error text.
  using Wake = std::function<std::expected<void, std::string>()>;

  XTestInjector(std::unique_ptr<Poster> poster, Wake wake, Clock clock = {});

  Result inject_key(const corvane_proto::KeyEvent& key) override;
  Result inject_mouse(const corvane_proto::MouseEvent& pointer) override;
  Result release_held_input() override;
  // The summary of the last release; reading it keeps it.
  std::optional<traits::InputReleaseEvidence> input_release_evidence() override { return last_release_; }
  Result wake_display() override;

  const keymap::InputLedger& ledger() const noexcept { return ledger_; }
  std::pair<double, double> scroll_remainder() const noexcept { return {remainder_x_, remainder_y_}; }
  // Scroll clicks beyond MAX_SCROLL_CLICKS dropped since creation.
  std::uint64_t scroll_clicks_dropped() const noexcept { return clicks_dropped_; }

 private:
  std::expected<void, InjectReject> gate();
  std::expected<void, InjectReject> source();
  // Presses the modifiers of `flags` X does not hold, runs `post`, releases
  // what it pressed (whatever `post` answered) and flushes; the first error.
  std::expected<void, InjectReject> with_modifiers(std::uint64_t flags,
                                                   const std::function<std::expected<void, InjectReject>()>& post);
  std::expected<void, InjectReject> scroll(const corvane_proto::MouseEvent& pointer);
  std::expected<void, InjectReject> post_release(const keymap::HeldRelease& held,
                                                 const std::expected<void, InjectReject>& source);
  std::optional<std::uint8_t> keycode_of(std::uint16_t code);

  std::unique_ptr<Poster> poster_;
  Wake wake_;
  Clock clock_;
  keymap::InputLedger ledger_;
  double remainder_x_ = 0;
  double remainder_y_ = 0;
  std::uint64_t clicks_dropped_ = 0;
  std::optional<traits::InputReleaseEvidence> last_release_;
};

}  // namespace corvane_host_linux::input
