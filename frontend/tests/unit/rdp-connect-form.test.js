// The RDP connect sheet's form on a small fake page: a saved computer fills
// every row, and what a submit sends is that computer again with what was
// changed; the VPN choices and the jump host's rows follow their controls.
import test from "node:test";
import assert from "node:assert/strict";
import { installPage, answerDialogs, input, FakeEvent } from "./fakeDom.js";
import { fakeInvoke, settle } from "./fakes.js";
import { initSheet, closeSheet } from "../../src/ui/sheet.js";
import { openRdpConnectSheet } from "../../src/ui/rdpConnect.js";

const SAVED = {
  id: "p1",
  name: "Lab",
  host: "fe80::1",
  port: 3390,
  username: "bob",
  domain: "CORP",
  security: "tls_only",
  desktop_size: { kind: "fixed", width: 1600, height: 900 },
  display: { screen_mode: 2, use_multimon: true, selected_monitors: [1, 0], desktop_scale_factor: 150, keyboard_layout: 0x813 },
  remember_password: true,
  reach_via_vpn_profile: "gone",
  reach_via_ssh: null,
};

function page(table) {
  const doc = installPage();
  initSheet();
  const dialogs = answerDialogs(doc);
  const sent = [];
  const invoke = fakeInvoke({
    rdp_credential_store_status: { available: true },
    "plugin:window|available_monitors": [
      { name: "Left", size: { width: 1920, height: 1080 } },
      { name: "Right", size: { width: 1920, height: 1080 } },
    ],
    vpn_available: true,
    vpn_list_profiles: [{ id: "v1", name: "Office" }],
    vpn_disconnect: null,
    rdp_start_session: (args) => {
      sent.push(structuredClone(args.req));
      return null;
    },
    ...table,
  });
  globalThis.__CORVANE__ = { invoke };
  const $ = (id) => doc.getElementById(id);
  return { doc, invoke, dialogs, sent, $ };
}

const optionTexts = (select) => select.children.map((o) => o.textContent);

test("a saved computer fills every row, and a submit sends it back with the changes", async () => {
  const { $, sent } = page();
  openRdpConnectSheet(SAVED, () => {});
  await settle();
  const form = ["rdp-name", "rdp-address", "rdp-username", "rdp-domain", "rdp-security", "rdp-size", "rdp-scale", "rdp-keyboard"].map((id) => $(id).value);
  assert.deepEqual(form, ["Lab", "[fe80::1]:3390", "bob", "CORP", "tls_only", "1600x900", "150", String(0x813)]);
  assert.equal(optionTexts($("rdp-size")).at(-1), "Fixed size 1600 × 900");
  assert.equal(optionTexts($("rdp-keyboard")).at(-1), "0x813");
  assert.deepEqual([$("rdp-fullscreen").checked, $("rdp-multimon").checked, $("rdp-remember").checked], [true, true, true]);
  assert.equal($("rdp-primary-monitor").textContent, "Primary monitor: 2");
  assert.deepEqual([$("rdp-monitor-0").checked, $("rdp-monitor-1").checked], [true, true]);
  // The linked VPN profile is gone: it stays chosen and says so.
  assert.deepEqual(optionTexts($("rdp-vpn")), ["DRAFT: Direct connection", "DRAFT: Office", "DRAFT: Linked VPN profile is missing"]);
  assert.deepEqual([$("rdp-vpn").value, $("rdp-vpn").disabled], ["gone", false]);

  // Unticking the primary makes the other one primary; go direct and connect.
  $("rdp-monitor-1").click();
  assert.equal($("rdp-primary-monitor").textContent, "Primary monitor: 1");
  $("rdp-vpn").value = "";
  input($("rdp-password"), "pw");
  $("rdp-connect").click();
  await settle();
  assert.equal(sent.length, 1);
  const { password, ...req } = sent[0];
  assert.equal(password, "pw");
  assert.deepEqual(req, {
    profile_id: "p1",
    name: "Lab",
    address: "[fe80::1]:3390",
    username: "bob",
    domain: "CORP",
    security: "tls_only",
    desktop_size: { kind: "fixed", width: 1600, height: 900 },
    display: { screen_mode: 2, use_multimon: true, selected_monitors: [0], desktop_scale_factor: 150, keyboard_layout: 0x813 },
    remember_password: true,
    save_profile: true,
    reach_via_ssh: null,
    ssh_password: null,
    reach_via_vpn_profile: "",
  });
  assert.equal($("rdp-password").value, "");
  closeSheet();
});

test("without VPN its rows are hidden and no choice is sent; a new computer starts empty", async () => {
  const { $, sent } = page({ vpn_available: false });
  openRdpConnectSheet(null, () => {});
  await settle();
  assert.deepEqual(["rdp-name", "rdp-address", "rdp-username", "rdp-scale"].map((id) => $(id).value), ["", "", "", ""]);
  assert.deepEqual([$("rdp-size").value, $("rdp-keyboard").value, $("rdp-security").value], ["match_window", "0", "auto"]);
  assert.equal($("rdp-vpn").closest(".box").hidden, true);
  assert.ok(["vpn-username", "vpn-password", "vpn-otp", "vpn-key-password"].every((id) => $(id).closest(".box").hidden));
  input($("rdp-address"), "10.0.0.4");
  input($("rdp-username"), "alice");
  $("rdp-connect").click();
  await settle();
  assert.equal(Object.hasOwn(sent[0], "reach_via_vpn_profile"), false);
  assert.deepEqual(sent[0].desktop_size, { kind: "match_window" });
  assert.deepEqual(sent[0].display.selected_monitors, []);
  closeSheet();
});

test("the jump host's rows follow the switch and the authentication, and a change drops the typed secret", async () => {
  const { $ } = page({ vpn_available: false });
  openRdpConnectSheet(null, () => {});
  await settle();
  const shown = () => ["rdp-ssh-host", "rdp-ssh-user", "rdp-ssh-auth", "rdp-ssh-key", "rdp-ssh-password", "rdp-ssh-remember"].map((id) => !$(id).closest(".box").hidden);
  assert.deepEqual(shown(), [false, false, false, false, false, false]);
  $("rdp-ssh-enabled").click();
  assert.deepEqual(shown(), [true, true, true, false, false, false]);
  const auth = $("rdp-ssh-auth");
  for (const [kind, rows] of [
    ["key_file", [true, true, true, true, true, true]],
    ["password", [true, true, true, false, true, true]],
  ]) {
    input($("rdp-ssh-password"), "secret");
    auth.value = kind;
    auth.dispatchEvent(new FakeEvent("change"));
    assert.deepEqual(shown(), rows, kind);
    assert.equal($("rdp-ssh-password").value, "", kind);
  }
  closeSheet();
});
