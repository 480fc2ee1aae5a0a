// Status polling: the start-up settings load and the timers that copy backend
// records into the state store. A read that failed never overwrites a value.
import { invoke as bridgeInvoke } from "./bridge.js";
import { getState as stateGet, setState as stateSet } from "./state.js";
import { foldPresenceRefresh } from "./model/presenceRefresh.js";
import { noteWakeProgress, transferPanelTick } from "./actions/session.js";
import { startReadinessRefresh } from "./model/readinessRefresh.js";
import { pollBugReportRequest } from "./ui/bugReport.js";

export const STATUS_MS = 500;
export const HISTORY_MS = 5000;
export const UPDATES_MS = 60000;
export const PRESENCE_MS = 30000;
export const TAILNET_PEERS_MS = 10000;
export const COUNTDOWN_MS = 1000;
export const SETTINGS_RETRY_MS = [400, 1200, 3000, 8000];

// Reads of the settings load. `retry` marks the reads whose absence schedules
// another pass; `as` converts an answer, returning undefined for "not answered".
const isRecord = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const asBool = (v) => Boolean(v);
const SETTINGS_READS = [
  { cmd: "get_settings", field: "settings", as: (v) => (isRecord(v) ? v : undefined), retry: true },
  { cmd: "stable_desktop_supported", field: "stableDesktopSupported", as: asBool, retry: true },
  { cmd: "get_autostart", field: "autostart", as: asBool, retry: true },
  { cmd: "get_host_on_launch", field: "hostOnLaunch", as: asBool, retry: true },
  { cmd: "get_stable_desktop", field: "stableDesktop", as: asBool, retry: true },
  { cmd: "get_close_to_tray", field: "closeToTray", as: asBool, retry: true },
  { cmd: "menu_bar_only_supported", field: "menuBarOnlySupported", as: asBool, retry: true },
  { cmd: "get_menu_bar_only", field: "menuBarOnly", as: asBool, retry: true },
  { cmd: "remote_login_supported", field: "remoteLoginSupported", as: asBool, retry: true },
  { cmd: "get_remote_login_enabled", field: "remoteLoginEnabled", as: asBool, retry: true },
  { cmd: "remote_login_service_state", field: "remoteLoginServiceState", as: (v) => String(v) },
  { cmd: "get_clipboard_auto_sync", field: "clipboardAutoSync", as: asBool },
  { cmd: "get_allow_file_transfer", field: "allowFileTransfer", as: asBool },
  { cmd: "get_allow_controller_delete", field: "allowControllerDelete", as: asBool },
  { cmd: "host_added_folders", field: "addedFolders", as: (v) => (Array.isArray(v) ? v : undefined) },
  { cmd: "get_tailnet_verification", field: "tailnetVerification", as: (v) => v },
  { cmd: "get_peer_share_stats", field: "peerShareStats", as: asBool },
  { cmd: "get_share_connection_stats", field: "shareConnectionStats", as: asBool },
  { cmd: "get_auto_update_when_idle", field: "autoUpdateWhenIdle", as: asBool },
];

function realDeps() {
  return {
    invoke: bridgeInvoke,
    getState: stateGet,
    setState: stateSet,
    setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
    clearTimeout: (id) => globalThis.clearTimeout(id),
    setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
    clearInterval: (id) => globalThis.clearInterval(id),
    // What the status tick hands its answers to, and the window's focus.
    noteWakeProgress,
    pollBugReportRequest,
    onWindowFocus: (fn) => globalThis.addEventListener?.("focus", fn),
  };
}

let d = realDeps();
// Answers of runs begun before the last stop() are dropped.
let generation = 0;
const busy = new Map();

// Runs `body` unless the previous run of the same tick still waits: stacked
// calls would let an older answer overwrite a newer one.
function single(name, body) {
  return async () => {
    if (busy.has(name)) return;
    const token = {};
    busy.set(name, token);
    const gen = generation;
    try {
      await body((patch) => {
        if (gen === generation) d.setState(patch);
      }, gen);
    } finally {
      if (busy.get(name) === token) busy.delete(name);
    }
  };
}

const call = (cmd, args) => {
  try {
    return Promise.resolve(args === undefined ? d.invoke(cmd) : d.invoke(cmd, args));
  } catch (e) {
    return Promise.reject(e);
  }
};
const answered = (r) => r.status === "fulfilled";

export const tickStatus = single("status", async (write, gen) => {
  const [host, viewer, perms, busyAnswer] = await Promise.allSettled([
    call("get_status"),
    call("get_viewer_status"),
    call("check_permissions"),
    call("get_viewer_host_busy"),
  ]);
  const s = d.getState();
  const patch = {};
  if (answered(host)) {
    patch.hostStatus = host.value;
    if (s.dismissedHostError != null && !(host.value && host.value.last_error)) patch.dismissedHostError = null;
  }
  if (answered(viewer)) {
    patch.viewerStatus = viewer.value;
    if (s.dismissedViewerError != null && !(viewer.value && viewer.value.last_error)) patch.dismissedViewerError = null;
  }
  if (answered(perms)) patch.permissions = perms.value;
  if (answered(busyAnswer)) patch.viewerHostBusy = busyAnswer.value;
  if (Object.keys(patch).length > 0) write(patch);
  if (gen !== generation) return;
  if (answered(viewer)) d.noteWakeProgress(viewer.value);
  Promise.resolve()
    .then(() => d.pollBugReportRequest(d.getState()))
    .catch(() => {});
  transferPanelTick(call).catch(() => {});
});

export const tickHistory = single("history", async (write) => {
  const rows = await call("get_session_history").catch(() => undefined);
  if (Array.isArray(rows)) write({ history: rows });
});

export const tickRemoteLoginServiceState = single("serviceState", async (write) => {
  const r = await Promise.allSettled([call("remote_login_service_state")]);
  if (answered(r[0])) write({ remoteLoginServiceState: String(r[0].value) });
});

export const tickServiceBinaryReport = single("serviceBinary", async (write) => {
  const report = await call("get_service_binary_report").catch(() => undefined);
  if (isRecord(report)) write({ serviceBinaryReport: report });
});

export const tickUpdates = single("updates", async (write) => {
  const [status, whatsNew, versions] = await Promise.allSettled([
    call("get_update_status"),
    call("get_whats_new"),
    call("list_versions"),
  ]);
  const patch = {};
  if (answered(status)) patch.updateStatus = status.value;
  if (answered(whatsNew)) patch.whatsNew = whatsNew.value;
  if (answered(versions) && Array.isArray(versions.value)) patch.versions = versions.value;
  if (Object.keys(patch).length > 0) write(patch);
});

export const tickPresence = single("presence", async (write) => {
  const s = d.getState();
  if (s.section !== "devices" && s.waking == null) return;
  const answer = await call("refresh_presence").catch(() => null);
  write({ presenceRefresh: foldPresenceRefresh(d.getState().presenceRefresh, answer) });
});

export const tickTailnetPeers = single("tailnetPeers", async (write) => {
  const s = d.getState();
  if (s.section !== "devices") return;
  if (s.tailnetPeers && s.tailnetPeers.status === "unsupported") return;
  const answer = await call("get_tailnet_peers").catch(() => undefined);
  if (isRecord(answer)) write({ tailnetPeers: answer });
});

export const tickAutoUpdateCountdown = single("countdown", async (write) => {
  const countdown = await Promise.allSettled([call("get_auto_update_countdown")]);
  if (!answered(countdown[0])) return;
  // Here null is a value: no countdown is running.
  write({ autoUpdateCountdown: countdown[0].value ?? null });
  const activity = await Promise.allSettled([call("get_auto_update_activity")]);
  if (answered(activity[0])) write({ autoUpdateActivity: activity[0].value ?? null });
});

// The settings record again (Settings was opened: what it shows, the tray
// among it, may have changed since the start); a failed read keeps it.
export function refreshSettings() {
  const gen = generation;
  return call("get_settings").then(
    (v) => {
      if (isRecord(v) && gen === generation) d.setState({ settings: v });
    },
    () => {},
  );
}

export function refreshWakeReadiness() {
  return call("refresh_wake_readiness").then(
    () => undefined,
    () => undefined,
  );
}

export function refreshWakeReadinessNow() {
  return call("refresh_wake_readiness_now").then(
    () => undefined,
    () => undefined,
  );
}

const timers = { intervals: [], timeouts: new Set() };

function settingsLoad(attempt) {
  const gen = generation;
  const write = (patch) => {
    if (gen === generation) d.setState(patch);
  };
  call("vpn_available").then(
    (available) => {
      if (!available) {
        write({ vpnAvailable: false });
        return;
      }
      call("vpn_admin_access_state").then(
        (adminState) => write({ vpnAvailable: true, vpnAdminState: adminState }),
        () => {},
      );
    },
    () => {},
  );
  Promise.allSettled(SETTINGS_READS.map((r) => call(r.cmd))).then((results) => {
    const patch = {};
    let missing = false;
    results.forEach((res, i) => {
      const read = SETTINGS_READS[i];
      const value = answered(res) ? read.as(res.value) : undefined;
      if (value === undefined) {
        if (read.retry) missing = true;
      } else {
        patch[read.field] = value;
      }
    });
    if (Object.keys(patch).length > 0) write(patch);
    if (missing && attempt < SETTINGS_RETRY_MS.length && gen === generation) {
      const id = d.setTimeout(() => {
        timers.timeouts.delete(id);
        settingsLoad(attempt + 1);
      }, SETTINGS_RETRY_MS[attempt]);
      timers.timeouts.add(id);
    }
  });
}

// Performs the start-up reads and installs every timer; returns stop(), which
// clears them and drops the answers still on their way.
export function startPolling(deps = {}) {
  d = { ...realDeps(), ...deps };
  settingsLoad(0);
  tickStatus();
  tickHistory();
  tickRemoteLoginServiceState().finally(() => tickServiceBinaryReport());
  refreshWakeReadiness();
  tickUpdates();
  const gen = generation;
  call("check_for_updates").then(
    (status) => {
      if (isRecord(status) && gen === generation) d.setState({ updateStatus: status });
    },
    () => {},
  );
  tickPresence().finally(() => tickTailnetPeers());
  const every = (fn, ms) => timers.intervals.push(d.setInterval(fn, ms));
  every(tickStatus, STATUS_MS);
  every(tickHistory, HISTORY_MS);
  every(tickRemoteLoginServiceState, HISTORY_MS);
  every(tickServiceBinaryReport, HISTORY_MS);
  every(tickUpdates, UPDATES_MS);
  every(tickPresence, PRESENCE_MS);
  every(tickTailnetPeers, TAILNET_PEERS_MS);
  tickAutoUpdateCountdown();
  every(tickAutoUpdateCountdown, COUNTDOWN_MS);
  startReadinessRefresh({
    collect: refreshWakeReadinessNow,
    getState: d.getState,
    on: (fn) => d.onWindowFocus(() => {
      if (gen === generation) fn();
    }),
    every,
  });
  let stopped = false;
  return function stop() {
    if (stopped) return;
    stopped = true;
    generation += 1;
    for (const id of timers.intervals) d.clearInterval(id);
    for (const id of timers.timeouts) d.clearTimeout(id);
    timers.intervals = [];
    timers.timeouts.clear();
    busy.clear();
  };
}
