// The Settings pane: one box per row in the inspector column. It is rebuilt
// only when what its rows read (or a press in flight) changes, and never
// while the relay field or the self-test picker has the focus.
import { invoke as bridgeInvoke, uiAlert, uiConfirm } from "../bridge.js";
import { getState, setState } from "../state.js";
import { clipboardImageLine, clipboardToggleVerdict, firstRejectionReason, sendNowReachedSomeone } from "../model/clipboard.js";
import { thisMachineNoun } from "../model/pairingPrompt.js";
import { serviceOwnsHosting } from "../model/remoteLogin.js";
import * as M from "../model/settings.js";
import { portalApprovalRow } from "./portalApproval.js";
import { tickServiceBinaryReport } from "../poll.js";
import { el, button } from "./dom.js";
import { paneSignature } from "./signature.js";

export const REMOVE_ALL_UNAVAILABLE_TEXT =
  "The Corvane background service is hosting this machine, so the app cannot remove its paired controllers. The list on screen is the service's roster; this app can only reach its own, so removing here would change nothing you can see. To remove them, turn Remote login off in Settings, then use this button.";

const READING = "Reading the current value…";

// What the pane calls: the backend's commands and, after a change of the
// remote-login service, the service program's report. Tests put a scripted
// invoke here, as startPolling takes one.
export const settingsDeps = {
  invoke: bridgeInvoke,
  refreshServiceBinaryReport: tickServiceBinaryReport,
};
const invoke = (...call) => settingsDeps.invoke(...call);

// Drops an abandoned relay-URL edit when the operator leaves Settings.
export function clearSettingsDraft() {
  if (getState().relayUrlDraft !== null) setState({ relayUrlDraft: null });
}

// Presses whose command is still running, by row id, with the value a switch
// is being moved to (a rebuild meanwhile shows that position, disabled).
const flight = new Map();
const pane = paneSignature();

function repaint() {
  pane.reset();
  setState({});
}

async function inFlight(id, body, pending = true) {
  if (flight.has(id)) return;
  flight.set(id, pending);
  repaint();
  try {
    await body();
  } finally {
    flight.delete(id);
    repaint();
  }
}

export function toggleRow(label, help, checked, onChange, loaded, disabledReason, hintId) {
  const box = el("div", "box row-between");
  const column = el("div");
  column.append(el("div", "box-title", label));
  const sub = el("div", "box-sub", loaded ? help : disabledReason || READING);
  column.append(sub);
  const box2 = el("input");
  box2.type = "checkbox";
  box2.checked = !!checked;
  box2.disabled = !loaded;
  box2.setAttribute("aria-label", label);
  if (hintId) {
    sub.id = hintId;
    box2.setAttribute("aria-describedby", hintId);
  }
  box2.addEventListener("change", () => onChange(box2.checked, box2));
  box.append(column, box2);
  return box;
}

export function actionRow(label, help, buttonText, danger, onClick, disabledReason) {
  const box = el("div", "box row-between");
  const column = el("div");
  column.append(el("div", "box-title", label), el("div", "box-sub", disabledReason || help));
  const b = button(buttonText, danger ? "btn-danger" : "");
  if (disabledReason) {
    b.disabled = true;
    b.title = disabledReason;
  } else {
    b.addEventListener("click", () => onClick(b));
  }
  box.append(column, b);
  return box;
}

// A switch whose change runs `change(on, box)` as the action `id`: while it
// runs the switch shows the value being set and takes no other press.
function flightSwitch(id, label, help, current, change, loaded) {
  const row = toggleRow(
    label,
    help,
    flight.has(id) ? flight.get(id) : current,
    (on, box) => {
      box.disabled = true;
      inFlight(id, () => change(on, box), on);
    },
    loaded,
  );
  if (flight.has(id)) row.querySelector("input").disabled = true;
  return row;
}

// A switch whose command takes {enabled} and whose value lives in `field`.
function settingSwitch(id, label, help, field, command, failure, loaded, checkedOf = Boolean) {
  const state = getState();
  return flightSwitch(
    id,
    label,
    help,
    checkedOf(state[field]),
    async (on, box) => {
      try {
        await invoke(command, { enabled: on });
        setState({ [field]: on });
      } catch (e) {
        box.checked = !on;
        await uiAlert(`${failure}${e}`);
      }
    },
    loaded,
  );
}

const known = (v) => v !== undefined && v !== null;

function relayRow(state) {
  const box = el("div", "box");
  box.append(el("div", "label", "Relay URL"));
  const kv = el("div", "kv");
  kv.append(el("span", null, "Effective"), el("span", "mono selectable", (state.settings && state.settings.effective_relay_url) || "—"));
  box.append(kv);
  const edit = el("div", "relay-edit");
  const input = el("input");
  input.type = "text";
  input.id = "relay-url-input";
  input.placeholder = "wss://…";
  input.setAttribute("aria-label", "Relay URL");
  input.value = state.relayUrlDraft !== null ? state.relayUrlDraft : (state.settings && state.settings.relay_url_override) || "";
  const save = button("Save", "btn-primary");
  const error = el("div", "field-error", "Relay URL must start with ws:// or wss://");
  const check = () => {
    const valid = M.relayUrlValid(input.value);
    save.disabled = !getState().settings || !valid || flight.has("relay-url");
    error.hidden = valid;
  };
  input.addEventListener("input", () => {
    setState({ relayUrlDraft: input.value });
    check();
  });
  // Enter saves, as Save does.
  input.addEventListener("keydown", (ev) => {
    if (ev.key !== "Enter" || ev.isComposing) return;
    ev.preventDefault();
    if (!save.disabled) save.click();
    else check();
  });
  save.addEventListener("click", () => {
    const url = input.value.trim();
    if (!M.relayUrlValid(url) || !getState().settings) {
      check();
      return;
    }
    inFlight("relay-url", async () => {
      try {
        await invoke("set_relay_url", { url });
        try {
          const settings = await invoke("get_settings");
          setState({ settings, relayUrlDraft: null });
        } catch {
          setState({ relayUrlDraft: null });
        }
      } catch (e) {
        await uiAlert(`Could not save the relay URL: ${e}`);
      }
    });
  });
  edit.append(input, save);
  box.append(edit, error);
  let hint;
  if (!state.settings) hint = "Reading the current relay configuration…";
  else if (state.settings.relay_url_override) {
    hint = "Custom relay set. Takes effect on the next host start and the next viewer connect. Clear the field and save to use the built-in default.";
  } else {
    hint = `Using the built-in default (${state.settings.default_relay_url}). Takes effect on the next host start and the next viewer connect.`;
  }
  box.append(el("div", "box-sub", hint));
  check();
  return box;
}

function clipboardRow(state) {
  const row = flightSwitch(
    "clipboard-sync",
    "Share clipboard with the remote machine",
    "Copy on one machine, paste on the other — in both directions, while a session is live. Applies whether this machine is hosting or viewing. On by default: what you copy leaves this machine for the paired device you are connected to.",
    state.clipboardAutoSync === true,
    async (on, box) => {
      const results = await Promise.allSettled([
        invoke("set_clipboard_auto_sync", { enabled: on }),
        invoke("set_viewer_clipboard_auto_sync", { enabled: on }),
      ]);
      const verdict = clipboardToggleVerdict(results);
      if (verdict === "rejected") {
        box.checked = !on;
        await uiAlert(`Could not change clipboard sharing: ${firstRejectionReason(results)}`);
        return;
      }
      setState({ clipboardAutoSync: on });
      if (verdict === "partial") {
        await uiAlert(
          `Clipboard sharing was saved for the part of Corvane that is running. The other half will pick it up when it next starts. (${firstRejectionReason(results)})`,
        );
      }
    },
    known(state.clipboardAutoSync),
  );
  const send = button("Send now", "");
  send.title = "Push this machine's current clipboard to the other end of the live session";
  send.disabled = flight.has("send-clipboard");
  send.addEventListener("click", () =>
    inFlight("send-clipboard", async () => {
      const results = await Promise.allSettled([invoke("send_clipboard"), invoke("send_viewer_clipboard")]);
      if (!sendNowReachedSomeone(results)) {
        await uiAlert("Nothing to send the clipboard to — this machine is not in a session right now.");
      }
    }),
  );
  row.insertBefore(send, row.lastChild);
  const line = clipboardImageLine(state.hostStatus, state.viewerStatus);
  if (line) row.append(el("div", "row-note", line));
  return row;
}

async function refreshFolders() {
  try {
    const rows = await invoke("host_added_folders");
    if (Array.isArray(rows)) setState({ addedFolders: rows });
  } catch {
    // The change itself succeeded; the next settings read shows it.
  }
}

function foldersRow(state) {
  const box = el("div", "box");
  const head = el("div", "row-between");
  head.append(el("div", "label", M.ADD_FOLDER_LABEL));
  const add = button(M.ADD_FOLDER_BUTTON, "", () =>
    inFlight("add-folder", async () => {
      try {
        await invoke("add_host_folder");
        await refreshFolders();
      } catch (e) {
        await uiAlert(String(e));
      }
    }),
  );
  add.disabled = flight.has("add-folder");
  head.append(add);
  box.append(head, el("div", "box-sub", M.ADD_FOLDER_HELP));
  const subtitle = M.addedFolderSubtitle(state.addedFolders);
  if (subtitle) box.append(el("div", "box-sub", subtitle));
  else {
    for (const folder of state.addedFolders) {
      const line = el("div", "row-between folder-row");
      const names = el("div");
      names.append(el("div", null, folder.display));
      if (folder.available === false) names.append(el("div", "box-sub", M.ADD_FOLDER_VANISHED));
      const key = `remove-folder:${folder.id}`;
      const remove = button(M.ADD_FOLDER_REMOVE, "btn-danger", () =>
        inFlight(key, async () => {
          try {
            await invoke("remove_host_folder", { id: folder.id });
            await refreshFolders();
          } catch (e) {
            await uiAlert(`Could not remove that folder: ${e}`);
          }
        }),
      );
      remove.disabled = flight.has(key);
      line.append(names, remove);
      box.append(line);
    }
  }
  return box;
}

function tailnetCard(state) {
  const row = state.tailnetVerification;
  const box = el("div", "box");
  const head = el("div", "row-between");
  head.append(el("div", "box-title", M.TAILNET_VERIFICATION_LABEL), el("span", M.tailnetPillClass(row), M.tailnetPillText(row)));
  box.append(head);
  const noun = thisMachineNoun(globalThis.navigator ? navigator.userAgent : "");
  box.append(el("div", "box-sub", M.tailnetCardSubLine(row, noun)));
  const verified = M.tailnetVerified(row);
  const line = el("div", "row-between");
  line.append(el("span"));
  const b = button(verified ? M.TAILNET_UNVERIFY_BUTTON : M.TAILNET_VERIFY_BUTTON, "");
  const operable = verified ? M.tailnetUnverifyOperable(row) : M.tailnetVerifyOperable(row);
  b.disabled = !operable || flight.has("tailnet");
  if (operable) {
    b.addEventListener("click", () =>
      inFlight("tailnet", async () => {
        try {
          const answer = await invoke(verified ? "unverify_tailnet_identity" : "verify_tailnet_identity");
          setState({ tailnetVerification: answer });
        } catch (e) {
          await uiAlert(`Could not change Tailscale verification: ${e}`);
        }
      }),
    );
  }
  line.append(b);
  box.append(line);
  return box;
}

function connectionPathRow(state) {
  const row = state.tailnetVerification;
  const box = el("div", "box");
  box.setAttribute("role", "radiogroup");
  box.setAttribute("aria-label", M.CONNECTION_PATH_LABEL);
  box.append(el("div", "label", M.CONNECTION_PATH_LABEL));
  const selected = M.connectionPathSelected(row);
  for (const choice of M.CONNECTION_PATH_CHOICES) {
    const operable = M.connectionPathChoiceOperable(row, choice.token);
    const label = el("label", "row-between path-choice");
    const column = el("div");
    const hintId = `connection-path-hint-${choice.token}`;
    const hint = el("div", "box-sub", operable ? choice.help : M.TAILNET_DIRECT_VERIFY_HINT);
    hint.id = hintId;
    column.append(el("div", null, choice.label), hint);
    const radio = el("input");
    radio.type = "radio";
    radio.name = "connection-path";
    radio.value = choice.token;
    radio.checked = choice.token === selected;
    radio.disabled = !operable || flight.has("connection-path");
    radio.setAttribute("aria-label", choice.label);
    radio.setAttribute("aria-describedby", hintId);
    radio.addEventListener("change", () => {
      if (!radio.checked) return;
      inFlight("connection-path", async () => {
        try {
          const answer = await invoke("set_connection_path", { choice: choice.token });
          setState({ tailnetVerification: answer });
        } catch (e) {
          radio.checked = false;
          await uiAlert(M.tailnetDirectRefusalMessage(e));
        }
      });
    });
    label.append(column, radio);
    box.append(label);
  }
  box.append(el("div", "box-sub", M.CONNECTION_PATH_FOOTNOTE));
  return box;
}

// "remote-login": installing asks for an administrator and answers the
// service's state; removing leaves it not installed. Either way the service
// program's report is read again at once.
function remoteLoginRow(state, loaded) {
  return flightSwitch(
    "remote-login",
    M.REMOTE_LOGIN_LABEL,
    M.remoteLoginHelp(state.remoteLoginServiceState),
    state.remoteLoginEnabled === true,
    async (on, box) => {
      try {
        if (on) {
          const answer = await invoke("install_remote_login_service");
          setState({ remoteLoginEnabled: true, remoteLoginServiceState: String(answer) });
        } else {
          await invoke("uninstall_remote_login_service");
          setState({ remoteLoginEnabled: false, remoteLoginServiceState: "not-installed" });
        }
      } catch (e) {
        box.checked = !on;
        await uiAlert(String(e));
      }
      await settingsDeps.refreshServiceBinaryReport();
    },
    loaded,
  );
}

// "vpn-admin-access": always live; the helper's state token decides the
// switch, read again when a change fails.
function vpnAdminRow(state) {
  return flightSwitch(
    "vpn-admin-access",
    M.VPN_ADMIN_LABEL,
    M.vpnAdminHelp(state.vpnAdminState),
    state.vpnAdminState === "running",
    async (on, box) => {
      try {
        setState({ vpnAdminState: String(await invoke("vpn_set_admin_access", { enabled: on })) });
      } catch (e) {
        let adminState = "unknown";
        try {
          adminState = String(await invoke("vpn_admin_access_state"));
        } catch {
          // "unknown" stands.
        }
        setState({ vpnAdminState: adminState });
        box.checked = adminState === "running";
        await uiAlert(`DRAFT: ${e}`);
      }
    },
    true,
  );
}

// "virtual-display": the host status's record; the next status poll shows
// what the toggle did.
function virtualDisplayRow(state) {
  const vd = state.hostStatus && state.hostStatus.virtual_display;
  const row = toggleRow(
    M.VIRTUAL_DISPLAY_LABEL,
    M.virtualDisplayHelp(vd),
    !!(vd && vd.on),
    (on, box) => {
      box.disabled = true;
      inFlight("virtual-display", async () => {
        try {
          await invoke("toggle_virtual_display");
        } catch (e) {
          box.checked = !on;
          await uiAlert(`Could not change this setting: ${e}`);
        }
      });
    },
    !!vd,
  );
  if (flight.has("virtual-display")) row.querySelector("input").disabled = true;
  return row;
}

function desktopTakeoverRow() {
  const row = actionRow(M.DESKTOP_TAKEOVER_LABEL, M.DESKTOP_TAKEOVER_HELP, M.DESKTOP_TAKEOVER_BUTTON, true, async () => {
    if (!(await uiConfirm(M.DESKTOP_TAKEOVER_CONFIRM))) return;
    await inFlight("desktop-takeover", async () => {
      try {
        await invoke("request_desktop_takeover");
      } catch (e) {
        await uiAlert(`${M.DESKTOP_TAKEOVER_FAILURE}${e}`);
      }
    });
  });
  if (flight.has("desktop-takeover")) row.querySelector("button").disabled = true;
  return row;
}

function confirmedAction(id, label, help, buttonText, question, command, result, failure, opts = {}) {
  const row = actionRow(
    label,
    help,
    opts.busyText && flight.has(id) ? opts.busyText : buttonText,
    true,
    async () => {
      if (!(await uiConfirm(question))) return;
      const run = async () => {
        try {
          const answer = await invoke(command);
          await uiAlert(result(answer));
        } catch (e) {
          await uiAlert(`${failure}${e}`);
        }
      };
      if (opts.busyText) await inFlight(id, run);
      else await run();
    },
    opts.disabledReason,
  );
  if (opts.busyText && flight.has(id)) row.querySelector("button").disabled = true;
  return row;
}

function selfTestHosts(state) {
  const hosts = state.viewerStatus && Array.isArray(state.viewerStatus.paired_hosts) ? state.viewerStatus.paired_hosts : [];
  return hosts.filter((h) => h);
}

function developerTools(state) {
  const details = el("details", "box devtools");
  details.open = state.devToolsOpen === true;
  details.append(el("summary", null, "Developer tools"));
  details.addEventListener("toggle", () => {
    if (details.open !== getState().devToolsOpen) setState({ devToolsOpen: details.open });
  });
  const row = el("div", "actions-row");
  const hostTest = button("Host self-test", "", () =>
    inFlight("host-self-test", async () => {
      try {
        setState({ selfTest: await invoke("run_host_self_test") });
      } catch (e) {
        await uiAlert(`Host self-test failed: ${e}`);
      }
    }),
  );
  hostTest.disabled = flight.has("host-self-test");
  const hosts = selfTestHosts(state);
  const picker = el("select");
  picker.id = "selftest-host";
  picker.setAttribute("aria-label", "Viewer self-test host");
  const chosen = hosts.some((h) => h.device_id === state.selfTestHost) ? state.selfTestHost : hosts.length ? hosts[0].device_id : "";
  if (hosts.length === 0) {
    const none = el("option", null, "no paired host");
    none.value = "";
    picker.append(none);
    picker.disabled = true;
  }
  for (const h of hosts) {
    const option = el("option", null, h.nickname || h.name || h.device_id);
    option.value = h.device_id;
    option.selected = h.device_id === chosen;
    picker.append(option);
  }
  picker.addEventListener("change", () => setState({ selfTestHost: picker.value }));
  const viewerTest = button("Viewer self-test", "", () => {
    const host = selfTestHosts(getState()).find((h) => h.device_id === picker.value);
    if (!host) return;
    inFlight("viewer-self-test", async () => {
      try {
        const report = await invoke("run_viewer_self_test", {
          hostDeviceId: host.device_id,
          endpoint: typeof host.lan_url === "string" && host.lan_url !== "" ? host.lan_url : null,
        });
        setState({ selfTest: report });
      } catch (e) {
        await uiAlert(`Viewer self-test failed: ${e}`);
      }
    });
  });
  viewerTest.disabled = hosts.length === 0 || flight.has("viewer-self-test");
  row.append(hostTest, picker, viewerTest);
  details.append(row);
  if (hosts.length === 0) {
    details.append(el("div", "box-sub", "Pair this machine to a host before running the viewer self-test — it probes a real paired host."));
  }
  if (state.selfTest != null) details.append(el("pre", "selftest", JSON.stringify(state.selfTest, null, 2)));
  return details;
}

export function buildRow(id, state) {
  const loaded = state.settings !== null;
  switch (id) {
    case "relay-url":
      return relayRow(state);
    case "autostart":
      return settingSwitch(id, "Start Corvane at login", "Launch the app when you sign in.", "autostart", "set_autostart", "Could not change autostart: ", loaded);
    case "host-on-launch":
      return settingSwitch(id, "Start hosting on launch", "Accept connections as soon as the app opens.", "hostOnLaunch", "set_host_on_launch", "Could not change this setting: ", loaded);
    case "auto-update-idle":
      return settingSwitch(
        id,
        "Install updates automatically when idle (hosts only)",
        "When this machine is accepting connections and nobody is using it, Corvane installs a new version and restarts itself. Never during a session. Defaults on for machines that accept connections, off for viewer-only installs.",
        "autoUpdateWhenIdle",
        "set_auto_update_when_idle",
        "Could not change this setting: ",
        loaded,
      );
    case "close-to-tray":
      return settingSwitch(
        id,
        "Keep running when the window closes",
        "Closing the window hides Corvane to the tray and keeps hosting. Quit from the tray icon's menu.",
        "closeToTray",
        "set_close_to_tray",
        "Could not change this setting: ",
        loaded,
      );
    case "remember-remote-control-approval":
    case "forget-remote-control-approval":
      return portalApprovalRow(id, state, setState, toggleRow, actionRow);
    case "menu-bar-only":
      return settingSwitch(
        id,
        "Tray only (hide from the taskbar)",
        state.settings && state.settings.tray_shown === false && state.menuBarOnly !== true
          ? M.TRAY_ONLY_NO_TRAY_HELP
          : "Corvane leaves the taskbar and lives in the tray. Applies immediately.",
        "menuBarOnly",
        "set_menu_bar_only",
        "Could not change this setting: ",
        loaded,
      );
    case "stable-desktop":
      return settingSwitch(id, M.STABLE_DESKTOP_LABEL, M.STABLE_DESKTOP_HELP, "stableDesktop", "set_stable_desktop", "Could not change this setting: ", loaded);
    case "desktop-takeover":
      return desktopTakeoverRow();
    case "remote-login":
      return remoteLoginRow(state, loaded);
    case "vpn-admin-access":
      return vpnAdminRow(state);
    case "virtual-display":
      return virtualDisplayRow(state);
    case "clipboard-sync":
      return clipboardRow(state);
    case "allow-file-transfer":
      return settingSwitch(id, M.ALLOW_FILE_TRANSFER_LABEL, M.ALLOW_FILE_TRANSFER_HELP, "allowFileTransfer", "set_allow_file_transfer", "Could not change file transfer: ", known(state.allowFileTransfer), M.allowFileTransferChecked);
    case "add-folder":
      return foldersRow(state);
    case "allow-controller-delete":
      return settingSwitch(
        id,
        M.ALLOW_CONTROLLER_DELETE_LABEL,
        M.allowControllerDeleteHelp(false),
        "allowControllerDelete",
        "set_allow_controller_delete",
        "Could not change that setting: ",
        known(state.allowControllerDelete),
        M.allowControllerDeleteChecked,
      );
    case "tailnet-verified-pairing":
      return tailnetCard(state);
    case "connection-path":
      return connectionPathRow(state);
    case "peer-share-stats":
      return settingSwitch(id, M.PEER_SHARE_STATS_LABEL, M.PEER_SHARE_STATS_HELP, "peerShareStats", "set_peer_share_stats", "Could not change this setting: ", known(state.peerShareStats));
    case "share-connection-stats":
      return settingSwitch(id, M.SHARE_CONNECTION_STATS_LABEL, M.SHARE_CONNECTION_STATS_HELP, "shareConnectionStats", "set_share_connection_stats", "Could not change this setting: ", known(state.shareConnectionStats));
    case "reset-device-id":
      return confirmedAction(
        id,
        "Reset this machine's device ID",
        "Every device paired to this machine will have to pair again.",
        "Reset",
        "Reset this machine's device ID? Every paired device will have to pair again.",
        "reset_device_id",
        (newId) =>
          `This machine's device ID is now ${newId}. Restart Corvane Desktop to finish — until then it keeps using the previous ID. Every device paired to this machine must pair again.`,
        "Reset failed: ",
      );
    case "remove-all-paired":
      return confirmedAction(
        id,
        "Remove all paired controllers",
        "Devices that control this machine will be unpaired.",
        "Remove all",
        "Remove every paired controller from this machine? They will be told, so this machine stops appearing in their device lists.",
        "remove_all_paired_clients",
        (sentence) => String(sentence),
        "Could not remove: ",
        { disabledReason: serviceOwnsHosting(state) ? REMOVE_ALL_UNAVAILABLE_TEXT : undefined },
      );
    case "remove-corvane":
      return confirmedAction(
        id,
        "Remove Corvane from this machine",
        "Unpairs every device, tells them this machine is gone, and erases its identity. This cannot be undone.",
        "Remove Corvane",
        "Remove Corvane from this machine?\n\nEvery paired device will be unpaired and told this machine is gone. This machine's identity and all of its pairing records will be erased. This cannot be undone.",
        "remove_corvane",
        (report) => String(report),
        "Could not remove Corvane: ",
        { busyText: "Removing…" },
      );
    default:
      return null;
  }
}

// Everything the rows read, and the presses in flight.
function signatureOf(state) {
  return JSON.stringify({
    rows: visibleRows(state),
    settings: state.settings,
    values: [
      state.autostart,
      state.hostOnLaunch,
      state.autoUpdateWhenIdle,
      state.closeToTray,
      state.menuBarOnly,
      state.clipboardAutoSync,
      state.allowFileTransfer,
      state.allowControllerDelete,
      state.peerShareStats,
      state.shareConnectionStats,
      state.addedFolders,
      state.tailnetVerification,
      state.stableDesktop,
      state.remoteLoginEnabled,
      state.remoteLoginServiceState,
      state.vpnAdminState,
      (state.hostStatus && state.hostStatus.virtual_display) || null,
    ],
    clipboardLine: clipboardImageLine(state.hostStatus, state.viewerStatus),
    relayUrlDraft: state.relayUrlDraft,
    devTools: [state.devToolsOpen, state.selfTest, state.selfTestHost, selfTestHosts(state).map((h) => [h.device_id, h.nickname, h.name, h.lan_url])],
    flight: [...flight].sort(),
  });
}

const visibleRows = (state) => M.visibleSettingRows(state);

export function renderSettings() {
  const state = getState();
  if (state.section !== "settings") {
    pane.reset();
    return;
  }
  const list = document.getElementById("list");
  if (list && list.firstChild) list.replaceChildren();
  const inspector = document.getElementById("inspector");
  if (!inspector) return;
  const focused = document.activeElement;
  if (focused && (focused.id === "relay-url-input" || focused.id === "selftest-host") && inspector.contains(focused)) return;
  if (!pane.changed(signatureOf(state), inspector)) return;
  const oldInput = inspector.querySelector("#relay-url-input");
  const typed = state.relayUrlDraft !== null && oldInput ? oldInput.value : null;
  const out = visibleRows(state)
    .map((id) => buildRow(id, state))
    .filter((n) => n);
  out.push(developerTools(state));
  inspector.replaceChildren(...out);
  if (typed !== null) {
    const input = inspector.querySelector("#relay-url-input");
    if (input) input.value = typed;
  }
}
