import test from "node:test";
import assert from "node:assert/strict";
import { deriveSessions, selectSession } from "../../src/model/sessions.js";
import { sessionRelayState } from "../../src/ui/sessions.js";
import { sampleMetrics, resetSamples, currentSamples, tileModel, pathLegs, tracePoints, trailOutcome } from "../../src/ui/metrics.js";

const inbound = { session: { state: "streaming", client_device_id: "c1", client_name: "Phone", transport: "relay", since_unix: 5 } };
const outbound = (extra = {}) => ({
  connection_state: "streaming",
  host_name: "h1",
  view_only: false,
  paired_hosts: [null, { device_id: "h1", name: "Box", nickname: " Studio " }],
  ...extra,
});

test("deriveSessions and selection", () => {
  assert.deepEqual(deriveSessions({ session: { state: "idle" } }, null), []);
  const both = deriveSessions(inbound, outbound());
  assert.deepEqual(both.map((s) => [s.key, s.role, s.name, s.device_id]), [
    ["inbound:c1", "control", "Phone", "c1"],
    ["outbound", "view", "Studio", "h1"],
  ]);
  const raw = deriveSessions(null, outbound({ host_name: "zz", connection_state: { state: "streaming" } }))[0];
  assert.deepEqual([raw.name, raw.device_id, raw.since_unix], ["zz", null, null]);
  assert.equal(deriveSessions(null, outbound({ host_name: null }))[0].name, "Host");
  assert.equal(selectSession(both, "gone").key, "inbound:c1");
  assert.equal(selectSession(both, "outbound").key, "outbound");
  assert.equal(selectSession([], "x"), null);
  const trail = deriveSessions(null, outbound({ connection_trail: [{ kind: "lan", outcome: "failed" }, { kind: "relay" }, { kind: "relay", outcome: "established", url: "" }] }))[0].trail;
  assert.deepEqual(trail.map((t) => [t.kind, t.url, trailOutcome(t)]), [["lan", null, "failed"], ["relay", null, "connected"]]);
});

test("tiles, path legs and the trace", () => {
  const out = deriveSessions(null, outbound({ recv_fps: 30, throughput_kbps: 8000, last_e2e_rtt_ms: null, window: { loss_skips: 1, jitter_ms: 2, buffer_depth: 3, max_gap_ms: null } }))[0];
  const tiles = tileModel(out);
  assert.deepEqual(tiles.map((t) => t.label), ["Frames in", "Throughput", "Round trip", "Path", "Loss", "Jitter", "Buffer", "Keyframes"]);
  assert.equal(tiles[1].value, "1.0");
  assert.equal(tiles[2].absent, "measuring…");
  assert.ok(tiles.slice(4, 7).every((t) => t.absent === "measuring…"));
  assert.equal(pathLegs(out.metrics), null);
  assert.deepEqual(pathLegs({ rtt_ms: 12, relay_rtt_ms: 0 }), {
    bracket: "round trip 12 ms — measured across the whole path",
    near: "to relay <1 ms",
    far: "beyond relay ~12 ms (derived)",
  });
  assert.equal(pathLegs({ rtt_ms: 10, relay_rtt_ms: 15 }).far, "beyond relay ~0 ms (derived)");
  const host = deriveSessions({ ...inbound, media: { max_height_lines: 0, codec: null, encoder_backend: "vaapi", abr: { blocked_by: "", r_hat_kbps: 900, actuator_failed: true } } }, null)[0];
  const hostTiles = Object.fromEntries(tileModel(host).map((t) => [t.label, t.text || t.absent || t.value]));
  assert.equal(hostTiles.Rung, "native");
  assert.equal(hostTiles.Codec, "not negotiated · vaapi");
  assert.equal(hostTiles.Allocator, "free to move · R̂ 900 kb/s · actuator failed");
  assert.equal(hostTiles["Round trip"], "not measured here");
  assert.equal(hostTiles["Frames out"], "not reported");
  const bare = tileModel(deriveSessions(inbound, null)[0]).map((t) => t.label);
  assert.deepEqual(bare, ["Frames out", "Round trip", "Path", "Encryption"]);
  assert.equal(tracePoints([0, 50, 100]), "0,30.00 1,16.00 2,2.00");
  assert.equal(tracePoints([0, 0]), "0,30.00 1,30.00");
  resetSamples();
  sampleMetrics({ throughput_kbps: 10 }, 1000);
  sampleMetrics({ throughput_kbps: 20 }, 1600);
  sampleMetrics({ throughput_kbps: 30 }, 2000);
  assert.deepEqual(currentSamples(), [10, 30]);
  for (let i = 0; i < 70; i += 1) sampleMetrics({ throughput_kbps: i }, 3000 + i * 1000);
  assert.equal(currentSamples().length, 60);
  assert.equal(currentSamples().at(-1), 69);
});

test("the relay chip belongs to relayed sessions only", () => {
  const [inRelay, outLan] = deriveSessions({ ...inbound, relay: "connecting" }, outbound({ transport: "lan" }));
  assert.equal(sessionRelayState(inRelay, { relay: "connecting" }), "connecting");
  assert.equal(sessionRelayState(inRelay, {}), "");
  assert.equal(sessionRelayState(outLan, { relay: "connected" }), null, "a LAN session has no relay chip");
  const outRelay = deriveSessions(null, outbound({ transport: "relay" }))[0];
  assert.equal(sessionRelayState(outRelay, { relay: "disconnected" }), "connected");
  const inLan = deriveSessions({ session: { ...inbound.session, transport: "lan" }, relay: "connected" }, null)[0];
  assert.equal(sessionRelayState(inLan, { relay: "connected" }), null);
  assert.equal(sessionRelayState(null, {}), null);
});
