import test from "node:test";
import assert from "node:assert/strict";
import {
  emptyPresenceRefresh,
  foldPresenceRefresh,
  presenceStaleText,
  presenceObservedRecently,
  localClock,
} from "../../src/model/presenceRefresh.js";
import { transportBadge, transportShort, transportHop, isDirectTransport } from "../../src/ui/transportLabels.js";

test("presence fold table", () => {
  const two = { failures: 2, atUnix: 100, gate: null };
  const rows = [
    ["first failure", null, null, { failures: 1, atUnix: null, gate: null }],
    ["failure keeps the snapshot time", two, null, { failures: 3, atUnix: 100, gate: null }],
    ["refreshed clears", two, { refreshed: true, gated: false, at_unix: 250.7 }, { failures: 0, atUnix: 250, gate: null }],
    ["session gate neither counts nor clears", two, { refreshed: false, gated: true, gate: "session", at_unix: null }, { failures: 2, atUnix: 100, gate: "session" }],
    ["no_hosts is healthy", emptyPresenceRefresh(), { refreshed: false, gate: "no_hosts" }, { failures: 0, atUnix: null, gate: "no_hosts" }],
    ["refused counts", two, { refreshed: false, gated: true, gate: "refused" }, { failures: 3, atUnix: 100, gate: "refused" }],
    ["a failed dial counts", two, { refreshed: false, gated: false, reason: "dial failed", at_unix: 0 }, { failures: 3, atUnix: 100, gate: null }],
    ["a non-number time is ignored", two, { refreshed: true, at_unix: "300" }, { failures: 0, atUnix: 100, gate: null }],
  ];
  for (const [name, prev, answer, want] of rows) assert.deepEqual(foldPresenceRefresh(prev, answer), want, name);
});

test("presence caveat table", () => {
  const clock = (at) => `@${at}`;
  const rows = [
    ["none before a tick", null, 1000, null],
    ["one failure shows nothing", { failures: 1, atUnix: null, gate: null }, 1000, null],
    ["never a snapshot", { failures: 2, atUnix: null, gate: null }, 1000, "Host status unavailable — couldn't get an update from the relay"],
    ["session gate hides it", { failures: 2, atUnix: null, gate: "session" }, 1000, null],
    ["fresh enough", { failures: 2, atUnix: 880, gate: null }, 1000, null],
    ["121 s old", { failures: 2, atUnix: 879, gate: null }, 1000, "Host status may be out of date — last updated @879"],
  ];
  for (const [name, p, now, want] of rows) assert.equal(presenceStaleText(p, now, clock), want, name);
  assert.equal(presenceObservedRecently({ failures: 9, atUnix: 940, gate: "refused" }, 1000), true);
  assert.equal(presenceObservedRecently({ failures: 0, atUnix: 939, gate: null }, 1000), false);
  const now = Date.UTC(2026, 5, 15, 12, 0) / 1000;
  assert.ok(!/Jun/.test(localClock(now - 60, now)));
  assert.match(localClock(now - 3 * 86400, now), /Jun/);
});

test("transport wording table", () => {
  const rows = [
    ["lan", "Direct · LAN", "LAN", "Direct LAN", true],
    ["  LAN ", "Direct · LAN", "LAN", "Direct LAN", true],
    ["tailscale", "Direct · Tailscale", "Tailscale", "Direct Tailscale", true],
    ["relay", "Relay", "Relay", "Relay", false],
    [null, "", "", "", false],
    ["quic", "", "", "", false],
    ["constructor", "", "", "", false],
    [7, "", "", "", false],
  ];
  for (const [kind, badge, short, hop, direct] of rows) {
    assert.equal(transportBadge(kind), badge, String(kind));
    assert.equal(transportShort(kind), short);
    assert.equal(transportHop(kind), hop);
    assert.equal(isDirectTransport(kind), direct);
  }
});
