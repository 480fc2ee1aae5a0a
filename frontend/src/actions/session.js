// Session actions: thin calls whose failures become an in-page alert; the
// effects arrive through the status polls. The file-transfer wrappers hand
// each command's promise back unchanged; the transfer window handles them.
import { invoke, uiAlert } from "../bridge.js";
import { getState, setState } from "../state.js";
import { presenceObservedRecently } from "../model/presenceRefresh.js";

const failWith = (prefix) => (e) => uiAlert(`${prefix}${e}`);

export function connectArgs(host) {
  const lan = host && typeof host.lan_url === "string" && host.lan_url !== "" ? host.lan_url : null;
  return { hostDeviceId: host ? host.device_id : null, endpoint: lan };
}

export async function connect(host) {
  if (getState().wakeReady != null) setState({ wakeReady: null });
  await invoke("start_viewer_session", connectArgs(host)).catch(failWith("Could not connect: "));
}

export async function connectTailnetPeer(nodeStableId) {
  if (!nodeStableId || getState().tailnetConnecting != null) return;
  setState({ tailnetConnecting: nodeStableId });
  try {
    const target = await invoke("connect_tailnet_peer", { nodeStableId });
    await invoke("start_viewer_session", { hostDeviceId: target.host_device_id, endpoint: target.endpoint });
  } catch (e) {
    await uiAlert(`Could not connect: ${e}`);
  } finally {
    setState({ tailnetConnecting: null });
  }
}

export async function connectRelayOnce(hostDeviceId) {
  if (!hostDeviceId) return;
  if (getState().wakeReady != null) setState({ wakeReady: null });
  await invoke("start_viewer_session_relay_once", { hostDeviceId }).catch(failWith("Could not connect: "));
}

export async function openPathGuide(fixId) {
  await invoke("open_fix", { fixId }).catch((e) => uiAlert(String(e)));
}

export async function disconnect(source = "unknown") {
  console.log(`[CV-UI] disconnect clicked source=${source}`);
  invoke("log_ui_action", { action: `disconnect-click:${source}` }).catch(() => {});
  try {
    await invoke("disconnect_viewer");
  } catch (e) {
    console.log(`[CV-UI] disconnect_viewer rejected source=${source}: ${e}`);
    await uiAlert(`Could not disconnect: ${e}`);
  }
}

export const sendSas = () => invoke("viewer_send_sas").catch(failWith("Could not send Ctrl+Alt+Del: "));
export const setControl = (controlEnabled) =>
  invoke("toggle_viewer_control", { controlEnabled }).catch(failWith("Could not change control: "));
export const addVirtualDisplay = () =>
  invoke("viewer_add_virtual_display").catch(failWith("Could not add virtual display: "));
export const removeVirtualDisplay = (slot) =>
  invoke("viewer_remove_virtual_display", { slot }).catch(failWith("Could not remove virtual display: "));
export const selectDisplay = (index) =>
  invoke("viewer_select_display", { index }).catch(failWith("Could not switch display: "));
export const toggleFullscreen = () =>
  invoke("toggle_viewer_fullscreen").catch(failWith("Could not change fullscreen: "));
export const openTransferWindow = () =>
  invoke("open_transfer_window").catch(() => {
    console.warn("[CV-UI] open_transfer_window failed");
    return uiAlert("Couldn't open the Transfer window. Try again, or reconnect.");
  });

export const fsLocalRoots = () => invoke("fs_local_roots");
export const fsLocalList = (rootId, relPath) => invoke("fs_local_list", { rootId, relPath });
export const fsRevealLocal = (rootId, relPath) => invoke("fs_reveal_local", { rootId, relPath });
export const fsLocalCreate = (rootId, relPath, kind) => invoke("fs_local_create", { rootId, relPath, kind });
export const fsBuildPlan = (tree, direction, existing) => invoke("fs_build_plan", { tree, direction, existing });
export const fsCreate = (rootId, relPath, kind) => invoke("fs_create", { rootId, relPath, kind });
export const fsRoots = () => invoke("fs_roots");
export const fsList = (rootId, relPath, page = "") => invoke("fs_list", { rootId, relPath, page });
export const fsSend = (localRootId, localRelPath, remoteRootId, remoteRelPath) =>
  invoke("fs_send", { localRootId, localRelPath, remoteRootId, remoteRelPath });
export const fsReceive = (remoteRootId, remoteRelPath, localRootId, localRelPath) =>
  invoke("fs_receive", { remoteRootId, remoteRelPath, localRootId, localRelPath });
export const fsDelete = (rootId, relPath) => invoke("fs_delete", { rootId, relPath });
export const fsTrashLocal = (rootId, relPath) => invoke("fs_trash_local", { rootId, relPath });
export const fsCancel = () => invoke("fs_cancel");
export const fsEvents = () => invoke("fs_events");

// Refreshes the viewer window's transfer glyph and opens or closes the
// transfer window; it reads no events. The status tick passes its own invoke.
export const transferPanelTick = (call = invoke) => call("transfer_panel_tick");

// The wake cycle: one press sends at once, again every 30 s, and gives up
// after two minutes; the host showing online ends it. Every step of a cycle
// carries its token and does nothing once a newer press took another.

export const WAKE_RESEND_MS = 30000;
export const WAKE_WINDOW_MS = 120000;
export const WAKE_EXPIRED_TEXT = "No response in 2 minutes — the host did not come online.";
export const WAKE_EXPIRED_UNOBSERVED_TEXT =
  "No response in 2 minutes — couldn't check host status, so it may have come online anyway.";

// The cycle's timers; tests put a virtual clock here.
export const wakeClock = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (id) => globalThis.clearTimeout(id),
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (id) => globalThis.clearInterval(id),
  now: () => Date.now(),
};

let wakeToken = 0;
let wakeTimers = null;

function stopWakeTimers() {
  if (!wakeTimers) return;
  wakeClock.clearInterval(wakeTimers.resend);
  wakeClock.clearTimeout(wakeTimers.expiry);
  wakeTimers = null;
}

export function wakeStatusLine(outcome) {
  if (!outcome || typeof outcome !== "object") return "Wake request sent.";
  const relay = outcome.relay;
  if (relay && typeof relay === "object") {
    switch (relay.status) {
      case "proxied": {
        const n = relay.proxy_count;
        return `Wake relayed via ${n} nearby device${n === 1 ? "" : "s"}.`;
      }
      case "already_online":
        return "Host is already online.";
      case "not_wakeable":
        return relay.detail ? `Host is not wakeable via relay (${relay.detail}).` : "Host is not wakeable via relay.";
      case "no_proxy":
        return "No awake device on the host's network can relay the wake.";
      case "rate_limited":
        return "Wake was just requested — waiting for the host.";
      default:
        return relay.detail || "Wake request sent.";
    }
  }
  if (outcome.local_sent === true) {
    return outcome.relay_skipped ? `Sent local wake broadcast only — ${outcome.relay_skipped}.` : "Sent local wake broadcast.";
  }
  return outcome.relay_skipped || outcome.local_error || "Wake did not go out.";
}

export function wakeExpiredLine(presenceRefresh, nowUnix) {
  return presenceObservedRecently(presenceRefresh, nowUnix) ? WAKE_EXPIRED_TEXT : WAKE_EXPIRED_UNOBSERVED_TEXT;
}

async function sendWake(deviceId, token) {
  try {
    const answer = await invoke("wake_host", { deviceId });
    if (token !== wakeToken) return;
    const w = getState().waking;
    if (w && w.deviceId === deviceId && !w.done) {
      setState({ waking: { deviceId, statusLine: wakeStatusLine(answer), done: false } });
    }
  } catch (e) {
    if (token !== wakeToken) return;
    stopWakeTimers();
    setState({ waking: { deviceId, statusLine: `Wake failed: ${e}`, done: true } });
  }
}

export async function wake(host) {
  const deviceId = host && host.device_id;
  wakeToken += 1;
  const token = wakeToken;
  stopWakeTimers();
  setState({ waking: { deviceId, statusLine: "Waking…", done: false }, wakeReady: null });
  await sendWake(deviceId, token);
  if (token !== wakeToken) return;
  const w = getState().waking;
  if (!w || w.done) return;
  wakeTimers = {
    deviceId,
    resend: wakeClock.setInterval(() => sendWake(deviceId, token), WAKE_RESEND_MS),
    expiry: wakeClock.setTimeout(() => {
      if (token !== wakeToken) return;
      stopWakeTimers();
      const line = wakeExpiredLine(getState().presenceRefresh, Math.floor(wakeClock.now() / 1000));
      setState({ waking: { deviceId, statusLine: line, done: true } });
    }, WAKE_WINDOW_MS),
  };
}

export function noteWakeProgress(viewerStatus) {
  const w = getState().waking;
  if (!w || w.done) return;
  const hosts = viewerStatus && Array.isArray(viewerStatus.paired_hosts) ? viewerStatus.paired_hosts : [];
  const host = hosts.find((h) => h && h.device_id === w.deviceId);
  if (host && host.online === true) {
    stopWakeTimers();
    setState({ waking: null, wakeReady: w.deviceId });
  }
}
