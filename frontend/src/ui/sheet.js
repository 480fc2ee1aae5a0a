// The one generic modal sheet: a titled card over the window holding a pane
// built by its caller, with one focus trap for every sheet.

const FOCUSABLE =
  'button:not([disabled]), input:not([disabled]), select, textarea, a[href], [tabindex]:not([tabindex="-1"])';

let opener = null;
let closeHook = null;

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

export function openSheet(title, buildBody, onClose, kind) {
  const backdrop = el("sheet-backdrop");
  if (!backdrop || !backdrop.hidden) return;
  opener = document.activeElement;
  closeHook = typeof onClose === "function" ? onClose : null;
  el("sheet-title").textContent = String(title);
  const body = el("sheet-body");
  const content = buildBody ? buildBody() : null;
  body.replaceChildren(...(content ? [content] : []));
  if (kind) backdrop.dataset.sheet = kind;
  else delete backdrop.dataset.sheet;
  backdrop.hidden = false;
  document.addEventListener("keydown", onKey, true);
  const first = backdrop.querySelector(FOCUSABLE);
  if (first) first.focus();
}

export function closeSheet() {
  const backdrop = el("sheet-backdrop");
  if (!backdrop || backdrop.hidden) return;
  backdrop.hidden = true;
  delete backdrop.dataset.sheet;
  el("sheet-body").replaceChildren();
  document.removeEventListener("keydown", onKey, true);
  const back = opener;
  opener = null;
  if (back && back.isConnected && typeof back.focus === "function") back.focus();
  const hook = closeHook;
  closeHook = null;
  if (hook) {
    try {
      hook();
    } catch {
      // A failing hook must neither leave the sheet half-closed nor reach the caller.
    }
  }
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
