import test from "node:test";
import assert from "node:assert/strict";
import {
  COPY,
  buildReportRequest,
  includedItems,
  newReportForm,
  offersLocalFile,
  receiptMessage,
  validCategory,
} from "../../src/model/bugReport.js";

test("the report request", () => {
  const untouched = buildReportRequest(newReportForm());
  assert.deepEqual(untouched, {
    title: "",
    body: "",
    category: "video_quality",
    consent_log: true,
    consent_crash: false,
    include_machine_names: true,
    diagnostics_text: "",
    session: null,
    readiness: [],
    permissions: {},
  });
  const checklist = [{ id: "wol", state: "ok" }];
  const cases = [
    // [form, status, what the request must hold]
    [{}, { viewer: null, host: null, permissions: "no" }, { category: "something_else", session: null, permissions: {} }],
    [{ category: "free text", consentLog: false }, undefined, { category: "something_else", consent_log: false }],
    [{ consentCrash: true, includeMachineNames: false }, undefined, { consent_crash: false, include_machine_names: false }],
    [{ consentLog: 0, includeMachineNames: null }, undefined, { consent_log: true, include_machine_names: true }],
    [{ title: "t".repeat(130), body: "b".repeat(2500), category: "audio" }, undefined, { title: "t".repeat(120), body: "b".repeat(2000), category: "audio" }],
    [{}, { viewer: { transport: "relay" } }, { session: { session_id: null, transport: "relay" } }],
    [{}, { viewer: { session_id: "s1" } }, { session: { session_id: "s1", transport: null } }],
    [
      {},
      { viewer: { diagnostics_text: "rtt 12 ms", transport: "lan" }, host: { wake_readiness: { checklist } }, permissions: { screen: "granted" } },
      { diagnostics_text: "rtt 12 ms", readiness: checklist, permissions: { screen: "granted" } },
    ],
    [{}, { viewer: { diagnostics_text: 7 }, host: { wake_readiness: { checklist: "x" } } }, { diagnostics_text: "", readiness: [] }],
  ];
  for (const [form, status, want] of cases) {
    const got = buildReportRequest(form, status);
    assert.deepEqual(Object.keys(got), Object.keys(untouched));
    for (const [k, v] of Object.entries(want)) assert.deepEqual(got[k], v, `${JSON.stringify(form)} ${k}`);
  }
  assert.deepEqual(
    ["video_quality", "input_control", "crash_or_freeze", "Audio", "", undefined].map(validCategory),
    ["video_quality", "input_control", "crash_or_freeze", "something_else", "something_else", "something_else"],
  );
});

test("the disclosure and the receipts", () => {
  const all = includedItems({});
  assert.equal(all.length, 7);
  assert.equal(all[4], "The remote power-on readiness checklist and Corvane's permission checks");
  assert.equal(all[6], "Your display and machine names");
  const unticked = includedItems({ includeMachineNames: false });
  assert.equal(unticked[6], "No display or machine names (you unticked them)");
  assert.equal(includedItems({ consentLog: false }).some((t) => t.includes("15 minutes")), false);

  const path = "/home/u/.local/share/corvane/reports/r1.json";
  const cases = [
    // [receipt, message, offers the file]
    [{ outcome: "accepted", saved_path: path }, COPY.success, false],
    [{ outcome: "rejected", saved_path: path }, "Saved on this computer. We couldn't send it automatically — the file is here for you.", true],
    [
      { outcome: "unauthorized", saved_path: path },
      "The report server refused it: this computer is not authorised to send reports. It is saved on this computer and Corvane will try again at its next start — the file is here for you.",
      true,
    ],
    [{ outcome: "relay_not_ready", saved_path: path }, COPY.offline, true],
    [{ outcome: "retry_later" }, COPY.offline, false],
    [{ saved_path: path }, COPY.offline, true],
    [{ outcome: "rejected", saved_path: "" }, COPY.saved, false],
    [null, COPY.offline, false],
  ];
  for (const [receipt, message, offers] of cases) {
    assert.equal(receiptMessage(receipt), message, JSON.stringify(receipt));
    assert.equal(offersLocalFile(receipt), offers, JSON.stringify(receipt));
  }
});
