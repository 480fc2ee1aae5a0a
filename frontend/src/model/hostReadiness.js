// The hosting ladder: the five kinds every surface words in its own way.

export function hostReadiness(self) {
  if (!self || self.accepting === undefined) return "unknown";
  if (self.accepting === false) return "paused";
  if (!self.device_id) return "starting";
  if (self.relay !== "connected") return "connecting";
  return "ready";
}
