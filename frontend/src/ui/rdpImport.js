// The Devices pane's section of saved computers and .rdp imports, by button
// or by dropping files on the device list.
import { uiAlert } from "../bridge.js";
import { getState } from "../state.js";
import { el, button } from "./dom.js";
import { RDP_COPY as C } from "../model/rdpCopy.js";
import { importNotes, dropInsideList } from "../model/rdpImport.js";
import { importRdpFile } from "../actions/rdp.js";
import { rdpProfilesSection, loadRdpProfiles } from "./rdpConnect.js";

let section = null;
let container = null;
let importButton = null;
let busy = false;

async function reload() {
  if (!container) return;
  container.replaceChildren(rdpProfilesSection(await loadRdpProfiles(), { onChanged: reload }));
}

export function refreshRdpProfiles() {
  return reload();
}

function shown() {
  return !!section && section.isConnected && !section.hidden;
}

async function run(paths = [null]) {
  if (busy || !shown()) return;
  busy = true;
  importButton.disabled = true;
  try {
    for (const path of paths) {
      const imported = await importRdpFile(path);
      if (!imported) continue;
      await reload();
      const notes = importNotes(imported.imported_options, imported.display);
      await uiAlert(notes ? `${C.importSaved}\n\n${notes}` : C.importSaved);
    }
  } finally {
    busy = false;
    importButton.disabled = false;
  }
}

function onDrop(event) {
  if (!event || !Array.isArray(event.paths)) return;
  const scale = globalThis.devicePixelRatio || 1;
  const list = document.getElementById("list");
  const inside =
    (list && dropInsideList(event.position, list.getBoundingClientRect(), scale)) ||
    dropInsideList(event.position, section.getBoundingClientRect(), scale);
  if (!inside) return;
  const files = event.paths.filter((p) => typeof p === "string" && p.toLowerCase().endsWith(".rdp"));
  if (files.length) run(files);
}

export function initRdpImport() {
  section = el("section");
  section.id = "rdp-import-list";
  importButton = button(C.importFile, null, () => run([null]));
  importButton.id = "btn-rdp-import";
  container = el("div");
  section.append(importButton, container);
  reload();
  const bridge = globalThis.__CORVANE__;
  try {
    if (bridge && typeof bridge.onFileDrop === "function") bridge.onFileDrop(onDrop);
  } catch {
    // No drop events here: dropping does nothing.
  }
  return section;
}

// Keeps the section last in the device list while Devices is shown.
export function renderRdpImport() {
  if (!section) return;
  const list = document.getElementById("list");
  if (getState().section === "devices" && list) {
    if (section.parentNode !== list || list.lastChild !== section) list.append(section);
  } else if (section.parentNode) {
    section.remove();
  }
}
