// The form of the RDP connect sheet: a table of its rows, top to bottom, the
// builder that draws them, and the values a submit sends. The sheet itself
// (rdpConnect.js) loads the VPN choices and runs the submit.
import { invoke } from "../bridge.js";
import { el, button, setText } from "./dom.js";
import { RDP_COPY as C } from "../model/rdpCopy.js";
import { RDP_SECURITY_MODES } from "../model/rdpDevice.js";
import { importNotes } from "../model/rdpImport.js";
import * as rdp from "../actions/rdp.js";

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

export function hostText(host, port) {
  return host.includes(":") ? `[${host}]:${port}` : `${host}:${port}`;
}

export function field(label, input, id) {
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

export function passwordInput() {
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

export function notesBlock(text) {
  const block = el("div", "notes-body", text);
  block.style.whiteSpace = "pre-line";
  return block;
}

// Rows that are more than one field. Each takes the form's context
// ({p, display, jump, sheet, f, vpn, submit}), puts its inputs into `f` and
// returns its nodes.

function introRow({ p }) {
  const nodes = [el("p", "section-note", C.sheetSubtitle)];
  const notes = p ? importNotes(p.imported_options, p.display) : "";
  if (notes) nodes.push(notesBlock(notes));
  return nodes;
}

// The VPN controls, hidden while the backend says VPN is not available; the
// sheet fills the choices in (ctx.vpn).
function vpnRows(ctx) {
  const { f } = ctx;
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
  ctx.vpn = { box: vpnBox, fields: vpnFields };
  return [vpnBox, ...vpnFields];
}

// The SSH jump host: its fields show while it is on, the secret and its
// memory only for an authentication that has one.
function sshRows({ f, jump }) {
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
  showSsh();
  return [ssh.box, ...Object.values(sshBoxes)];
}

function securityRow({ p, f }) {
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
  return [securityBox];
}

// The window's size, or a fixed one; a saved size not among the offered
// ones is offered too.
function sizeRow({ p, f }) {
  const sizes = [["match_window", C.sizeMatchWindow]];
  for (const [w, h] of FIXED_SIZES) sizes.push([`${w}x${h}`, `${C.sizeFixedPrefix} ${w} × ${h}`]);
  let chosenSize = "match_window";
  if (p && p.desktop_size && p.desktop_size.kind === "fixed") {
    const { width, height } = p.desktop_size;
    chosenSize = `${width}x${height}`;
    if (!sizes.some(([v]) => v === chosenSize)) sizes.push([chosenSize, `${C.sizeFixedPrefix} ${width} × ${height}`]);
  }
  f.size = select(sizes, chosenSize);
  return [field(C.fieldDesktopSize, f.size, "rdp-size")];
}

// The monitors to use, in the order they were ticked (the first is the
// primary); the list comes from the window interface.
function monitorsRow({ sheet }) {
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
  return [monitorsBox];
}

function scaleRow({ display, f }) {
  f.scale = el("input");
  f.scale.type = "number";
  f.scale.min = "100";
  f.scale.max = "500";
  f.scale.placeholder = C.displayScaleAutomatic;
  f.scale.value = display.desktop_scale_factor ? String(display.desktop_scale_factor) : "";
  return [field(C.displayScale, f.scale, "rdp-scale")];
}

function keyboardRow({ display, f }) {
  const layouts = [[0, C.displayAutomatic], ...KEYBOARDS];
  const layout = display.keyboard_layout || 0;
  if (!layouts.some(([v]) => v === layout)) layouts.push([layout, `0x${layout.toString(16)}`]);
  f.keyboard = select(layouts, layout);
  return [field(C.displayKeyboard, f.keyboard, "rdp-keyboard")];
}

// Remembering the password, with a warning when there is no store to keep it.
function rememberRow({ p, sheet, f }) {
  const remember = checkbox("rdp-remember", C.rememberPassword, p && p.remember_password, C.rememberPasswordHint);
  f.remember = remember.input;
  rdp.rdpCredentialStoreStatus().then((status) => {
    sheet.credStore = status;
    if (status && !status.available) {
      const note = el("div", "box box-warn", status.unavailable_reason || C.credStoreUnavailable);
      note.id = "rdp-cred-store-note";
      remember.box.after(note);
    }
  });
  return [remember.box];
}

function actionsRow({ f, submit }) {
  const error = el("div", "field-error");
  error.id = "rdp-error";
  error.hidden = true;
  f.error = error;
  const connect = button(C.connectAction, "btn-primary", () => submit());
  connect.id = "rdp-connect";
  f.connect = connect;
  const actions = el("div", "modal-actions");
  actions.append(connect);
  return [error, actions];
}

// The form, top to bottom. A row with `id` is one labelled field whose input
// is `f[key]` (`secret`: a password field); a row with `tick` is one
// checkbox; a row with `build` draws itself.
const CONNECT_ROWS = [
  { build: introRow },
  { key: "name", id: "rdp-name", label: C.fieldProfileName, value: ({ p }) => (p ? p.name : "") },
  {
    key: "address",
    id: "rdp-address",
    label: C.fieldAddress,
    placeholder: C.fieldAddressPlaceholder,
    value: ({ p }) => (p ? hostText(p.host, p.port) : ""),
  },
  { build: vpnRows },
  { build: sshRows },
  {
    key: "username",
    id: "rdp-username",
    label: C.fieldUsername,
    placeholder: C.fieldUsernamePlaceholder,
    value: ({ p }) => (p ? p.username : ""),
  },
  { key: "domain", id: "rdp-domain", label: C.fieldDomain, value: ({ p }) => (p && p.domain ? p.domain : "") },
  { key: "password", id: "rdp-password", label: C.fieldPassword, secret: true },
  { build: securityRow },
  { build: sizeRow },
  { key: "fullscreen", tick: "rdp-fullscreen", label: C.displayFullscreen, checked: ({ display }) => display.screen_mode === 2 },
  {
    key: "multimon",
    tick: "rdp-multimon",
    label: C.displayMultimon,
    hint: C.displayMatchingScale,
    checked: ({ display }) => display.use_multimon,
  },
  { build: monitorsRow },
  { build: scaleRow },
  { build: keyboardRow },
  { build: rememberRow },
  { build: actionsRow },
];

function rowNodes(row, ctx) {
  if (row.build) return row.build(ctx);
  if (row.tick) {
    const tick = checkbox(row.tick, row.label, row.checked(ctx), row.hint);
    ctx.f[row.key] = tick.input;
    return [tick.box];
  }
  const input = row.secret ? passwordInput() : textInput(row.value(ctx), row.placeholder);
  ctx.f[row.key] = input;
  return [field(row.label, input, row.id)];
}

// Draws the form for `ctx.p` (a saved computer, or null for a new one) into
// a new body; its inputs land in `ctx.f`, the VPN controls in `ctx.vpn`.
export function buildConnectForm(ctx) {
  const body = el("div", "rdp-form");
  for (const row of CONNECT_ROWS) body.append(...rowNodes(row, ctx));
  return body;
}

// What a submit sends, read from the form; the jump host is checked and set
// by the caller.
export function formValues({ p, sheet, f }) {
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
}
