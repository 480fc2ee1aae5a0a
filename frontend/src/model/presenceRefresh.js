// Memory of the relay presence refreshes: consecutive failures, the last
// snapshot's time and the last gate, and the caveats drawn from them.

export const PRESENCE_STALE_AFTER_S = 120;
export const PRESENCE_STALE_MIN_FAILURES = 2;
export const WAKE_PRESENCE_OBSERVED_S = 60;

const HEALTHY_GATES = new Set(["session", "no_hosts"]);

export const PRESENCE_STALE_COPY = {
  unavailable: "Host status unavailable — couldn't get an update from the relay",
  outOfDate: (time) => `Host status may be out of date — last updated ${time}`,
};

export function emptyPresenceRefresh() {
  return { failures: 0, atUnix: null, gate: null };
}

// Folds one refresh_presence answer (null for a rejected command) into the memory.
export function foldPresenceRefresh(prev, result) {
  const p = prev && typeof prev === "object" ? prev : emptyPresenceRefresh();
  if (result === null || typeof result !== "object") {
    return { failures: p.failures + 1, atUnix: p.atUnix, gate: null };
  }
  const at = result.at_unix;
  const atUnix = typeof at === "number" && Number.isFinite(at) && at > 0 ? Math.floor(at) : p.atUnix;
  const gate = typeof result.gate === "string" ? result.gate : null;
  if (result.refreshed === true) return { failures: 0, atUnix, gate: null };
  if (gate !== null && HEALTHY_GATES.has(gate)) return { failures: p.failures, atUnix, gate };
  return { failures: p.failures + 1, atUnix, gate };
}

export function presenceStaleness(p, nowUnix) {
  if (!p) return null;
  if (p.gate !== null && HEALTHY_GATES.has(p.gate)) return null;
  if (p.failures < PRESENCE_STALE_MIN_FAILURES) return null;
  if (p.atUnix != null && nowUnix - p.atUnix <= PRESENCE_STALE_AFTER_S) return null;
  return { atUnix: p.atUnix };
}

export function localClock(unixSecs, nowUnix) {
  const at = new Date(unixSecs * 1000);
  const now = new Date(nowUnix * 1000);
  const time = at.toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" });
  const sameDay =
    at.getFullYear() === now.getFullYear() && at.getMonth() === now.getMonth() && at.getDate() === now.getDate();
  if (sameDay) return time;
  const date = at.toLocaleDateString(undefined, { month: "short", day: "numeric" });
  return `${date} ${time}`;
}

export function presenceStaleText(p, nowUnix, clock = localClock) {
  const stale = presenceStaleness(p, nowUnix);
  if (!stale) return null;
  if (stale.atUnix == null) return PRESENCE_STALE_COPY.unavailable;
  return PRESENCE_STALE_COPY.outOfDate(clock(stale.atUnix, nowUnix));
}

export function presenceObservedRecently(p, nowUnix) {
  return !!p && p.atUnix != null && nowUnix - p.atUnix <= WAKE_PRESENCE_OBSERVED_S;
}
