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
import { renderUnpairNotices } from "./ui/unpairNotice.js";
import { startPolling } from "./poll.js";
import { openRdpConnectSheet } from "./ui/rdpConnect.js";
import { initRdpImport, renderRdpImport, refreshRdpProfiles } from "./ui/rdpImport.js";
import { rdpAvailable } from "./actions/rdp.js";

// Repaints every pane in a fixed order; an error in one pane ends the pass.
export function render() {
  renderBanners();
  renderRail();
  renderDeviceList();
  renderRdpImport();
  renderInspector();
  renderSessions();
  renderHistory();
  renderPairingSheet();
  renderUpdates();
  renderSettings();
  renderCompact();
  renderUnpairNotices();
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
const rdpButton = document.getElementById("btn-rdp-connect");
rdpButton.addEventListener("click", () => openRdpConnectSheet(null, refreshRdpProfiles));
const rdpSection = initRdpImport();
rdpSection.hidden = true;
// The RDP entry points stay hidden unless the backend offers RDP.
rdpAvailable().then((available) => {
  rdpButton.hidden = !available;
  rdpSection.hidden = !available;
});
subscribe(render);
initCompact();
render();
stop = startPolling();
