// The Updates section. Rebuilt only when what it shows, or a press in
// flight, changes; scroll offsets of the notes survive the rebuilds.
import { invoke, uiAlert, uiConfirm } from "../bridge.js";
import { getState, setState } from "../state.js";
import {
  autoUpdateActivityText,
  isUpdateAvailable,
  noteBlocks,
  sortVersions,
  updateErrorText,
  updateHeadline,
} from "../model/updates.js";
import { el } from "./dom.js";
import { paneSignature } from "./signature.js";

const flight = new Set();
const pane = paneSignature();

async function inFlight(id, body) {
  if (flight.has(id)) return;
  flight.add(id);
  pane.reset();
  setState({});
  try {
    await body();
  } finally {
    flight.delete(id);
    pane.reset();
    setState({});
  }
}

function button(text, className, onClick, id) {
  const b = el("button", className, text);
  b.type = "button";
  b.disabled = !!id && flight.has(id);
  b.addEventListener("click", onClick);
  return b;
}

function unattendedLine(state) {
  const c = state.autoUpdateCountdown;
  if (c && c.version) {
    return `Installing ${c.version} in ${c.remaining_s}s — Corvane will restart. Postpone from the banner at the top of the window.`;
  }
  return autoUpdateActivityText(state.autoUpdateActivity);
}

// The notes' headings, lists and paragraphs as elements holding plain text;
// `foot` closes the last paragraph (or stands as one of its own).
function notesBox(label, text, key, foot) {
  const box = el("div", "box");
  box.append(el("div", "label", label));
  const body = el("div", "notes-body");
  body.dataset.notes = key;
  const blocks = noteBlocks(text);
  if (foot) {
    const last = blocks[blocks.length - 1];
    if (last && last.kind === "paragraph") last.text += ` · ${foot}`;
    else blocks.push({ kind: "paragraph", text: foot });
  }
  for (const b of blocks) {
    if (b.kind === "heading") {
      body.append(el(`h${Math.min(6, b.level + 2)}`, "notes-heading", b.text));
    } else if (b.kind === "list") {
      const list = el(b.ordered ? "ol" : "ul", "notes-list");
      for (const item of b.items) list.append(el("li", null, item));
      body.append(list);
    } else {
      body.append(el("p", "notes-para", b.text));
    }
  }
  box.append(body);
  return box;
}

export function renderUpdates() {
  const state = getState();
  if (state.section !== "updates") {
    pane.reset();
    return;
  }
  const list = document.getElementById("list");
  if (list.firstChild) list.replaceChildren();
  const inspector = document.getElementById("inspector");
  const status = state.updateStatus;
  const versions = sortVersions(state.versions);
  const line = unattendedLine(state);
  if (!pane.changed({ status, whatsNew: state.whatsNew, versions, line, flight: [...flight].sort() }, inspector)) return;

  const scroll = {};
  for (const node of inspector.querySelectorAll("[data-notes]")) scroll[node.dataset.notes] = node.scrollTop;

  const out = [];
  const head = el("div", "insp-head");
  head.append(el("h2", null, updateHeadline(status)));
  out.push(head);
  const why = updateErrorText(status);
  if (why) out.push(el("p", "box-sub update-error", why));
  if (line) out.push(el("p", "box-sub", line));
  const actions = el("div", "actions-row");
  actions.append(
    button(
      "Check for updates",
      "",
      () =>
        inFlight("check", async () => {
          try {
            const answer = await invoke("check_for_updates");
            if (answer && typeof answer === "object") setState({ updateStatus: answer });
          } catch (e) {
            // A check that could not start has still left its state: read it
            // now, so the pane says why rather than the offer of before.
            const after = await invoke("get_update_status").catch(() => null);
            if (after && typeof after === "object") setState({ updateStatus: after });
            await uiAlert(`Corvane update check failed: ${e}`);
          }
        }),
      "check",
    ),
  );
  const available = isUpdateAvailable(status) && !(status && status.package_managed === true);
  if (available) {
    actions.append(
      button(
        "Install and restart",
        "btn-primary",
        async () => {
          if (!(await uiConfirm("Corvane Desktop will restart to finish installing. Continue?"))) return;
          await inFlight("install", async () => {
            await invoke("install_update").catch((e) => uiAlert(`Corvane update failed: ${e}`));
          });
        },
        "install",
      ),
    );
  }
  out.push(actions);
  if (available && typeof status.notes === "string" && status.notes !== "") {
    out.push(
      notesBox(
        `What's in ${status.latest || "this update"}`,
        status.notes,
        "incoming",
        "Installs in place and restarts automatically — no manual installer needed.",
      ),
    );
  }
  const body = state.whatsNew && typeof state.whatsNew.body === "string" && state.whatsNew.body !== "" ? state.whatsNew.body : null;
  out.push(notesBox("What's New", body || "No release notes are available.", "whats-new"));
  const all = el("div", "box");
  all.append(el("div", "label", "All versions"));
  // A copy that its package manager installed cannot install another version
  // itself (the backend refuses), so its rows list versions without a button.
  const managed = !!(status && status.package_managed === true);
  for (const entry of versions) {
    if (!entry || typeof entry.version !== "string") continue;
    const row = el("div", "row-between");
    const id = `version:${entry.version}`;
    if (managed) {
      row.append(el("span", null, entry.version));
      all.append(row);
      continue;
    }
    row.append(
      el("span", null, entry.version),
      button(
        "Install",
        "",
        async () => {
          if (!(await uiConfirm(`Install version ${entry.version} and restart?`))) return;
          await inFlight(id, async () => {
            await invoke("install_version", { version: entry.version }).catch((e) => uiAlert(`Corvane update failed: ${e}`));
          });
        },
        id,
      ),
    );
    all.append(row);
  }
  out.push(all);
  inspector.replaceChildren(...out);
  for (const node of inspector.querySelectorAll("[data-notes]")) {
    if (scroll[node.dataset.notes]) node.scrollTop = scroll[node.dataset.notes];
  }
}
