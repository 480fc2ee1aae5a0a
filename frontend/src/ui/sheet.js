// The one generic modal sheet: a titled card over the window holding a pane
// built by its caller, with one focus trap for every sheet.
//
// Every opening has an id. Code that answers late (a command that returns
// after the user moved on) closes or checks the sheet by that id, so an
// answer acts only on the sheet that asked. A question (`queue`) asked
// while another sheet is open waits behind it, and opens when it closes;
// over a connect sheet it opens at once, and the connect sheet, with what
// was typed into it, comes back after it.

import { setText } from "./dom.js";

const FOCUSABLE =
  'button:not([disabled]), input:not([disabled]), select, textarea, a[href], [tabindex]:not([tabindex="-1"])';

// The kinds a question sets aside instead of waiting behind.
const SET_ASIDE_KINDS = new Set(["rdp-connect"]);

// The open sheet: {id, kind, opener, hook}, or null.
let current = null;
// Sheets waiting their turn, first first: questions not shown yet
// ({id, title, buildBody, hook, kind}) and set-aside sheets ({..., nodes}).
const waiting = [];
let lastId = 0;

function el(id) {
  return document.getElementById(id);
}

function isOpen() {
  const backdrop = el("sheet-backdrop");
  return !!backdrop && !backdrop.hidden;
}

function onKey(ev) {
  if (ev.key === "Escape") {
    const modal = el("ui-modal");
    if (modal && !modal.hidden) return;
    closeSheet();
    return;
  }
  if (ev.key !== "Tab") return;
  const card = el("sheet-backdrop").querySelector(".sheet-card");
  if (!card) return;
  const items = [...card.querySelectorAll(FOCUSABLE)].filter((n) => n.getClientRects().length > 0);
  if (items.length === 0) return;
  const first = items[0];
  const last = items[items.length - 1];
  if (ev.shiftKey && document.activeElement === first) {
    ev.preventDefault();
    last.focus();
  } else if (!ev.shiftKey && document.activeElement === last) {
    ev.preventDefault();
    first.focus();
  }
}

function runHook(hook) {
  if (!hook) return;
  try {
    hook();
  } catch {
    // A failing hook must neither leave the sheet half-closed nor reach the caller.
  }
}

// Shows one opening: built now, or the nodes of a sheet that was set aside.
function show(entry, opener) {
  const backdrop = el("sheet-backdrop");
  current = { id: entry.id, kind: entry.kind || null, opener, hook: entry.hook };
  setText(el("sheet-title"), String(entry.title));
  const body = el("sheet-body");
  if (entry.nodes) {
    body.replaceChildren(...entry.nodes);
  } else {
    const content = entry.buildBody ? entry.buildBody() : null;
    body.replaceChildren(...(content ? [content] : []));
  }
  if (entry.kind) backdrop.dataset.sheet = entry.kind;
  else delete backdrop.dataset.sheet;
  backdrop.hidden = false;
  document.addEventListener("keydown", onKey, true);
  const first = backdrop.querySelector(FOCUSABLE);
  if (first) first.focus();
}

// Opens the sheet and answers its id. While another sheet is open the
// request is dropped (null), unless `queue` is set: then it waits its turn
// (or sets a connect sheet aside) and the id is answered at once.
export function openSheet(title, buildBody, onClose, kind, { queue = false } = {}) {
  const backdrop = el("sheet-backdrop");
  if (!backdrop) return null;
  const entry = { id: ++lastId, title, buildBody, hook: typeof onClose === "function" ? onClose : null, kind: kind || null };
  if (backdrop.hidden) {
    show(entry, document.activeElement);
    return entry.id;
  }
  if (!queue) return null;
  if (current && SET_ASIDE_KINDS.has(current.kind)) {
    const body = el("sheet-body");
    waiting.unshift({
      id: current.id,
      title: el("sheet-title").textContent,
      nodes: [...body.childNodes],
      hook: current.hook,
      kind: current.kind,
      opener: current.opener,
    });
    body.replaceChildren();
    document.removeEventListener("keydown", onKey, true);
    const opener = current.opener;
    current = null;
    show(entry, opener);
    return entry.id;
  }
  waiting.push(entry);
  return entry.id;
}

// Closes the sheet `id` (the open one without an id): an open sheet
// closes and the next waiting one opens; a waiting one leaves the queue.
// Either way its close hook runs once. Any other id changes nothing.
export function closeSheet(id) {
  if (id != null && (!current || current.id !== id)) {
    const at = waiting.findIndex((w) => w.id === id);
    if (at < 0) return;
    const [gone] = waiting.splice(at, 1);
    runHook(gone.hook);
    return;
  }
  const backdrop = el("sheet-backdrop");
  if (!backdrop || backdrop.hidden || !current) return;
  backdrop.hidden = true;
  delete backdrop.dataset.sheet;
  el("sheet-body").replaceChildren();
  document.removeEventListener("keydown", onKey, true);
  const closing = current;
  current = null;
  const back = closing.opener;
  if (waiting.length === 0 && back && back.isConnected && typeof back.focus === "function") back.focus();
  // The hook runs on a closed sheet (a closeSheet from inside it does
  // nothing); the next in line opens after it, unless the hook opened one.
  runHook(closing.hook);
  if (!isOpen() && waiting.length > 0) {
    const next = waiting.shift();
    show(next, next.opener || back);
  }
}

// Whether the sheet `id` is the one on screen.
export function sheetShowing(id) {
  return id != null && isOpen() && !!current && current.id === id;
}

// Whether the sheet `id` is on screen or waiting its turn.
export function sheetOpen(id) {
  return sheetShowing(id) || waiting.some((w) => w.id === id);
}

// The kind of the open sheet, or null when none is open.
export function openSheetKind() {
  return isOpen() ? el("sheet-backdrop").dataset.sheet || null : null;
}

export function initSheet() {
  const close = el("sheet-close");
  if (close) close.addEventListener("click", () => closeSheet());
  const backdrop = el("sheet-backdrop");
  if (backdrop) {
    backdrop.addEventListener("click", (ev) => {
      if (ev.target === backdrop) closeSheet();
    });
  }
}
