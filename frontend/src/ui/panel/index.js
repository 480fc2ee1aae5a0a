// The inspector column of the Devices section: what it shows for the
// selected device.
import { getState } from "../../state.js";
import { deriveDevices, findDevice } from "../../model/devices.js";
import { hostReadiness } from "../../model/hostReadiness.js";
import { serviceOwnsHosting } from "../../model/remoteLogin.js";
import { emptyState, showEmptyState } from "../empty.js";
import { hostingSwitchBox } from "../hostingSwitch.js";
import { pendingPairingCard } from "../pairing.js";
import { renderThisMachine } from "./thisMachine.js";
import { reportProblemBox } from "../bugReport.js";
import { hostActionState, isUnpairing, renderDevice } from "./device.js";
import { sessionControlsModel } from "../../model/sessionControls.js";
import { lastSeenFor } from "../../model/identity.js";
import { relativeTime } from "../../model/format.js";
import { paneSignature } from "../signature.js";

let hero = null;
let reportBox = null;
const hostingPane = paneSignature();
const devicePane = paneSignature();

function theHero() {
  if (!hero) hero = emptyState();
  return hero;
}

// A machine with nothing paired yet can still report a problem (pairing
// itself may be what fails); the box is one node for the page's life.
function theReportBox(state) {
  if (!reportBox) reportBox = reportProblemBox(state);
  return reportBox;
}

export function renderInspector() {
  const state = getState();
  const target = document.getElementById("inspector");
  if (state.section !== "devices" || !target) {
    devicePane.reset();
    return;
  }
  const devices = deriveDevices(state.hostStatus, state.viewerStatus);
  if (showEmptyState(state, devices)) {
    devicePane.reset();
    const heroNode = theHero();
    const card = pendingPairingCard(state.hostStatus, Math.floor(Date.now() / 1000), "inspector-empty");
    if (card) {
      hostingPane.reset();
      if (!(target.firstChild === card && heroNode.parentNode === target)) target.replaceChildren(card, heroNode, theReportBox(state));
      return;
    }
    const self = devices.thisMachine;
    const changed = hostingPane.changed({
      readiness: hostReadiness(self),
      relay: self.relay,
      relayUnreachable: self.relay_unreachable,
      accepting: Boolean(self.accepting),
      serviceOwned: serviceOwnsHosting(state),
    });
    if (changed || heroNode.parentNode !== target) {
      target.replaceChildren(hostingSwitchBox(self, state), heroNode, theReportBox(state));
    }
    return;
  }
  hostingPane.reset();
  const device = findDevice(devices, state.selectedKey);
  if (!device) {
    devicePane.reset();
    target.replaceChildren();
    return;
  }
  if (device.scope === "self") {
    devicePane.reset();
    renderThisMachine(target, device, state);
    return;
  }
  // The nickname editor under the cursor is never rebuilt by a poll.
  if (state.nicknameDraft === device.key && target.querySelector(".nickname-edit")) {
    devicePane.reset();
    return;
  }
  if (device.scope === "host") {
    const vs = state.viewerStatus;
    const action = hostActionState(device, vs);
    const live = action === "disconnect";
    const waking = state.waking && state.waking.deviceId === device.device_id ? state.waking : null;
    const drawn = {
      device,
      action,
      viewOnly: live ? Boolean(vs.view_only) : null,
      controls: live ? sessionControlsModel(vs) : null,
      wakeReady: state.wakeReady === device.device_id,
      waking,
      editing: state.nicknameDraft === device.key,
      unpairing: isUnpairing(device.device_id),
    };
    if (!devicePane.changed(drawn, target)) return;
  } else {
    // A controller's signature carries its "Last seen" text, which moves at
    // most once a minute, so Unpair is not replaced under the pointer.
    const seen = lastSeenFor(device.device_id, state.history);
    const drawn = {
      device,
      lastSeen: seen === null ? null : relativeTime(seen, Math.floor(Date.now() / 1000)),
      serviceOwned: serviceOwnsHosting(state),
      editing: state.nicknameDraft === device.key,
      unpairing: isUnpairing(device.device_id),
    };
    if (!devicePane.changed(drawn, target)) return;
  }
  renderDevice(target, device, state);
}
