// The extra buttons of a connect refused by the connection-path setting,
// decided by the refusal token, never by the sentence.

export const PATH_REFUSAL_REASONS = [
  "local_tailscale_down",
  "tailscale_off",
  "no_tailnet_address",
  "host_starting",
  "host_tailnet_offline",
  "host_offline",
  "no_direct_answer",
];
export const RUN_UNATTENDED_GUIDE = "tailscale.run_unattended_guide";

export function pathRefusalCard(viewerStatus) {
  if (!viewerStatus || !viewerStatus.last_error) return null;
  const raw = viewerStatus.refusal_reason;
  if (typeof raw !== "string" || raw.trim() === "") return null;
  const reason = raw.trim();
  const host = viewerStatus.host_name;
  const hostDeviceId = typeof host === "string" && host.trim() !== "" ? host : null;
  return {
    reason,
    guide: reason === "host_tailnet_offline" ? RUN_UNATTENDED_GUIDE : null,
    relayOnce: hostDeviceId !== null,
    hostDeviceId,
  };
}
