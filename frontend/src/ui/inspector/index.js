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

let hero = null;
let hostingSignature = null;

function theHero() {
  if (!hero) hero = emptyState();
  return hero;
}

export function renderInspector() {
  const state = getState();
  const target = document.getElementById("inspector");
  if (state.section !== "devices" || !target) return;
  const devices = deriveDevices(state.hostStatus, state.viewerStatus);
  if (showEmptyState(state, devices)) {
    const heroNode = theHero();
    const card = pendingPairingCard(state.hostStatus, Math.floor(Date.now() / 1000), "inspector-empty");
    if (card) {
      hostingSignature = null;
      if (!(target.firstChild === card && heroNode.parentNode === target)) target.replaceChildren(card, heroNode);
      return;
    }
    const self = devices.thisMachine;
    const signature = JSON.stringify({
      readiness: hostReadiness(self),
      accepting: Boolean(self.accepting),
      serviceOwned: serviceOwnsHosting(state),
    });
    if (signature !== hostingSignature || heroNode.parentNode !== target) {
      hostingSignature = signature;
      target.replaceChildren(hostingSwitchBox(self, state), heroNode);
    }
    return;
  }
  hostingSignature = null;
  const device = findDevice(devices, state.selectedKey);
  if (!device) {
    target.replaceChildren();
    return;
  }
  if (device.scope === "self") {
    renderThisMachine(target, device, state);
    return;
  }
  // Paired hosts and controllers get their own panel.
  target.replaceChildren();
}
