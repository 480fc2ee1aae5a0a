// The first-run view, shown while nothing is paired either way.
import { openPairingSheet } from "./pairing.js";
import { setText } from "./dom.js";

export function emptyState() {
  const box = document.createElement("div");
  box.className = "empty-state";
  const heading = document.createElement("h2");
  setText(heading, "Pair your first device");
  const sub = document.createElement("p");
  sub.className = "box-sub";
  setText(sub, "Pair a phone or another computer to control this machine, or pair this machine to a host you want to control.");
  const button = document.createElement("button");
  button.type = "button";
  button.className = "btn-primary";
  setText(button, "+ Pair a device");
  button.addEventListener("click", () => openPairingSheet());
  box.append(heading, sub, button);
  return box;
}

export function isEmpty(devices) {
  const controllers = (devices && devices.controllers) || [];
  const hosts = (devices && devices.hosts) || [];
  return controllers.length === 0 && hosts.length === 0;
}

export function showEmptyState(state, devices) {
  if (!state || state.hostStatus == null || state.viewerStatus == null) return false;
  return isEmpty(devices);
}
