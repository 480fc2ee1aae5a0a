// The Devices list: this machine, its controllers, the hosts it views and the
// Tailscale peers. Rebuilt only when what it shows changes.
import { getState, setState } from "../state.js";
import { deriveDevices, hostPresence } from "../model/devices.js";
import { displayName, secondaryName, truncateMiddle } from "../model/identity.js";
import { presenceStaleText } from "../model/presenceRefresh.js";
import { isTailnetConnectable, tailscaleRowStatus, TAILSCALE_COPY } from "../model/tailscalePeers.js";
import { connectTailnetPeer } from "../actions/session.js";
import { refreshWakeReadiness } from "../poll.js";
import { paneSignature } from "./signature.js";
import { setText, setTitle } from "./dom.js";

const pane = paneSignature();

export function hostingRowStatus(self) {
  if (!self || self.accepting !== true) return { dotClass: "dot-idle", trailing: "Not accepting" };
  if (!self.device_id) return { dotClass: "dot-idle", trailing: "Starting…" };
  return { dotClass: "dot-ok", trailing: "Accepting connections" };
}

export function hostRowPresence(host) {
  switch (hostPresence(host)) {
    case "online":
      return { dotClass: "dot-ok", trailing: "Online" };
    case "asleep":
      return { dotClass: "dot-asleep", trailing: "Asleep" };
    case "offline":
      return { dotClass: "dot-idle", trailing: "Offline" };
    default:
      return { dotClass: null, trailing: host && host.lan_known ? "LAN address on record" : "Relay only" };
  }
}

function controllerRowStatus(c) {
  return {
    dotClass: c.live ? "dot-live" : "dot-idle",
    trailing: c.blocked ? "Blocked" : c.live ? "Controlling now" : "Paired",
  };
}

function block(className, text) {
  const node = document.createElement("div");
  node.className = className;
  if (text != null) setText(node, text);
  return node;
}

// One row. `kind` is "key" (selectable), "tailnet" (a connect button) or "static".
function row(device, { kind, selected, status, name }) {
  const node = document.createElement(kind === "static" ? "div" : "button");
  node.className = kind === "static" ? "device-row static" : "device-row";
  if (kind === "key") node.dataset.key = device.key;
  if (kind === "tailnet") node.dataset.tailnet = device.node_stable_id;
  if (kind !== "static") node.type = "button";
  if (selected) node.setAttribute("aria-current", "true");
  const names = block("names");
  const full = name != null ? name : displayName(device);
  const primary = block("primary", truncateMiddle(full, 24));
  setTitle(primary, full);
  names.append(primary);
  const second = name != null ? null : secondaryName(device);
  if (second) {
    const line = block("secondary", truncateMiddle(second, 28));
    setTitle(line, second);
    names.append(line);
  } else if (status.trailing) {
    names.append(block("secondary", status.trailing));
  }
  node.append(names);
  if (status.dotClass) {
    const dot = document.createElement("span");
    dot.className = `dot ${status.dotClass}`;
    node.append(dot);
  }
  return node;
}

export function renderDeviceList() {
  const s = getState();
  const list = document.getElementById("list");
  if (s.section !== "devices" || !list) {
    pane.reset();
    return;
  }
  const devices = deriveDevices(s.hostStatus, s.viewerStatus, s.tailnetPeers);
  const caveat = devices.hosts.length ? presenceStaleText(s.presenceRefresh, Math.floor(Date.now() / 1000)) : null;
  const connecting = s.tailnetConnecting || null;
  if (!pane.changed({ selectedKey: s.selectedKey, devices, caveat, connecting })) return;

  const out = [block("section-label", "This machine")];
  out.push(
    row(devices.thisMachine, {
      kind: "key",
      selected: s.selectedKey === "this-machine",
      status: hostingRowStatus(devices.thisMachine),
      name: "This machine",
    }),
  );
  if (devices.controllers.length) {
    out.push(block("section-label", "Controllers"));
    for (const c of devices.controllers) {
      out.push(row(c, { kind: "key", selected: s.selectedKey === c.key, status: controllerRowStatus(c) }));
    }
  }
  if (devices.hosts.length) {
    out.push(block("section-label", "Hosts"));
    if (caveat) out.push(block("section-note presence-stale", caveat));
    for (const h of devices.hosts) {
      out.push(row(h, { kind: "key", selected: s.selectedKey === h.key, status: hostRowPresence(h) }));
    }
  }
  if (devices.tailscale.length) {
    out.push(block("section-label", TAILSCALE_COPY.title));
    for (const p of devices.tailscale) {
      const kind = isTailnetConnectable(p, connecting) ? "tailnet" : "static";
      out.push(row(p, { kind, selected: false, status: tailscaleRowStatus(p, connecting) }));
    }
  }
  list.replaceChildren(...out);
}

export function initDeviceList() {
  const list = document.getElementById("list");
  if (!list) return;
  list.addEventListener("click", (ev) => {
    const target = ev.target instanceof Element ? ev.target : null;
    if (!target) return;
    const tailnet = target.closest("[data-tailnet]");
    if (tailnet && list.contains(tailnet)) {
      connectTailnetPeer(tailnet.dataset.tailnet);
      return;
    }
    const keyed = target.closest("[data-key]");
    if (!keyed || !list.contains(keyed)) return;
    const key = keyed.dataset.key;
    setState({ selectedKey: key });
    if (key === "this-machine") refreshWakeReadiness();
  });
}
