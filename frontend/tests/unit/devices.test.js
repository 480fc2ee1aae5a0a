import test from "node:test";
import assert from "node:assert/strict";
import { deriveDevices, findDevice, hostPresence, canOfferWake } from "../../src/model/devices.js";
import { truncateMiddle, displayName, secondaryName, lastSeenFor } from "../../src/model/identity.js";
import { tailscalePeersFrom, tailscaleRowStatus, isTailnetConnectable } from "../../src/model/tailscalePeers.js";
import { hostingRowStatus, hostRowPresence } from "../../src/ui/deviceList.js";

test("deriveDevices: nulls, accepting absent vs false, tombstones, live controller, host cleaning", () => {
  const empty = deriveDevices(null, null);
  assert.deepEqual(empty.thisMachine, { key: "this-machine", scope: "self", device_id: null, relay: "disconnected", pairing: null, relay_unreachable: null });
  assert.ok(!("accepting" in empty.thisMachine));
  assert.deepEqual([empty.controllers, empty.hosts, empty.tailscale], [[], [], []]);
  assert.deepEqual(hostingRowStatus(empty.thisMachine), { dotClass: "dot-idle", trailing: "Not accepting" });

  const rows = [
    [{ accepting: false, device_id: "d" }, false, "Not accepting", "dot-idle"],
    [{ accepting: true, device_id: "" }, true, "Starting…", "dot-idle"],
    [{ accepting: true, device_id: "d" }, true, "Accepting connections", "dot-ok"],
  ];
  for (const [hs, accepting, trailing, dot] of rows) {
    const self = deriveDevices(hs, null).thisMachine;
    assert.equal(self.accepting, accepting);
    assert.deepEqual(hostingRowStatus(self), { dotClass: dot, trailing });
  }

  const hostStatus = {
    device_id: "me",
    accepting: true,
    relay: "connected",
    session: { state: "streaming", client_device_id: "c1", client_name: "A", transport: "relay", since_unix: 100 },
    paired_clients: [
      { device_id: "c1", name: "Alpha", status: "active", blocked: true, origin: "code", paired_at: 5 },
      { device_id: "c2", name: "Beta", status: "unpaired" },
      null,
      { device_id: "c3", name: "Gamma", status: "active", origin: "" },
    ],
  };
  const viewerStatus = {
    paired_hosts: [
      null,
      {
        device_id: "h1",
        name: "Host",
        lan_url: "",
        power_state: "",
        readiness: [null, 3, { id: "x" }, []],
        inventory: { os_name: "", chip: null, readiness_check_count: -1 },
      },
      { device_id: "c1", name: "Same id", lan_url: "ws://h:1/ws", online: true, readiness: "nope", inventory: { os_name: "Linux", readiness_check_count: 4 } },
    ],
  };
  const d = deriveDevices(hostStatus, viewerStatus);
  assert.deepEqual(d.controllers.map((c) => c.key), ["controller:c1", "controller:c3"]);
  const [alpha, gamma] = d.controllers;
  assert.deepEqual([alpha.live, alpha.blocked, alpha.transport, alpha.since_unix, alpha.origin], [true, true, "relay", 100, "code"]);
  assert.deepEqual([gamma.live, gamma.transport, gamma.since_unix, gamma.origin, gamma.nickname], [false, null, null, null, null]);
  const [h1, h2] = d.hosts;
  assert.deepEqual([h1.lan_known, h1.online, h1.wakeable, h1.power_state, h1.inventory], [false, null, null, null, null]);
  assert.deepEqual(h1.readiness, [{ id: "x" }]);
  assert.deepEqual(h2.readiness, []);
  assert.equal(h2.inventory.os_name, "Linux");
  assert.equal(h2.inventory.readiness_check_count, 4);
  assert.equal(h2.inventory.chip, null);
  assert.equal(findDevice(d, "controller:c1").name, "Alpha");
  assert.equal(findDevice(d, "host:c1").name, "Same id");
  assert.equal(findDevice(d, "this-machine"), d.thisMachine);
  assert.equal(findDevice(d, "tailscale:n1"), null);
});

test("hostPresence x canOfferWake, and the host row", () => {
  const rows = [
    [{ online: true, power_state: "asleep", can_wake: true }, "online", false, "dot-ok", "Online"],
    [{ online: false, power_state: "asleep" }, "asleep", false, "dot-asleep", "Asleep"],
    [{ online: false, can_wake: true }, "offline", true, "dot-idle", "Offline"],
    [{ online: false, can_wake: false, wakeable: false }, "offline", false, "dot-idle", "Offline"],
    [{ online: null, wakeable: true, lan_known: false }, "unknown", true, null, "Relay only"],
    [{ online: null, lan_known: true }, "unknown", false, null, "LAN address on record"],
    [null, "unknown", false, null, "Relay only"],
  ];
  for (const [host, presence, wake, dot, trailing] of rows) {
    assert.equal(hostPresence(host), presence, JSON.stringify(host));
    assert.equal(canOfferWake(host), wake, JSON.stringify(host));
    assert.deepEqual(hostRowPresence(host), { dotClass: dot, trailing });
  }
});

test("naming functions", () => {
  const thirty = "abcdefghijklmnopqrstuvwxyz0123";
  assert.equal(truncateMiddle(thirty, 24), "abcdefghijkl…tuvwxyz0123");
  assert.equal(truncateMiddle(thirty, 28), "abcdefghijklmn…rstuvwxyz0123");
  assert.equal(truncateMiddle("short", 24), "short");
  assert.equal(truncateMiddle(null), "");
  // Lengths are UTF-16 code units, as the page counts them: an emoji is two.
  const emoji = "😀".repeat(12);
  assert.equal(truncateMiddle(emoji, 24), emoji);
  assert.equal(truncateMiddle(emoji + "x", 24).length, 24);

  const rows = [
    [null, "Unknown device", null],
    [{ nickname: "  ", name: " Laptop ", device_id: "d" }, "Laptop", null],
    [{ nickname: " Mine ", name: "Laptop" }, "Mine", "Laptop"],
    [{ nickname: "Mine", name: "  " }, "Mine", null],
    [{ name: "", device_id: " id-1 " }, "id-1", null],
    [{}, "Unknown device", null],
    // A peer's bidirectional controls would reorder the drawn name: each shows as U+FFFD.
    [{ name: "\u202Eabc\u2066<b>x</b>" }, "\uFFFDabc\uFFFD<b>x</b>", null],
    [{ nickname: "Mine\u202D", name: "\u2067Laptop\u2069" }, "Mine\uFFFD", "\uFFFDLaptop\uFFFD"],
  ];
  for (const [device, display, secondary] of rows) {
    assert.equal(displayName(device), display);
    assert.equal(secondaryName(device), secondary);
  }

  const history = [
    { client_device_id: "c1", end_unix: 10 },
    { client_device_id: "c1", end_unix: "30" },
    { client_device_id: "c1", end_unix: "x" },
    { client_device_id: "c2", end_unix: 99 },
    null,
  ];
  assert.equal(lastSeenFor("c1", history), 30);
  assert.equal(lastSeenFor("c3", history), null);
  assert.equal(lastSeenFor("c1", "nope"), null);
});

test("Tailscale rows over every status word", () => {
  const peers = [
    { node_stable_id: " n1 ", name: " Box ", os: "linux", online: true, corvane: "ready", host_device_id: "h" },
    { node_stable_id: "n2", name: "", os: "plan9", online: false, corvane: "offline" },
    { node_stable_id: "  ", name: "dropped" },
    { node_stable_id: "n3", online: "yes", corvane: "weird" },
    null,
  ];
  for (const status of ["not-detected", "identity-unreadable", "unsupported", "unavailable"]) {
    assert.deepEqual(tailscalePeersFrom({ status, peers }), [], status);
  }
  assert.deepEqual(tailscalePeersFrom(null), []);
  const rows = tailscalePeersFrom({ status: "ok", peers });
  assert.deepEqual(rows.map((r) => [r.key, r.name, r.online, r.corvane]), [
    ["tailscale:n1", "Box", true, "ready"],
    ["tailscale:n2", "n2", false, "offline"],
    ["tailscale:n3", "n3", null, null],
  ]);
  assert.deepEqual(tailscaleRowStatus(rows[0]), { dotClass: "dot-ok", trailing: "Linux · Online · Click to connect" });
  assert.deepEqual(tailscaleRowStatus(rows[0], "n1"), { dotClass: "dot-ok", trailing: "Linux · Online · Connecting…" });
  assert.deepEqual(tailscaleRowStatus(rows[1]), { dotClass: "dot-idle", trailing: "plan9 · Offline" });
  assert.deepEqual(tailscaleRowStatus(rows[2]), { dotClass: null, trailing: null });
  assert.equal(isTailnetConnectable(rows[0]), true);
  assert.equal(isTailnetConnectable(rows[0], "n1"), false);
  assert.equal(isTailnetConnectable(rows[2]), false);
});
