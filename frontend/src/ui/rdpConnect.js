// The RDP sheets: connecting to a computer by address, checking its
// certificate, the password a running session asks for, and the list of
// saved computers. No password is kept in the state or after a submit.
import { invoke, uiAlert, errorText } from "../bridge.js";
import { openSheet, closeSheet } from "./sheet.js";
import { el, button, setText } from "./dom.js";
import { RDP_COPY as C } from "../model/rdpCopy.js";
import { coloniseFingerprint, parseAddress, resolveIdentity } from "../model/rdpDevice.js";
import { sshJump } from "../model/sshTunnel.js";
import { throughVpn } from "../model/vpnConnect.js";
import { importNotes } from "../model/rdpImport.js";
import { beginVpn, stopVpn } from "../actions/vpn.js";
import * as rdp from "../actions/rdp.js";
import { driveRdpStart } from "../actions/rdpProgress.js";
import { watchRdpFailure, stopRdpFailureWatch } from "../actions/rdpFailureWatch.js";
import { buildConnectForm, field, formValues, hostText, notesBlock, passwordInput } from "./rdpConnectForm.js";

export const RDP_SHEET_KIND = "rdp-connect";
export const RDP_CERT_SHEET_KIND = "rdp-certificate";
const RDP_PASSWORD_SHEET_KIND = "rdp-session-password";
const VPN_FILE_LIMIT = 1048576;

// The errors an action throws or a backend refusal, as the page shows them.
function thrownText(e) {
  return e instanceof Error ? `Error: ${e.message}` : errorText(e);
}

// The VPN choices of the form: hidden when the backend has no VPN, else its
// profiles with `chosen` (or the saved computer's) selected. A failed read
// leaves the controls shown and disabled, the list not loaded.
async function loadVpnChoices({ p, sheet, f, vpn }, chosen) {
  try {
    const available = await invoke("vpn_available");
    if (available === false) {
      vpn.box.hidden = true;
      for (const box of vpn.fields) box.hidden = true;
      sheet.vpnAvailable = false;
      sheet.vpnLoaded = true;
      return;
    }
    const list = await invoke("vpn_list_profiles");
    const wanted = chosen ?? (p && p.reach_via_vpn_profile ? p.reach_via_vpn_profile : "");
    const options = [["", "DRAFT: Direct connection"]];
    for (const v of list || []) options.push([v.id, `DRAFT: ${v.name}`]);
    if (wanted !== "" && !options.some(([id]) => id === wanted)) {
      options.push([wanted, "DRAFT: Linked VPN profile is missing"]);
    }
    f.vpn.replaceChildren(
      ...options.map(([value, text]) => {
        const o = el("option", null, text);
        o.value = value;
        return o;
      }),
    );
    f.vpn.value = wanted;
    f.vpn.disabled = false;
    for (const box of vpn.fields) box.hidden = false;
    sheet.vpnAvailable = true;
    sheet.vpnLoaded = true;
  } catch {
    // The controls stay shown and disabled; the list never counts as loaded.
  }
}

// Imports the .ovpn file just chosen and selects it; the file's text is
// dropped as soon as it was handed over.
async function importVpnFile(ctx) {
  const { f } = ctx;
  const file = f.vpnFile.files && f.vpnFile.files[0];
  if (!file) return;
  let ovpn = "";
  try {
    if (file.size > VPN_FILE_LIMIT) throw new Error("DRAFT: VPN profile is too large.");
    const id = `vpn-${Date.now()}`;
    const name = file.name.replace(/\.ovpn$/i, "");
    try {
      ovpn = await file.text();
      await invoke("vpn_import_profile", { id, name, ovpn });
    } finally {
      ovpn = "";
    }
    await loadVpnChoices(ctx, id);
  } catch (e) {
    await uiAlert(`DRAFT: Could not import VPN profile: ${thrownText(e)}`);
  } finally {
    f.vpnFile.value = "";
  }
}

function clearVpnSecrets(f) {
  for (const input of [f.vpnPassword, f.vpnOtp, f.vpnKeyPassword]) if (input) input.value = "";
}

function clearSshSecret(f) {
  if (f.sshPassword) f.sshPassword.value = "";
}

// Checks the form, starts the session (through the chosen VPN, if any) and,
// once it is accepted, closes the sheet and drives the start's questions.
async function submitConnect(ctx, onSaved) {
  const { sheet, f } = ctx;
  f.error.hidden = true;
  // A refusal shows right under the field it is about, and goes as soon
  // as that field is edited.
  const refuse = (text, input) => {
    setText(f.error, text);
    f.error.hidden = false;
    const box = input && input.closest(".box");
    if (box) box.after(f.error);
    if (input) input.addEventListener("input", () => (f.error.hidden = true), { once: true });
    if (input) input.focus();
  };
  if (!sheet.vpnLoaded) {
    await uiAlert("DRAFT: VPN profiles are unavailable. Retry before connecting.");
    return;
  }
  const address = parseAddress(f.address.value);
  if (address.error) return refuse(address.error, f.address);
  if (resolveIdentity(f.username.value, f.domain.value).username === "") return refuse(C.errEmptyUsername, f.username);
  let reachViaSsh = null;
  if (f.sshEnabled.checked) {
    reachViaSsh = sshJump(f.sshHost.value, f.sshUser.value, f.sshAuth.value, f.sshKey.value, f.sshRemember.checked);
    if (reachViaSsh.error) return refuse(reachViaSsh.error, f.sshHost);
  }
  const form = formValues(ctx);
  form.reachViaSsh = reachViaSsh;
  f.connect.disabled = true;
  let accepted = null;
  const start = async () => {
    sheet.startingSession = true;
    try {
      return await rdp.startRdpSession(form, () => sheet.cancelled);
    } finally {
      sheet.startingSession = false;
    }
  };
  try {
    const vpnId = sheet.vpnAvailable ? f.vpn.value : "";
    if (vpnId !== "") {
      const credentials = (reply) => {
        const values = { username: f.vpnUser.value, password: null, otp: null };
        if (reply.state === "private_key") {
          values.password = f.vpnKeyPassword.value;
          f.vpnKeyPassword.value = "";
        } else {
          values.password = f.vpnPassword.value;
          f.vpnPassword.value = "";
        }
        if (reply.state === "otp") {
          values.otp = f.vpnOtp.value;
          f.vpnOtp.value = "";
        }
        return values;
      };
      accepted = await throughVpn(
        () => beginVpn(vpnId, address.host, credentials, () => sheet.cancelled, f.vpnOtp.value !== ""),
        start,
        stopVpn,
      );
    } else {
      await stopVpn();
      accepted = await start();
    }
  } catch (e) {
    await uiAlert(`DRAFT: ${thrownText(e)}`);
  } finally {
    clearVpnSecrets(f);
    clearSshSecret(f);
    form.password = "";
    form.sshPassword = "";
  }
  f.connect.disabled = false;
  f.password.value = "";
  // A start that comes back after its sheet was closed was ended by that
  // close; it drives nothing and closes no other sheet.
  if (!accepted || sheet.cancelled) return;
  sheet.connected = true;
  closeSheet(sheet.id);
  if (typeof onSaved === "function") onSaved();
  stopRdpFailureWatch();
  const ui = {
    certificate: (profileId, facts, signal) =>
      new Promise((resolve) => openRdpCertificateSheet(profileId, facts, resolve, signal)),
    password: (signal) => askSessionPassword(signal),
    failure: (text) => uiAlert(text),
  };
  const connected = await driveRdpStart(accepted.profile_id, ui);
  if (connected) watchRdpFailure({ failure: (text) => uiAlert(text) }).catch(() => {});
  if (typeof onSaved === "function") onSaved();
}

export function openRdpConnectSheet(profile, onSaved) {
  const p = profile || null;
  const sheet = {
    credStore: { available: false, unavailable_reason: C.credStoreUnavailable },
    startingSession: false,
    cancelled: false,
    connected: false,
    vpnLoaded: false,
    vpnAvailable: false,
    monitors: [...((p && p.display && p.display.selected_monitors) || [])],
    id: null,
  };
  const f = {};
  const ctx = {
    p,
    display: (p && p.display) || {},
    jump: p && p.reach_via_ssh,
    sheet,
    f,
    vpn: null,
    submit: () => submitConnect(ctx, onSaved),
  };

  const build = () => {
    const body = buildConnectForm(ctx);
    loadVpnChoices(ctx);
    f.vpnFile.addEventListener("change", () => importVpnFile(ctx));
    return body;
  };

  const onClose = () => {
    sheet.cancelled = true;
    clearVpnSecrets(f);
    clearSshSecret(f);
    if (!sheet.connected && sheet.startingSession) invoke("rdp_end_session").catch(() => {});
    if (!sheet.connected) stopVpn().catch(() => {});
    if (f.password) f.password.value = "";
  };

  sheet.id = openSheet(C.sheetTitle, build, onClose, RDP_SHEET_KIND);
}

// A question of a running session: it waits behind an open sheet (or sets
// a connect sheet aside), and `signal`, when given, withdraws it.
function askQuestion(title, build, onClose, kind, signal) {
  const id = openSheet(title, build, onClose, kind, { queue: true });
  if (signal) {
    if (signal.aborted) closeSheet(id);
    else signal.addEventListener("abort", () => closeSheet(id), { once: true });
  }
  return id;
}

export function openRdpCertificateSheet(profileId, facts, onDecided, signal) {
  let decided = false;
  let id = null;
  const decide = (accepted) => {
    if (decided) return;
    decided = true;
    onDecided(accepted);
  };
  const build = () => {
    const body = el("div");
    body.append(el("p", "section-note", C.certSheetBody));
    const subject = el("div", "box");
    subject.append(el("div", "label", C.certSubjectLabel), el("div", "mono selectable", facts.subject));
    const issuer = el("div", "box");
    issuer.append(el("div", "label", C.certIssuerLabel), el("div", "mono selectable", facts.issuer));
    const print = el("div", "box");
    const colonised = el("div", "mono selectable", coloniseFingerprint(facts.fingerprint_hex));
    colonised.id = "rdp-fingerprint-colonised";
    const plain = el("div", "mono selectable", facts.fingerprint_hex);
    plain.id = "rdp-fingerprint-plain";
    print.append(el("div", "label", C.certFingerprintLabel), colonised, plain);
    const cancel = button(C.certCancel, null, () => {
      decide(false);
      closeSheet(id);
    });
    cancel.id = "rdp-cert-cancel";
    const accept = button(C.certAccept, "btn-primary", async () => {
      accept.disabled = true;
      const pinned = await rdp.pinRdpCertificate(profileId, facts.fingerprint_hex);
      accept.disabled = false;
      if (!pinned || decided) return;
      decide(true);
      closeSheet(id);
    });
    accept.id = "rdp-cert-accept";
    const actions = el("div", "modal-actions");
    actions.append(cancel, accept);
    body.append(subject, issuer, print, actions);
    return body;
  };
  id = askQuestion(C.certSheetTitle, build, () => decide(false), RDP_CERT_SHEET_KIND, signal);
}

// The password a running session asks for, or null when the sheet closes.
function askSessionPassword(signal) {
  return new Promise((resolve) => {
    let answered = false;
    let input = null;
    let id = null;
    const answer = (value) => {
      if (answered) return;
      answered = true;
      resolve(value);
    };
    const build = () => {
      const body = el("div");
      input = passwordInput();
      body.append(field(C.fieldPassword, input, "rdp-session-password"));
      const go = button(C.connectAction, "btn-primary", () => {
        if (input.value === "") return;
        const typed = input.value;
        input.value = "";
        answer(typed);
        closeSheet(id);
      });
      // Enter answers, as the button does.
      input.addEventListener("keydown", (ev) => {
        if (ev.key !== "Enter" || ev.isComposing) return;
        ev.preventDefault();
        go.click();
      });
      const actions = el("div", "modal-actions");
      actions.append(go);
      body.append(actions);
      return body;
    };
    id = askQuestion(C.fieldPassword, build, () => {
      if (input) input.value = "";
      answer(null);
    }, RDP_PASSWORD_SHEET_KIND, signal);
  });
}

// The saved computers, a detached fragment.
export function rdpProfilesSection(profiles, { onChanged }) {
  const section = el("div");
  section.append(el("div", "section-label", C.profilesSectionTitle));
  for (const p of profiles) {
    const box = el("div", "box");
    box.dataset.profileId = p.id;
    box.append(el("div", "box-title", p.name));
    box.append(el("div", "secondary mono", `${p.username}@${hostText(p.host, p.port)}`));
    const notes = importNotes(p.imported_options, p.display);
    if (notes) {
      const details = el("details");
      details.append(el("summary", null, C.importDetails), notesBlock(notes));
      box.append(details);
    }
    const actions = el("div", "actions-row");
    actions.style.marginTop = "8px";
    const changed = (ok) => {
      if (ok && typeof onChanged === "function") onChanged();
    };
    actions.append(button(C.connectAction, "btn-primary", () => openRdpConnectSheet(p, onChanged)));
    if (p.remember_password) {
      actions.append(button(C.credStoreForget, null, async () => changed(await rdp.forgetRdpPassword(p.id))));
    }
    if (p.pinned_cert_sha256) {
      actions.append(button(C.certForgetPin, null, async () => changed(await rdp.forgetRdpCertificate(p.id))));
    }
    actions.append(button(C.profileDelete, "btn-danger", async () => changed(await rdp.deleteRdpProfile(p.id, p.name))));
    box.append(actions);
    section.append(box);
  }
  return section;
}

export function loadRdpProfiles() {
  return rdp.listRdpProfiles();
}
