import test from "node:test";
import assert from "node:assert/strict";
import { getState } from "../../src/state.js";
import { startPolling } from "../../src/poll.js";
import { fakeClock, fakeInvoke, fakeStore, settle, FAIL, HOLD } from "./fakes.js";

const INITIAL = structuredClone(getState());

function run(table, statePatch = {}, hooks = {}) {
  const clock = fakeClock();
  const invoke = fakeInvoke(table, clock);
  const store = fakeStore(INITIAL);
  Object.assign(store.state, statePatch);
  const stop = startPolling({
    invoke,
    getState: store.getState,
    setState: store.setState,
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
    setInterval: clock.setInterval,
    clearInterval: clock.clearInterval,
    onWindowFocus: () => {},
    ...hooks,
  });
  return { clock, invoke, store, stop };
}

const HOST = { device_id: "h1", last_error: null, accepting: true };
const VIEWER = { hosts: [], last_error: null };

// One row per tick: the table of answers, the state before, the time to run,
// and what must hold afterwards.
const rows = [
  {
    name: "status answers are written in one patch",
    table: { get_status: HOST, get_viewer_status: VIEWER, check_permissions: { screen_recording: "granted", accessibility: "denied" }, get_viewer_host_busy: { active: false, severity: null } },
    check: ({ store }) => {
      assert.deepEqual(store.state.hostStatus, HOST);
      assert.deepEqual(store.state.viewerStatus, VIEWER);
      assert.equal(store.state.permissions.accessibility, "denied");
      assert.deepEqual(store.state.viewerHostBusy, { active: false, severity: null });
      const statusPatches = store.writes.filter((w) => "hostStatus" in w);
      assert.ok(statusPatches.every((w) => "viewerStatus" in w && "permissions" in w));
    },
  },
  {
    name: "a failed viewer status keeps its value and skips the wake cycle",
    table: { get_status: HOST, get_viewer_status: FAIL },
    before: { viewerStatus: { hosts: ["kept"] } },
    check: ({ store, woke }) => {
      assert.deepEqual(store.state.hostStatus, HOST);
      assert.deepEqual(store.state.viewerStatus, { hosts: ["kept"] });
      assert.equal(woke.length, 0);
    },
  },
  {
    name: "dismissal markers clear once the errors are gone, stay while they show",
    table: { get_status: HOST, get_viewer_status: { last_error: { code: "x" } } },
    before: { dismissedHostError: "e1", dismissedViewerError: "e2" },
    check: ({ store }) => {
      assert.equal(store.state.dismissedHostError, null);
      assert.equal(store.state.dismissedViewerError, "e2");
    },
  },
  {
    name: "the status tick drives the transfer panel and the report drain",
    table: { get_status: HOST, transfer_panel_tick: null },
    ms: 1000,
    check: ({ invoke, reports }) => {
      assert.equal(invoke.count("transfer_panel_tick"), 3);
      assert.equal(reports.length, 3);
    },
  },
  {
    name: "history is written only as a list",
    table: { get_session_history: { not: "a list" } },
    before: { history: [1] },
    check: ({ store }) => assert.deepEqual(store.state.history, [1]),
  },
  {
    name: "history list lands",
    table: { get_session_history: [{ id: 1 }] },
    check: ({ store }) => assert.deepEqual(store.state.history, [{ id: 1 }]),
  },
  {
    name: "service state is a string, a failure writes nothing, the report follows it",
    table: { remote_login_service_state: "unsupported", get_service_binary_report: { needs_attention: false, detail: "d" } },
    check: ({ store, invoke }) => {
      assert.equal(store.state.remoteLoginServiceState, "unsupported");
      assert.equal(store.state.serviceBinaryReport.detail, "d");
      const [state] = invoke.calls.filter((c) => c.cmd === "remote_login_service_state");
      const [report] = invoke.calls.filter((c) => c.cmd === "get_service_binary_report");
      assert.ok(invoke.calls.indexOf(state) < invoke.calls.indexOf(report));
    },
  },
  {
    name: "updates: answered records written, versions only as a list",
    table: { get_update_status: { state: "idle" }, get_whats_new: { version: "0.0.103", body: "b" }, list_versions: "nope", check_for_updates: FAIL },
    before: { versions: ["old"] },
    check: ({ store }) => {
      assert.equal(store.state.updateStatus.state, "idle");
      assert.equal(store.state.whatsNew.body, "b");
      assert.deepEqual(store.state.versions, ["old"]);
    },
  },
  {
    name: "the start-up update check writes its record",
    // The check answers after the updates tick, as a real feed request does.
    table: {
      get_update_status: { state: "idle" },
      check_for_updates: async () => {
        for (let i = 0; i < 10; i += 1) await null;
        return { state: "up-to-date" };
      },
    },
    check: ({ store }) => assert.equal(store.state.updateStatus.state, "up-to-date"),
  },
  {
    name: "presence fold counts a failure",
    table: { refresh_presence: FAIL },
    check: ({ store }) => assert.deepEqual(store.state.presenceRefresh, { failures: 1, atUnix: null, gate: null }),
  },
  {
    name: "presence and tailnet peers are gated on the devices section",
    table: { refresh_presence: { refreshed: true, at_unix: 5 }, get_tailnet_peers: { status: "ok", peers: [] } },
    before: { section: "settings" },
    ms: 60000,
    check: ({ invoke, store }) => {
      assert.equal(invoke.count("refresh_presence"), 0);
      assert.equal(invoke.count("get_tailnet_peers"), 0);
      assert.equal(store.state.presenceRefresh, null);
    },
  },
  {
    name: "a wake cycle keeps presence asked outside devices",
    table: { refresh_presence: { refreshed: true, at_unix: 7.9 } },
    before: { section: "history", waking: { deviceId: "h", statusLine: "", done: true } },
    ms: 30000,
    check: ({ invoke, store }) => {
      assert.equal(invoke.count("refresh_presence"), 2);
      assert.deepEqual(store.state.presenceRefresh, { failures: 0, atUnix: 7, gate: null });
    },
  },
  {
    name: "tailnet peers answering unsupported are asked once",
    table: { get_tailnet_peers: { status: "unsupported", peers: [] } },
    ms: 60000,
    check: ({ invoke, store }) => {
      assert.equal(invoke.count("get_tailnet_peers"), 1);
      assert.equal(store.state.tailnetPeers.status, "unsupported");
    },
  },
  {
    name: "tailnet peers are asked every 10 s otherwise",
    table: { get_tailnet_peers: { status: "ok", peers: [] } },
    ms: 30000,
    check: ({ invoke }) => assert.equal(invoke.count("get_tailnet_peers"), 4),
  },
  {
    name: "countdown none writes null and activity follows",
    table: { get_auto_update_countdown: null, get_auto_update_activity: { state: "installing", version: "1" } },
    before: { autoUpdateCountdown: { version: "1", remaining_s: 3 } },
    check: ({ store }) => {
      assert.equal(store.state.autoUpdateCountdown, null);
      assert.equal(store.state.autoUpdateActivity.state, "installing");
    },
  },
  {
    name: "a failed countdown leaves both values and asks no activity",
    table: { get_auto_update_countdown: FAIL, get_auto_update_activity: null },
    before: { autoUpdateCountdown: { version: "1", remaining_s: 3 }, autoUpdateActivity: { state: "countdown" } },
    check: ({ store, invoke }) => {
      assert.deepEqual(store.state.autoUpdateCountdown, { version: "1", remaining_s: 3 });
      assert.deepEqual(store.state.autoUpdateActivity, { state: "countdown" });
      assert.equal(invoke.count("get_auto_update_activity"), 0);
    },
  },
  {
    name: "a held get_status gets no second call",
    table: { get_status: HOLD },
    ms: 3000,
    check: ({ invoke }) => assert.equal(invoke.count("get_status"), 1),
  },
];

for (const row of rows) {
  test(`poll: ${row.name}`, async () => {
    const woke = [];
    const reports = [];
    const { clock, invoke, store, stop } = run(row.table, row.before, {
      noteWakeProgress: (v) => woke.push(v),
      pollBugReportRequest: (s) => reports.push(s),
    });
    await settle();
    if (row.ms) await clock.advance(row.ms);
    try {
      row.check({ store, invoke, woke, reports });
    } finally {
      stop();
    }
  });
}

test("poll: a missing bridge changes nothing but the presence fold; settings make five passes", async () => {
  const { clock, invoke, store, stop } = run({});
  await clock.advance(20000);
  stop();
  const changed = Object.keys(store.state).filter(
    (k) => JSON.stringify(store.state[k]) !== JSON.stringify(INITIAL[k]),
  );
  assert.deepEqual(changed, ["presenceRefresh"]);
  assert.deepEqual(store.state.presenceRefresh, { failures: 1, atUnix: null, gate: null });
  assert.deepEqual(invoke.times("get_settings"), [0, 400, 1600, 4600, 12600]);
  assert.deepEqual(invoke.times("vpn_available"), [0, 400, 1600, 4600, 12600]);
});

test("poll: the settings load converts answers, and a failed read of the second group alone retries nothing", async () => {
  const table = {
    get_settings: { default_relay_url: "wss://r", relay_url_override: null, effective_relay_url: "wss://r" },
    stable_desktop_supported: false,
    get_autostart: 1,
    get_host_on_launch: false,
    get_stable_desktop: false,
    get_close_to_tray: false,
    menu_bar_only_supported: true,
    get_menu_bar_only: false,
    remote_login_supported: false,
    get_remote_login_enabled: false,
    remote_login_service_state: "unsupported",
    get_clipboard_auto_sync: FAIL,
    get_allow_file_transfer: true,
    get_allow_controller_delete: false,
    host_added_folders: "not a list",
    get_tailnet_verification: { status: "unsupported" },
    get_peer_share_stats: true,
    get_share_connection_stats: false,
    get_auto_update_when_idle: false,
    vpn_available: true,
    vpn_admin_access_state: "unsupported",
  };
  const { clock, invoke, store, stop } = run(table);
  await clock.advance(20000);
  stop();
  assert.equal(invoke.count("get_settings"), 1);
  assert.equal(store.state.settings.default_relay_url, "wss://r");
  assert.equal(store.state.autostart, true);
  assert.equal(store.state.closeToTray, false);
  assert.equal(store.state.menuBarOnlySupported, true);
  assert.equal(store.state.autoUpdateWhenIdle, false);
  assert.equal(store.state.allowFileTransfer, true);
  assert.ok(!("clipboardAutoSync" in store.state));
  assert.ok(!("addedFolders" in store.state));
  assert.deepEqual(store.state.tailnetVerification, { status: "unsupported" });
  assert.equal(store.state.vpnAvailable, true);
  assert.equal(store.state.vpnAdminState, "unsupported");
});

test("poll: stop() clears every timer and drops answers still on their way", async () => {
  const { clock, invoke, store, stop } = run({ get_status: HOLD });
  await settle();
  stop();
  assert.equal(clock.pending(), 0);
  for (const resolve of invoke.held) resolve(HOST);
  await settle();
  assert.equal(store.state.hostStatus, null);
});
