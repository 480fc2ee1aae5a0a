// The injector chain the loop injects through (counting over remapping over
// the platform's injector), the per-session input accounting and the trace
// clock.
#include <cmath>
#include <limits>

#include "corvane_core/clock.h"
#include "corvane_core/logging.h"
#include "corvane_host_core/session.h"
#include "corvane_host_runtime/host_runtime.h"

namespace corvane_host_runtime::host_runtime {

namespace {

namespace logging = corvane_core::logging;
namespace traits = corvane_host_core::traits;
using corvane_host_core::session::InjectReject;
using corvane_proto::MouseEventType;

constexpr std::uint64_t kAcctLogIntervalMs = 30'000;

// Stops at the 64-bit maximum instead of wrapping, so a long count never falls back to 0.
void bump(std::uint64_t& counter) noexcept {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

// Drags count as mouse moves, as does a value outside the listed cases, because both leave the
// switch for the final return. Presses and releases are counted separately, so one full click adds
// 2 to the clicks counter.
InputKind kind_of(MouseEventType type) noexcept {
  switch (type) {
    case MouseEventType::LeftDown:
    case MouseEventType::LeftUp:
    case MouseEventType::RightDown:
    case MouseEventType::RightUp:
      return InputKind::Clicks;
    case MouseEventType::Scroll:
      return InputKind::Scrolls;
    case MouseEventType::Move:
    case MouseEventType::LeftDragged:
      break;
  }
  return InputKind::MouseMoves;
}

// Folds a result into one byte: INPUT_ACCEPTED for success, else the engine's reject class as its
// number, which input_reject_word can turn back into a word.
std::uint8_t outcome_of(const std::expected<void, corvane_host_core::Error>& result) {
  if (result) return INPUT_ACCEPTED;
  return static_cast<std::uint8_t>(corvane_host_core::session::classify_inject_error(result.error()));
}

}  // namespace

std::uint64_t host_trace_mach_us() noexcept { return corvane_core::clock::monotonic_us(); }

// ---------------------------------------------------------------- accounting

std::string_view input_reject_word(std::uint8_t code) noexcept {
  // The range test guards the cast: a byte above Unknown answers "none" and is never turned into
  // an InjectReject.
  if (code > static_cast<std::uint8_t>(InjectReject::Unknown)) return "none";
  return corvane_host_core::session::reason_word(static_cast<InjectReject>(code));
}

void input_acct_begin(std::string session_id) {
  const auto now = corvane_core::clock::unix_now_ms();
  std::lock_guard lock(INPUT_ACCT.mu);
  // Replacing the whole value clears the previous session's counters and last reject. Starting
  // last_log at now puts the first periodic line a full interval later rather than at the first
  // event.
  INPUT_ACCT.value = InputAcct{};
  INPUT_ACCT.value.session = std::move(session_id);
  INPUT_ACCT.value.last_log = now;
}

void input_acct_note(InputKind kind, std::uint8_t outcome) {
  input_acct_note_at(kind, outcome, corvane_core::clock::unix_now_ms());
}

void input_acct_note_at(InputKind kind, std::uint8_t outcome, std::uint64_t now_unix_ms) {
  // Filled under the lock and logged after it is released, so writing the line does not hold up
  // other users of INPUT_ACCT.
  std::optional<InputAcct> snapshot;
  {
    std::lock_guard lock(INPUT_ACCT.mu);
    auto& a = INPUT_ACCT.value;
    switch (kind) {
      case InputKind::MouseMoves:
        bump(a.mouse_moves);
        break;
      case InputKind::Clicks:
        bump(a.clicks);
        break;
      case InputKind::Scrolls:
        bump(a.scrolls);
        break;
      case InputKind::Keys:
        bump(a.keys);
        break;
    }
    if (outcome == INPUT_ACCEPTED) {
      bump(a.injected);
    } else {
      bump(a.rejected);
      a.last_reject = outcome;
    }
    // A clock set back would make the unsigned subtraction wrap to a huge value and log at once,
    // so it counts as 0 elapsed. With last_log at 100000, a note at 129999 stays quiet, while one
    // at 130000 logs and becomes the new last_log.
    const std::uint64_t since = now_unix_ms >= a.last_log ? now_unix_ms - a.last_log : 0;
    if (since >= kAcctLogIntervalMs) {
      a.last_log = now_unix_ms;
      snapshot = a;
    }
  }
  if (snapshot) log_input_acct(snapshot->session, *snapshot);
}

void input_acct_end() {
  std::string session;
  InputAcct snapshot;
  {
    std::lock_guard lock(INPUT_ACCT.mu);
    // Taking the session id out marks the accounting as ended: a second call finds it empty and
    // logs nothing. The snapshot is copied afterwards, so its own session field is empty and the
    // id is passed separately.
    session = std::exchange(INPUT_ACCT.value.session, std::string());
    snapshot = INPUT_ACCT.value;
  }
  if (!session.empty()) log_input_acct(session, snapshot);
}

void log_input_acct(std::string_view session, const InputAcct& s) {
  logging::info(LOG_TARGET, "[CV-HOST-INPUT] session input accounting",
                {{"session", session},
                 {"mouse_moves", s.mouse_moves},
                 {"clicks", s.clicks},
                 {"scrolls", s.scrolls},
                 {"keys", s.keys},
                 {"injected", s.injected},
                 {"rejected", s.rejected},
                 {"last_reject", input_reject_word(s.last_reject)},
                 {"view_only_dropped_key", s.view_only_dropped_key},
                 {"view_only_dropped_pointer", s.view_only_dropped_pointer},
                 {"view_only_dropped_scroll", s.view_only_dropped_scroll},
                 {"view_only_dropped_other", s.view_only_dropped_other}});
}

// ---------------------------------------------------------------- remapping

RemappingInjector::RemappingInjector(std::unique_ptr<traits::InputInjector> inner, corvane_core::clock::ClockPtr clock)
    : inner_(std::move(inner)), clock_(std::move(clock)) {}

RemappingInjector::Result RemappingInjector::inject_key(const corvane_proto::KeyEvent& key) {
  return inner_->inject_key(key);
}

RemappingInjector::Result RemappingInjector::inject_mouse(const corvane_proto::MouseEvent& pointer) {
  // Scroll deltas are checked for every event type, moves and clicks included, and a bad one is
  // reported under the same NonFiniteCoords class as a bad position. Returning here keeps the
  // event from the inner injector.
  if (!std::isfinite(pointer.scroll_delta_x) || !std::isfinite(pointer.scroll_delta_y)) {
    reject_lines_.log(clock_->now(), logging::Level::Warn, LOG_TARGET,
                      "rejecting mouse event with non-finite scroll deltas");
    return std::unexpected(corvane_host_core::session::inject_reject_err(InjectReject::NonFiniteCoords));
  }
  const auto mapped = geometry_.remap_clamped(pointer.x, pointer.y);
  if (!mapped) {
    reject_lines_.log(clock_->now(), logging::Level::Warn, LOG_TARGET,
                      "rejecting mouse event with non-finite coords", {{"x", pointer.x}, {"y", pointer.y}});
    return std::unexpected(corvane_host_core::session::inject_reject_err(InjectReject::NonFiniteCoords));
  }
  corvane_proto::MouseEvent out = pointer;
  out.x = mapped->first;
  out.y = mapped->second;
  return inner_->inject_mouse(out);
}

RemappingInjector::Result RemappingInjector::release_held_input() { return inner_->release_held_input(); }

std::optional<traits::InputReleaseEvidence> RemappingInjector::input_release_evidence() {
  return inner_->input_release_evidence();
}

RemappingInjector::Result RemappingInjector::wake_display() { return inner_->wake_display(); }

void RemappingInjector::set_geometry(const traits::DisplayGeometry& geometry, std::uint32_t display_id) {
  // Bounds come from the display list and are sane; a rectangle of negative
  // size or a non-finite corner is taken as an empty one at 0 so that the
  // mapping's clamp always has its lower bound below its upper one.
  auto side = [](double v) { return std::isfinite(v) && v > 0 ? v : 0.0; };
  // Negative origins are kept, since a display may lie left of or above the main one: -1920 stays
  // -1920 here, while side would turn it into 0.
  auto corner = [](double v) { return std::isfinite(v) ? v : 0.0; };
  geometry_ = {side(geometry.capture_width), side(geometry.capture_height), side(geometry.width),
               side(geometry.height),        corner(geometry.origin_x),     corner(geometry.origin_y)};
  display_ = display_id;
}

// ---------------------------------------------------------------- counting

CountingInjector::CountingInjector(std::unique_ptr<RemappingInjector> inner) : inner_(std::move(inner)) {}

// The error ends here: it is counted, and the caller is told the injection succeeded either way.
// Code that needs to know of a failed injection has to look at the accounting. inject_mouse does
// the same.
CountingInjector::Result CountingInjector::inject_key(const corvane_proto::KeyEvent& key) {
  input_acct_note(InputKind::Keys, outcome_of(inner_->inject_key(key)));
  return {};
}

CountingInjector::Result CountingInjector::inject_mouse(const corvane_proto::MouseEvent& pointer) {
  input_acct_note(kind_of(pointer.event_type), outcome_of(inner_->inject_mouse(pointer)));
  return {};
}

CountingInjector::Result CountingInjector::release_held_input() { return inner_->release_held_input(); }

std::optional<traits::InputReleaseEvidence> CountingInjector::input_release_evidence() { return std::nullopt; }

CountingInjector::Result CountingInjector::wake_display() { return inner_->wake_display(); }

std::unique_ptr<CountingInjector> make_injector_chain(std::unique_ptr<traits::InputInjector> inner,
                                                     corvane_core::clock::ClockPtr clock) {
  // Each layer owns the one inside it, so the returned pointer keeps the whole chain alive.
  // Counting sits outermost so that the remapping layer's own rejections are counted as well.
  return std::make_unique<CountingInjector>(std::make_unique<RemappingInjector>(std::move(inner), std::move(clock)));
}

}  // namespace corvane_host_runtime::host_runtime
