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

// The rows behind capabilities, on a fake page with each capability on: their
// texts, and what a change calls and keeps.
test("capability rows: stable desktop, screen takeover, remote login, VPN admin, virtual display", async () => {
  const { installPage, answerDialogs } = await import("./fakeDom.js");
  const { fakeInvoke, settle, FAIL } = await import("./fakes.js");
  const { buildRow } = await import("../../src/ui/settings.js");
  const { getState, setState } = await import("../../src/state.js");
  const doc = installPage();
  const dialogs = answerDialogs(doc);
  let invoke = fakeInvoke({
    set_stable_desktop: null,
    request_desktop_takeover: null,
    install_remote_login_service: "running",
    uninstall_remote_login_service: null,
    get_service_binary_report: { needs_attention: false },
    vpn_set_admin_access: FAIL,
    vpn_admin_access_state: "installed-not-running",
    toggle_virtual_display: null,
  });
  globalThis.__CORVANE__ = { invoke };
  setState({
    settings: { effective_relay_url: "wss://r" },
    stableDesktopSupported: true,
    remoteLoginSupported: true,
    vpnAvailable: true,
    stableDesktop: false,
    remoteLoginEnabled: false,
    remoteLoginServiceState: "installed-not-running",
    vpnAdminState: "running",
    hostStatus: { virtual_display: { on: true, plugged: true, reason: "headless", detail: "Driver 1.2." } },
  });
  const row = (id) => {
    const node = buildRow(id, getState());
    doc.getElementById("inspector").replaceChildren(node);
    return node;
  };
  const texts = (node) => [node.querySelector(".box-title").textContent, node.querySelector(".box-sub").textContent];

  let node = row("stable-desktop");
  assert.deepEqual(texts(node), [M.STABLE_DESKTOP_LABEL, M.STABLE_DESKTOP_HELP]);
  node.querySelector("input").click();
  await settle();
  assert.deepEqual(invoke.calls.at(-1), { cmd: "set_stable_desktop", args: { enabled: true }, at: 0 });
  assert.equal(getState().stableDesktop, true);

  node = row("desktop-takeover");
  assert.deepEqual(texts(node), [M.DESKTOP_TAKEOVER_LABEL, M.DESKTOP_TAKEOVER_HELP]);
  assert.equal(node.querySelector("button").className, "btn-danger");
  node.querySelector("button").click();
  await settle();
  assert.equal(dialogs.at(-1), M.DESKTOP_TAKEOVER_CONFIRM);
  assert.equal(invoke.count("request_desktop_takeover"), 1);

  node = row("remote-login");
  assert.equal(
    node.querySelector(".box-sub").textContent,
    `${M.REMOTE_LOGIN_HELP} The service is installed but is not running — restart this machine, or start "Corvane Remote Login Host" in Services.`,
  );
  node.querySelector("input").click();
  await settle();
  assert.deepEqual([getState().remoteLoginEnabled, getState().remoteLoginServiceState], [true, "running"]);
  assert.equal(invoke.count("get_service_binary_report"), 1);
  assert.equal(row("remote-login").querySelector(".box-sub").textContent, M.REMOTE_LOGIN_HELP);
  row("remote-login").querySelector("input").click();
  await settle();
  assert.deepEqual([getState().remoteLoginEnabled, getState().remoteLoginServiceState], [false, "not-installed"]);
  assert.equal(invoke.count("get_service_binary_report"), 2);

  node = row("vpn-admin-access");
  assert.deepEqual(texts(node), [M.VPN_ADMIN_LABEL, M.VPN_ADMIN_HELP]);
  assert.equal(node.querySelector("input").checked, true);
  node.querySelector("input").click(); // turning it off fails: the state is read again
  await settle();
  assert.equal(getState().vpnAdminState, "installed-not-running");
  assert.equal(dialogs.at(-1), "DRAFT: vpn_set_admin_access failed");
  node = row("vpn-admin-access");
  assert.deepEqual([node.querySelector(".box-sub").textContent, node.querySelector("input").checked], [M.VPN_ADMIN_FAILED_HELP, false]);

  node = row("virtual-display");
  assert.deepEqual(texts(node), [
    M.VIRTUAL_DISPLAY_LABEL,
    `${M.VIRTUAL_DISPLAY_HELP} A virtual monitor is plugged in right now because no display was detected; it is removed when the session ends. Driver 1.2.`,
  ]);
  assert.equal(node.querySelector("input").checked, true);
  node.querySelector("input").click();
  await settle();
  assert.equal(invoke.count("toggle_virtual_display"), 1);
  setState({ hostStatus: null });
  assert.equal(row("virtual-display").querySelector("input").disabled, true);
  for (const [reason, sentence] of [
    ["toggle", " A virtual monitor is plugged in right now because this switch is on; turning it off removes it."],
    ["viewer-added", " A virtual monitor is plugged in right now because a viewer added one; it is removed when the session ends."],
    [undefined, " A virtual monitor is plugged in right now."],
  ]) {
    assert.equal(M.virtualDisplayPluggedSentence({ plugged: true, reason }), sentence);
  }
  assert.equal(M.virtualDisplayPluggedSentence({ plugged: false, reason: "toggle" }), "");

  // The Tailscale card says its state and its help in one line.
  setState({ tailnetVerification: { status: "verified", verified: true, can_verify: true, login_name: "a@x" } });
  node = row("tailnet-verified-pairing");
  assert.deepEqual(
    node.querySelectorAll(".box-sub").map((n) => n.textContent),
    [`Verified · a@x ${M.TAILNET_VERIFICATION_HELP}`],
  );
  setState({
    settings: null,
    stableDesktopSupported: false,
    remoteLoginSupported: false,
    vpnAvailable: false,
    remoteLoginServiceState: "unknown",
    tailnetVerification: undefined,
  });
});
