// The pure rules of the two window modes: sizes, the persisted record and the
// clamp that keeps a restored window reachable.

export const RECORD_VERSION = 1;
export const STORAGE_KEY = "corvane.windowState";
export const COMPACT_SIZE = { width: 400, height: 480 };
export const FULL_SIZE = { width: 1180, height: 700 };
export const MIN_VISIBLE = { width: 120, height: 32 };
export const SIZE_TOLERANCE_PX = 2;
// A set size is a request to the window manager, answered before it has
// configured the window: the window is read again this often, until it has
// the size or the time is up.
export const SIZE_SETTLE_POLL_MS = 50;
export const SIZE_SETTLE_MS = 5000;
export const BRIDGE_RETRY_MS = [400, 1200, 3000, 8000];

export function sizeFor(compact) {
  return compact ? { ...COMPACT_SIZE } : { ...FULL_SIZE };
}

export function fullWindowMinimum(userAgent) {
  const linux = typeof userAgent === "string" && /linux/i.test(userAgent);
  return { width: linux ? 656 : 980, height: 620 };
}

const finite = (v) => typeof v === "number" && Number.isFinite(v);
const isPlain = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

function readFull(v) {
  if (!isPlain(v)) return null;
  const { width, height, x, y } = v;
  if (![width, height, x, y].every(finite) || width <= 0 || height <= 0) return null;
  return { width, height, x, y };
}

function readPos(v) {
  if (!isPlain(v) || !finite(v.x) || !finite(v.y)) return null;
  return { x: v.x, y: v.y };
}

export function parseWindowState(json) {
  let value;
  try {
    value = JSON.parse(json);
  } catch {
    return null;
  }
  if (!isPlain(value) || value.v !== RECORD_VERSION || typeof value.compact !== "boolean") return null;
  return { compact: value.compact, full: readFull(value.full), compactPos: readPos(value.compactPos) };
}

export function serializeWindowState(record) {
  const r = record || {};
  return JSON.stringify({
    v: RECORD_VERSION,
    compact: Boolean(r.compact),
    full: r.full ? { width: r.full.width, height: r.full.height, x: r.full.x, y: r.full.y } : null,
    compactPos: r.compactPos ? { x: r.compactPos.x, y: r.compactPos.y } : null,
  });
}

const usable = (r) => !!r && [r.x, r.y, r.width, r.height].every(finite) && r.width > 0 && r.height > 0;

export function clampToMonitors(rect, workAreas) {
  if (!usable(rect)) return null;
  const areas = Array.isArray(workAreas) ? workAreas.filter(usable) : [];
  if (areas.length === 0) return null;
  for (const a of areas) {
    const w = Math.min(rect.x + rect.width, a.x + a.width) - Math.max(rect.x, a.x);
    const h = Math.min(rect.y + rect.height, a.y + a.height) - Math.max(rect.y, a.y);
    if (w >= MIN_VISIBLE.width && h >= MIN_VISIBLE.height && rect.y >= a.y) return { x: rect.x, y: rect.y };
  }
  const a = areas[0];
  return {
    x: Math.max(a.x, Math.min(rect.x, a.x + a.width - rect.width)),
    y: Math.max(a.y, Math.min(rect.y, a.y + a.height - rect.height)),
  };
}
