// The sheet and the answers that come back late, run on a small fake page:
// questions wait behind an open sheet or set a connect sheet aside, and an
// answer acts only on the sheet that asked.
import test from "node:test";
import assert from "node:assert/strict";
import { installPage, shownSheet, answerDialogs, input } from "./fakeDom.js";
import { HOLD, fakeClock, fakeInvoke, settle } from "./fakes.js";
import { openSheet, closeSheet, sheetOpen, initSheet } from "../../src/ui/sheet.js";
import { getState, setState } from "../../src/state.js";
import { openPairingSheet } from "../../src/ui/pairing.js";
import { openBugReportSheet } from "../../src/ui/bugReport.js";
import { openRdpCertificateSheet, openRdpConnectSheet } from "../../src/ui/rdpConnect.js";
import { driveRdpStart, QUESTION_TIMEOUT_MS } from "../../src/actions/rdpProgress.js";
import { renderBanners } from "../../src/ui/banners.js";
import { RDP_COPY as C } from "../../src/model/rdpCopy.js";

function page(table = {}) {
  const doc = installPage();
  initSheet();
  const invoke = fakeInvoke({ request_pairing: null, cancel_pairing_by_code: null, ...table });
  globalThis.__CORVANE__ = { invoke };
  return { doc, invoke, dialogs: answerDialogs(doc) };
}

const byText = (doc, text) => doc.querySelectorAll("button").find((b) => b.textContent === text);
const textBox = (title = "typed") => {
  const box = document.createElement("div");
  const field = document.createElement("input");
  field.id = "field";
  box.append(field);
  box.title = title;
  return box;
};

test("questions wait behind an open sheet and set a connect sheet aside", () => {
  const { doc } = page();
  const closed = [];
  const report = openSheet("Report", () => textBox(), () => closed.push("report"), "bug-report");
  // Another sheet that is not a question is dropped.
  assert.equal(openSheet("Pair", () => textBox(), () => closed.push("pair"), "pairing"), null);
  const question = openSheet("Check", () => textBox(), () => closed.push("check"), "rdp-certificate", { queue: true });
  assert.deepEqual(shownSheet(), { kind: "bug-report", title: "Report" });
  assert.ok(sheetOpen(question));
  // A stale id closes nothing that is open.
  closeSheet(question + 100);
  assert.deepEqual(shownSheet(), { kind: "bug-report", title: "Report" });
  doc.getElementById("sheet-close").click();
  assert.deepEqual(shownSheet(), { kind: "rdp-certificate", title: "Check" });
  assert.deepEqual(closed, ["report"]);
  closeSheet(report); // the report's id no longer names the open sheet
  assert.deepEqual(shownSheet(), { kind: "rdp-certificate", title: "Check" });
  closeSheet(question);
  assert.equal(shownSheet(), null);

  // Over a connect sheet the question opens at once; the connect sheet and
  // what was typed into it come back after the answer, its hook unrun.
  openSheet("Connect", () => textBox(), () => closed.push("connect"), "rdp-connect");
  input(doc.getElementById("field"), "10.0.0.4");
  const password = openSheet("Password", () => document.createElement("div"), () => closed.push("password"), "rdp-session-password", { queue: true });
  assert.deepEqual(shownSheet(), { kind: "rdp-session-password", title: "Password" });
  assert.equal(doc.getElementById("field"), null);
  closeSheet(password);
  assert.deepEqual(shownSheet(), { kind: "rdp-connect", title: "Connect" });
  assert.equal(doc.getElementById("field").value, "10.0.0.4");
  assert.deepEqual(closed, ["report", "check", "password"]);

  // A waiting question withdrawn by its id leaves the queue and runs its hook.
  const waitingOne = openSheet("Check", () => textBox(), () => closed.push("withdrawn"), "rdp-certificate", { queue: true });
  const behind = openSheet("Password", () => textBox(), () => closed.push("behind"), "rdp-session-password", { queue: true });
  assert.deepEqual(shownSheet().kind, "rdp-certificate");
  closeSheet(behind);
  assert.deepEqual(closed.slice(-1), ["behind"]);
  closeSheet(waitingOne);
  assert.deepEqual(shownSheet(), { kind: "rdp-connect", title: "Connect" });
  // A close from inside a hook does nothing; the next in line opens after it.
  openSheet("Late", () => textBox(), null, "rdp-certificate", { queue: true });
  closeSheet();
  assert.deepEqual(shownSheet().kind, "rdp-connect");
  closeSheet();
  assert.equal(shownSheet(), null);
  assert.deepEqual(closed.slice(-1), ["connect"]);
});

test("a pairing offer that answers after its sheet closed is cancelled, not stored", async () => {
  const { doc, invoke } = page({ pair_with_host_by_code: HOLD });
  setState({ pairOffer: null, hostStatus: null });
  openPairingSheet();
  const code = doc.querySelector("#sheet-body input");
  input(code, "123456");
  byText(doc, "Continue").click();
  await settle();
  assert.equal(invoke.count("pair_with_host_by_code"), 1);
  closeSheet();
  assert.equal(invoke.count("cancel_pairing_by_code"), 1);
  invoke.held.shift()({ device_id: "h1", name: "Host", platform: "linux", sas: "111 222" });
  await settle();
  assert.equal(getState().pairOffer, null);
  assert.equal(invoke.count("cancel_pairing_by_code"), 2); // the late offer is the backend's to drop
  openPairingSheet();
  assert.equal(byText(doc, "It matches — pair"), undefined);
  assert.equal(doc.getElementById("sheet-body").textContent.includes("111 222"), false);
  closeSheet();
});

test("late answers close only the sheet that asked", async () => {
  const { doc, invoke } = page({ confirm_pairing_by_code: HOLD, submit_bug_report: HOLD });
  // A pairing confirmation that lands while a report is being written.
  setState({ pairOffer: { device_id: "h1", name: "Host", sas: "111 222" }, hostStatus: null });
  openPairingSheet();
  setState({ pairOffer: { device_id: "h1", name: "Host", sas: "111 222" } }); // the close hook of no sheet ran
  byText(doc, "It matches — pair").click();
  await settle();
  closeSheet();
  openBugReportSheet(getState());
  input(doc.getElementById("report-title"), "The picture froze");
  invoke.held.shift()(null);
  await settle();
  assert.deepEqual(shownSheet().kind, "bug-report");
  assert.equal(doc.getElementById("report-title").value, "The picture froze");

  // A report receipt that lands while a pairing is being compared.
  doc.getElementById("report-send").click();
  await settle();
  assert.equal(invoke.count("submit_bug_report"), 1);
  closeSheet();
  setState({ pairOffer: null });
  openPairingSheet();
  const cancels = invoke.count("cancel_pairing_by_code");
  invoke.held.shift()({ report_id: "r1", outcome: "sent", saved_path: null });
  await settle();
  assert.deepEqual(shownSheet().kind, "pairing");
  assert.equal(invoke.count("cancel_pairing_by_code"), cancels);
  closeSheet();
});

test("an RDP start that returns after its sheet closed drives nothing", async () => {
  const table = {
    vpn_available: false,
    rdp_credential_store_status: { available: true },
    "plugin:window|available_monitors": [],
    vpn_disconnect: null,
    rdp_start_session: HOLD,
    rdp_end_session: null,
    rdp_session_state: { phase: "connecting" },
  };
  const { doc, invoke } = page(table);
  openRdpConnectSheet(null, () => {});
  await settle();
  input(doc.getElementById("rdp-address"), "10.0.0.4");
  input(doc.getElementById("rdp-username"), "alice");
  doc.getElementById("rdp-connect").click();
  await settle();
  assert.equal(invoke.count("rdp_start_session"), 1);
  closeSheet();
  assert.equal(invoke.count("rdp_end_session"), 1);
  openBugReportSheet(getState());
  invoke.held.shift()({ profile_id: "p1", host: "10.0.0.4", port: 3389 });
  await settle();
  assert.deepEqual(shownSheet().kind, "bug-report");
  assert.equal(invoke.count("rdp_session_state"), 0);
  closeSheet();
});

test("a question nobody answers ends the attempt; a waiting one is withdrawn", async () => {
  const { doc } = page();
  const clock = fakeClock();
  const log = [];
  const commands = {
    rdpSessionState: async () => ({ certificate: { subject: "CN=pc", issuer: "CN=pc", fingerprint_hex: "ab" } }),
    decideRdpCertificate: async (a) => (log.push(["decide", a]), true),
    endRdpSession: async () => (log.push(["end"]), true),
  };
  // The certificate question waits behind a report sheet nobody closes.
  openSheet("Report", () => textBox(), null, "bug-report");
  const decided = [];
  const ui = {
    certificate: (id, facts, signal) => new Promise((resolve) => openRdpCertificateSheet(id, facts, (v) => (decided.push(v), resolve(v)), signal)),
    password: () => new Promise(() => {}),
    failure: (text) => log.push(["failure", text]),
  };
  const started = driveRdpStart("p1", ui, { commands, delay: () => new Promise((r) => clock.setTimeout(r, 200)), now: clock.now, timers: clock });
  await clock.advance(QUESTION_TIMEOUT_MS - 1000);
  assert.deepEqual(log, []);
  assert.deepEqual(shownSheet().kind, "bug-report");
  await clock.advance(1000);
  assert.equal(await started, false);
  assert.deepEqual(log, [["end"], ["failure", C.importConnectTimeout]]);
  assert.deepEqual(decided, [false]);
  closeSheet();
  assert.equal(shownSheet(), null); // the withdrawn question never opens
  assert.equal(doc.getElementById("sheet-body").children.length, 0);
});

test("Dismiss names the error on screen, not an earlier one with the same words", async () => {
  const { doc, invoke } = page({ dismiss_error: null });
  setState({ hostStatus: { last_error: { message: "capture failed", at_unix: 5 } }, dismissedHostError: null });
  renderBanners();
  setState({ hostStatus: { last_error: { message: "capture failed", at_unix: 9 } } });
  renderBanners();
  byText(doc, "Dismiss").click();
  await settle();
  assert.equal(getState().dismissedHostError, "9|capture failed");
  assert.equal(invoke.count("dismiss_error"), 1);
  setState({ hostStatus: null, dismissedHostError: null });
});
