// Compact mode: the same window at 400 x 480 showing the hosting switch, the
// pairing code and one action per device. The mode and both geometries are
// kept in local storage under one key.
import { invoke as bridgeInvoke, uiAlert } from "../bridge.js";
import { getState, setState } from "../state.js";
import { deriveDevices } from "../model/devices.js";
import { displayName } from "../model/identity.js";
import { countdown } from "../model/format.js";
import { hostReadiness, RELAY_UNREACHABLE_TITLE } from "../model/hostReadiness.js";
import { serviceOwnsHosting } from "../model/remoteLogin.js";
import { sessionControlsModel } from "../model/sessionControls.js";
import {
  BRIDGE_RETRY_MS,
  COMPACT_SIZE,
  FULL_SIZE,
  SIZE_SETTLE_MS,
  SIZE_SETTLE_POLL_MS,
  SIZE_TOLERANCE_PX,
  STORAGE_KEY,
  clampToMonitors,
  fullWindowMinimum,
  parseWindowState,
  serializeWindowState,
} from "../model/window.js";
import { connect, disconnect } from "../actions/session.js";
import { hostActionState } from "./panel/device.js";
import { switchBox } from "./hostingSwitch.js";
import { lastPairingCard, pendingPairingCard, LAST_PAIRING_TTL_S } from "./pairing.js";
import { qrImage } from "./qr.js";
import { sessionControlsBox } from "./sessionControls.js";
import { el, button, setText } from "./dom.js";
import { paneSignature } from "./signature.js";

const invoke = (...call) => compactDeps.invoke(...call);

// The window interface of the shell, reached through the command bridge. Sizes
// and positions are {width, height} and {x, y}; monitors are
// {name, work_area: {position: {x, y}, size: {width, height}}} in physical pixels.
const win = {
  available: () => {
    const b = globalThis.__CORVANE__;
    return !!b && typeof b.invoke === "function";
  },
  scaleFactor: () => invoke("plugin:window|scale_factor"),
  innerSize: () => invoke("plugin:window|inner_size"),
  outerSize: () => invoke("plugin:window|outer_size"),
  outerPosition: () => invoke("plugin:window|outer_position"),
  setSize: (size) => invoke("plugin:window|set_size", size),
  setMinSize: (size) => invoke("plugin:window|set_min_size", size),
  setPosition: (pos) => invoke("plugin:window|set_position", pos),
  availableMonitors: () => invoke("plugin:window|available_monitors"),
  primaryMonitor: () => invoke("plugin:window|primary_monitor"),
};

// The backend's commands the view sends, the window interface and the
// storage the mode switch uses; tests put fakes here (a scripted invoke, as
// startPolling takes one).
export const compactDeps = {
  invoke: bridgeInvoke,
  win,
  storage: () => globalThis.localStorage,
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  userAgent: () => (globalThis.navigator ? globalThis.navigator.userAgent : ""),
};

const mirror = { compact: false, full: null, compactPos: null };

export function windowRecord() {
  return { ...mirror };
}

function persist() {
  let text;
  try {
    text = serializeWindowState(mirror);
  } catch {
    console.warn("[compact] the window-state record could not be serialised");
    return;
  }
  try {
    compactDeps.storage().setItem(STORAGE_KEY, text);
  } catch {
    console.warn("[compact] the window state could not be written to localStorage");
  }
}

async function captureGeometry() {
  const w = compactDeps.win;
  const [scale, size, pos] = await Promise.all([w.scaleFactor(), w.innerSize(), w.outerPosition()]);
  const s = Number(scale) || 1;
  return {
    width: Math.round(size.width / s),
    height: Math.round(size.height / s),
    x: Math.round(pos.x / s),
    y: Math.round(pos.y / s),
  };
}

function targetSize(compact) {
  if (compact) return { ...COMPACT_SIZE };
  const min = fullWindowMinimum(compactDeps.userAgent());
  if (!mirror.full) return { ...FULL_SIZE };
  return { width: Math.max(mirror.full.width, min.width), height: Math.max(mirror.full.height, min.height) };
}

async function applySize(compact) {
  const w = compactDeps.win;
  const target = targetSize(compact);
  if (compact) {
    await w.setMinSize({ ...COMPACT_SIZE });
    await w.setSize(target);
  } else {
    await w.setSize(target);
    await w.setMinSize(fullWindowMinimum(compactDeps.userAgent()));
  }
  const off = (g) =>
    Math.abs(g.width - target.width) > SIZE_TOLERANCE_PX || Math.abs(g.height - target.height) > SIZE_TOLERANCE_PX;
  let got = await captureGeometry();
  for (let waited = 0; off(got) && waited < SIZE_SETTLE_MS; waited += SIZE_SETTLE_POLL_MS) {
    await new Promise((resolve) => compactDeps.setTimeout(resolve, SIZE_SETTLE_POLL_MS));
    got = await captureGeometry();
  }
  if (off(got)) {
    throw new Error(
      `[compact] the window did not reach ${target.width}x${target.height} (got ${got.width}x${got.height})`,
    );
  }
}

function areaOf(m) {
  const a = m && m.work_area;
  if (!a || !a.position || !a.size) return null;
  return { name: m.name, x: a.position.x, y: a.position.y, width: a.size.width, height: a.size.height };
}

async function applyPosition(compact) {
  const stored = compact ? mirror.compactPos : mirror.full;
  if (!stored) return;
  const w = compactDeps.win;
  const [scale, frame] = await Promise.all([w.scaleFactor(), w.outerSize()]);
  const s = Number(scale) || 1;
  const rect = { x: Math.round(stored.x * s), y: Math.round(stored.y * s), width: frame.width, height: frame.height };
  const monitors = await w.availableMonitors();
  let areas = (Array.isArray(monitors) ? monitors : []).map(areaOf).filter((a) => a);
  try {
    const primary = areaOf(await w.primaryMonitor());
    if (primary) {
      const i = areas.findIndex((a) => a.x === primary.x && a.y === primary.y);
      if (i > 0) areas = [areas[i], ...areas.slice(0, i), ...areas.slice(i + 1)];
    }
  } catch {
    console.warn("[compact] primaryMonitor() was unavailable; using enumeration order");
  }
  const placed = clampToMonitors(rect, areas);
  if (!placed) {
    console.warn("[compact] no usable display was reported; leaving the window where it is");
    return;
  }
  await w.setPosition(placed);
}

async function restoreGeometry(attempt) {
  if (!compactDeps.win.available()) {
    if (attempt >= BRIDGE_RETRY_MS.length) {
      console.error("[compact] the window interface never appeared; the window geometry was not restored");
      return;
    }
    compactDeps.setTimeout(() => restoreGeometry(attempt + 1), BRIDGE_RETRY_MS[attempt]);
    return;
  }
  try {
    await applySize(mirror.compact);
    await applyPosition(mirror.compact);
  } catch (e) {
    console.error("[compact] restoring the persisted window geometry failed", e);
  }
}

async function setCompact(compact) {
  if (compact !== mirror.compact) {
    try {
      const g = await captureGeometry();
      if (mirror.compact) mirror.compactPos = { x: g.x, y: g.y };
      else mirror.full = g;
    } catch {
      console.warn("[compact] could not capture the outgoing window geometry");
    }
  }
  mirror.compact = compact;
  setState({ compact });
  persist();
  await applySize(compact);
  await applyPosition(compact);
}

// Toggles run one after another: a toggle during a resize would capture the
// half-resized window as the outgoing mode's geometry. Each press still flips.
let toggleChain = Promise.resolve();

export function toggleCompact() {
  const run = () =>
    setCompact(!getState().compact).catch((e) => console.error("[compact] toggling compact mode failed", e));
  toggleChain = toggleChain.then(run, run);
  return toggleChain;
}

export function initCompact() {
  let stored = null;
  try {
    stored = compactDeps.storage().getItem(STORAGE_KEY);
  } catch {
    console.warn("[compact] the window state could not be read from localStorage");
  }
  const record = stored == null ? null : parseWindowState(stored);
  if (record) {
    Object.assign(mirror, record);
    setState({ compact: record.compact });
    restoreGeometry(0);
  }
  const button = document.getElementById("btn-compact");
  if (button) button.addEventListener("click", () => toggleCompact());
  document.addEventListener("keydown", (ev) => {
    if (ev.shiftKey && (ev.metaKey || ev.ctrlKey) && (ev.key === "E" || ev.key === "e")) {
      ev.preventDefault();
      toggleCompact();
    }
  });
}

// The compact view.

const COMPACT_TITLES = {
  unknown: "Checking…",
  paused: "Not accepting",
  starting: "Starting…",
  connecting: "Connecting…",
  ready: "Accepting connections",
};

const BUSY_TITLES = {
  "busy-connecting": "Connecting to another host. Wait for that attempt to finish.",
  busy: "Another session is live. Disconnect it first.",
};

function hostControl(host, viewerStatus) {
  const grid = el("div", "compact-host-action");
  const kind = hostActionState(host, viewerStatus);
  if (kind === "disconnect") {
    const off = button("Disconnect", "btn-primary", () => disconnect("compact-disconnect"));
    off.dataset.uiAction = "disconnect";
    grid.append(el("span"), off);
  } else if (kind === "connecting") {
    const waiting = button("Connecting…", "btn-primary");
    waiting.disabled = true;
    grid.append(waiting, button("Cancel", "", () => disconnect("compact-cancel")));
  } else if (kind === "connect") {
    grid.append(button("Connect", "btn-primary", () => connect(host)));
  } else {
    const blocked = button("Connect", "btn-primary");
    blocked.disabled = true;
    blocked.title = BUSY_TITLES[kind];
    grid.append(blocked);
  }
  return grid;
}

function pairButton() {
  const b = button("Pair a device", "box", async () => {
    b.disabled = true;
    try {
      await invoke("request_pairing");
    } catch (e) {
      await uiAlert(`Could not start pairing: ${e}`);
    } finally {
      b.disabled = false;
    }
  });
  b.id = "compact-pair";
  return b;
}

function signatureOf(state, devices, now) {
  const hs = state.hostStatus || {};
  const pp = hs.pending_pairing || null;
  const lp = hs.last_pairing || null;
  const ppVisible =
    !!pp && !(pp.shows_sas !== false && !pp.sas) && !(pp.expires_at_unix != null && now >= pp.expires_at_unix);
  const lpVisible = !!lp && !!lp.sas && now - lp.at_unix <= LAST_PAIRING_TTL_S;
  const pairing = devices.thisMachine.pairing;
  const vs = state.viewerStatus;
  return JSON.stringify({
    readiness: hostReadiness(devices.thisMachine),
    relayUnreachable: devices.thisMachine.relay_unreachable,
    accepting: Boolean(devices.thisMachine.accepting),
    serviceOwned: serviceOwnsHosting(state),
    code: pairing && pairing.code ? [pairing.code, pairing.expires_at_unix] : null,
    ppVisible,
    lpVisible,
    pp: ppVisible ? [pp.sas, pp.expires_at_unix, pp.client_device_id || null, pp.shows_sas] : null,
    lp: lpVisible ? [lp.sas, lp.at_unix, lp.client_device_id || null] : null,
    hosts: devices.hosts.map((h) => {
      const action = hostActionState(h, vs);
      return [h.device_id, h.name, h.nickname, action, action === "disconnect" ? sessionControlsModel(vs) : null];
    }),
    controllers: devices.controllers.map((c) => [c.device_id, c.name, c.nickname, c.live]),
  });
}

const pane = paneSignature();

export function renderCompact() {
  const state = getState();
  document.body.classList.toggle("compact", state.compact === true);
  const root = document.getElementById("compact-root");
  if (state.compact !== true || !root) {
    pane.reset();
    return;
  }
  const devices = deriveDevices(state.hostStatus, state.viewerStatus);
  const now = Math.floor(Date.now() / 1000);
  const pairing = devices.thisMachine.pairing;
  if (!pane.changed(signatureOf(state, devices, now), root)) {
    pendingPairingCard(state.hostStatus, now, "compact");
    const left = root.querySelector(".compact-pair-left");
    if (left && pairing) setText(left, countdown(pairing.expires_at_unix, now));
    return;
  }
  const out = [];
  const self = devices.thisMachine;
  const readiness = hostReadiness(self);
  const title = readiness === "connecting" && self.relay_unreachable ? RELAY_UNREACHABLE_TITLE : COMPACT_TITLES[readiness];
  out.push(switchBox(title, null, self, state));
  const card = pendingPairingCard(state.hostStatus, now, "compact");
  if (card) out.push(card);
  const last = lastPairingCard(state.hostStatus, now, serviceOwnsHosting(state));
  if (last) out.push(last);
  if (pairing && pairing.code) {
    const qr = qrImage(pairing, 160);
    if (qr) out.push(qr);
    out.push(el("div", "pair-code", pairing.code));
    out.push(el("div", "box-sub compact-pair-left", countdown(pairing.expires_at_unix, now)));
  } else {
    out.push(pairButton());
  }
  const vs = state.viewerStatus;
  for (const host of devices.hosts) {
    const row = el("div", "box row-between");
    row.append(el("div", null, displayName(host)), hostControl(host, vs));
    out.push(row);
    if (hostActionState(host, vs) === "disconnect") {
      const model = sessionControlsModel(vs);
      if (model) out.push(sessionControlsBox(model, { withToggle: true }));
    }
  }
  for (const c of devices.controllers) {
    const row = el("div", "box row-between");
    row.append(el("div", null, displayName(c)));
    if (c.live) row.append(el("div", "box-sub", "Connected"));
    out.push(row);
  }
  out.push(button("Expand", "", () => toggleCompact()));
  root.replaceChildren(...out);
}
