import test from "node:test";
import assert from "node:assert/strict";
import { getState, setState } from "../../src/state.js";
import {
  wake,
  wakeClock,
  noteWakeProgress,
  wakeStatusLine,
  wakeExpiredLine,
  WAKE_EXPIRED_TEXT,
  WAKE_EXPIRED_UNOBSERVED_TEXT,
} from "../../src/actions/session.js";
import { fakeClock, fakeInvoke, fakeStore, settle } from "./fakes.js";

const INITIAL = structuredClone(getState());

test("wake status lines", () => {
  const rows = [
    [null, "Wake request sent."],
    [{ relay: { status: "proxied", proxy_count: 1 } }, "Wake relayed via 1 nearby device."],
    [{ relay: { status: "proxied", proxy_count: 2 } }, "Wake relayed via 2 nearby devices."],
    [{ relay: { status: "already_online" } }, "Host is already online."],
    [{ relay: { status: "not_wakeable", detail: "no MAC" } }, "Host is not wakeable via relay (no MAC)."],
    [{ relay: { status: "not_wakeable", detail: "" } }, "Host is not wakeable via relay."],
    [{ relay: { status: "no_proxy" } }, "No awake device on the host's network can relay the wake."],
    [{ relay: { status: "rate_limited" } }, "Wake was just requested — waiting for the host."],
    [{ relay: { status: "unknown", detail: "odd" } }, "odd"],
    [{ relay: { status: "unknown", detail: "" } }, "Wake request sent."],
    [{ relay: null, local_sent: true, relay_skipped: "a relay session is active" }, "Sent local wake broadcast only — a relay session is active."],
    [{ relay: null, local_sent: true, relay_skipped: null }, "Sent local wake broadcast."],
    [{ relay: null, local_sent: false, relay_skipped: null, local_error: "no route" }, "no route"],
    [{ relay: null, local_sent: false }, "Wake did not go out."],
  ];
  for (const [outcome, line] of rows) assert.equal(wakeStatusLine(outcome), line);
  assert.equal(wakeExpiredLine({ failures: 0, atUnix: 970, gate: null }, 1000), WAKE_EXPIRED_TEXT);
  assert.equal(wakeExpiredLine({ failures: 0, atUnix: 910, gate: null }, 1000), WAKE_EXPIRED_UNOBSERVED_TEXT);
  assert.equal(wakeExpiredLine(null, 1000), WAKE_EXPIRED_UNOBSERVED_TEXT);
});

// A bridge whose wake_host answers are released by the test, one at a time.
function heldBridge() {
  const pending = [];
  globalThis.__CORVANE__ = {
    invoke: (cmd, args) =>
      new Promise((resolve, reject) => pending.push({ cmd, id: args && args.deviceId, resolve, reject })),
  };
  return pending;
}

test("wake cycle: supersede, late answers, resends, completion and expiry", async (t) => {
  const clock = fakeClock();
  Object.assign(wakeClock, clock);
  const pending = heldBridge();
  t.after(() => delete globalThis.__CORVANE__);

  // A second press before the first answer: the first's answer and failure change nothing.
  setState({ waking: null, wakeReady: "old", presenceRefresh: null });
  const first = wake({ device_id: "h1" });
  assert.deepEqual(getState().waking, { deviceId: "h1", statusLine: "Waking…", done: false });
  assert.equal(getState().wakeReady, null);
  const second = wake({ device_id: "h2" });
  pending[0].reject("late failure");
  await first;
  assert.deepEqual(getState().waking, { deviceId: "h2", statusLine: "Waking…", done: false });
  pending[1].resolve({ relay: { status: "no_proxy" } });
  await second;
  assert.equal(getState().waking.statusLine, "No awake device on the host's network can relay the wake.");
  await clock.advance(30000);
  assert.deepEqual(pending.slice(2).map((p) => p.id), ["h2"]);
  pending[2].resolve({ relay: { status: "rate_limited" } });
  await settle();
  assert.equal(getState().waking.statusLine, "Wake was just requested — waiting for the host.");

  // The host shows online at 45 s: the cycle ends, Connect is highlighted, a late answer is dropped.
  await clock.advance(15000);
  noteWakeProgress({ paired_hosts: [{ device_id: "h2", online: true }] });
  assert.equal(getState().waking, null);
  assert.equal(getState().wakeReady, "h2");
  await clock.advance(60000);
  assert.equal(pending.length, 3);

  // A first send that fails installs no timers.
  const failing = wake({ device_id: "h3" });
  pending[3].reject("no paired host h3");
  await failing;
  assert.deepEqual(getState().waking, { deviceId: "h3", statusLine: "Wake failed: no paired host h3", done: true });
  await clock.advance(200000);
  assert.equal(pending.length, 4);

  // Expiry after two minutes without fresh presence.
  const expiring = wake({ device_id: "h4" });
  pending[4].resolve(null);
  await expiring;
  for (let i = 0; i < 3; i += 1) {
    await clock.advance(30000);
    pending[pending.length - 1].resolve(null);
  }
  await clock.advance(30000);
  assert.deepEqual(getState().waking, { deviceId: "h4", statusLine: WAKE_EXPIRED_UNOBSERVED_TEXT, done: true });
  const sends = pending.length;
  await clock.advance(120000);
  assert.equal(pending.length, sends);
});

// The ten-minute net behind a fix page: through the real poll loop on a
// virtual clock, readiness is collected again exactly every 600000 ms while
// this machine's panel shows, never while it is hidden, and once on the first
// window focus after a fix page opened.
test("readiness refresh: every 600000 ms while the panel shows, once on focus after a fix", async (t) => {
  const { startPolling } = await import("../../src/poll.js");
  const { noteFixOpened } = await import("../../src/model/readinessRefresh.js");
  const clock = fakeClock();
  const invoke = fakeInvoke({ refresh_wake_readiness: null, refresh_wake_readiness_now: null }, clock);
  const store = fakeStore(INITIAL);
  Object.assign(store.state, { section: "devices", selectedKey: "this-machine", compact: false });
  let focus = () => {};
  const stop = startPolling({
    invoke,
    getState: store.getState,
    setState: store.setState,
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
    setInterval: clock.setInterval,
    clearInterval: clock.clearInterval,
    onWindowFocus: (fn) => (focus = fn),
    noteWakeProgress: () => {},
    pollBugReportRequest: () => {},
  });
  t.after(stop);
  await clock.advance(599999);
  assert.deepEqual(invoke.times("refresh_wake_readiness_now"), []);
  await clock.advance(1);
  await clock.advance(600000);
  assert.deepEqual(invoke.times("refresh_wake_readiness_now"), [600000, 1200000]);

  // Hidden (another section, compact, another device): the period passes by.
  for (const patch of [{ section: "settings" }, { compact: true }, { selectedKey: "host:h1" }]) {
    Object.assign(store.state, { section: "devices", selectedKey: "this-machine", compact: false }, patch);
    await clock.advance(600000);
  }
  assert.equal(invoke.count("refresh_wake_readiness_now"), 2);

  // A focus owes a collect only after a fix page opened, and only once.
  focus();
  await settle();
  assert.equal(invoke.count("refresh_wake_readiness_now"), 2);
  noteFixOpened();
  focus();
  focus();
  await settle();
  assert.deepEqual(invoke.times("refresh_wake_readiness_now"), [600000, 1200000, 3000000]);

  // Shown again: the next tick of the same period collects.
  Object.assign(store.state, { section: "devices", selectedKey: "this-machine", compact: false });
  await clock.advance(600000);
  assert.deepEqual(invoke.times("refresh_wake_readiness_now"), [600000, 1200000, 3000000, 3600000]);
  stop();
  await clock.advance(1200000);
  assert.equal(invoke.count("refresh_wake_readiness_now"), 4);
});
