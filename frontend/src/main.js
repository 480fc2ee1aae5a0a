// Boot of the main page and its one render pass.
import { subscribe } from "./state.js";
import { installUiTrace } from "./uiTrace.js";
import { initRail, initRailKeys, renderRail, setRailHooks } from "./ui/rail.js";
import { initSheet } from "./ui/sheet.js";
import { openPairingSheet, renderPairingSheet } from "./ui/pairing.js";
import { initDeviceList, renderDeviceList } from "./ui/deviceList.js";
import { renderInspector } from "./ui/inspector/index.js";
import { startPolling, tickUpdates } from "./poll.js";

// Repaints every pane in a fixed order; an error in one pane ends the pass.
export function render() {
  renderRail();
  renderDeviceList();
  renderInspector();
  renderPairingSheet();
}

let stop = () => {};

// Stops every poll timer (page tests drive the state themselves).
export function stopPolling() {
  stop();
}

installUiTrace();
setRailHooks({ tickUpdates: () => tickUpdates() });
initRail();
initRailKeys();
initSheet();
document.getElementById("btn-pair").addEventListener("click", () => openPairingSheet());
initDeviceList();
subscribe(render);
render();
stop = startPolling();
