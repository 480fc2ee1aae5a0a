// The press and error trace sent to the backend's log. Labels never carry a
// device name, typed text or a select's chosen option.
import { invoke } from "./bridge.js";

export const MAX_PRESSES = 200;
export const MAX_ERRORS = 20;

export function uiTraceLabel(text) {
  const s = (text == null ? "" : String(text)).trim().replace(/\s+/g, "_").slice(0, 32);
  return s === "" ? "unlabelled" : s;
}

function send(action) {
  try {
    const p = invoke("log_ui_action", { action });
    if (p && typeof p.catch === "function") p.catch(() => {});
  } catch {
    // Tracing never breaks the page.
  }
}

function round(v) {
  return Number.isFinite(v) ? Math.round(v * 100) / 100 : null;
}

function box(node) {
  if (!node) return null;
  const r = node.getBoundingClientRect();
  return [round(r.x), round(r.y), round(r.width), round(r.height)];
}

function wrapOf(control) {
  const row = control.parentElement;
  if (!row || !row.classList) return null;
  if (!row.classList.contains("actions-row") && !row.classList.contains("compact-host-action")) return null;
  const buttons = [...row.children].filter((c) => c.tagName === "BUTTON");
  if (buttons.length <= 1) return null;
  const rects = buttons.map((b) => b.getBoundingClientRect());
  const maxTop = Math.max(...rects.map((r) => r.top));
  const minBottom = Math.min(...rects.map((r) => r.bottom));
  return maxTop >= minBottom;
}

function geometry(ev, control, doc, win) {
  return JSON.stringify({
    p: [round(ev.clientX), round(ev.clientY)],
    dpr: round(win.devicePixelRatio),
    win: [round(win.innerWidth), round(win.innerHeight)],
    target: box(control),
    disconnect: box(doc.querySelector('[data-ui-action="disconnect"]')),
    control: box(doc.querySelector('[data-ui-action="control"]')),
    wrap: wrapOf(control),
  });
}

function labelOf(control, doc) {
  const list = doc.getElementById("list");
  if (list && list.contains(control)) return "device-row";
  // A select's text is its options (host and display names): name it by its label only.
  const text = control.tagName === "SELECT" ? "" : control.textContent;
  if (text && text.trim() !== "") return uiTraceLabel(text);
  return uiTraceLabel(control.getAttribute("aria-label"));
}

export function installUiTrace(doc = globalThis.document, win = globalThis.window) {
  let presses = 0;
  let errors = 0;
  doc.addEventListener(
    "pointerdown",
    (ev) => {
      if (presses >= MAX_PRESSES) return;
      const target = ev.target;
      const control = target && typeof target.closest === "function" ? target.closest("button, select, a") : null;
      if (!control) return;
      presses += 1;
      const label = labelOf(control, doc);
      let line;
      try {
        line = `press:${label}|${geometry(ev, control, doc, win)}`;
      } catch {
        line = `press:${label}`;
      }
      send(line);
    },
    true,
  );
  const traceError = (message) => {
    if (errors >= MAX_ERRORS) return;
    errors += 1;
    send(`js-error:${uiTraceLabel(message)}`);
  };
  win.addEventListener("error", (ev) => traceError(ev && ev.error instanceof Error ? ev.error.message : ev && ev.message));
  win.addEventListener("unhandledrejection", (ev) => {
    const reason = ev ? ev.reason : undefined;
    traceError(reason && typeof reason === "object" && "message" in reason ? reason.message : reason);
  });
}
