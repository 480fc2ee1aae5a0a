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
import { fakeClock, settle } from "./fakes.js";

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
