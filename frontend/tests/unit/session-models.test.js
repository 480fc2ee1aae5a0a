import test from "node:test";
import assert from "node:assert/strict";
import { desktopStateBanner, desktopStateOf, showsSecureAttentionAction } from "../../src/model/desktopState.js";
import { clipboardToggleVerdict, firstRejectionReason, sendNowReachedSomeone, clipboardImageLine } from "../../src/model/clipboard.js";
import { connectArgs } from "../../src/actions/session.js";

test("secure desktop by platform x state", () => {
  const rows = [
    ["Linux", 1, "This host is locked. Type the password to unlock it.", false],
    ["linux", "2", "This host is at its login screen. Type the password to sign in.", false],
    ["Linux", 3, null, false],
    ["MACOS", 2, "This Mac is at the login window. Type the password to sign in.", false],
    ["macOS", 3, "This Mac is showing a secure prompt. Respond on the host.", false],
    [null, 1, "This host is locked. Send Ctrl+Alt+Del, then type the password to unlock it.", true],
    ["Windows", "2", "This host is at the Windows login screen. Send Ctrl+Alt+Del, then type the password to sign in.", true],
    ["Windows", 3, "This host is showing a Windows security prompt (UAC). Respond on the host, or send Ctrl+Alt+Del.", true],
    ["Windows", 0, null, false],
    ["Windows", undefined, null, false],
    ["Windows", "x", null, false],
  ];
  for (const [host_platform, desktop_state, text, sas] of rows) {
    const v = { host_platform, desktop_state };
    assert.equal(desktopStateBanner(v), text, JSON.stringify(v));
    assert.equal(showsSecureAttentionAction(v), sas, JSON.stringify(v));
  }
  assert.equal(desktopStateOf(null), 0);
});

test("clipboard verdicts and the image line", () => {
  const ok = { status: "fulfilled" };
  const no = (reason) => ({ status: "rejected", reason });
  assert.equal(clipboardToggleVerdict([ok, ok]), "applied");
  assert.equal(clipboardToggleVerdict([ok, no("viewer not running")]), "partial");
  assert.equal(firstRejectionReason([ok, no("viewer not running")]), "viewer not running");
  assert.equal(clipboardToggleVerdict([no("a"), no("b")]), "rejected");
  assert.equal(clipboardToggleVerdict([]), "rejected");
  assert.equal(clipboardToggleVerdict(null), "rejected");
  assert.equal(sendNowReachedSomeone([]), false);
  assert.equal(sendNowReachedSomeone([no("a"), ok]), true);
  assert.equal(clipboardImageLine({ clipboard_image: "Sending 40%" }, { clipboard_image: "Receiving 10%" }), "Hosting: Sending 40% · Viewing: Receiving 10%");
  assert.equal(clipboardImageLine(null, { clipboard_image: "Receiving 10%" }), "Receiving 10%");
  assert.equal(clipboardImageLine({ clipboard_image: null }, null), null);
});

test("connect arguments", () => {
  assert.deepEqual(connectArgs({ device_id: "h", lan_url: "" }), { hostDeviceId: "h", endpoint: null });
  assert.deepEqual(connectArgs({ device_id: "h", lan_url: null }), { hostDeviceId: "h", endpoint: null });
  assert.deepEqual(connectArgs({ device_id: "h", lan_url: "ws://10.0.0.2:47823/ws" }), { hostDeviceId: "h", endpoint: "ws://10.0.0.2:47823/ws" });
});
