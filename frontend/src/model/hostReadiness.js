// The hosting ladder: the five kinds every surface words in its own way.

export function hostReadiness(self) {
  if (!self || self.accepting === undefined) return "unknown";
  if (self.accepting === false) return "paused";
  if (!self.device_id) return "starting";
  if (self.relay !== "connected") return "connecting";
  return "ready";
}

// The relay that does not answer, while hosting: {url, error} once the host's
// relay client has run its back-off up to the longest wait with every connect
// failing, else null (a relay that answers again clears it). Within the
// "connecting" kind it picks the words: a clear statement instead of a
// "Connecting…" that would never end.
export function relayUnreachable(hostStatus) {
  const r = hostStatus ? hostStatus.relay_unreachable : null;
  if (!r || typeof r !== "object" || Array.isArray(r) || hostStatus.relay === "connected") return null;
  return { url: typeof r.url === "string" ? r.url : "", error: typeof r.error === "string" ? r.error : "" };
}

export const RELAY_UNREACHABLE_TITLE = "Relay unreachable";

// The sentence of the hosting switch for a relay that does not answer.
export function relayUnreachableLine(r) {
  const why = r.error ? ` (${r.error})` : "";
  return `Hosting is on, but the relay at ${r.url} does not answer${why}: devices outside this network cannot reach this machine, and no other desktop can pair with it by code. Check Relay URL in Settings and that the relay is running.`;
}
