import test from "node:test";
import assert from "node:assert/strict";
import { RDP_COPY as C } from "../../src/model/rdpCopy.js";
import {
  parseAddress,
  normaliseUsername,
  resolveIdentity,
  coloniseFingerprint,
  connectRequest,
} from "../../src/model/rdpDevice.js";
import { sshJump, trustSsh } from "../../src/model/sshTunnel.js";
import { throughVpn } from "../../src/model/vpnConnect.js";
import { importNotes, dropInsideList } from "../../src/model/rdpImport.js";

test("parseAddress", () => {
  const good = [
    ["ws-129", "ws-129", 3389],
    [" 10.0.0.4:3390 ", "10.0.0.4", 3390],
    ["[fe80::1]:3390", "fe80::1", 3390],
    ["[fe80::1]", "fe80::1", 3389],
    ["fe80::1", "fe80::1", 3389],
    ["host:65535", "host", 65535],
  ];
  for (const [text, host, port] of good) assert.deepEqual(parseAddress(text), { host, port }, text);
  for (const text of ["", "   ", "host:not-a-port", "host:0", "host:99999", "two words", "[fe80::1", "[fe80::1]x", "host:-1", ":3389"]) {
    assert.deepEqual(parseAddress(text), { error: C.errBadAddress }, JSON.stringify(text));
  }
});

test("user names and domains", () => {
  const rows = [
    ["CORP/alice", "alice", "CORP"],
    ["CORP\\alice", "alice", "CORP"],
    ["  CORP \\  alice ", "alice", "CORP"],
    ["alice@corp.example", "alice@corp.example", null],
    ["\\alice", "alice", null],
    ["alice", "alice", null],
  ];
  for (const [raw, username, domain] of rows) assert.deepEqual(normaliseUsername(raw), { username, domain }, raw);
  const resolved = [
    ["alice", "CORP", "alice", "CORP"],
    ["OTHER\\alice", "CORP", "alice", "OTHER"],
    ["alice@corp", "CORP", "alice@corp", null],
    ["alice", "   ", "alice", null],
  ];
  for (const [raw, field, username, domain] of resolved) {
    assert.deepEqual(resolveIdentity(raw, field), { username, domain }, `${raw} ${field}`);
  }
});

test("the fingerprint's display form", () => {
  assert.equal(coloniseFingerprint("abcd1234"), "AB:CD:12:34");
  assert.equal(coloniseFingerprint(""), "");
  assert.equal(coloniseFingerprint("abc"), "AB:C");
});

test("sshJump ports and refusals", () => {
  const rows = [
    ["jump", 22],
    ["jump:2222", 2222],
    ["jump:3389", 3389],
    ["[fe80::1]", 22],
    ["fe80::1", 22],
    ["[fe80::1]:2200", 2200],
  ];
  for (const [address, port] of rows) assert.equal(sshJump(address, "ops", "agent", "", true).port, port, address);
  assert.deepEqual(sshJump(" jump ", " ops ", "key_file", " ~/.ssh/id ", true), {
    host: "jump",
    port: 22,
    username: "ops",
    auth: { kind: "key_file", path: "~/.ssh/id" },
    remember_password: true,
  });
  assert.equal(sshJump("jump", "ops", "agent", "", true).remember_password, false);
  assert.deepEqual(sshJump("jump", "ops", "password", "", true).auth, { kind: "password" });
  for (const args of [["", "ops", "agent", ""], ["jump", "  ", "agent", ""], ["jump", "ops", "key_file", "  "], ["a b", "ops", "agent", ""]]) {
    assert.deepEqual(sshJump(...args, false), { error: C.sshInvalidSettings }, args.join("|"));
  }
});

test("connectRequest: the request's keys and its refusals", () => {
  const form = {
    profileId: null,
    name: "Office",
    address: " pc:3390 ",
    username: " CORP\\alice ",
    domain: "IGNORED",
    password: "pw",
    rememberPassword: true,
    reachViaSsh: null,
    sshPassword: "",
  };
  const req = connectRequest(form);
  assert.deepEqual(Object.keys(req), [
    "profile_id", "name", "address", "username", "domain", "security", "desktop_size",
    "remember_password", "password", "save_profile", "reach_via_ssh", "ssh_password",
  ]);
  assert.equal(req.address, "pc:3390");
  assert.equal(req.username, "CORP\\alice");
  assert.equal(req.domain, "CORP");
  assert.equal(req.security, "auto");
  assert.deepEqual(req.desktop_size, { kind: "match_window" });
  assert.equal(req.save_profile, true);
  assert.equal(req.ssh_password, null);
  assert.equal(connectRequest({ address: "pc", username: "u", saveProfile: false }).save_profile, false);
  assert.equal(Object.hasOwn(connectRequest({ address: "pc", username: "u" }), "reach_via_ssh"), false);
  assert.equal(connectRequest({ address: "pc", username: "u", password: "" }).password, null);
  assert.equal(connectRequest({ address: "pc", username: "u", reachViaVpnProfile: "" }).reach_via_vpn_profile, "");

  assert.deepEqual(connectRequest({ address: "", username: "u" }), { error: C.errBadAddress });
  assert.deepEqual(connectRequest({ address: "pc", username: "CORP\\ " }), { error: C.errEmptyUsername });
  for (const scale of [-1, 99, 501, 100.5]) {
    assert.deepEqual(connectRequest({ address: "pc", username: "u", display: { desktop_scale_factor: scale } }), {
      error: C.displayScaleError,
    }, String(scale));
  }
  for (const scale of [0, 100, 500, undefined]) {
    assert.equal(connectRequest({ address: "pc", username: "u", display: { desktop_scale_factor: scale } }).error, undefined);
  }
  for (const monitors of [[0, 0], [-1], [1.5], [...Array(17).keys()]]) {
    assert.deepEqual(connectRequest({ address: "pc", username: "u", display: { selected_monitors: monitors } }), {
      error: C.displayMonitorsError,
    }, JSON.stringify(monitors));
  }
  assert.deepEqual(connectRequest({ address: "pc", username: "u", display: { selected_monitors: [1, 0] } }).display, {
    selected_monitors: [1, 0],
  });
});

test("trustSsh: pinned, unpinned, refused and cancelled", async () => {
  const jump = { host: "jump", port: 2222, username: "ops", auth: { kind: "agent" }, remember_password: false };
  const run = async ({ pinned, answer = true, cancelAfter = Infinity }) => {
    const req = { profile_id: "p1", reach_via_ssh: { ...jump } };
    const asked = [];
    const probes = [];
    let checks = 0;
    const ok = await trustSsh(req, {
      probe: async (id, j) => {
        probes.push([id, j]);
        return { fingerprint: "SHA256:abc", pinned, generation: 7 };
      },
      confirm: async (q) => {
        asked.push(q);
        return answer;
      },
      cancelled: () => ++checks > cancelAfter,
    });
    return { ok, req, asked, probes };
  };
  const unpinned = await run({ pinned: false });
  assert.equal(unpinned.ok, true);
  assert.deepEqual(unpinned.asked, [`${C.sshTrustBody}\n\nops@jump:2222\nSHA256:abc`]);
  assert.equal(unpinned.req.ssh_accept_fingerprint, "SHA256:abc");
  assert.equal(unpinned.req.ssh_setup_generation, 7);
  assert.deepEqual(unpinned.probes, [["p1", jump]]);
  const pinned = await run({ pinned: true });
  assert.equal(pinned.ok, true);
  assert.deepEqual(pinned.asked, []);
  const refused = await run({ pinned: false, answer: false });
  assert.equal(refused.ok, false);
  assert.equal(Object.hasOwn(refused.req, "ssh_accept_fingerprint"), false);
  const closedDuringQuestion = await run({ pinned: false, cancelAfter: 1 });
  assert.equal(closedDuringQuestion.ok, false);
  assert.equal(Object.hasOwn(closedDuringQuestion.req, "ssh_setup_generation"), false);
  assert.equal(await trustSsh({}, { probe: () => assert.fail("no probe"), confirm: null, cancelled: () => false }), true);
});

test("throughVpn tears the VPN down on every failed start", async () => {
  const rows = [
    { vpn: "ok", connect: { id: 1 }, stops: 0, answer: { id: 1 } },
    { vpn: "ok", connect: null, stops: 1, answer: null },
    { vpn: "throw", connect: { id: 1 }, stops: 1, error: "vpn down" },
    { vpn: "ok", connect: "throw", stops: 1, error: "start failed" },
    { vpn: "ok", connect: "throw", stop: "throw", stops: 1, error: "start failed" },
  ];
  for (const row of rows) {
    let stops = 0;
    const vpn = async () => {
      if (row.vpn === "throw") throw new Error("vpn down");
    };
    const connect = async () => {
      if (row.connect === "throw") throw new Error("start failed");
      return row.connect;
    };
    const stop = async () => {
      stops += 1;
      if (row.stop === "throw") throw new Error("stop failed");
    };
    if (row.error) {
      await assert.rejects(throughVpn(vpn, connect, stop), { message: row.error });
    } else {
      assert.deepEqual(await throughVpn(vpn, connect, stop), row.answer);
    }
    assert.equal(stops, row.stops, JSON.stringify(row));
  }
});

test("importNotes", () => {
  assert.equal(importNotes(null, {}), "");
  const all = {
    warnings: ["Skipped: drivestoredirect"],
    gateway_hostname: "gw.example",
    screen_mode: 2,
    audio_mode: 1,
    redirect_clipboard: false,
  };
  assert.equal(
    importNotes(all, { screen_mode: 1 }),
    [
      "Skipped: drivestoredirect",
      `${C.importGateway}: gw.example. ${C.importGatewayUnsupported}`,
      `${C.importScreen}: ${C.importFullscreen}. ${C.importNotApplied}`,
      `${C.importAudio}: ${C.importAudioRemote}. ${C.importNotApplied}`,
      `${C.importClipboard}: ${C.importOff}. ${C.importNotApplied} ${C.importClipboardGlobal}`,
    ].join("\n"),
  );
  assert.equal(importNotes({ screen_mode: 1 }, { screen_mode: 1 }), `${C.importScreen}: ${C.importWindowed}.`);
  assert.equal(importNotes({ audio_mode: 7 }, null), `${C.importAudio}: 7. ${C.importNotApplied}`);
  assert.equal(importNotes({ audio_mode: 0, warnings: [] }, null), `${C.importAudio}: ${C.importAudioLocal}. ${C.importNotApplied}`);
});

test("dropInsideList", () => {
  const rect = { left: 10, top: 20, right: 110, bottom: 220 };
  const rows = [
    [{ x: 20, y: 40 }, 2, true],
    [{ x: 220, y: 440 }, 2, true],
    [{ x: 221, y: 440 }, 2, false],
    [{ x: 10, y: 20 }, 1, true],
    [{ x: 9, y: 20 }, 1, false],
    [{ x: 20, y: 40 }, 0, false],
    [{ x: 20, y: 40 }, -1, false],
    [null, 1, false],
  ];
  for (const [pos, scale, inside] of rows) assert.equal(dropInsideList(pos, rect, scale), inside, JSON.stringify([pos, scale]));
  assert.equal(dropInsideList({ x: 1, y: 1 }, null, 1), false);
});
