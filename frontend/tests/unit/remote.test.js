import test from "node:test";
import assert from "node:assert/strict";
import { hostActionState, unpairControllerCopy } from "../../src/ui/panel/device.js";
import { identityRows } from "../../src/ui/panel/identityCard.js";
import { pairingOriginLabel, hasPairingOrigin } from "../../src/ui/pairingOriginLabels.js";
import { sessionControlsModel } from "../../src/model/sessionControls.js";
import { readinessChecklistView, pageTitle } from "../../src/model/readinessChecklist.js";
import { focusShouldCollect, noteFixOpened, startReadinessRefresh } from "../../src/model/readinessRefresh.js";

test("host action kinds", () => {
  const host = { device_id: "h1" };
  const rows = [
    [null, "connect"],
    [{ connection_state: { state: "idle" }, host_name: "h1" }, "connect"],
    [{ connection_state: "failed", host_name: "h1" }, "connect"],
    [{ connection_state: { state: "connecting" }, host_name: "h1" }, "connecting"],
    [{ connection_state: "streaming", host_name: "h1" }, "disconnect"],
    [{ connection_state: { state: "streaming" }, host_name: "h2" }, "busy"],
    [{ connection_state: "connecting", host_name: "h2" }, "busy-connecting"],
  ];
  for (const [vs, kind] of rows) assert.equal(hostActionState(host, vs), kind, JSON.stringify(vs));
  assert.equal(
    unpairControllerCopy({ nickname: "Bob", name: "b" }),
    "Unpair Bob?\n\nBob will lose access to this machine and be told to stop listing it. Pairing again needs a new code.",
  );
});

test("pairing origin labels", () => {
  const rows = [["qr ", "QR"], ["CODE", "Code"], ["tailnet", "Tailnet"], ["UNKNOWN", ""], [undefined, ""], ["other", ""]];
  for (const [origin, label] of rows) {
    assert.equal(pairingOriginLabel(origin), label);
    assert.equal(hasPairingOrigin(origin), label !== "");
  }
});

test("identity card rows", () => {
  const host = {
    scope: "host",
    device_id: "h1",
    name: "Box",
    key_fingerprint: null,
    paired_at: null,
    origin: "UNKNOWN",
    lan_url: null,
    can_wake: false,
    host_version: null,
    inventory: null,
  };
  assert.deepEqual(identityRows(host, [], 0).map((r) => `${r.key}=${r.value}`), [
    "Device name=Box",
    "Device ID=h1",
    "Role=Host",
    "LAN address=None on record",
    "Wake on LAN=Not available",
    "Host version=Not reported",
  ]);
  const withInventory = {
    ...host,
    inventory: { os_name: "macOS", os_version: null, hardware_model: null, chip: "M2", update_state: "available", update_seen_version: "1.2", build_sha: "abc" },
  };
  const rows = Object.fromEntries(identityRows(withInventory, [], 0).map((r) => [r.key, r.value]));
  assert.equal(rows["Operating system"], "macOS");
  assert.equal(rows.Machine, "M2");
  assert.equal(rows.Updates, "available (1.2)");
  assert.equal(rows.Build, "abc");
  const controller = { scope: "controller", device_id: "c1", name: "", status: "active", blocked: true, transport: "lan", origin: "qr" };
  const c = identityRows(controller, [{ client_device_id: "c1", end_unix: 1000 }], 1000 + 7200);
  assert.deepEqual(c.map((r) => `${r.key}=${r.value}`), [
    "Device name=—",
    "Device ID=c1",
    "Role=Controller",
    "Status=Blocked",
    "Paired via=QR",
    "Transport=LAN",
    "Last seen=2 hours ago",
  ]);
  assert.ok(!identityRows({ ...controller, blocked: false }, [], 0).some((r) => r.key === "Last seen"));
});

test("session control strip model", () => {
  const live = { connection_state: { state: "streaming" }, in_app_controls: true, view_only: true };
  assert.equal(sessionControlsModel({ ...live, connection_state: "connecting" }), null);
  assert.equal(sessionControlsModel({ ...live, in_app_controls: false }), null);
  assert.deepEqual(sessionControlsModel({ ...live, displays: ["A"] }).displays, []);
  const three = sessionControlsModel({ ...live, displays: ["A", 5, "B", "C"], display_selected: 7 });
  assert.deepEqual(three.displays.map((d) => d.selected), [false, false, false]);
  const slots = { ...live, remove_virtual_display: true, viewer_added_slots: [2, -1, "x", 4] };
  assert.deepEqual(sessionControlsModel(slots).removableSlots, []);
  assert.deepEqual(sessionControlsModel({ ...slots, view_only: false }).removableSlots, [2, 4]);
  assert.equal(sessionControlsModel({ ...live, view_only: false }).toggleLabel, "Release control");
});

test("readiness checklist view", () => {
  assert.equal(readinessChecklistView(undefined), null);
  assert.equal(readinessChecklistView([]), null);
  assert.equal(readinessChecklistView([null, { stage: 1 }]), null);
  const view = readinessChecklistView([
    { id: "mystery", stage: 7, state: "weird", detail: "d" },
    { id: "wired_link", stage: "2", state: "ok" },
    { id: "x", stage: "two", state: "ok" },
    { id: "fast_startup", stage: 1, state: "ok", fix_id: "" },
  ]);
  assert.deepEqual(view.stages.map((s) => [s.stage, s.title, s.items.map((i) => i.id)]), [
    [1, "Comes back after a power failure", ["fast_startup"]],
    [2, "Can be powered on remotely from off", ["wired_link"]],
    [null, "Other checks", ["mystery", "x"]],
  ]);
  const mystery = view.stages[2].items[0];
  assert.deepEqual([mystery.label, mystery.explanation, mystery.state, mystery.muted, mystery.control], ["mystery", "", "unknown", true, null]);
  assert.deepEqual(view.stages[0].items[0].control, { action: "open", fixId: "win.power_options", glyph: "↗", title: "Open Power Options" });

  const one = (entry, remote) => readinessChecklistView([{ stage: 1, ...entry }], { remote }).stages[0].items[0];
  assert.equal(one({ id: "fast_startup", state: "fix", fix_id: "win.bitlocker" }).control.fixId, "win.bitlocker");
  assert.equal(one({ id: "fast_startup", state: "fix", fix_id: "evil.page" }).control, null);
  const remoteFix = one({ id: "nic_wake_armed", state: "fix", fix_id: "win.device_manager" }, true);
  assert.deepEqual([remoteFix.control, remoteFix.hint, remoteFix.button], [null, "Open a session to this machine to fix it.", "session"]);
  const remoteWol = one({ id: "bios_wol", state: "unknown" }, true);
  assert.equal(remoteWol.control, null);
  assert.match(remoteWol.instructions, /^Restart the PC/);
  const localWol = one({ id: "bios_wol", state: "unknown" }, false);
  assert.equal(localWol.control.action, "copy");
  assert.equal(localWol.control.glyph, "⧉");
  for (const remote of [false, true]) {
    const ts = one({ id: "tailscale_unattended", state: "fix", fix_id: "tailscale.run_unattended_guide" }, remote);
    assert.equal(ts.control.fixId, "tailscale.run_unattended_guide");
    assert.equal(ts.instructions.split("\n").length, 7);
    const withheld = one({ id: "tailscale_unattended", state: "fix", fix_id: "" }, remote);
    assert.deepEqual([withheld.control, withheld.instructions], [null, ""]);
  }
  assert.equal(pageTitle("nope"), "Open settings");
});

test("readiness refresh: one collect per fix opened, the timer only while the panel shows", () => {
  let collects = 0;
  let focus = null;
  let tick = null;
  const state = { section: "devices", selectedKey: "this-machine", compact: false };
  startReadinessRefresh({ collect: () => (collects += 1), getState: () => state, on: (fn) => (focus = fn), every: (fn) => (tick = fn) });
  focus();
  assert.equal(collects, 0);
  noteFixOpened();
  focus();
  focus();
  assert.equal(collects, 1);
  assert.equal(focusShouldCollect(), false);
  tick();
  assert.equal(collects, 2);
  for (const patch of [{ section: "settings" }, { compact: true }, { selectedKey: "host:h" }]) {
    tick.call(null, Object.assign(state, { section: "devices", selectedKey: "this-machine", compact: false }, patch));
  }
  assert.equal(collects, 2);
});
