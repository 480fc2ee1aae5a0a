// The "Pair a device" sheet (this machine to a host by code, and a device to
// this machine), the held-request approval card and the last-pairing card.
import { invoke as bridgeInvoke, uiAlert } from "../bridge.js";
import { getState, setState } from "../state.js";
import { countdown } from "../model/format.js";
import { pendingPairingPrompt, limitPairingCode, PAIRING_CODE_LENGTH } from "../model/pairingPrompt.js";
import { relayUnreachable } from "../model/hostReadiness.js";
import { serviceOwnsHosting } from "../model/remoteLogin.js";
import { closeSheet, openSheet, openSheetKind, sheetOpen } from "./sheet.js";
import { qrImage } from "./qr.js";
import { el, button, setText } from "./dom.js";
import { drawnText } from "../model/drawnText.js";
import { nameWithShortId, shortDeviceId } from "../model/identity.js";
import { paneSignature } from "./signature.js";

export const LAST_PAIRING_TTL_S = 600;
export const SAS_MISMATCH_UNAVAILABLE_TEXT =
  "This machine is hosted by the Corvane background service, so the app cannot revoke this pairing. To stop this machine hosting now, turn Remote login off in Settings — that removes the service. Then use “Remove all paired controllers”.";

const nowUnix = () => Math.floor(Date.now() / 1000);

// The backend's commands the cards and the sheet send; tests put a scripted
// invoke here, as startPolling takes one.
export const pairingDeps = { invoke: bridgeInvoke };
const invoke = (...call) => pairingDeps.invoke(...call);

// The second half's line while the relay does not answer.
export function relayDownForPairing(r) {
  const why = r.error ? ` (${r.error})` : "";
  return `The relay at ${r.url} cannot be reached${why}, so no other desktop can pair with this machine by code right now. Check Relay URL in Settings and that the relay is running.`;
}

// Approval card of a held pairing request.

const cardCache = new Map();

function comparesDigits(pp) {
  return pp.shows_sas !== false;
}

export function pendingPairingCard(hostStatus, now, cacheScope) {
  const pp = hostStatus && hostStatus.pending_pairing;
  const compares = pp ? comparesDigits(pp) : true;
  const expired = pp && pp.expires_at_unix != null && now >= pp.expires_at_unix;
  if (!pp || (compares && !pp.sas) || expired) {
    if (cacheScope) cardCache.delete(cacheScope);
    return null;
  }
  const prompt = pendingPairingPrompt(pp);
  const identity = [pp.sas || "", pp.expires_at_unix, pp.client_device_id || "", String(compares), prompt.text].join(":");
  const left = countdown(pp.expires_at_unix, now);
  if (cacheScope) {
    const cached = cardCache.get(cacheScope);
    if (cached && cached.identity === identity) {
      setText(cached.countdown, left);
      return cached.card;
    }
  }
  const card = el("div", "box sas-card");
  const sentence = el("div", "box-sub", prompt.text);
  if (prompt.draft) sentence.dataset.copyDraft = "1";
  card.append(sentence);
  if (compares) card.append(el("div", "sas", pp.sas));
  const countdownNode = el("div", "box-sub", left);
  card.append(countdownNode);
  const decide = async (approve) => {
    allow.disabled = true;
    deny.disabled = true;
    try {
      await invoke("decide_pending_pairing", { approve });
    } catch (e) {
      allow.disabled = false;
      deny.disabled = false;
      await uiAlert(`Could not answer the pairing request: ${e}`);
    }
  };
  const allow = button(compares ? "It matches — allow" : "I'm expecting this — allow", "btn-primary", () => decide(true));
  const deny = button("Don't allow", "", () => decide(false));
  card.append(allow, deny);
  if (cacheScope) cardCache.set(cacheScope, { identity, card, countdown: countdownNode });
  return card;
}

// Card of the last completed pairing.

export function lastPairingCard(hostStatus, now, serviceOwned = false) {
  const lp = hostStatus && hostStatus.last_pairing;
  if (!lp || !lp.sas || now - lp.at_unix > LAST_PAIRING_TTL_S) return null;
  const card = el("div", "box sas-card");
  const name = typeof lp.client_name === "string" && lp.client_name !== "" ? drawnText(lp.client_name) : "A device";
  card.append(
    el("div", "box-sub", `${nameWithShortId(name, lp.client_device_id)} just paired. If it shows a confirmation code, it should be:`),
  );
  card.append(el("div", "sas", lp.sas));
  card.append(button("It matches", "", () => invoke("dismiss_last_pairing").catch(() => {})));
  const mismatch = button("It doesn't match — unpair", "btn-danger", async () => {
    try {
      await invoke("unpair_client", { deviceId: lp.client_device_id });
    } catch (e) {
      await uiAlert(`Could not unpair: ${e}`);
    }
    await invoke("dismiss_last_pairing").catch(() => {});
  });
  card.append(mismatch);
  if (serviceOwned) {
    mismatch.disabled = true;
    mismatch.title = SAS_MISMATCH_UNAVAILABLE_TEXT;
    card.append(el("div", "box-sub", SAS_MISMATCH_UNAVAILABLE_TEXT));
  }
  return card;
}

// The sheet. Presses in flight live here, so a rebuild keeps their buttons
// disabled and the digits on screen always belong to the offer confirmed.

const flight = { continue: false, confirm: false };
// What the whole sheet drew, and what its first half (the code field or the
// offer) drew.
const sheetPane = paneSignature();
const firstHalfPane = paneSignature();
// The id of the open pairing sheet: an answer that comes back after it
// closed acts on nothing else.
let sheetId = null;

function refresh() {
  sheetPane.reset();
  renderPairingSheet();
}

export const OWN_CODE_TEXT = "That code is this machine's own. Enter the code shown on the other device.";

async function submitCode(input) {
  const code = input.value.trim();
  if (code.length !== PAIRING_CODE_LENGTH) {
    await uiAlert("Enter the 6-digit code shown on the host.");
    return;
  }
  // A machine never pairs with itself: its own code is refused here, before
  // anything is asked of the relay.
  const own = getState().hostStatus && getState().hostStatus.pairing;
  if (own && own.code === code) {
    await uiAlert(OWN_CODE_TEXT);
    return;
  }
  if (flight.continue) return;
  flight.continue = true;
  refresh();
  const asking = sheetId;
  try {
    const offer = await invoke("pair_with_host_by_code", { code });
    flight.continue = false;
    if (!sheetOpen(asking)) {
      // The sheet closed while the host answered: the offer the backend
      // now holds is nobody's.
      invoke("cancel_pairing_by_code").catch(() => {});
      return;
    }
    setState({ pairOffer: offer });
  } catch (e) {
    flight.continue = false;
    if (!sheetOpen(asking)) return;
    refresh();
    await uiAlert(`Could not reach that host: ${e}`);
  }
}

async function confirmOffer(offer) {
  if (flight.confirm) return;
  flight.confirm = true;
  refresh();
  const asking = sheetId;
  try {
    await invoke("confirm_pairing_by_code", { deviceId: offer.device_id });
    flight.confirm = false;
    if (!sheetOpen(asking)) return;
    setState({ pairOffer: null });
    closeSheet(asking);
  } catch (e) {
    flight.confirm = false;
    if (!sheetOpen(asking)) return;
    refresh();
    await uiAlert(`Pairing failed: ${e}`);
  }
}

function firstHalf(state) {
  const half = el("div", "sheet-half");
  half.append(el("div", "label", "Pair this machine to a host"));
  const offer = state.pairOffer;
  if (!offer) {
    const input = el("input");
    input.type = "text";
    input.inputMode = "numeric";
    input.addEventListener("input", () => {
      const kept = limitPairingCode(input.value);
      if (kept !== input.value) input.value = kept;
    });
    input.placeholder = "6-digit code";
    input.setAttribute("aria-label", "Host pairing code");
    input.autocomplete = "off";
    const go = button("Continue", "btn-primary", () => submitCode(input));
    go.disabled = flight.continue;
    input.addEventListener("keydown", (ev) => {
      if (ev.key === "Enter") {
        ev.preventDefault();
        if (!flight.continue) submitCode(input);
      }
    });
    const row = el("div", "actions-row pair-entry");
    row.append(input, go);
    half.append(row);
    return half;
  }
  const name = nameWithShortId(
    typeof offer.name === "string" && offer.name !== "" ? drawnText(offer.name) : "the host",
    offer.device_id,
  );
  half.append(el("div", "sas", offer.sas));
  half.append(el("div", "box-sub", `Confirm this matches the code shown on ${name} before continuing.`));
  if (typeof offer.viewer_device_id === "string" && offer.viewer_device_id !== "") {
    const me = typeof offer.viewer_name === "string" && offer.viewer_name !== "" ? drawnText(offer.viewer_name) : "This machine";
    half.append(el("div", "box-sub pair-self", `It shows this machine as ${nameWithShortId(me, offer.viewer_device_id)}.`));
  }
  const matches = button("It matches — pair", "btn-primary", () => confirmOffer(offer));
  matches.disabled = flight.confirm;
  const cancel = button("Cancel", "", async () => {
    await invoke("cancel_pairing_by_code").catch(() => {});
    setState({ pairOffer: null });
  });
  cancel.disabled = flight.confirm;
  const row = el("div", "actions-row");
  row.append(matches, cancel);
  half.append(row);
  return half;
}

function secondHalf(state, now) {
  const half = el("div", "sheet-half");
  half.append(el("div", "label", "Let a device pair to this machine"));
  const hs = state.hostStatus;
  const card = pendingPairingCard(hs, now, "sheet");
  if (card) half.append(card);
  const last = lastPairingCard(hs, now, serviceOwnsHosting(state));
  if (last) half.append(last);
  const pairing = hs && hs.pairing;
  const unreachable = relayUnreachable(hs);
  if (unreachable) {
    // Another desktop pairs by code through the relay: a code it cannot
    // reach is no use to anyone.
    half.append(el("div", "box-sub pair-relay-down", relayDownForPairing(unreachable)));
  } else if (pairing && pairing.code) {
    const qr = qrImage(pairing, 200);
    if (qr) half.append(qr);
    half.append(el("div", "pair-code", pairing.code));
    const left = el("div", "box-sub pair-countdown", countdown(pairing.expires_at_unix, now));
    half.append(left);
    if (hs.device_id) {
      half.append(el("div", "box-sub pair-self", `A device pairing here sees this machine as ${shortDeviceId(hs.device_id)}.`));
    }
    half.append(el("div", "box-sub", "Phone: scan the QR in the Corvane app. Another desktop: type the code."));
  } else {
    half.append(el("div", "box-sub", "No pairing code is active."));
  }
  half.append(
    button("New code", "", () => invoke("request_pairing").catch((e) => uiAlert(`Could not re-arm: ${e}`))),
  );
  return half;
}

// Everything the sheet shows except the clocks, which move in place.
function signatureOf(state, now) {
  const hs = state.hostStatus || {};
  const pp = hs.pending_pairing || null;
  const lp = hs.last_pairing || null;
  const pairing = hs.pairing || null;
  return JSON.stringify({
    offer: state.pairOffer,
    code: pairing ? [pairing.code, pairing.expires_at_unix, pairing.qr_svg] : null,
    held: pp,
    heldShown: pp ? pendingPairingCard(hs, now, "sheet") !== null : false,
    relayDown: relayUnreachable(hs),
    last: lp,
    lastShown: lastPairingCard(hs, now) !== null,
    serviceOwned: serviceOwnsHosting(state),
    flight,
  });
}

export function renderPairingSheet() {
  if (openSheetKind() !== "pairing") {
    sheetPane.reset();
    return;
  }
  const state = getState();
  const now = nowUnix();
  const body = document.getElementById("sheet-body");
  const hasCode = !!(state.hostStatus && state.hostStatus.pairing && state.hostStatus.pairing.code);
  const focused = document.activeElement;
  const typing = focused && focused.tagName === "INPUT" && body.contains(focused);
  if (!sheetPane.changed(signatureOf(state, now))) {
    const left = body.querySelector(".pair-countdown");
    if (left && hasCode) setText(left, countdown(state.hostStatus.pairing.expires_at_unix, now));
    pendingPairingCard(state.hostStatus, now, "sheet");
    return;
  }
  // While the operator types, the first half (the field under the fingers) is
  // rebuilt only by a change of its own (an offer or a press in flight); the
  // host's half still shows a new code, a held request or a last pairing.
  const ownChange = firstHalfPane.changed([state.pairOffer, flight]);
  if (typing && !ownChange && body.children.length === 2) {
    body.children[1].replaceWith(secondHalf(state, now));
    return;
  }
  const oldInput = body.querySelector("input");
  const typed = oldInput ? oldInput.value : "";
  const hadFocus = typing;
  body.replaceChildren(firstHalf(state), secondHalf(state, now));
  const input = body.querySelector("input");
  if (input && typed !== "") input.value = typed;
  if (input && hadFocus) input.focus();
}

export function openPairingSheet() {
  invoke("request_pairing").catch(() => {});
  if (openSheetKind() !== null) return;
  sheetId = openSheet(
    "Pair a device",
    () => {
      const state = getState();
      const now = nowUnix();
      // Both signatures now name this drawing.
      sheetPane.changed(signatureOf(state, now));
      firstHalfPane.changed([state.pairOffer, flight]);
      const frag = document.createDocumentFragment();
      frag.append(firstHalf(state), secondHalf(state, now));
      return frag;
    },
    () => {
      sheetPane.reset();
      sheetId = null;
      setState({ pairOffer: null });
      invoke("cancel_pairing_by_code").catch(() => {});
    },
    "pairing",
  );
}
