// The one table of transport wording, keyed by the backend's transport kinds.

export const TRANSPORT_LAN = "lan";
export const TRANSPORT_TAILSCALE = "tailscale";
export const TRANSPORT_RELAY = "relay";

const WORDING = {
  [TRANSPORT_LAN]: { badge: "Direct · LAN", short: "LAN", hop: "Direct LAN" },
  [TRANSPORT_TAILSCALE]: { badge: "Direct · Tailscale", short: "Tailscale", hop: "Direct Tailscale" },
  [TRANSPORT_RELAY]: { badge: "Relay", short: "Relay", hop: "Relay" },
};

function wordingOf(kind) {
  if (typeof kind !== "string") return null;
  const key = kind.trim().toLowerCase();
  return Object.hasOwn(WORDING, key) ? WORDING[key] : null;
}

export function transportBadge(kind) {
  const w = wordingOf(kind);
  return w ? w.badge : "";
}

export function transportShort(kind) {
  const w = wordingOf(kind);
  return w ? w.short : "";
}

export function transportHop(kind) {
  const w = wordingOf(kind);
  return w ? w.hop : "";
}

export function isDirectTransport(kind) {
  const w = wordingOf(kind);
  return w !== null && w !== WORDING[TRANSPORT_RELAY];
}
