import test from "node:test";
import assert from "node:assert/strict";
import { bannerModel, errorIdentity } from "../../src/ui/banners.js";
import { pathRefusalCard, PATH_REFUSAL_REASONS } from "../../src/model/pathRefusal.js";
import { hostBusyNote, viewerHostBusyNote } from "../../src/model/hostBusy.js";
import { serviceBinaryProblem } from "../../src/model/serviceBinary.js";
import { autoUpdateActivityText } from "../../src/model/updates.js";
import { parseWindowState, serializeWindowState, clampToMonitors, fullWindowMinimum } from "../../src/model/window.js";

const NOW = 1000000;
const keys = (state) => bannerModel(state, NOW).map((b) => b.key);

test("banners: one row per case, and the order of all twelve", () => {
  const err = (message, at) => ({ message, at_unix: at });
  const rows = [
    ["expired request", { hostStatus: { pending_pairing: { sas: "123456", expires_at_unix: NOW } } }, []],
    ["code-scan request", { hostStatus: { pending_pairing: { shows_sas: false, client_name: "" } } }, ["pending-pairing"]],
    ["digits request without digits", { hostStatus: { pending_pairing: { sas: "" } } }, []],
    ["no grants needed", { permissions: { screen_recording: "not_required", accessibility: "granted" } }, []],
    ["dismissed host error", { hostStatus: { last_error: err("boom", 5) }, dismissedHostError: "5|boom" }, []],
    ["same error raised later", { hostStatus: { last_error: err("boom", 6) }, dismissedHostError: "5|boom" }, ["host-error"]],
    ["activity hides update", { autoUpdateActivity: { state: "downloading", version: "2" }, updateStatus: { state: "available", latest: "2" } }, ["auto-update-activity"]],
    ["countdown hides activity, update stays hidden", { autoUpdateCountdown: { version: "2", remaining_s: 9 }, autoUpdateActivity: { state: "installing" }, updateStatus: { state: "available", latest: "2" } }, ["auto-update-countdown"]],
    ["update", { updateStatus: { state: "ready", latest: "2" } }, ["update"]],
    ["service binary while unsupported", { remoteLoginServiceState: "unsupported", serviceBinaryReport: { needs_attention: true, detail: "x" } }, []],
  ];
  for (const [name, state, want] of rows) assert.deepEqual(keys(state), want, name);

  const all = {
    hostStatus: {
      pending_pairing: { sas: "123456" },
      last_error: err("host failed", 1),
      session: { state: "streaming" },
      media: { abr: { host_busy: true } },
    },
    autoUpdateCountdown: null,
    autoUpdateActivity: { state: "failed" },
    permissions: { screen_recording: "denied", accessibility: "denied" },
    remoteLoginSupported: true,
    remoteLoginEnabled: true,
    remoteLoginServiceState: "installed-not-running",
    serviceBinaryReport: { needs_attention: true, detail: "  The service program is stale.  " },
    viewerStatus: { desktop_state: 1, host_platform: "Windows", last_error: err("refused", 2), refusal_reason: "host_tailnet_offline", host_name: "h1" },
    viewerHostBusy: { active: true },
    updateStatus: { state: "available", latest: "9" },
  };
  const model = bannerModel(all, NOW);
  assert.deepEqual(model.map((b) => b.key), [
    "pending-pairing",
    "auto-update-activity",
    "permissions",
    "remote-login-stopped",
    "service-binary",
    "host-error",
    "desktop-state",
    "host-busy",
    "viewer-host-busy",
    "viewer-error-path-host_tailnet_offline",
  ]);
  const perms = model.find((b) => b.key === "permissions");
  assert.equal(
    perms.text,
    "Corvane cannot host this machine: the X display cannot be opened and this X server has no XTEST extension, so remote input cannot be injected.",
  );
  assert.equal(perms.actionLabel, undefined);
  assert.equal(model.find((b) => b.key === "service-binary").text, "The service program is stale.");
  const refusal = model.at(-1);
  assert.deepEqual([refusal.actionLabel, ...refusal.actions.map((a) => a.label)], ["Dismiss", "How to turn on Run unattended ↗", "Use the relay this time"]);
  // No banner carries digits or a ticking number.
  const counting = { ...all, autoUpdateCountdown: { version: "2.0.1", remaining_s: 42 } };
  for (const b of bannerModel(counting, NOW)) {
    assert.ok(!b.text.includes("123456") && !/\b42\b/.test(b.text), b.text);
  }
  const linuxLocked = bannerModel({ viewerStatus: { desktop_state: 1, host_platform: "Linux" } }, NOW)[0];
  assert.deepEqual([linuxLocked.text, linuxLocked.actionLabel], ["This host is locked. Type the password to unlock it.", undefined]);
  const onlyScreen = bannerModel({ permissions: { screen_recording: "denied", accessibility: "not_required" } }, NOW)[0];
  assert.equal(onlyScreen.text, "Corvane cannot host this machine: the X display cannot be opened.");
  assert.equal(errorIdentity(err("m", 3)), "3|m");
});

test("path refusal card per token x host id", () => {
  for (const reason of [...PATH_REFUSAL_REASONS, "something_new"]) {
    for (const host of ["h1", "  ", null]) {
      const card = pathRefusalCard({ last_error: { message: "x" }, refusal_reason: ` ${reason} `, host_name: host });
      assert.equal(card.reason, reason);
      assert.equal(card.guide, reason === "host_tailnet_offline" ? "tailscale.run_unattended_guide" : null);
      assert.equal(card.relayOnce, host === "h1");
    }
  }
  assert.equal(pathRefusalCard({ last_error: null, refusal_reason: "host_offline" }), null);
  assert.equal(pathRefusalCard({ last_error: { message: "x" }, refusal_reason: "  " }), null);
});

test("busy notes, service binary, activity text", () => {
  assert.equal(hostBusyNote({ session: { state: "streaming" }, media: { abr: {} } }), null);
  assert.equal(hostBusyNote({ session: { state: "streaming" }, media: { abr: { host_busy: "true" } } }), null);
  assert.ok(hostBusyNote({ session: { state: "streaming" }, media: { abr: { host_busy: true } } }));
  assert.equal(hostBusyNote({ session: { state: "idle" }, media: { abr: { host_busy: true } } }), null);
  assert.equal(viewerHostBusyNote({ active: "true" }), null);
  assert.ok(viewerHostBusyNote({ active: true }));
  const report = { needs_attention: true, detail: " d " };
  for (const [svc, want] of [["not-installed", null], ["unsupported", null], ["running", "d"], ["unknown", "d"]]) {
    assert.equal(serviceBinaryProblem({ remoteLoginServiceState: svc, serviceBinaryReport: report }), want);
  }
  assert.equal(serviceBinaryProblem({ remoteLoginServiceState: "running", serviceBinaryReport: { needs_attention: true, detail: " " } }), null);
  assert.equal(autoUpdateActivityText({ state: "downloading" }), "Corvane is downloading an update. It will install and restart when this machine is idle.");
  assert.equal(autoUpdateActivityText({ state: "postponed", version: "1" }), null);
});

test("window record and clamp", () => {
  assert.equal(parseWindowState('{"v":2,"compact":true}'), null);
  assert.equal(parseWindowState('{"v":1,"compact":"true"}'), null);
  assert.equal(parseWindowState("not json"), null);
  assert.deepEqual(parseWindowState('{"v":1,"compact":true,"full":{"width":0,"height":5,"x":1,"y":1},"compactPos":{"x":-1440,"y":0},"extra":1}'), {
    compact: true,
    full: null,
    compactPos: { x: -1440, y: 0 },
  });
  assert.equal(parseWindowState('{"v":1,"compact":false,"full":[1,2,3,4]}').full, null);
  assert.equal(serializeWindowState({ compact: 1 }), '{"v":1,"compact":true,"full":null,"compactPos":null}');
  const area = { x: 0, y: 0, width: 1920, height: 1080 };
  const rows = [
    ["unplugged monitor", { x: 3000, y: 100, width: 400, height: 480 }, [area], { x: 1520, y: 100 }],
    ["top edge above the area", { x: 100, y: -10, width: 400, height: 480 }, [area], { x: 100, y: 0 }],
    ["100 wide overlap", { x: 1820, y: 100, width: 400, height: 480 }, [area], { x: 1520, y: 100 }],
    ["120 x 32 overlap stays", { x: 1800, y: 1048, width: 400, height: 480 }, [area], { x: 1800, y: 1048 }],
    ["larger than the area", { x: -100, y: -20, width: 4000, height: 3000 }, [area], { x: 0, y: 0 }],
    ["no areas", { x: 0, y: 0, width: 10, height: 10 }, [], null],
  ];
  for (const [name, rect, areas, want] of rows) assert.deepEqual(clampToMonitors(rect, areas), want, name);
  assert.equal(fullWindowMinimum("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15").width, 656);
  assert.equal(fullWindowMinimum("Mozilla/5.0 (Windows NT 10.0)").width, 980);
  assert.equal(fullWindowMinimum("Mozilla/5.0 (Macintosh; Intel Mac OS X)").width, 980);
});
