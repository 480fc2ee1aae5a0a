// The viewed host's desktop: a normal one, or a secure desktop (locked,
// sign-in screen, security prompt) that the host cannot capture.

export const DESKTOP_STATE = { ACTIVE: 0, LOCKED: 1, LOGIN_SCREEN: 2, UAC_SECURE: 3 };

export function desktopStateOf(v) {
  const n = Number(v ? v.desktop_state : undefined);
  return Number.isFinite(n) ? n : DESKTOP_STATE.ACTIVE;
}

export function isSecureDesktop(v) {
  const s = desktopStateOf(v);
  return s === 1 || s === 2 || s === 3;
}

function platformOf(v) {
  return v && typeof v.host_platform === "string" ? v.host_platform.trim().toLowerCase() : "";
}

export function isMacHost(v) {
  return platformOf(v) === "macos";
}

export function isLinuxHost(v) {
  return platformOf(v) === "linux";
}

// Hosts with no secure attention sequence: a Mac has none, and a Linux host
// ignores the request while the viewer would report it sent.
export function hostWithoutSecureAttention(v) {
  return isMacHost(v) || isLinuxHost(v);
}

export function showsSecureAttentionAction(v) {
  return isSecureDesktop(v) && !hostWithoutSecureAttention(v);
}

const TEXTS = {
  mac: {
    1: "This Mac is locked. Type the password to unlock it.",
    2: "This Mac is at the login window. Type the password to sign in.",
    3: "This Mac is showing a secure prompt. Respond on the host.",
  },
  linux: {
    1: "This host is locked. Type the password to unlock it.",
    2: "This host is at its login screen. Type the password to sign in.",
  },
  windows: {
    1: "This host is locked. Send Ctrl+Alt+Del, then type the password to unlock it.",
    2: "This host is at the Windows login screen. Send Ctrl+Alt+Del, then type the password to sign in.",
    3: "This host is showing a Windows security prompt (UAC). Respond on the host, or send Ctrl+Alt+Del.",
  },
};

export function desktopStateBanner(v) {
  const s = desktopStateOf(v);
  const table = isMacHost(v) ? TEXTS.mac : isLinuxHost(v) ? TEXTS.linux : TEXTS.windows;
  return Object.hasOwn(table, s) ? table[s] : null;
}
