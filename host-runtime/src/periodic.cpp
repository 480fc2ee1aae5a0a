// The interval timers' duties, each run to its end when its timer fires.
#include "corvane_core/logging.h"
#include "loop_state.h"

namespace corvane_host_runtime::host_runtime {

// Pairing-round expiry and the engine's own time-driven work (silent peers).
void on_timer_5s(LoopState& s, Instant now) {
  expire_pairing(s.pairing_round, *s.driver, now);
  run_batch(s, s.driver->tick(now));
}

// Display wake re-check, desktop state and file capabilities: not carried
// out yet.
void on_timer_1s_wake(LoopState&, Instant) {}

// The media snapshot for the status: not carried out yet.
void on_timer_1s_media(LoopState&, Instant) {}

// The audio-configuration recovery: not carried out yet.
void on_timer_25ms(LoopState&, Instant) {}

// The clipboard auto-sync poll: not carried out yet.
void on_timer_700ms(LoopState&, Instant) {}

// The blob and file pump: not carried out yet.
void on_timer_10ms(LoopState&, Instant) {}

// Capture health, display topology and the cursor are not carried out
// yet; the input geometry follows the selected display.
void on_timer_100ms(LoopState& s, Instant) { follow_input_geometry(s); }

// Transport depth, keyframes, the send buffer and accounting: not carried
// out yet.
void on_timer_250ms(LoopState&, Instant) {}

}  // namespace corvane_host_runtime::host_runtime
