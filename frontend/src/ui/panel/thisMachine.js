// This machine's panel: the hosting switch, a held pairing request, the live
// pairing code, the problem report entry, wake readiness, the network note and the sticky host error.
import { invoke, uiAlert } from "../../bridge.js";
import { setState } from "../../state.js";
import { countdown } from "../../model/format.js";
import { wakeReadinessView } from "../../model/wakeReadiness.js";
import { remoteLoginHostingProblem, REMOTE_LOGIN_START_LABEL } from "../../model/remoteLogin.js";
import { pageTitle, readinessChecklistView, GLYPH_OPEN, COPY_LABEL, REFRESH_LABEL, REFRESH_TITLE } from "../../model/readinessChecklist.js";
import { noteFixOpened } from "../../model/readinessRefresh.js";
import { hostingSwitchBox } from "../hostingSwitch.js";
import { pendingPairingCard } from "../pairing.js";
import { qrImage } from "../qr.js";
import { reportProblemBox } from "../bugReport.js";
import { el, button, setText } from "../dom.js";

const nowUnix = () => Math.floor(Date.now() / 1000);

// Opens a settings page named by its token; the backend owns the pages.
export async function openFix(fixId) {
  try {
    const answer = await invoke("open_fix", { fixId });
    noteFixOpened();
    if (answer === "remote_login") setState({ section: "settings" });
  } catch (e) {
    await uiAlert(String(e));
  }
}

async function copySteps(text) {
  if (!text) return;
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    console.warn("Copy instructions failed");
    await uiAlert("Could not copy — the text is still on screen to read.");
  }
}

function refreshControl() {
  const b = button(REFRESH_LABEL, "btn-readiness-refresh", () => invoke("refresh_wake_readiness_now").catch(() => {}));
  b.title = REFRESH_TITLE;
  return b;
}

const PILL_CLASS = { ok: "pill-ok", fix: "pill-bad" };

// One readiness pill: plain, or a button that opens a page or copies steps.
export function readinessPill(item) {
  const stateClass = PILL_CLASS[item.state] || "pill-mute";
  const control = item.control;
  if (!control) {
    return el("span", `pill ${stateClass} pill-plain`, item.label);
  }
  const pill = button(item.label, `pill ${stateClass} pill-btn`, () =>
    control.action === "copy" ? copySteps(control.text) : openFix(control.fixId),
  );
  const glyph = el("span", "pill-glyph", control.glyph || "");
  glyph.setAttribute("aria-hidden", "true");
  pill.append(glyph);
  if (control.title) pill.title = control.title;
  return pill;
}

export function checklistBox(view, opts = {}) {
  const box = el("div", "box");
  const head = el("div", "row-between");
  head.append(el("div", "box-title", "Power-on readiness"));
  if (opts.refresh) head.append(refreshControl());
  box.append(head);
  for (const stage of (view && view.stages) || []) {
    box.append(el("div", "label", stage.title));
    for (const item of stage.items || []) {
      const row = el("div", "box-sub readiness-item");
      row.append(readinessPill(item));
      for (const text of [item.detail, item.explanation, item.hint]) {
        if (typeof text === "string" && text !== "") row.append(el("div", "box-sub", text));
      }
      if (typeof item.instructions === "string" && item.instructions !== "") {
        row.append(el("div", "box-sub readiness-steps", item.instructions));
        if (!(item.control && item.control.action === "copy")) {
          const copy = button(COPY_LABEL, "btn-copy-steps", () => copySteps(item.instructions));
          copy.title = "Copies these steps — with clipboard sharing on, they reach the other device too";
          row.append(copy);
        }
      }
      box.append(row);
    }
  }
  return box;
}

const BADGE_WORD = { ok: "ok", bad: "fix", mute: "unknown" };

function wakeBox(view) {
  const box = el("div", view.severity === "warn" ? "box box-warn" : "box");
  const head = el("div", "row-between");
  head.append(el("div", "box-title", view.severity === "warn" ? "Wake from sleep needs attention" : "Wake readiness"));
  head.append(refreshControl());
  box.append(head);
  const badges = el("div", "box-sub");
  for (const badge of view.badges) {
    const item = { label: badge.label, state: BADGE_WORD[badge.state] };
    if (badge.fixId) item.control = { action: "open", fixId: badge.fixId, glyph: GLYPH_OPEN, title: pageTitle(badge.fixId) };
    badges.append(readinessPill(item));
  }
  box.append(badges);
  for (const line of view.lines) box.append(el("div", "box-sub", line));
  return box;
}

function pairingCodeBox(pairing, now) {
  const box = el("div", "box");
  box.append(el("div", "label", "Pairing code"));
  box.append(el("div", "code selectable", pairing.code));
  box.append(el("div", "box-sub pair-countdown", countdown(pairing.expires_at_unix, now)));
  const qr = qrImage(pairing, 180);
  if (qr) box.append(qr);
  if (typeof pairing.lan_url === "string" && pairing.lan_url !== "") box.append(el("div", "box-sub mono", pairing.lan_url));
  return box;
}

function serviceProblemBox(text) {
  const box = el("div", "box box-warn");
  box.append(el("div", "box-title", text));
  box.append(el("div", "box-sub", "Starting it asks for administrator approval. It is also set to start on its own at the next restart."));
  box.append(button(REMOTE_LOGIN_START_LABEL, "", () => invoke("start_remote_login_service").catch((e) => uiAlert(String(e)))));
  return box;
}

function errorBox(error) {
  const box = el("div", "box box-error");
  box.append(el("div", "box-title", error.message));
  if (error.hint) box.append(el("div", "box-sub", error.hint));
  box.append(button("Dismiss", "", () => invoke("dismiss_error").catch(() => {})));
  return box;
}

// Per target: the last signature and the node written first.
const memory = new WeakMap();

export function renderThisMachine(target, self, state) {
  const hs = state.hostStatus;
  const vs = state.viewerStatus;
  const now = nowUnix();
  // The held-request card is taken first: its countdown moves in place, and
  // whether it is shown at all (it dies with its expiry) rides the signature.
  const card = pendingPairingCard(hs, now, "this-machine");
  const signature = JSON.stringify({
    self,
    remoteLoginSupported: state.remoteLoginSupported,
    remoteLoginEnabled: state.remoteLoginEnabled,
    remoteLoginServiceState: state.remoteLoginServiceState,
    update: state.updateStatus ? state.updateStatus.state : null,
    hasHostStatus: !!hs,
    transport: vs ? vs.transport : null,
    diagnostics: vs ? vs.diagnostics_text : null,
    permissions: state.permissions,
    pending: hs ? hs.pending_pairing : null,
    card: card !== null,
    wake: hs ? hs.wake_readiness : null,
    note: hs ? hs.network_profile_note : null,
    error: hs ? hs.last_error : null,
  });
  const last = memory.get(target);
  if (last && last.signature === signature && target.firstChild === last.first) {
    // Nothing but the clocks moved: the code's countdown is updated in place.
    const left = target.querySelector(".pair-countdown");
    if (left && self.pairing) setText(left, countdown(self.pairing.expires_at_unix, now));
    return;
  }
  const out = [];
  const head = el("div", "insp-head");
  head.append(el("h2", null, "This machine"));
  out.push(head);
  out.push(hostingSwitchBox(self, state));
  if (card) out.push(card);
  if (self.pairing) out.push(pairingCodeBox(self.pairing, now));
  out.push(reportProblemBox(state));
  const problem = remoteLoginHostingProblem(state);
  if (problem) out.push(serviceProblemBox(problem));
  const readiness = hs ? hs.wake_readiness : null;
  const wake = wakeReadinessView(readiness);
  if (wake) out.push(wakeBox(wake));
  const checklist = readinessChecklistView(readiness ? readiness.checklist : null);
  if (checklist) out.push(checklistBox(checklist, { refresh: !wake }));
  const note = hs ? hs.network_profile_note : null;
  if (typeof note === "string" && note !== "") {
    const box = el("div", "box");
    box.append(el("div", "box-title", "This network uses the relay"), el("div", "box-sub", note));
    out.push(box);
  }
  if (hs && hs.last_error) out.push(errorBox(hs.last_error));
  target.replaceChildren(...out);
  memory.set(target, { signature, first: out[0] });
}
