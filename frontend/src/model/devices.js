// The derived device record: this machine, its controllers, the hosts it
// views and the Tailscale peers, each with a selection key.
import { relayUnreachable } from "./hostReadiness.js";
import { tailscalePeersFrom } from "./tailscalePeers.js";

const isPlain = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const orNull = (v) => (v === undefined ? null : v);
const textOrNull = (v) => (typeof v === "string" && v !== "" ? v : null);
const boolOrNull = (v) => (typeof v === "boolean" ? v : null);

const INVENTORY_TEXTS = [
  "os_name",
  "os_version",
  "hardware_model",
  "chip",
  "app_version",
  "build_sha",
  "host_kind",
  "install_path",
  "update_state",
  "update_seen_version",
];

function cleanInventory(raw) {
  if (!isPlain(raw)) return null;
  const out = {};
  for (const k of INVENTORY_TEXTS) out[k] = textOrNull(raw[k]);
  const n = raw.readiness_check_count;
  out.readiness_check_count = Number.isInteger(n) && n >= 0 ? n : null;
  return Object.values(out).every((v) => v === null) ? null : out;
}

function thisMachineOf(hostStatus) {
  const self = { key: "this-machine", scope: "self" };
  self.device_id = hostStatus && typeof hostStatus.device_id === "string" && hostStatus.device_id !== "" ? hostStatus.device_id : null;
  if (hostStatus) self.accepting = Boolean(hostStatus.accepting);
  self.relay = hostStatus && typeof hostStatus.relay === "string" ? hostStatus.relay : "disconnected";
  self.pairing = (hostStatus && hostStatus.pairing) || null;
  self.relay_unreachable = relayUnreachable(hostStatus);
  return self;
}

function controllersOf(hostStatus) {
  const rows = hostStatus && Array.isArray(hostStatus.paired_clients) ? hostStatus.paired_clients : [];
  const session = hostStatus && isPlain(hostStatus.session) ? hostStatus.session : null;
  return rows
    .filter((c) => isPlain(c) && c.status !== "unpaired")
    .map((c) => {
      const live = !!session && session.state === "streaming" && session.client_device_id === c.device_id;
      return {
        key: `controller:${c.device_id}`,
        scope: "controller",
        device_id: c.device_id,
        name: c.name,
        status: c.status,
        nickname: orNull(c.nickname),
        paired_at: orNull(c.paired_at),
        key_fingerprint: orNull(c.key_fingerprint),
        origin: textOrNull(c.origin),
        blocked: Boolean(c.blocked),
        live,
        transport: live ? orNull(session.transport) : null,
        since_unix: live ? orNull(session.since_unix) : null,
      };
    });
}

function hostsOf(viewerStatus) {
  const rows = viewerStatus && Array.isArray(viewerStatus.paired_hosts) ? viewerStatus.paired_hosts : [];
  return rows
    .filter((h) => isPlain(h))
    .map((h) => ({
      key: `host:${h.device_id}`,
      scope: "host",
      device_id: h.device_id,
      name: h.name,
      nickname: orNull(h.nickname),
      paired_at: orNull(h.paired_at),
      key_fingerprint: orNull(h.key_fingerprint),
      origin: textOrNull(h.origin),
      can_wake: Boolean(h.can_wake),
      lan_known: typeof h.lan_url === "string" && h.lan_url !== "",
      lan_url: orNull(h.lan_url),
      online: boolOrNull(h.online),
      wakeable: boolOrNull(h.wakeable),
      power_state: textOrNull(h.power_state),
      readiness: Array.isArray(h.readiness) ? h.readiness.filter(isPlain) : [],
      host_version: textOrNull(h.host_version),
      inventory: cleanInventory(h.inventory),
    }));
}

export function deriveDevices(hostStatus, viewerStatus, tailnetPeers = null) {
  return {
    thisMachine: thisMachineOf(hostStatus),
    controllers: controllersOf(hostStatus),
    hosts: hostsOf(viewerStatus),
    tailscale: tailscalePeersFrom(tailnetPeers),
  };
}

export function findDevice(devices, key) {
  if (!devices) return null;
  if (key === "this-machine") return devices.thisMachine;
  return devices.controllers.find((d) => d.key === key) || devices.hosts.find((d) => d.key === key) || null;
}

export function hostPresence(host) {
  if (!host) return "unknown";
  if (host.online === true) return "online";
  if (host.power_state === "asleep") return "asleep";
  if (host.online === false) return "offline";
  return "unknown";
}

export function canOfferWake(host) {
  if (hostPresence(host) === "online") return false;
  return !!host && (host.wakeable === true || host.can_wake === true);
}
