// Boot of the main page and its one render pass.
import { subscribe } from "./state.js";
import { installUiTrace } from "./uiTrace.js";
import { initRail, initRailKeys, renderRail } from "./ui/rail.js";
import { initSheet } from "./ui/sheet.js";
import { openPairingSheet, renderPairingSheet } from "./ui/pairing.js";
import { initDeviceList, renderDeviceList } from "./ui/deviceList.js";
import { renderInspector } from "./ui/panel/index.js";
import { renderBanners } from "./ui/banners.js";
import { initCompact, renderCompact } from "./ui/compact.js";
import { renderSettings } from "./ui/settings.js";
import { renderHistory } from "./ui/history.js";
import { renderSessions } from "./ui/sessions.js";
import { renderUpdates } from "./ui/updates.js";
import { startPolling } from "./poll.js";

// Repaints every pane in a fixed order; an error in one pane ends the pass.
export function render() {
  renderBanners();
  renderRail();
  renderDeviceList();
  renderInspector();
  renderSessions();
  renderHistory();
  renderPairingSheet();
  renderUpdates();
  renderSettings();
  renderCompact();
}

let stop = () => {};

// Stops every poll timer (page tests drive the state themselves).
export function stopPolling() {
  stop();
}

installUiTrace();
initRail();
initRailKeys();
initSheet();
document.getElementById("btn-pair").addEventListener("click", () => openPairingSheet());
initDeviceList();
subscribe(render);
initCompact();
render();
stop = startPolling();
