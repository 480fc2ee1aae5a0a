// Naming functions shared by the device rows, inspectors and sessions. Names
// come from peers: they are given in their drawn form.
import { drawnText } from "./drawnText.js";

export function truncateMiddle(text, max = 22) {
  if (typeof text !== "string") return "";
  if (text.length <= max) return text;
  const keep = max - 1;
  const head = Math.ceil(keep / 2);
  const tail = Math.floor(keep / 2);
  return `${text.slice(0, head)}…${tail > 0 ? text.slice(text.length - tail) : ""}`;
}

const trimmed = (v) => (typeof v === "string" ? drawnText(v.trim()) : "");

export function displayName(device) {
  if (!device) return "Unknown device";
  return trimmed(device.nickname) || trimmed(device.name) || trimmed(device.device_id) || "Unknown device";
}

export function secondaryName(device) {
  if (!device) return null;
  const nickname = trimmed(device.nickname);
  const name = trimmed(device.name);
  return nickname && name ? name : null;
}

export function lastSeenFor(deviceId, history) {
  if (!Array.isArray(history)) return null;
  let best = null;
  for (const record of history) {
    if (!record || record.client_device_id !== deviceId) continue;
    const end = Number(record.end_unix);
    if (!Number.isFinite(end)) continue;
    if (best === null || end > best) best = end;
  }
  return best;
}

// A device's short id: the first 8 characters of its id, so that two devices
// with the same name can be told apart wherever a prompt asks to compare.
export function shortDeviceId(deviceId) {
  if (typeof deviceId !== "string") return "";
  return drawnText(deviceId.trim().slice(0, 8));
}

// A name with the device's short id beside it, "vm (1a2b3c4d)"; the name
// alone without an id.
export function nameWithShortId(name, deviceId) {
  const id = shortDeviceId(deviceId);
  return id ? `${name} (${id})` : name;
}
