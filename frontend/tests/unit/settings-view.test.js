// The Settings pane on a small fake page over a scripted invoke: what each
// press sends, what it keeps when the backend refuses, what a press in
// flight shows, and when the pane draws again.
import test from "node:test";
import assert from "node:assert/strict";
import { installPage, answerDialogs, input, key, FakeEvent } from "./fakeDom.js";
import { fakeInvoke, settle, FAIL, HOLD } from "./fakes.js";
import { buildRow, renderSettings, settingsDeps, REMOVE_ALL_UNAVAILABLE_TEXT } from "../../src/ui/settings.js";
import { getState, setState } from "../../src/state.js";
import * as M from "../../src/model/settings.js";

const INITIAL = structuredClone(getState());
const SETTINGS = { effective_relay_url: "wss://relay.example", default_relay_url: "wss://relay.example", relay_url_override: null };

// A fresh page, store and scripted invoke; `answers` says how the in-page
// confirmations are answered (OK when it runs out).
function page(table = {}, patch = {}, answers = []) {
  const doc = installPage();
  const dialogs = answerDialogs(doc, answers);
  const invoke = fakeInvoke(table);
  const reports = [];
  settingsDeps.invoke = invoke;
  settingsDeps.refreshServiceBinaryReport = async () => {
    reports.push(getState().remoteLoginServiceState);
  };
  setState({ ...structuredClone(INITIAL), section: "settings", settings: SETTINGS, ...patch });
  const row = (id) => {
    const node = buildRow(id, getState());
    doc.getElementById("inspector").replaceChildren(node);
    return node;
  };
  return { doc, invoke, dialogs, reports, row };
}

const lastCall = (invoke) => {
  const { cmd, args } = invoke.calls.at(-1);
  return { cmd, args };
};

// The switches whose command takes {enabled} and whose value lives in one
// field of the state: row id, field, command, the failure's opening words.
const SWITCHES = [
  ["autostart", "autostart", "set_autostart", "Could not change autostart: "],
  ["host-on-launch", "hostOnLaunch", "set_host_on_launch", "Could not change this setting: "],
  ["auto-update-idle", "autoUpdateWhenIdle", "set_auto_update_when_idle", "Could not change this setting: "],
  ["close-to-tray", "closeToTray", "set_close_to_tray", "Could not change this setting: "],
  ["menu-bar-only", "menuBarOnly", "set_menu_bar_only", "Could not change this setting: "],
  ["stable-desktop", "stableDesktop", "set_stable_desktop", "Could not change this setting: "],
  ["allow-file-transfer", "allowFileTransfer", "set_allow_file_transfer", "Could not change file transfer: "],
  ["allow-controller-delete", "allowControllerDelete", "set_allow_controller_delete", "Could not change that setting: "],
  ["peer-share-stats", "peerShareStats", "set_peer_share_stats", "Could not change this setting: "],
  ["share-connection-stats", "shareConnectionStats", "set_share_connection_stats", "Could not change this setting: "],
];

test("each switch sends its command, keeps the answer, and is put back when refused", async () => {
  for (const [id, field, command, failure] of SWITCHES) {
    const { invoke, dialogs, row } = page({ [command]: null }, { [field]: false });
    row(id).querySelector("input").click();
    await settle();
    assert.deepEqual(lastCall(invoke), { cmd: command, args: { enabled: true } }, id);
    assert.equal(getState()[field], true, id);
    assert.deepEqual(dialogs, [], id);

    const refused = page({ [command]: FAIL }, { [field]: false });
    const box = refused.row(id).querySelector("input");
    box.click();
    await settle();
    assert.equal(getState()[field], false, id);
    assert.equal(box.checked, false, id);
    assert.deepEqual(refused.dialogs, [`${failure}${command} failed`], id);
  }
});

test("a switch not read yet says so and takes no press", () => {
  const { row } = page({}, { settings: null, allowFileTransfer: undefined });
  for (const id of ["autostart", "allow-file-transfer"]) {
    const node = row(id);
    assert.equal(node.querySelector(".box-sub").textContent, "Reading the current value…", id);
    assert.equal(node.querySelector("input").disabled, true, id);
  }
});

test("a switch in flight shows the value being set, disabled, and sends once", async () => {
  const { invoke, row } = page({ set_autostart: HOLD }, { autostart: false });
  row("autostart").querySelector("input").click();
  await settle();
  const during = row("autostart").querySelector("input");
  assert.deepEqual([during.checked, during.disabled], [true, true]);
  during.click();
  assert.equal(invoke.count("set_autostart"), 1);
  invoke.held.shift()(null);
  await settle();
  const after = row("autostart").querySelector("input");
  assert.deepEqual([after.checked, after.disabled, getState().autostart], [true, false, true]);
});

test("the relay URL: refused forms, Enter saves, and what a failure keeps", async () => {
  const saved = { ...SETTINGS, relay_url_override: "wss://mine.example", effective_relay_url: "wss://mine.example" };
  const cases = [
    { name: "a non-WebSocket address", typed: "http://relay", sends: null, saveEnabled: false },
    { name: "a scheme and nothing after it", typed: "ws://", sends: null, saveEnabled: false },
    { name: "trimmed and saved, then read back", typed: "  wss://mine.example ", table: { set_relay_url: null, get_settings: saved }, sends: "wss://mine.example", settings: saved, draft: null },
    { name: "an empty field goes back to the default", typed: "", table: { set_relay_url: null, get_settings: SETTINGS }, sends: "", settings: SETTINGS, draft: null },
    { name: "a refused save keeps the draft", typed: "wss://mine.example", table: { set_relay_url: FAIL }, sends: "wss://mine.example", settings: SETTINGS, draft: "wss://mine.example", alert: "Could not save the relay URL: set_relay_url failed" },
    { name: "a failed read-back keeps the old record", typed: "wss://mine.example", table: { set_relay_url: null, get_settings: FAIL }, sends: "wss://mine.example", settings: SETTINGS, draft: null },
  ];
  for (const c of cases) {
    const { invoke, dialogs, row } = page(c.table);
    const node = row("relay-url");
    const field = node.querySelector("#relay-url-input");
    input(field, c.typed);
    if (c.saveEnabled === false) {
      assert.equal(node.querySelector("button").disabled, true, c.name);
      assert.equal(node.querySelector(".field-error").hidden, false, c.name);
    }
    key(field, "Enter");
    await settle();
    const sent = invoke.calls.filter((k) => k.cmd === "set_relay_url").map((k) => k.args.url);
    assert.deepEqual(sent, c.sends === null ? [] : [c.sends], c.name);
    if (c.sends === null) continue;
    assert.deepEqual(getState().settings, c.settings, c.name);
    assert.equal(getState().relayUrlDraft, c.draft, c.name);
    assert.deepEqual(dialogs, c.alert ? [c.alert] : [], c.name);
  }
});

test("clipboard sharing is set on both halves; a half that refuses is said", async () => {
  const partial = `Clipboard sharing was saved for the part of Corvane that is running. The other half will pick it up when it next starts. (set_viewer_clipboard_auto_sync failed)`;
  const cases = [
    [null, null, true, []],
    [null, FAIL, true, [partial]],
    [FAIL, FAIL, false, ["Could not change clipboard sharing: set_clipboard_auto_sync failed"]],
  ];
  for (const [host, viewer, kept, alerts] of cases) {
    const { dialogs, row } = page({ set_clipboard_auto_sync: host, set_viewer_clipboard_auto_sync: viewer }, { clipboardAutoSync: false });
    const box = row("clipboard-sync").querySelector("input");
    box.click();
    await settle();
    assert.equal(getState().clipboardAutoSync, kept);
    assert.equal(box.checked, kept);
    assert.deepEqual(dialogs, alerts);
  }
  // Send now: one half that takes it is enough.
  for (const [host, viewer, alerts] of [
    [null, FAIL, []],
    [FAIL, FAIL, ["Nothing to send the clipboard to — this machine is not in a session right now."]],
  ]) {
    const { dialogs, row } = page({ send_clipboard: host, send_viewer_clipboard: viewer }, { clipboardAutoSync: true });
    row("clipboard-sync").querySelector("button").click();
    await settle();
    assert.deepEqual(dialogs, alerts);
  }
});

test("added folders: adding and removing read the list again; a refusal is said", async () => {
  const folder = { id: "f1", display: "Photos", available: true };
  const gone = { id: "f2", display: "Old", available: false };
  let { invoke, dialogs, row } = page({ add_host_folder: null, host_added_folders: [folder] }, { addedFolders: [] });
  let node = row("add-folder");
  assert.ok(node.textContent.includes(M.ADD_FOLDER_EMPTY));
  node.querySelector("button").click();
  await settle();
  assert.deepEqual(invoke.calls.map((k) => k.cmd), ["add_host_folder", "host_added_folders"]);
  assert.deepEqual(getState().addedFolders, [folder]);

  ({ invoke, dialogs, row } = page({ remove_host_folder: FAIL }, { addedFolders: [folder, gone] }));
  node = row("add-folder");
  assert.ok(node.textContent.includes(M.ADD_FOLDER_VANISHED));
  const removes = node.querySelectorAll("button").filter((b) => b.textContent === M.ADD_FOLDER_REMOVE);
  assert.equal(removes.length, 2);
  removes[1].click();
  await settle();
  assert.deepEqual(lastCall(invoke), { cmd: "remove_host_folder", args: { id: "f2" } });
  assert.deepEqual(dialogs, ["Could not remove that folder: remove_host_folder failed"]);
  assert.deepEqual(getState().addedFolders, [folder, gone]);
});

test("remote login: installing and removing set the service state and read its report", async () => {
  const { dialogs, reports, row } = page(
    { install_remote_login_service: "running", uninstall_remote_login_service: FAIL },
    { remoteLoginSupported: true, remoteLoginEnabled: false, remoteLoginServiceState: "not-installed" },
  );
  row("remote-login").querySelector("input").click();
  await settle();
  assert.deepEqual([getState().remoteLoginEnabled, getState().remoteLoginServiceState], [true, "running"]);
  const box = row("remote-login").querySelector("input");
  box.click();
  await settle();
  assert.deepEqual([getState().remoteLoginEnabled, getState().remoteLoginServiceState, box.checked], [true, "running", true]);
  assert.deepEqual(dialogs, ["uninstall_remote_login_service failed"]);
  assert.deepEqual(reports, ["running", "running"]);
});

test("confirmed actions ask first and say what came back", async () => {
  const resetAsk = "Reset this machine's device ID? Every paired device will have to pair again.";
  const removeAsk = "Remove every paired controller from this machine? They will be told, so this machine stops appearing in their device lists.";
  const cases = [
    { id: "reset-device-id", table: { reset_device_id: "NEW-ID" }, answers: [true], sent: 1, alerts: [resetAsk, "This machine's device ID is now NEW-ID. Restart Corvane Desktop to finish — until then it keeps using the previous ID. Every device paired to this machine must pair again."] },
    { id: "reset-device-id", table: { reset_device_id: "NEW-ID" }, answers: [false], sent: 0, alerts: [resetAsk] },
    { id: "reset-device-id", table: { reset_device_id: FAIL }, answers: [true], sent: 1, alerts: [resetAsk, "Reset failed: reset_device_id failed"] },
    { id: "remove-all-paired", table: { remove_all_paired_clients: "2 controllers were removed." }, answers: [true], sent: 1, alerts: [removeAsk, "2 controllers were removed."] },
  ];
  for (const c of cases) {
    const { invoke, dialogs, row } = page(c.table, {}, c.answers);
    row(c.id).querySelector("button").click();
    await settle();
    assert.equal(invoke.calls.length, c.sent, c.id);
    assert.deepEqual(dialogs, c.alerts, c.id);
  }
  // On a machine the service hosts, removing controllers is refused with the reason.
  const { row } = page({}, { remoteLoginSupported: true, remoteLoginServiceState: "running" });
  const b = row("remove-all-paired").querySelector("button");
  assert.deepEqual([b.disabled, b.title], [true, REMOVE_ALL_UNAVAILABLE_TEXT]);
  // Removing Corvane says it is working, disabled, until it answers.
  const removing = page({ remove_corvane: HOLD });
  removing.row("remove-corvane").querySelector("button").click();
  await settle();
  const busy = removing.row("remove-corvane").querySelector("button");
  assert.deepEqual([busy.textContent, busy.disabled], ["Removing…", true]);
  removing.invoke.held.shift()("Removed.");
  await settle();
  assert.equal(removing.row("remove-corvane").querySelector("button").textContent, "Remove Corvane");
  assert.equal(removing.dialogs.at(-1), "Removed.");
});

test("the viewer self-test runs against the chosen paired host", async () => {
  const hosts = [
    { device_id: "h1", name: "Alpha", lan_url: "ws://10.0.0.2:9000" },
    { device_id: "h2", nickname: "Bee" },
  ];
  const report = { ok: true };
  const { doc, invoke } = page({ run_viewer_self_test: report }, { viewerStatus: { paired_hosts: hosts } });
  renderSettings();
  const picker = doc.getElementById("selftest-host");
  assert.deepEqual(picker.children.map((o) => o.textContent), ["Alpha", "Bee"]);
  picker.value = "h2";
  picker.dispatchEvent(new FakeEvent("change"));
  doc.querySelectorAll("button").find((b) => b.textContent === "Viewer self-test").click();
  await settle();
  assert.deepEqual(lastCall(invoke), { cmd: "run_viewer_self_test", args: { hostDeviceId: "h2", endpoint: null } });
  assert.deepEqual(getState().selfTest, report);
  renderSettings();
  assert.equal(doc.querySelector("pre.selftest").textContent, JSON.stringify(report, null, 2));

  // With no paired host there is nothing to pick and nothing to run.
  const none = page({}, { viewerStatus: { paired_hosts: [] } });
  renderSettings();
  assert.equal(none.doc.getElementById("selftest-host").disabled, true);
  assert.equal(none.doc.querySelectorAll("button").find((b) => b.textContent === "Viewer self-test").disabled, true);
});

test("the pane draws again only when what it shows changes, and never under the operator's typing", () => {
  const { doc } = page({}, { autostart: false });
  const inspector = doc.getElementById("inspector");
  renderSettings();
  const first = inspector.firstChild;
  assert.ok(first);
  renderSettings();
  assert.equal(inspector.firstChild, first);
  setState({ autostart: true });
  renderSettings();
  assert.notEqual(inspector.firstChild, first);

  // Typing in the relay field: no rebuild while it has the focus; the draft
  // is kept by the rebuild that follows.
  const field = doc.getElementById("relay-url-input");
  field.focus();
  input(field, "wss://typed");
  const during = inspector.firstChild;
  setState({ hostOnLaunch: true });
  renderSettings();
  assert.equal(inspector.firstChild, during);
  field.blur();
  renderSettings();
  assert.notEqual(inspector.firstChild, during);
  assert.equal(doc.getElementById("relay-url-input").value, "wss://typed");

  // Leaving the section forgets the drawing: coming back draws afresh.
  setState({ section: "devices" });
  renderSettings();
  setState({ section: "settings" });
  const before = inspector.firstChild;
  renderSettings();
  assert.notEqual(inspector.firstChild, before);
});
