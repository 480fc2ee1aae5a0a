import test from "node:test";
import assert from "node:assert/strict";
import { RDP_COPY as C } from "../../src/model/rdpCopy.js";
import * as rdp from "../../src/actions/rdp.js";
import { driveRdpStart } from "../../src/actions/rdpProgress.js";
import { watchRdpFailure, stopRdpFailureWatch } from "../../src/actions/rdpFailureWatch.js";
import { beginVpn } from "../../src/actions/vpn.js";
import { FAIL, fakeInvoke, settle } from "./fakes.js";

// The bridge's dialogs over a minimal document: every message is recorded,
// and a confirm answers the next scripted answer (true when none is left).
function fakeModal(answers = []) {
  const messages = [];
  const node = (id) => {
    const listeners = {};
    return {
      id,
      hidden: true,
      textContent: "",
      addEventListener: (type, fn) => (listeners[type] = fn),
      removeEventListener: (type) => delete listeners[type],
      focus() {
        if (id !== "ui-modal-ok") return;
        messages.push(nodes["ui-modal-msg"].textContent);
        const answer = nodes["ui-modal-cancel"].hidden ? true : answers.length ? answers.shift() : true;
        queueMicrotask(() => (answer ? listeners.click() : nodes["ui-modal-cancel"].click()));
      },
      click() {
        listeners.click && listeners.click();
      },
    };
  };
  const nodes = {};
  for (const id of ["ui-modal", "ui-modal-msg", "ui-modal-ok", "ui-modal-cancel"]) nodes[id] = node(id);
  globalThis.document = {
    getElementById: (id) => nodes[id] || null,
    addEventListener() {},
    removeEventListener() {},
    activeElement: null,
  };
  return messages;
}

function bridge(table) {
  const invoke = fakeInvoke(table);
  globalThis.__CORVANE__ = { invoke };
  return invoke;
}

test("every action's failure rule", async () => {
  const rows = [
    [() => rdp.listRdpProfiles(), "rdp_list_profiles", [], null],
    [() => rdp.rdpAvailable(), "rdp_available", true, null],
    [() => rdp.rdpCredentialStoreStatus(), "rdp_credential_store_status", { available: false, unavailable_reason: C.credStoreUnavailable }, null],
    [() => rdp.rdpSessionState(), "rdp_session_state", null, null],
    [() => rdp.endRdpSession(), "rdp_end_session", false, null],
    [() => rdp.decideRdpCertificate(true), "rdp_certificate_decision", false, `${C.certSheetTitle}: rdp_certificate_decision failed`],
    [() => rdp.supplyRdpPassword("pw"), "rdp_supply_password", false, `${C.fieldPassword}: rdp_supply_password failed`],
    [() => rdp.pinRdpCertificate("p", "AB:CD"), "rdp_pin_certificate", false, "Could not save the fingerprint: rdp_pin_certificate failed"],
    [() => rdp.forgetRdpPassword("p"), "rdp_forget_password", false, "Could not forget the password: rdp_forget_password failed"],
    [() => rdp.importRdpFile(), "rdp_import_file", null, "rdp_import_file failed"],
  ];
  for (const [run, cmd, answer, alert] of rows) {
    const messages = fakeModal();
    bridge({ [cmd]: FAIL });
    assert.deepEqual(await run(), answer, cmd);
    assert.deepEqual(messages, alert ? [alert] : [], cmd);
  }
  // A thrown error reaches the alert as its message.
  let messages = fakeModal();
  globalThis.__CORVANE__ = { invoke: () => Promise.reject(new Error("boom")) };
  assert.equal(await rdp.importRdpFile("/x.rdp"), null);
  assert.deepEqual(messages, ["boom"]);
  // Confirmed changes: declining sends nothing.
  for (const [run, cmd, question, prefix] of [
    [() => rdp.forgetRdpCertificate("p"), "rdp_forget_certificate", `${C.certForgetPinConfirmTitle}\n\n${C.certForgetPinConfirmBody}`, "Could not forget the fingerprint: "],
    [() => rdp.deleteRdpProfile("p", "Office"), "rdp_delete_profile", `${C.profileDelete}: Office?`, "Could not remove it: "],
  ]) {
    messages = fakeModal([false]);
    let invoke = bridge({ [cmd]: null });
    assert.equal(await run(), false);
    assert.deepEqual(messages, [question]);
    assert.equal(invoke.count(cmd), 0);
    messages = fakeModal([true]);
    invoke = bridge({ [cmd]: null });
    assert.equal(await run(), true);
    assert.deepEqual(invoke.calls.map((c) => c.args.confirmed ?? c.args.profileId), [cmd === "rdp_delete_profile" ? "p" : true]);
    messages = fakeModal([true]);
    bridge({ [cmd]: FAIL });
    assert.equal(await run(), false);
    assert.deepEqual(messages, [question, `${prefix}${cmd} failed`]);
  }
  assert.equal(await (bridge({ rdp_available: false }), rdp.rdpAvailable()), false);
  assert.equal(await (bridge({ rdp_available: null }), rdp.rdpAvailable()), true);
});

test("startRdpSession empties the passwords on every path", async () => {
  const form = () => ({ address: "pc", username: "u", password: "pw", sshPassword: "spw" });
  const jumpForm = () => ({
    ...form(),
    reachViaSsh: { host: "jump", port: 22, username: "ops", auth: { kind: "password" }, remember_password: false },
  });
  const accepted = { profile_id: "rdp-1-0" };
  const rows = [
    { name: "accepted", form: form(), table: { rdp_start_session: accepted }, answer: accepted, alerts: [] },
    { name: "refused by the backend", form: form(), table: { rdp_start_session: FAIL }, answer: null, alerts: [`${C.sheetTitle}: rdp_start_session failed`] },
    { name: "refused by the page", form: { address: "", username: "u", password: "pw", sshPassword: "s" }, table: {}, answer: null, alerts: [C.errBadAddress] },
    { name: "probe failed", form: jumpForm(), table: { rdp_ssh_host_key: FAIL }, answer: null, alerts: [`${C.sheetTitle}: rdp_ssh_host_key failed`] },
    { name: "jump refused", form: jumpForm(), table: { rdp_ssh_host_key: { fingerprint: "SHA256:x", pinned: false, generation: 3 } }, confirm: [false], answer: null, alerts: [`${C.sshTrustBody}\n\nops@jump:22\nSHA256:x`] },
    { name: "cancelled", form: form(), table: { rdp_start_session: accepted }, cancelled: true, answer: null, alerts: [] },
  ];
  for (const row of rows) {
    const messages = fakeModal(row.confirm || []);
    const invoke = bridge(row.table);
    const answer = await rdp.startRdpSession(row.form, () => !!row.cancelled);
    assert.deepEqual(answer, row.answer, row.name);
    assert.deepEqual(messages, row.alerts, row.name);
    assert.equal(row.form.password, "", row.name);
    assert.equal(row.form.sshPassword, "", row.name);
    if (row.cancelled) assert.equal(invoke.count("rdp_start_session"), 0);
  }
  // The trusted jump's fingerprint and generation travel with the request.
  fakeModal([true]);
  const invoke = bridge({ rdp_ssh_host_key: { fingerprint: "SHA256:x", pinned: false, generation: 3 }, rdp_start_session: accepted });
  await rdp.startRdpSession(jumpForm(), () => false);
  const req = invoke.calls.find((c) => c.cmd === "rdp_start_session").args.req;
  assert.equal(req.ssh_accept_fingerprint, "SHA256:x");
  assert.equal(req.ssh_setup_generation, 3);
  assert.deepEqual(invoke.calls[0].args, { profileId: null, jump: jumpForm().reachViaSsh });
});

// A virtual clock for the session loops: each delay moves it on by 200 ms.
function loop(states, { onCertificate, onPassword, decide = true, supply = true } = {}) {
  let t = 0;
  const log = [];
  const commands = {
    rdpSessionState: async () => {
      const next = typeof states === "function" ? states(t) : states.shift();
      return next === undefined ? {} : next;
    },
    decideRdpCertificate: async (a) => (log.push(["decide", a]), decide),
    supplyRdpPassword: async (p) => (log.push(["password", p]), supply),
    endRdpSession: async () => (log.push(["end"]), true),
  };
  const ui = {
    certificate: async (id, facts) => {
      log.push(["certificate", id, facts.fingerprint_hex]);
      if (onCertificate) t += onCertificate;
      return true;
    },
    password: async () => (onPassword === undefined ? "pw" : onPassword),
    failure: (text) => log.push(["failure", text]),
  };
  const deps = { commands, delay: async () => (t += 200), now: () => t };
  return { log, ui, deps, time: () => t };
}

test("driveRdpStart: questions, ends and the 120 s limit", async () => {
  const cert = { subject: "CN=pc", issuer: "CN=pc", fingerprint_hex: "ab" };
  // A certificate question of three minutes does not use up the time.
  let answered = false;
  let run = loop((t) => (answered ? (t > 200_000 ? { phase: "connected" } : { phase: "connecting" }) : ((answered = true), { certificate: cert })), { onCertificate: 180_000 });
  assert.equal(await driveRdpStart("p1", run.ui, run.deps), true);

  // A silent server: ended at 120 s with the timeout text.
  run = loop(() => ({ phase: "connecting" }));
  assert.equal(await driveRdpStart("p1", run.ui, run.deps), false);
  assert.equal(run.time(), 120_000);
  assert.deepEqual(run.log, [["end"], ["failure", C.importConnectTimeout]]);

  // Failed reads count as no news.
  run = loop(() => null);
  assert.equal(await driveRdpStart("p1", run.ui, run.deps), false);
  assert.equal(run.time(), 120_000);

  const rows = [
    { name: "failed", states: [{ phase: "failed", failure: "Wrong password." }], log: [["failure", "Wrong password."]] },
    { name: "disconnected", states: [{ phase: "disconnected" }], log: [] },
    { name: "refused certificate", states: [{ certificate: cert }], decide: true, refuse: true, log: [["certificate", "p1", "ab"], ["decide", false], ["end"]] },
    { name: "decision not sent", states: [{ certificate: cert }], decide: false, log: [["certificate", "p1", "ab"], ["decide", true], ["end"]] },
    { name: "password closed", states: [{ needs_password: true }], onPassword: null, log: [["end"]] },
    { name: "password not sent", states: [{ needs_password: true }], supply: false, log: [["password", "pw"], ["end"]] },
    { name: "password given", states: [{ needs_password: true }, { phase: "connected" }], connected: true, log: [["password", "pw"]] },
  ];
  for (const row of rows) {
    run = loop(row.states, row);
    if (row.refuse) run.ui.certificate = async (id, facts) => (run.log.push(["certificate", id, facts.fingerprint_hex]), false);
    assert.equal(await driveRdpStart("p1", run.ui, run.deps), !!row.connected, row.name);
    assert.deepEqual(run.log, row.log, row.name);
  }
});

test("watchRdpFailure: one watch acts at a time", async () => {
  const failures = [];
  const ui = { failure: (t) => failures.push(t) };
  // A failure is shown once, then the watch stops.
  let reads = 0;
  const states = [null, { phase: "connected" }, { phase: "failed", failure: "The computer ended the session." }];
  await watchRdpFailure(ui, { commands: { rdpSessionState: async () => states[reads++] }, delay: async () => {} });
  assert.deepEqual(failures, ["The computer ended the session."]);
  assert.equal(reads, 3);
  for (const phase of ["disconnected", "idle"]) {
    reads = 0;
    await watchRdpFailure(ui, { commands: { rdpSessionState: async () => (reads++, { phase }) }, delay: async () => {} });
    assert.equal(reads, 1, phase);
  }
  // A reply that arrives after a newer watch began is ignored.
  let release;
  const held = new Promise((r) => (release = r));
  const old = watchRdpFailure(ui, { commands: { rdpSessionState: () => held }, delay: async () => {} });
  await settle();
  const newer = watchRdpFailure(ui, { commands: { rdpSessionState: async () => ({ phase: "idle" }) }, delay: async () => {} });
  release({ phase: "failed", failure: "late" });
  await Promise.all([old, newer]);
  assert.deepEqual(failures, ["The computer ended the session."]);
  // stopRdpFailureWatch ends a watch waiting for its next turn.
  let wake;
  const waiting = watchRdpFailure(ui, {
    commands: { rdpSessionState: async () => assert.fail("read after stop") },
    delay: () => new Promise((r) => (wake = r)),
  });
  await settle();
  stopRdpFailureWatch();
  wake();
  await waiting;
});

test("beginVpn: failure, credentials and the time limit", async () => {
  let invoke = bridge({ vpn_begin: null, vpn_poll: { state: "error" } });
  await assert.rejects(beginVpn("v1", "pc", () => ({}), () => false, false), { message: "DRAFT: VPN connection failed." });
  assert.deepEqual(invoke.calls[0].args, { profileId: "v1", target: "pc", staticOtp: false });

  const polls = [{ state: "otp" }, { state: "starting" }, { state: "connected" }];
  const sent = [];
  let answer;
  globalThis.__CORVANE__ = {
    invoke: async (cmd, args) => {
      if (cmd === "vpn_poll") return polls.shift();
      if (cmd === "vpn_credentials") sent.push({ ...args });
      return null;
    },
  };
  await beginVpn("v1", "pc", (reply) => (answer = { username: "u", password: "p", otp: reply.state === "otp" ? "123456" : null }), () => false, true, { delay: async () => {} });
  assert.deepEqual(sent, [{ username: "u", password: "p", otp: "123456" }]);
  assert.deepEqual(answer, { username: "", password: "", otp: null });

  let t = 0;
  invoke = bridge({ vpn_begin: null, vpn_poll: { state: "starting" } });
  await assert.rejects(beginVpn("v1", "pc", () => ({}), () => false, false, { now: () => t, delay: async () => (t += 100) }), {
    message: "DRAFT: VPN connection timed out.",
  });
  invoke = bridge({ vpn_begin: null, vpn_poll: { state: "starting" } });
  await assert.rejects(beginVpn("v1", "pc", () => ({}), () => true, false), { message: "DRAFT: VPN connection cancelled." });
  assert.equal(invoke.count("vpn_poll"), 0);
});
