import test from "node:test";
import assert from "node:assert/strict";
import { hostReadiness, relayUnreachable } from "../../src/model/hostReadiness.js";
import { relayDownForPairing } from "../../src/ui/pairing.js";
import { hostingSwitchTexts } from "../../src/ui/hostingSwitch.js";
import { wakeReadinessView } from "../../src/model/wakeReadiness.js";
import { pendingPairingPrompt, thisMachineNoun, thisMachineNounIsDraft, limitPairingCode } from "../../src/model/pairingPrompt.js";
import { duration, countdown, throughput, relativeTime, absoluteDate } from "../../src/model/format.js";
import { serviceOwnsHosting, remoteLoginHostingProblem, remoteLoginNotHosting } from "../../src/model/remoteLogin.js";

test("hosting ladder and the switch's words", () => {
  const rows = [
    [{ key: "this-machine" }, "unknown", "Checking…", ""],
    [{ accepting: false, device_id: "d", relay: "connected" }, "paused", "Not accepting connections", "This machine is not reachable. Turn this on to allow connections."],
    [{ accepting: true, device_id: null, relay: "connected" }, "starting", "Starting…", "Hosting is on, but the host runtime has not started yet."],
    [{ accepting: true, device_id: "d", relay: "disconnected" }, "connecting", "Connecting…", "Hosting is on, but this machine is not registered with the relay — devices outside this network cannot reach it yet."],
    [{ accepting: true, device_id: "d", relay: "connecting" }, "connecting", "Connecting…", "Hosting is on. Registering with the relay so devices outside this network can reach this machine…"],
    [{ accepting: true, device_id: "d", relay: "odd" }, "connecting", "Connecting…", "Hosting is on. Registering with the relay so devices outside this network can reach this machine…"],
    [{ accepting: true, device_id: "d", relay: "connected" }, "ready", "Accepting connections", "Other devices can pair with and connect to this machine."],
    [
      { accepting: true, device_id: "d", relay: "connecting", relay_unreachable: { url: "wss://10.0.0.5:8443/ws", error: "Connection refused" } },
      "connecting",
      "Relay unreachable",
      "Hosting is on, but the relay at wss://10.0.0.5:8443/ws does not answer (Connection refused): devices outside this network cannot reach this machine, and no other desktop can pair with it by code. Check Relay URL in Settings and that the relay is running.",
    ],
  ];
  for (const [self, kind, title, line] of rows) {
    assert.equal(hostReadiness(self), kind);
    assert.deepEqual(hostingSwitchTexts(self), { title, line });
  }
});

test("a relay that does not answer, as the host status tells it", () => {
  const down = { url: "wss://r/ws", error: "timed out" };
  assert.deepEqual(relayUnreachable({ relay: "connecting", relay_unreachable: down }), down);
  assert.deepEqual(relayUnreachable({ relay: "disconnected", relay_unreachable: { url: "wss://r/ws" } }), { url: "wss://r/ws", error: "" });
  // A registered relay wins over a stale record; no record, no trouble.
  assert.equal(relayUnreachable({ relay: "connected", relay_unreachable: down }), null);
  assert.equal(relayUnreachable({ relay: "connecting", relay_unreachable: null }), null);
  assert.equal(relayUnreachable({ relay: "connecting", relay_unreachable: ["x"] }), null);
  assert.equal(relayUnreachable(null), null);
  assert.equal(
    relayDownForPairing(down),
    "The relay at wss://r/ws cannot be reached (timed out), so no other desktop can pair with this machine by code right now. Check Relay URL in Settings and that the relay is running.",
  );
});

test("wake readiness view", () => {
  assert.equal(wakeReadinessView(null), null);
  assert.equal(wakeReadinessView({ report: 5 }), null);
  assert.equal(wakeReadinessView({ report: "  \n \n" }), null);
  const muted = wakeReadinessView({ report: " Wakes from sleep \n\n", wake_capable: true, magic_packet: null });
  assert.equal(muted.severity, "info");
  assert.deepEqual(muted.lines, ["Wakes from sleep"]);
  assert.deepEqual(muted.badges.map((b) => [b.key, b.state, b.label, b.fixId]), [
    ["wired_link", "mute", "Ethernet unknown", null],
    ["magic_packet", "mute", "Magic packet unknown", "win.device_manager"],
  ]);
  const blocked = wakeReadinessView({ report: "ok\nThe adapter is blocked from OS power management.", wake_capable: true, wired_link: true, magic_packet: false });
  assert.equal(blocked.severity, "warn");
  assert.deepEqual(blocked.badges.map((b) => b.label), ["Ethernet linked", "Magic packet off"]);
  assert.equal(wakeReadinessView({ report: "x", wake_capable: false }).severity, "warn");
});

test("approval sentence: the foreign_account x node x login grid and the other origins", () => {
  const E = "Approve only if you are expecting this device right now.";
  const base = "Phone is asking to pair with this machine over Tailscale.";
  const rows = [
    [{ node_name: "box", login_name: "a@x", foreign_account: true }, ` Tailscale says it is box, signed in to a different Tailscale account (a@x).`],
    [{ node_name: "box", login_name: "a@x", foreign_account: false }, ` Tailscale says it is box, signed in to the same Tailscale account as this machine (a@x).`],
    [{ node_name: "box", foreign_account: true }, ` Tailscale says it is box, signed in to a different Tailscale account.`],
    [{ node_name: "box", login_name: "a@x" }, ` Tailscale says it is box.`],
    [{ login_name: "a@x", foreign_account: false }, ` Tailscale says it is signed in to the same Tailscale account as this machine (a@x).`],
    [{ login_name: "a@x" }, ``],
    [null, ``],
  ];
  for (const [tailnet, says] of rows) {
    const pp = { client_name: "Phone", shows_sas: false, origin: "tailnet", tailnet };
    assert.deepEqual(pendingPairingPrompt(pp), { text: `${base}${says} ${E}`, draft: false }, JSON.stringify(tailnet));
  }
  assert.equal(
    pendingPairingPrompt({ sas: "123456", client_name: "\u202Eenohp" }).text,
    "\uFFFDenohp is asking to pair with this machine. Approve it only if it is showing these same digits:",
  );
  assert.equal(
    pendingPairingPrompt({ sas: "123456" }).text,
    "A device is asking to pair with this machine. Approve it only if it is showing these same digits:",
  );
  assert.equal(
    pendingPairingPrompt({ client_name: "P", shows_sas: false, origin: "qr" }).text,
    `P is asking to pair with this machine. It scanned this machine's QR code, so there are no digits to compare. ${E}`,
  );
  assert.equal(
    pendingPairingPrompt({ client_name: "P", shows_sas: false, origin: "code" }).text,
    `P is asking to pair with this machine. There are no digits to compare. ${E}`,
  );
  // Two machines may share a name: the asking one's short id goes beside it.
  assert.equal(
    pendingPairingPrompt({ sas: "123456", client_name: "vm", client_device_id: "b6663e68-1111-4000-8000-000000000000" }).text,
    "vm (b6663e68) is asking to pair with this machine. Approve it only if it is showing these same digits:",
  );
  assert.equal(
    pendingPairingPrompt({ sas: "123456", client_device_id: " c5 " }).text,
    "A device (c5) is asking to pair with this machine. Approve it only if it is showing these same digits:",
  );
});

test("this machine's noun by user agent", () => {
  const rows = [
    ["Mozilla/5.0 (X11; Linux x86_64; Mac OS X) AppleWebKit", "This computer"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64)", "This PC"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "This Mac"],
    ["Mozilla/5.0 (X11; CrOS x86_64)", "This computer"],
    ["", "This computer"],
    [undefined, "This computer"],
  ];
  for (const [ua, noun] of rows) assert.equal(thisMachineNoun(ua), noun, String(ua));
  assert.equal(thisMachineNounIsDraft("This Mac"), false);
  assert.equal(thisMachineNounIsDraft("This box"), true);
});

test("format.js", () => {
  const durations = [[0, "0:00"], [59, "0:59"], [60, "1:00"], [3599, "59:59"], [3600, "1:00:00"], [3661.9, "1:01:01"], [-5, "0:00"]];
  for (const [s, want] of durations) assert.equal(duration(s), want, String(s));
  assert.equal(countdown(100.9, 100), "Expired");
  assert.equal(countdown(100, 100), "Expired");
  assert.equal(countdown(160, 100), "1:00 left");
  assert.equal(throughput(12000), "1.5");
  const relative = [[0, "Just now"], [59, "Just now"], [60, "1 minute ago"], [120, "2 minutes ago"], [3599, "59 minutes ago"], [3600, "1 hour ago"], [7200, "2 hours ago"], [86400, "1 day ago"], [172800, "2 days ago"], [-30, "Just now"]];
  for (const [ago, want] of relative) assert.equal(relativeTime(1000000 - ago, 1000000), want, String(ago));
  const march = new Date(2026, 2, 7, 12, 0).getTime() / 1000;
  assert.equal(absoluteDate(march), "7 March 2026");
});

test("host service state: never hosting by service without remote-login support", () => {
  const rows = [
    [{ remoteLoginSupported: false, remoteLoginServiceState: "running", remoteLoginEnabled: true }, false, null],
    [{ remoteLoginSupported: true, remoteLoginServiceState: "running" }, true, null],
    [{ remoteLoginSupported: true, remoteLoginServiceState: "unknown" }, true, "Corvane could not check its background service, so this machine may not be hosting."],
    [{ remoteLoginSupported: true, remoteLoginServiceState: "installed-not-running", remoteLoginEnabled: true }, false, "Remote login is on but the Corvane background service is not running — this machine is not hosting."],
    [{ remoteLoginSupported: true, remoteLoginServiceState: "unknown", updateStatus: { state: "downloading" } }, true, null],
  ];
  for (const [state, owns, problem] of rows) {
    assert.equal(serviceOwnsHosting(state), owns);
    assert.equal(remoteLoginHostingProblem(state), problem);
  }
  assert.equal(remoteLoginNotHosting(rows[3][0]), true);
  assert.equal(remoteLoginNotHosting(rows[2][0]), false);
});

test("the pairing code field keeps blanks around a 6-character code and cuts a longer one", () => {
  const rows = [
    ["", ""],
    ["12345", "12345"],
    ["123456", "123456"],
    [" 123456 ", " 123456 "],
    ["\t123456\n", "\t123456\n"],
    ["1234567", "123456"],
    [" 1234567 ", "123456"],
    [undefined, ""],
  ];
  for (const [typed, kept] of rows) assert.equal(limitPairingCode(typed), kept, JSON.stringify(typed));
});
