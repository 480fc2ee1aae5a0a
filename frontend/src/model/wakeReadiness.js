// The wake-from-sleep readiness view of this machine's readiness record.

const BLOCKED_FRAGMENT = "blocked from OS power management";

const BADGES = [
  { key: "wired_link", fixId: null, labels: ["Ethernet linked", "No Ethernet link", "Ethernet unknown"] },
  { key: "magic_packet", fixId: "win.device_manager", labels: ["Magic packet armed", "Magic packet off", "Magic packet unknown"] },
];

export function wakeReadinessView(readiness) {
  if (!readiness || typeof readiness !== "object" || typeof readiness.report !== "string") return null;
  const lines = readiness.report
    .split(/\r?\n|\r/)
    .map((l) => l.trim())
    .filter((l) => l !== "");
  if (lines.length === 0) return null;
  const blocked = lines.some((l) => l.includes(BLOCKED_FRAGMENT));
  const severity = readiness.wake_capable === false || blocked ? "warn" : "info";
  const badges = BADGES.map(({ key, fixId, labels }) => {
    const v = readiness[key];
    const state = v === true ? "ok" : v === false ? "bad" : "mute";
    const label = v === true ? labels[0] : v === false ? labels[1] : labels[2];
    return { key, fixId, state, label };
  });
  return { severity, lines, badges };
}
