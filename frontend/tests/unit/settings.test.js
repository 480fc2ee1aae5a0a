import test from "node:test";
import assert from "node:assert/strict";
import * as M from "../../src/model/settings.js";

test("visible setting rows over capability combinations", () => {
  const base = { settings: null, tailnetVerification: undefined };
  const tail = ["peer-share-stats", "share-connection-stats", "reset-device-id", "remove-all-paired", "remove-corvane"];
  const middle = ["clipboard-sync", "allow-file-transfer", "add-folder", "allow-controller-delete"];
  const head = ["relay-url", "autostart", "host-on-launch", "auto-update-idle", "close-to-tray"];
  assert.deepEqual(M.visibleSettingRows(base), [...head, ...middle, ...tail]);
  assert.deepEqual(M.visibleSettingRows({ ...base, menuBarOnlySupported: true, tailnetVerification: { status: "unverified" } }), [
    ...head,
    "menu-bar-only",
    ...middle,
    "tailnet-verified-pairing",
    "connection-path",
    ...tail,
  ]);
  assert.deepEqual(M.visibleSettingRows({ ...base, tailnetVerification: { status: "unsupported" } }), [...head, ...middle, ...tail]);
  const everything = M.visibleSettingRows({
    settings: { remote_control_approval_supported: true },
    menuBarOnlySupported: true,
    stableDesktopSupported: true,
    remoteLoginSupported: true,
    remoteLoginServiceState: "running",
    vpnAvailable: true,
    tailnetVerification: { status: "verified" },
  });
  assert.deepEqual(everything.slice(5, 13), [
    "remember-remote-control-approval",
    "forget-remote-control-approval",
    "menu-bar-only",
    "stable-desktop",
    "desktop-takeover",
    "remote-login",
    "vpn-admin-access",
    "virtual-display",
  ]);
  assert.equal(everything.at(-1), "remove-corvane");
});

test("relay URL validity", () => {
  const rows = [
    ["", true],
    ["   ", true],
    ["ws://a", true],
    ["WSS://relay.example", true],
    ["  wss://relay.example  ", true],
    ["ws://", false],
    ["http://relay", false],
    ["relay.example", false],
  ];
  for (const [value, valid] of rows) assert.equal(M.relayUrlValid(value), valid, JSON.stringify(value));
});

test("folders subtitle and checked values", () => {
  assert.equal(M.addedFolderSubtitle(undefined), M.ADD_FOLDER_READING);
  assert.equal(M.addedFolderSubtitle([]), M.ADD_FOLDER_EMPTY);
  assert.equal(M.addedFolderSubtitle([{ id: "1", display: "Photos", available: false }]), null);
  assert.equal(M.allowFileTransferChecked("true"), false);
  assert.equal(M.allowFileTransferChecked(true), true);
  assert.equal(M.allowControllerDeleteChecked(1), false);
  assert.match(M.allowControllerDeleteHelp(true), /Recycle Bin/);
  assert.match(M.allowControllerDeleteHelp(false), /the Trash/);
});

test("Tailscale card and connection path", () => {
  const down = { status: "verified", verified: true, can_verify: false, login_name: "a@x", magic_dns_suffix: "t.ts.net", path_policy: "automatic" };
  assert.deepEqual([M.tailnetPillText(down), M.tailnetPillClass(down), M.tailnetUnverifyOperable(down)], ["Tailscale not running", "pill pill-mute", true]);
  const unverifiedDown = { status: "unverified", verified: false, can_verify: false, path_policy: "automatic" };
  assert.equal(M.tailnetVerifyOperable(unverifiedDown), false);
  assert.deepEqual(
    M.CONNECTION_PATH_CHOICES.map((c) => M.connectionPathChoiceOperable(unverifiedDown, c.token)),
    [true, false, true],
  );
  const neverRelay = { ...unverifiedDown, path_policy: "never_relay" };
  assert.deepEqual(M.CONNECTION_PATH_CHOICES.map((c) => M.connectionPathChoiceOperable(neverRelay, c.token)), [false, true, true]);
  assert.equal(M.connectionPathSelected({ path_policy: "sometimes" }), null);
  const changed = { status: "identity-changed", verified: true, can_verify: true, login_name: "b@y", magic_dns_suffix: null };
  assert.deepEqual([M.tailnetPillText(changed), M.tailnetPillClass(changed)], ["b@y", "pill pill-ember"]);
  assert.equal(M.tailnetVerificationStatusLine(changed, "This computer"), "This computer is signed in as a different account (b@y) — verify again.");
  const lines = [
    [{ status: "verified", login_name: null }, "Verified with Tailscale on this computer."],
    [{ status: "verified", login_name: "a@x" }, "Verified · a@x"],
    [{ status: "unverified", login_name: "" }, "This computer is signed into Tailscale — use this identity for pairing?"],
    [{ status: "not-detected" }, "Tailscale not detected on this computer."],
    [{ status: "brand-new-token" }, "Tailscale did not answer. Use a code to pair."],
  ];
  for (const [row, line] of lines) assert.equal(M.tailnetVerificationStatusLine(row), line);
  assert.equal(M.tailnetPillText({ can_verify: true, login_name: null, magic_dns_suffix: "t.ts.net" }), "t.ts.net");
  assert.equal(M.tailnetDirectRefusalMessage("Verify With Tailscale First"), "Verify with Tailscale first.");
  assert.equal(M.tailnetDirectRefusalMessage("disk full"), "Could not change this setting: disk full");
});
