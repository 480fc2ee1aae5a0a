// The RDP sheets: connecting to a computer by address, checking its
// certificate, the password a running session asks for, and the list of
// saved computers. No password is kept in the state or after a submit.
import { invoke, uiAlert, errorText } from "../bridge.js";
import { openSheet, closeSheet } from "./sheet.js";
import { el, button, setText } from "./dom.js";
import { RDP_COPY as C } from "../model/rdpCopy.js";
import { RDP_SECURITY_MODES, coloniseFingerprint, parseAddress, resolveIdentity } from "../model/rdpDevice.js";
import { sshJump } from "../model/sshTunnel.js";
import { throughVpn } from "../model/vpnConnect.js";
import { importNotes } from "../model/rdpImport.js";
import { beginVpn, stopVpn } from "../actions/vpn.js";
import * as rdp from "../actions/rdp.js";
import { driveRdpStart } from "../actions/rdpProgress.js";
import { watchRdpFailure, stopRdpFailureWatch } from "../actions/rdpFailureWatch.js";

export const RDP_SHEET_KIND = "rdp-connect";
export const RDP_CERT_SHEET_KIND = "rdp-certificate";
const RDP_PASSWORD_SHEET_KIND = "rdp-session-password";
const VPN_FILE_LIMIT = 1048576;
const FIXED_SIZES = [
  [1280, 800],
  [1920, 1080],
  [2560, 1440],
];
const KEYBOARDS = [
  [1033, "English (US)"],
  [2057, "English (UK)"],
  [1031, "German"],
  [1036, "French"],
];

function hostText(host, port) {
  return host.includes(":") ? `[${host}]:${port}` : `${host}:${port}`;
}

function field(label, input, id) {
  const box = el("div", "box");
  const l = el("label", "label", label);
  l.htmlFor = id;
  input.id = id;
  box.append(l, input);
  return box;
}

function textInput(value, placeholder) {
  const input = el("input");
  input.type = "text";
  input.value = value ?? "";
  if (placeholder) input.placeholder = placeholder;
  return input;
}

function passwordInput() {
  const input = el("input");
  input.type = "password";
  input.autocomplete = "off";
  input.spellcheck = false;
  return input;
}

function checkbox(id, label, checked, hint) {
  const box = el("div", "box");
  const l = el("label", "report-tick");
  const input = el("input");
  input.type = "checkbox";
  input.id = id;
  input.checked = !!checked;
  l.append(input, el("span", null, ` ${label}`));
  box.append(l);
  if (hint) box.append(el("div", "section-note", hint));
  return { box, input };
}

function select(options, chosen) {
  const s = el("select");
  for (const [value, text] of options) {
    const o = el("option", null, text);
    o.value = String(value);
    s.append(o);
  }
  s.value = String(chosen);
  return s;
}

function notesBlock(text) {
  const block = el("div", "notes-body", text);
  block.style.whiteSpace = "pre-line";
  return block;
}

// The errors an action throws or a backend refusal, as the page shows them.
function thrownText(e) {
  return e instanceof Error ? `Error: ${e.message}` : errorText(e);
}

export function openRdpConnectSheet(profile, onSaved) {
  const p = profile || null;
  const display = (p && p.display) || {};
  const jump = p && p.reach_via_ssh;
  const sheet = {
    credStore: { available: false, unavailable_reason: C.credStoreUnavailable },
    startingSession: false,
    cancelled: false,
    connected: false,
    vpnLoaded: false,
    vpnAvailable: false,
    monitors: [...(display.selected_monitors || [])],
    id: null,
  };
  const f = {};

  const build = () => {
    const body = el("div", "rdp-form");
    body.append(el("p", "section-note", C.sheetSubtitle));
    const notes = p ? importNotes(p.imported_options, p.display) : "";
    if (notes) body.append(notesBlock(notes));

    f.name = textInput(p ? p.name : "");
    body.append(field(C.fieldProfileName, f.name, "rdp-name"));
    f.address = textInput(p ? hostText(p.host, p.port) : "", C.fieldAddressPlaceholder);
    body.append(field(C.fieldAddress, f.address, "rdp-address"));

    // VPN controls, hidden while the backend says VPN is not available.
    f.vpn = select([["", "DRAFT: Direct connection"]], "");
    f.vpn.disabled = true;
    const vpnBox = field("DRAFT: Reach via VPN profile", f.vpn, "rdp-vpn");
    f.vpnFile = el("input");
    f.vpnFile.type = "file";
    f.vpnFile.accept = ".ovpn";
    f.vpnFile.setAttribute("aria-label", "DRAFT: Import VPN profile");
    vpnBox.append(f.vpnFile);
    f.vpnUser = textInput("");
    f.vpnPassword = passwordInput();
    f.vpnOtp = passwordInput();
    f.vpnKeyPassword = passwordInput();
    const vpnFields = [
      field("DRAFT: VPN username", f.vpnUser, "vpn-username"),
      field("DRAFT: VPN password", f.vpnPassword, "vpn-password"),
      field("DRAFT: VPN one-time code", f.vpnOtp, "vpn-otp"),
      field("DRAFT: VPN private-key password", f.vpnKeyPassword, "vpn-key-password"),
    ];
    for (const box of vpnFields) box.hidden = true;
    body.append(vpnBox, ...vpnFields);

    // The SSH jump host.
    const ssh = checkbox("rdp-ssh-enabled", C.sshEnabled, !!jump);
    f.sshEnabled = ssh.input;
    f.sshHost = textInput(jump ? hostText(jump.host, jump.port) : "");
    f.sshUser = textInput(jump ? jump.username : "");
    f.sshAuth = select(
      [
        ["agent", C.sshAgent],
        ["key_file", C.sshKeyFile],
        ["password", C.sshPasswordAuth],
      ],
      jump ? jump.auth.kind : "agent",
    );
    f.sshKey = textInput(jump && jump.auth.kind === "key_file" ? jump.auth.path : "");
    f.sshPassword = passwordInput();
    const sshRemember = checkbox("rdp-ssh-remember", C.sshRemember, jump && jump.remember_password, C.rememberPasswordHint);
    f.sshRemember = sshRemember.input;
    const sshBoxes = {
      host: field(C.sshAddress, f.sshHost, "rdp-ssh-host"),
      user: field(C.sshUsername, f.sshUser, "rdp-ssh-user"),
      auth: field(C.sshAuth, f.sshAuth, "rdp-ssh-auth"),
      key: field(C.sshKeyPath, f.sshKey, "rdp-ssh-key"),
      secret: field(C.sshPassword, f.sshPassword, "rdp-ssh-password"),
      remember: sshRemember.box,
    };
    const showSsh = () => {
      const on = f.sshEnabled.checked;
      const kind = f.sshAuth.value;
      sshBoxes.host.hidden = !on;
      sshBoxes.user.hidden = !on;
      sshBoxes.auth.hidden = !on;
      sshBoxes.key.hidden = !(on && kind === "key_file");
      sshBoxes.secret.hidden = !(on && kind !== "agent");
      sshBoxes.remember.hidden = !(on && kind !== "agent");
    };
    const sshChanged = () => {
      f.sshPassword.value = "";
      showSsh();
    };
    f.sshEnabled.addEventListener("change", sshChanged);
    f.sshAuth.addEventListener("change", sshChanged);
    body.append(ssh.box, ...Object.values(sshBoxes));
    showSsh();

    f.username = textInput(p ? p.username : "", C.fieldUsernamePlaceholder);
    body.append(field(C.fieldUsername, f.username, "rdp-username"));
    f.domain = textInput(p && p.domain ? p.domain : "");
    body.append(field(C.fieldDomain, f.domain, "rdp-domain"));
    f.password = passwordInput();
    body.append(field(C.fieldPassword, f.password, "rdp-password"));

    f.security = select(
      RDP_SECURITY_MODES.map((m) => [m.value, m.label]),
      p && p.security ? p.security : "auto",
    );
    const securityBox = field(C.fieldSecurity, f.security, "rdp-security");
    const securityHint = el("div", "section-note");
    securityHint.id = "rdp-security-hint";
    const showHint = () => {
      const mode = RDP_SECURITY_MODES.find((m) => m.value === f.security.value);
      setText(securityHint, mode ? mode.hint : "");
    };
    f.security.addEventListener("change", showHint);
    showHint();
    securityBox.append(securityHint);
    body.append(securityBox);

    const sizes = [["match_window", C.sizeMatchWindow]];
    for (const [w, h] of FIXED_SIZES) sizes.push([`${w}x${h}`, `${C.sizeFixedPrefix} ${w} × ${h}`]);
    let chosenSize = "match_window";
    if (p && p.desktop_size && p.desktop_size.kind === "fixed") {
      const { width, height } = p.desktop_size;
      chosenSize = `${width}x${height}`;
      if (!sizes.some(([v]) => v === chosenSize)) sizes.push([chosenSize, `${C.sizeFixedPrefix} ${width} × ${height}`]);
    }
    f.size = select(sizes, chosenSize);
    body.append(field(C.fieldDesktopSize, f.size, "rdp-size"));

    const full = checkbox("rdp-fullscreen", C.displayFullscreen, display.screen_mode === 2);
    f.fullscreen = full.input;
    const multi = checkbox("rdp-multimon", C.displayMultimon, display.use_multimon, C.displayMatchingScale);
    f.multimon = multi.input;
    body.append(full.box, multi.box);

    const monitorsBox = el("div", "box");
    monitorsBox.append(el("div", "label", C.displayMonitors));
    const primary = el("div", "section-note");
    primary.id = "rdp-primary-monitor";
    const showPrimary = () => {
      setText(primary, `${C.displayPrimary}: ${sheet.monitors.length ? sheet.monitors[0] + 1 : C.displayAutomatic}`);
    };
    showPrimary();
    const monitorRows = el("div");
    monitorsBox.append(primary, monitorRows);
    body.append(monitorsBox);
    invoke("plugin:window|available_monitors")
      .then((list) => {
        if (!Array.isArray(list)) return;
        list.forEach((m, index) => {
          const size = (m && m.size) || {};
          const text = `${index + 1}: ${(m && m.name) || "Display"} (${size.width} × ${size.height})`;
          const row = checkbox(`rdp-monitor-${index}`, text, sheet.monitors.includes(index));
          row.box.className = "";
          row.input.addEventListener("change", () => {
            sheet.monitors = sheet.monitors.filter((i) => i !== index);
            if (row.input.checked) sheet.monitors.push(index);
            showPrimary();
          });
          monitorRows.append(row.box);
        });
      })
      .catch(() => {});

    f.scale = el("input");
    f.scale.type = "number";
    f.scale.min = "100";
    f.scale.max = "500";
    f.scale.placeholder = C.displayScaleAutomatic;
    f.scale.value = display.desktop_scale_factor ? String(display.desktop_scale_factor) : "";
    body.append(field(C.displayScale, f.scale, "rdp-scale"));

    const layouts = [[0, C.displayAutomatic], ...KEYBOARDS];
    const layout = display.keyboard_layout || 0;
    if (!layouts.some(([v]) => v === layout)) layouts.push([layout, `0x${layout.toString(16)}`]);
    f.keyboard = select(layouts, layout);
    body.append(field(C.displayKeyboard, f.keyboard, "rdp-keyboard"));

    const remember = checkbox("rdp-remember", C.rememberPassword, p && p.remember_password, C.rememberPasswordHint);
    f.remember = remember.input;
    body.append(remember.box);
    rdp.rdpCredentialStoreStatus().then((status) => {
      sheet.credStore = status;
      if (status && !status.available) {
        const note = el("div", "box box-warn", status.unavailable_reason || C.credStoreUnavailable);
        note.id = "rdp-cred-store-note";
        remember.box.after(note);
      }
    });

    const error = el("div", "field-error");
    error.id = "rdp-error";
    error.hidden = true;
    f.error = error;
    const connect = button(C.connectAction, "btn-primary", () => submit());
    connect.id = "rdp-connect";
    f.connect = connect;
    body.append(error, el("div", "modal-actions"));
    body.lastChild.append(connect);

    loadVpn(vpnBox, vpnFields);
    f.vpnFile.addEventListener("change", () => importVpn(vpnBox, vpnFields));
    return body;
  };

  const clearVpnSecrets = () => {
    for (const input of [f.vpnPassword, f.vpnOtp, f.vpnKeyPassword]) if (input) input.value = "";
  };
  const clearSshSecret = () => {
    if (f.sshPassword) f.sshPassword.value = "";
  };

  const loadVpn = async (vpnBox, vpnFields, select) => {
    try {
      const available = await invoke("vpn_available");
      if (available === false) {
        vpnBox.hidden = true;
        for (const box of vpnFields) box.hidden = true;
        sheet.vpnAvailable = false;
        sheet.vpnLoaded = true;
        return;
      }
      const list = await invoke("vpn_list_profiles");
      const wanted = select ?? (p && p.reach_via_vpn_profile ? p.reach_via_vpn_profile : "");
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
      for (const box of vpnFields) box.hidden = false;
      sheet.vpnAvailable = true;
      sheet.vpnLoaded = true;
    } catch {
      // The controls stay shown and disabled; the list never counts as loaded.
    }
  };

  const importVpn = async (vpnBox, vpnFields) => {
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
      await loadVpn(vpnBox, vpnFields, id);
    } catch (e) {
      await uiAlert(`DRAFT: Could not import VPN profile: ${thrownText(e)}`);
    } finally {
      f.vpnFile.value = "";
    }
  };

  const formFrom = () => {
    const size = f.size.value;
    const [w, h] = size.split("x").map(Number);
    const scale = Number(f.scale.value);
    const form = {
      profileId: p ? p.id : null,
      name: f.name.value,
      address: f.address.value,
      username: f.username.value,
      domain: f.domain.value,
      security: f.security.value,
      display: {
        screen_mode: f.fullscreen.checked ? 2 : 1,
        use_multimon: f.multimon.checked,
        selected_monitors: [...sheet.monitors],
        desktop_scale_factor: f.scale.value === "" || Number.isNaN(scale) ? 0 : scale,
        keyboard_layout: Number(f.keyboard.value),
      },
      desktopSize: size === "match_window" ? { kind: "match_window" } : { kind: "fixed", width: w, height: h },
      rememberPassword: f.remember.checked,
      password: f.password.value,
      saveProfile: true,
      reachViaSsh: null,
      sshPassword: f.sshPassword.value,
    };
    if (sheet.vpnAvailable) form.reachViaVpnProfile = f.vpn.value;
    return form;
  };

  const submit = async () => {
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
    const form = formFrom();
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
      clearVpnSecrets();
      clearSshSecret();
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
  };

  const onClose = () => {
    sheet.cancelled = true;
    clearVpnSecrets();
    clearSshSecret();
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
