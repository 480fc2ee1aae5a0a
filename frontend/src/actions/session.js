// Session actions: thin calls whose failures become an in-page alert; the
// effects arrive through the status polls. The file-transfer wrappers hand
// each command's promise back unchanged; the transfer window handles them.
import { invoke, uiAlert } from "../bridge.js";
import { getState, setState } from "../state.js";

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
