// Session actions. The file-transfer wrappers hand each command's promise back
// unchanged; the transfer window handles the answers and failures.
import { invoke } from "../bridge.js";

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
