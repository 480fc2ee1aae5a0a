// Every fact the backend holds about a paired device.
import { absoluteDate, relativeTime } from "../../model/format.js";
import { lastSeenFor } from "../../model/identity.js";
import { drawnText } from "../../model/drawnText.js";
import { pairingOriginLabel } from "../pairingOriginLabels.js";
import { transportShort } from "../transportLabels.js";
import { setText } from "../dom.js";

const present = (v) => typeof v === "string" && v !== "";

export function identityRows(device, history, nowUnix) {
  const rows = [];
  const add = (key, value, mono = false) => rows.push({ key, value: String(value), mono });
  const isHost = device.scope === "host";
  add("Device name", present(device.name) ? drawnText(device.name) : "—");
  if (present(device.device_id)) add("Device ID", device.device_id, true);
  if (present(device.key_fingerprint)) add("Key fingerprint", device.key_fingerprint, true);
  add("Role", device.scope === "controller" ? "Controller" : "Host");
  if (device.scope === "controller") add("Status", device.blocked ? "Blocked" : device.status);
  if (device.paired_at != null) add("Paired on", absoluteDate(device.paired_at));
  const origin = pairingOriginLabel(device.origin);
  if (origin) add("Paired via", origin);
  if (device.transport) add("Transport", transportShort(device.transport));
  if (isHost) {
    add("LAN address", present(device.lan_url) ? device.lan_url : "None on record", present(device.lan_url));
    add("Wake on LAN", device.can_wake ? "Available" : "Not available");
    add("Host version", device.host_version || "Not reported");
    const inv = device.inventory;
    if (inv) {
      const os = [inv.os_name, inv.os_version].filter(present).join(" · ");
      if (os) add("Operating system", os);
      const machine = [inv.hardware_model, inv.chip].filter(present).join(" · ");
      if (machine) add("Machine", machine);
      if (inv.host_kind) add("Host kind", inv.host_kind);
      if (inv.build_sha) add("Build", inv.build_sha, true);
      if (inv.install_path) add("Installed at", inv.install_path, true);
      if (inv.update_state) {
        add(
          "Updates",
          inv.update_state === "available" && inv.update_seen_version
            ? `${inv.update_state} (${inv.update_seen_version})`
            : inv.update_state,
        );
      }
    }
  }
  if (device.scope === "controller") {
    const seen = lastSeenFor(device.device_id, history);
    if (seen !== null) add("Last seen", relativeTime(seen, nowUnix));
  }
  return rows;
}

export function identityCard(device, history) {
  const box = document.createElement("div");
  box.className = "box identity-card";
  const label = document.createElement("div");
  label.className = "label";
  setText(label, "Identity");
  box.append(label);
  for (const row of identityRows(device, history, Math.floor(Date.now() / 1000))) {
    const line = document.createElement("div");
    line.className = "kv";
    const k = document.createElement("span");
    setText(k, row.key);
    const v = document.createElement("span");
    setText(v, row.value);
    if (row.mono) v.className = "mono selectable";
    line.append(k, v);
    box.append(line);
  }
  return box;
}
