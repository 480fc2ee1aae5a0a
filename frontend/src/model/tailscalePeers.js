// The Tailscale section's model: rows from the get_tailnet_peers answer.

export const TAILSCALE_STATES = ["ready", "verify-here", "not-found", "not-a-host", "offline"];

export const TAILSCALE_COPY = {
  title: "Tailscale",
  online: "Online",
  offline: "Offline",
  separator: " · ",
  connecting: "Connecting…",
  os: { macOS: "macOS", windows: "Windows", linux: "Linux", iOS: "iOS", android: "Android" },
  reasons: {
    ready: "Click to connect",
    "verify-here": "Verify with Tailscale on this computer to connect",
    "not-found": "Corvane not found",
    "not-a-host": "Can't be remoted into",
    offline: null,
  },
};

const isPlain = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const text = (v) => (typeof v === "string" && v.trim() !== "" ? v.trim() : null);

export function toTailscalePeer(raw) {
  if (!isPlain(raw)) return null;
  const id = text(raw.node_stable_id);
  if (!id) return null;
  return {
    key: `tailscale:${id}`,
    scope: "tailscale",
    device_id: null,
    node_stable_id: id,
    name: text(raw.name) || id,
    nickname: null,
    os: text(raw.os),
    online: typeof raw.online === "boolean" ? raw.online : null,
    corvane: TAILSCALE_STATES.includes(raw.corvane) ? raw.corvane : null,
    host_device_id: text(raw.host_device_id),
  };
}

export function tailscalePeersFrom(answer) {
  if (!isPlain(answer) || answer.status !== "ok" || !Array.isArray(answer.peers)) return [];
  return answer.peers.map(toTailscalePeer).filter((p) => p !== null);
}

export function isTailnetConnectable(peer, connectingId = null) {
  return !!peer && peer.corvane === "ready" && peer.node_stable_id !== connectingId;
}

export function osLabel(os) {
  const t = text(os);
  if (!t) return null;
  return Object.hasOwn(TAILSCALE_COPY.os, t) ? TAILSCALE_COPY.os[t] : t;
}

export function tailscaleRowStatus(peer, connectingId = null) {
  if (!peer) return { dotClass: null, trailing: null };
  const presence = peer.online === true ? TAILSCALE_COPY.online : peer.online === false ? TAILSCALE_COPY.offline : null;
  let reason = null;
  if (connectingId !== null && peer.node_stable_id === connectingId) reason = TAILSCALE_COPY.connecting;
  else if (peer.corvane) reason = TAILSCALE_COPY.reasons[peer.corvane];
  const parts = [osLabel(peer.os), presence, reason].filter((p) => p);
  return {
    dotClass: peer.online === true ? "dot-ok" : peer.online === false ? "dot-idle" : null,
    trailing: parts.length ? parts.join(TAILSCALE_COPY.separator) : null,
  };
}
