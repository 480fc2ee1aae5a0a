// The page-side twins of the backend's address and user-name rules, the
// fingerprint's display form, the security modes and the connect request.
// The backend checks everything again; these checks only spare a round trip.
import { RDP_COPY } from "./rdpCopy.js";

export const DEFAULT_RDP_PORT = 3389;

// The security modes in the order the sheet offers them.
export const RDP_SECURITY_MODES = Object.freeze([
  Object.freeze({ value: "auto", label: RDP_COPY.securityAuto, hint: RDP_COPY.securityAutoHint }),
  Object.freeze({ value: "tls_only", label: RDP_COPY.securityTlsOnly, hint: RDP_COPY.securityTlsOnlyHint }),
  Object.freeze({
    value: "nla_required",
    label: RDP_COPY.securityNlaRequired,
    hint: RDP_COPY.securityNlaRequiredHint,
  }),
]);

// "DOMAIN\user" and "DOMAIN/user" split at the first separator; anything
// else (also "user@domain") is the user name alone.
export function normaliseUsername(raw) {
  const text = String(raw ?? "").trim();
  let at = text.indexOf("\\");
  if (at < 0) at = text.indexOf("/");
  if (at < 0) return { username: text, domain: null };
  const domain = text.slice(0, at).trim();
  return { username: text.slice(at + 1).trim(), domain: domain === "" ? null : domain };
}

// A domain inside the user name wins over the field; "user@domain" takes
// none from it.
export function resolveIdentity(rawUsername, domainField) {
  const { username, domain } = normaliseUsername(rawUsername);
  if (domain !== null || username.includes("@")) return { username, domain };
  const field = String(domainField ?? "").trim();
  return { username, domain: field === "" ? null : field };
}

function hostPort(host, portText) {
  const h = host.trim();
  if (h === "" || /\s/.test(h)) return { error: RDP_COPY.errBadAddress };
  if (portText === null) return { host: h, port: DEFAULT_RDP_PORT };
  if (!/^[0-9]+$/.test(portText)) return { error: RDP_COPY.errBadAddress };
  const port = Number(portText);
  if (!Number.isInteger(port) || port < 1 || port > 65535) return { error: RDP_COPY.errBadAddress };
  return { host: h, port };
}

// {host, port} or {error}: "host", "host:port", "[v6]", "[v6]:port" or a
// bare IPv6 address.
export function parseAddress(raw) {
  const text = String(raw ?? "").trim();
  if (text === "") return { error: RDP_COPY.errBadAddress };
  if (text.startsWith("[")) {
    const close = text.indexOf("]");
    if (close < 0) return { error: RDP_COPY.errBadAddress };
    const rest = text.slice(close + 1);
    if (rest === "") return hostPort(text.slice(1, close), null);
    if (!rest.startsWith(":")) return { error: RDP_COPY.errBadAddress };
    return hostPort(text.slice(1, close), rest.slice(1));
  }
  const colons = text.split(":").length - 1;
  if (colons > 1) return hostPort(text, null);
  if (colons === 1) {
    const at = text.indexOf(":");
    return hostPort(text.slice(0, at), text.slice(at + 1));
  }
  return hostPort(text, null);
}

// "abcd1234" → "AB:CD:12:34".
export function coloniseFingerprint(plainHex) {
  const upper = String(plainHex ?? "").toUpperCase();
  const pairs = [];
  for (let i = 0; i < upper.length; i += 2) pairs.push(upper.slice(i, i + 2));
  return pairs.join(":");
}

function validDisplay(display) {
  const scale = display.desktop_scale_factor ?? 0;
  if (!Number.isInteger(scale) || (scale !== 0 && (scale < 100 || scale > 500))) {
    return RDP_COPY.displayScaleError;
  }
  const monitors = display.selected_monitors ?? [];
  if (
    !Array.isArray(monitors) ||
    monitors.length > 16 ||
    new Set(monitors).size !== monitors.length ||
    monitors.some((m) => !Number.isInteger(m) || m < 0)
  ) {
    return RDP_COPY.displayMonitorsError;
  }
  return null;
}

// The "req" argument of rdp_start_session, or {error} with the sentence.
export function connectRequest(form) {
  const address = parseAddress(form.address);
  if (address.error) return { error: address.error };
  const identity = resolveIdentity(form.username, form.domain);
  if (identity.username === "") return { error: RDP_COPY.errEmptyUsername };
  if (form.display) {
    const refusal = validDisplay(form.display);
    if (refusal) return { error: refusal };
  }
  const req = {
    profile_id: form.profileId ?? null,
    name: form.name ?? "",
    address: String(form.address).trim(),
    username: String(form.username ?? "").trim(),
    domain: identity.domain,
    security: form.security || "auto",
    desktop_size: form.desktopSize || { kind: "match_window" },
  };
  if (form.display) req.display = form.display;
  req.remember_password = !!form.rememberPassword;
  req.password = form.password ? form.password : null;
  req.save_profile = form.saveProfile !== false;
  if (Object.hasOwn(form, "reachViaSsh")) req.reach_via_ssh = form.reachViaSsh;
  req.ssh_password = form.sshPassword ? form.sshPassword : null;
  if (Object.hasOwn(form, "reachViaVpnProfile")) req.reach_via_vpn_profile = form.reachViaVpnProfile;
  return req;
}
