// The "Pair a device" sheet and its two cards on a small fake page over a
// scripted invoke: the code entry, the offer, the host's half, the held
// request and the last pairing, and what a rebuild leaves under the fingers.
import test from "node:test";
import assert from "node:assert/strict";
import { installPage, shownSheet, answerDialogs, input, key } from "./fakeDom.js";
import { fakeInvoke, settle, FAIL, HOLD } from "./fakes.js";
import { initSheet, closeSheet } from "../../src/ui/sheet.js";
import { getState, setState } from "../../src/state.js";
import {
  OWN_CODE_TEXT,
  SAS_MISMATCH_UNAVAILABLE_TEXT,
  LAST_PAIRING_TTL_S,
  lastPairingCard,
  openPairingSheet,
  pairingDeps,
  pendingPairingCard,
  relayDownForPairing,
  renderPairingSheet,
} from "../../src/ui/pairing.js";

const INITIAL = structuredClone(getState());
const now = () => Math.floor(Date.now() / 1000);
const OFFER = { device_id: "h1aaaaaa-0000", name: "Study PC", sas: "482 913", viewer_device_id: "v9bbbbbb-1111", viewer_name: "Laptop" };

function page(table = {}, patch = {}) {
  const doc = installPage();
  initSheet();
  const dialogs = answerDialogs(doc);
  const invoke = fakeInvoke({ request_pairing: null, cancel_pairing_by_code: null, ...table });
  pairingDeps.invoke = invoke;
  closeSheet();
  setState({ ...structuredClone(INITIAL), ...patch });
  const body = () => doc.getElementById("sheet-body");
  const press = (text) => {
    const b = body().querySelectorAll("button").find((n) => n.textContent === text);
    assert.ok(b, `a button "${text}"`);
    b.click();
    return b;
  };
  const buttonOf = (text) => body().querySelectorAll("button").find((n) => n.textContent === text);
  return { doc, invoke, dialogs, body, press, buttonOf };
}

test("a code is checked here before it is sent; the host's answer or refusal is shown", async () => {
  const own = { pairing: { code: "654321", expires_at_unix: now() + 300 } };
  const cases = [
    { name: "too short", typed: "12345", alert: "Enter the 6-digit code shown on the host." },
    { name: "this machine's own", typed: "654321", alert: OWN_CODE_TEXT },
    { name: "an offer comes back", typed: " 123456 ", answer: OFFER, sent: "123456" },
    { name: "the host is not reached", typed: "123456", answer: FAIL, sent: "123456", alert: "Could not reach that host: pair_with_host_by_code failed" },
  ];
  for (const c of cases) {
    const { invoke, dialogs, body, press, buttonOf } = page({ pair_with_host_by_code: c.answer ?? null }, { hostStatus: own });
    openPairingSheet();
    input(body().querySelector("input"), c.typed);
    press("Continue");
    await settle();
    renderPairingSheet();
    const sent = invoke.calls.filter((k) => k.cmd === "pair_with_host_by_code").map((k) => k.args.code);
    assert.deepEqual(sent, c.sent ? [c.sent] : [], c.name);
    assert.deepEqual(dialogs, c.alert ? [c.alert] : [], c.name);
    if (c.answer === OFFER) {
      assert.deepEqual(getState().pairOffer, OFFER, c.name);
      assert.ok(buttonOf("It matches — pair"), c.name);
      assert.ok(body().textContent.includes("Confirm this matches the code shown on Study PC (h1aaaaaa) before continuing."), c.name);
      assert.ok(body().textContent.includes("It shows this machine as Laptop (v9bbbbbb)."), c.name);
    } else {
      assert.equal(getState().pairOffer, null, c.name);
      assert.equal(buttonOf("Continue").disabled, false, c.name);
    }
    closeSheet();
  }
});

test("Enter sends the code as Continue does, once while the host answers", async () => {
  const { invoke, body, buttonOf } = page({ pair_with_host_by_code: HOLD });
  openPairingSheet();
  const field = body().querySelector("input");
  input(field, "1234567890");
  assert.equal(field.value, "123456"); // a longer paste keeps the code's six digits
  key(field, "Enter");
  await settle();
  renderPairingSheet();
  assert.equal(buttonOf("Continue").disabled, true);
  key(body().querySelector("input"), "Enter");
  buttonOf("Continue").click();
  await settle();
  assert.equal(invoke.count("pair_with_host_by_code"), 1);
  invoke.held.shift()(OFFER);
  await settle();
  closeSheet();
});

test("the offer: a match pairs and closes, a failure keeps it, Cancel drops it", async () => {
  const cases = [
    { name: "paired", answer: null, open: false, offer: null, alerts: [] },
    { name: "refused", answer: FAIL, open: true, offer: OFFER, alerts: ["Pairing failed: confirm_pairing_by_code failed"] },
  ];
  for (const c of cases) {
    const { invoke, dialogs, press, buttonOf } = page({ confirm_pairing_by_code: c.answer }, { pairOffer: OFFER });
    openPairingSheet();
    press("It matches — pair");
    await settle();
    renderPairingSheet();
    assert.deepEqual(invoke.calls.find((k) => k.cmd === "confirm_pairing_by_code").args, { deviceId: "h1aaaaaa-0000" }, c.name);
    assert.equal(shownSheet() !== null, c.open, c.name);
    assert.deepEqual(getState().pairOffer, c.offer, c.name);
    assert.deepEqual(dialogs, c.alerts, c.name);
    if (c.open) assert.equal(buttonOf("It matches — pair").disabled, false, c.name);
    closeSheet();
  }
  const { invoke, press } = page({}, { pairOffer: OFFER });
  openPairingSheet();
  press("Cancel");
  await settle();
  assert.equal(invoke.count("cancel_pairing_by_code"), 1);
  assert.equal(getState().pairOffer, null);
  closeSheet();
});

test("the host's half: a code, a relay that does not answer, or none; New code re-arms", async () => {
  const relayDown = { relay: "disconnected", relay_unreachable: { url: "wss://r.example", error: "refused" }, pairing: { code: "111222", expires_at_unix: now() + 300 } };
  const cases = [
    [{ device_id: "d4cccccc-2222", pairing: { code: "111222", expires_at_unix: now() + 300 } }, ["111222", "A device pairing here sees this machine as d4cccccc."], ["No pairing code is active."]],
    [relayDown, [relayDownForPairing({ url: "wss://r.example", error: "refused" })], ["111222"]],
    [{ pairing: null }, ["No pairing code is active."], []],
  ];
  for (const [hostStatus, shown, absent] of cases) {
    const { body } = page({}, { hostStatus });
    openPairingSheet();
    const text = body().textContent;
    for (const s of shown) assert.ok(text.includes(s), s);
    for (const s of absent) assert.equal(text.includes(s), false, s);
    closeSheet();
  }
  const { invoke, dialogs, press } = page({ request_pairing: FAIL });
  openPairingSheet();
  press("New code");
  await settle();
  assert.equal(invoke.count("request_pairing"), 2); // the sheet's opening asked for one too
  assert.deepEqual(dialogs, ["Could not re-arm: request_pairing failed"]);
  closeSheet();
});

test("a held request's card: shown while it can be answered, and its answer sent", async () => {
  const held = (pp) => ({ pending_pairing: { client_name: "Phone", client_device_id: "p1dddddd", expires_at_unix: now() + 60, ...pp } });
  const cards = [
    [{ sas: "12 34", shows_sas: true }, "It matches — allow", "12 34"],
    [{ shows_sas: false, origin: "qr" }, "I'm expecting this — allow", null],
    [{ sas: null, shows_sas: true }, null],
    [{ sas: "12 34", expires_at_unix: now() - 1 }, null],
  ];
  for (const [pp, allowText, digits] of cards) {
    page();
    const card = pendingPairingCard(held(pp), now());
    if (allowText === null) {
      assert.equal(card, null, JSON.stringify(pp));
      continue;
    }
    assert.ok(card.querySelectorAll("button").some((b) => b.textContent === allowText));
    assert.equal(card.querySelector(".sas") ? card.querySelector(".sas").textContent : null, digits);
  }
  for (const [answer, alerts] of [
    [null, []],
    [FAIL, ["Could not answer the pairing request: decide_pending_pairing failed"]],
  ]) {
    const { invoke, dialogs, doc } = page({ decide_pending_pairing: answer });
    const card = pendingPairingCard(held({ sas: "12 34" }), now());
    doc.getElementById("list").append(card);
    const deny = card.querySelectorAll("button").find((b) => b.textContent === "Don't allow");
    deny.click();
    await settle();
    assert.deepEqual(invoke.calls.at(-1).args, { approve: false });
    assert.deepEqual(dialogs, alerts);
    assert.equal(deny.disabled, answer === null);
  }
});

test("the last pairing's card: within its time, the mismatch unpairs, a service host says why not", async () => {
  const last = (ago) => ({ last_pairing: { sas: "77 88", at_unix: now() - ago, client_name: "Tablet", client_device_id: "t1eeeeee" } });
  page();
  assert.equal(lastPairingCard(last(LAST_PAIRING_TTL_S + 5), now()), null);
  assert.ok(lastPairingCard(last(5), now()).textContent.includes("Tablet (t1eeeeee) just paired."));

  for (const [unpair, alerts] of [
    [null, []],
    [FAIL, ["Could not unpair: unpair_client failed"]],
  ]) {
    const { invoke, dialogs } = page({ unpair_client: unpair, dismiss_last_pairing: null });
    const card = lastPairingCard(last(5), now());
    card.querySelectorAll("button").find((b) => b.textContent === "It doesn't match — unpair").click();
    await settle();
    assert.deepEqual(invoke.calls.map((k) => [k.cmd, k.args]), [
      ["unpair_client", { deviceId: "t1eeeeee" }],
      ["dismiss_last_pairing", undefined],
    ]);
    assert.deepEqual(dialogs, alerts);
  }
  const served = lastPairingCard(last(5), now(), true);
  const mismatch = served.querySelectorAll("button").find((b) => b.textContent === "It doesn't match — unpair");
  assert.deepEqual([mismatch.disabled, mismatch.title], [true, SAS_MISMATCH_UNAVAILABLE_TEXT]);
});

test("while the code is typed, only the host's half follows the host; the field stays", () => {
  const code = (c) => ({ pairing: { code: c, expires_at_unix: now() + 300 } });
  const { body } = page({}, { hostStatus: code("111111") });
  openPairingSheet();
  const field = body().querySelector("input");
  field.focus();
  input(field, "12");
  const firstHalf = body().children[0];
  // Nothing it shows changed: nothing is drawn again.
  const secondHalf = body().children[1];
  renderPairingSheet();
  assert.equal(body().children[1], secondHalf);
  // A new code: the host's half shows it, the field under the fingers stays.
  setState({ hostStatus: code("222222") });
  renderPairingSheet();
  assert.equal(body().children[0], firstHalf);
  assert.ok(body().children[1].textContent.includes("222222"));
  assert.equal(body().querySelector("input"), field);
  // An offer is a change of the first half's own: it is drawn again.
  setState({ pairOffer: OFFER });
  renderPairingSheet();
  assert.notEqual(body().children[0], firstHalf);
  closeSheet();
});
