import test from "node:test";
import assert from "node:assert/strict";
import { compactDeps, toggleCompact, windowRecord } from "../../src/ui/compact.js";
import { getState } from "../../src/state.js";
import { STORAGE_KEY, parseWindowState } from "../../src/model/window.js";

// A window whose resize passes through a half-way size before it settles, as
// a window manager's does; every operation answers on a later turn. With
// `settleMs` set size answers at once and the size lands that much later, as
// on X, where the window manager configures the window after the request.
function fakeWindow({ settleMs = null } = {}) {
  const w = { size: { width: 1100, height: 700 }, pos: { x: 40, y: 30 }, min: null, log: [] };
  // The shell's monitor record: the work area as a position and a size.
  const monitor = { name: "A", work_area: { position: { x: 0, y: 0 }, size: { width: 3840, height: 2160 } } };
  const later = (v) => new Promise((resolve) => setTimeout(() => resolve(v), 2));
  return Object.assign(w, {
    available: () => true,
    scaleFactor: () => later(2),
    innerSize: () => later({ width: w.size.width * 2, height: w.size.height * 2 }),
    outerSize: () => later({ width: w.size.width * 2, height: (w.size.height + 30) * 2 }),
    outerPosition: () => later({ x: w.pos.x * 2, y: w.pos.y * 2 }),
    setMinSize: (size) => {
      w.min = size;
      return later();
    },
    setSize: (size) => {
      w.log.push(`size ${size.width}x${size.height}`);
      w.size = { width: (w.size.width + size.width) / 2, height: (w.size.height + size.height) / 2 };
      if (settleMs !== null) {
        setTimeout(() => {
          w.size = { ...size };
        }, settleMs);
        return later();
      }
      return later().then(() => {
        w.size = { ...size };
      });
    },
    setPosition: (pos) => {
      w.log.push(`pos ${pos.x},${pos.y}`);
      w.pos = { x: pos.x / 2, y: pos.y / 2 };
      return later();
    },
    availableMonitors: () => later([monitor]),
    primaryMonitor: () => later(monitor),
  });
}

test("two quick presses: compact and back, the full geometry kept", async () => {
  const w = fakeWindow();
  const stored = new Map();
  compactDeps.win = w;
  compactDeps.storage = () => ({ getItem: (k) => stored.get(k) ?? null, setItem: (k, v) => stored.set(k, v) });
  compactDeps.userAgent = () => "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)";

  const first = toggleCompact();
  const second = toggleCompact();
  await first;
  assert.deepEqual(w.size, { width: 400, height: 480 });
  assert.equal(getState().compact, true);
  await second;
  assert.equal(getState().compact, false);
  // The full size stored is the window's own, not a half-resized one.
  assert.deepEqual(windowRecord().full, { width: 1100, height: 700, x: 40, y: 30 });
  assert.deepEqual(windowRecord().compactPos, { x: 40, y: 30 });
  assert.deepEqual(w.size, { width: 1100, height: 700 });
  assert.deepEqual(w.min, { width: 656, height: 620 });
  assert.deepEqual(w.log, ["size 400x480", "size 1100x700", "pos 80,60"]);
  const record = parseWindowState(stored.get(STORAGE_KEY));
  assert.equal(record.compact, false);
  assert.deepEqual(record.full, { width: 1100, height: 700, x: 40, y: 30 });
});

test("a window that takes its size after set size answered: the switch waits for it and places the window", async () => {
  const w = fakeWindow({ settleMs: 120 });
  const stored = new Map();
  compactDeps.win = w;
  compactDeps.storage = () => ({ getItem: (k) => stored.get(k) ?? null, setItem: (k, v) => stored.set(k, v) });
  const errors = [];
  const consoleError = console.error;
  console.error = (...args) => errors.push(args.join(" "));
  try {
    await toggleCompact();
    assert.deepEqual(w.size, { width: 400, height: 480 });
    w.pos = { x: -5000, y: -5000 };
    await toggleCompact();
    assert.deepEqual(w.size, { width: 1100, height: 700 });
    // Back at the full window's own place once the size is there.
    assert.deepEqual(w.pos, { x: 40, y: 30 });
    assert.deepEqual(windowRecord().compactPos, { x: -5000, y: -5000 });
    // A compact place no monitor shows is pinned into the work area.
    await toggleCompact();
    assert.deepEqual(w.pos, { x: 0, y: 0 });
    assert.deepEqual(errors, []);
  } finally {
    console.error = consoleError;
  }
});
