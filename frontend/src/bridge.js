// The page's road to the backend, and its in-page confirm and alert dialogs.
import { setText } from "./ui/dom.js";

export function invoke(cmd, args) {
  const bridge = globalThis.__CORVANE__;
  if (!bridge || typeof bridge.invoke !== "function") {
    return Promise.reject(`the command bridge is unavailable (${cmd})`);
  }
  let reply;
  try {
    reply = args === undefined ? bridge.invoke(cmd) : bridge.invoke(cmd, args);
  } catch (e) {
    return Promise.reject(errorText(e));
  }
  return Promise.resolve(reply).catch((e) => {
    throw errorText(e);
  });
}

// The backend's sentence: an Error's message, or the rejection itself.
export function errorText(e) {
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object" && typeof e.message === "string") return e.message;
  return String(e);
}

let queue = Promise.resolve();

function dialog(message, withCancel) {
  const run = () => showDialog(message, withCancel);
  const result = queue.then(run, run);
  queue = result.then(() => undefined, () => undefined);
  return result;
}

function showDialog(message, withCancel) {
  const doc = globalThis.document;
  const backdrop = doc && doc.getElementById("ui-modal");
  const msg = doc && doc.getElementById("ui-modal-msg");
  const ok = doc && doc.getElementById("ui-modal-ok");
  const cancel = doc && doc.getElementById("ui-modal-cancel");
  if (!backdrop || !msg || !ok || !cancel) return Promise.resolve(false);
  return new Promise((resolve) => {
    setText(msg, String(message));
    cancel.hidden = !withCancel;
    backdrop.hidden = false;
    const answer = (value) => {
      backdrop.hidden = true;
      ok.removeEventListener("click", onOk);
      cancel.removeEventListener("click", onCancel);
      doc.removeEventListener("keydown", onKey, true);
      resolve(value);
    };
    const onOk = () => answer(true);
    const onCancel = () => answer(false);
    const onKey = (ev) => {
      if (ev.key === "Escape") {
        ev.stopPropagation();
        ev.preventDefault();
        if (withCancel) answer(false);
      } else if (ev.key === "Enter") {
        // Enter answers the focused dialog button; anywhere else it means OK.
        ev.stopPropagation();
        ev.preventDefault();
        answer(withCancel && doc.activeElement === cancel ? false : true);
      }
    };
    ok.addEventListener("click", onOk);
    cancel.addEventListener("click", onCancel);
    doc.addEventListener("keydown", onKey, true);
    ok.focus();
  });
}

export function uiConfirm(message) {
  return dialog(message, true);
}

export function uiAlert(message) {
  return dialog(message, false).then(() => undefined);
}
