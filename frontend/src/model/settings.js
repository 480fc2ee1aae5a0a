// The Settings pane's rows, texts and small decisions, including the Tailscale
// verification card and the connection path.
import { serviceOwnsHosting } from "./remoteLogin.js";

export const ALLOW_FILE_TRANSFER_LABEL = "Allow file transfer";
export const ALLOW_FILE_TRANSFER_HELP =
  "Off unless you turn it on. When it is on, a device you have paired can browse this machine's home folder and drives while a session is live, and copy files in either direction. Transfers are encrypted end to end, and file names and paths never go into problem reports.";
export const ALLOW_CONTROLLER_DELETE_LABEL = "Allow the controller to delete files it moved";
export const ALLOW_CONTROLLER_DELETE_HELP =
  "Off unless you turn it on. When it is on, a device you have paired can take a copy of a file from this machine and then put the original in the Trash, and only once the whole copy has finished. Nothing else on this machine can be removed this way.";
export const PEER_SHARE_STATS_LABEL =
  "Let paired devices include this machine's connection statistics in their problem reports";
export const PEER_SHARE_STATS_HELP =
  "Numbers only (rates, delays, queues). Never screen, typing, files, or names. You can turn this off.";
export const SHARE_CONNECTION_STATS_LABEL = "Share connection statistics to help improve Corvane";
export const SHARE_CONNECTION_STATS_HELP =
  "Off unless you turn it on. The relay then keeps a short numeric summary of each relayed session (typical bitrate, delay, loss, Wi-Fi vs cellular). No screen content, no names. Removed within 90 days.";
export const ADD_FOLDER_LABEL = "Folders you added";
export const ADD_FOLDER_BUTTON = "Add Folder…";
export const ADD_FOLDER_HELP =
  "Folders you add here show up by name for a device you have paired, next to this machine's home folder. This machine's drives can already be browsed, so adding a folder is a shortcut, not extra access.";
export const ADD_FOLDER_READING = "Reading the folders you added…";
export const ADD_FOLDER_EMPTY = "You have not added any folders yet.";
export const ADD_FOLDER_VANISHED = "That folder is no longer available. Choose it again.";
export const ADD_FOLDER_REMOVE = "Remove";

export const TAILNET_VERIFICATION_LABEL = "Verify with Tailscale";
export const TAILNET_VERIFICATION_HELP =
  "Off unless you turn it on. When it is on, Corvane asks the Tailscale app on this machine who is connecting, and a device on this Tailscale network can ask to pair without a code — you still approve each one here.";
export const TAILNET_VERIFY_BUTTON = "Verify";
export const TAILNET_UNVERIFY_BUTTON = "Unverify";
export const TAILNET_PILL_DAEMON_DOWN = "Tailscale not running";
export const CONNECTION_PATH_LABEL = "Connection path";
// The Tray only row while no tray shows Corvane's icon.
export const TRAY_ONLY_NO_TRAY_HELP =
  "There is no tray on this desktop, so Corvane stays in the taskbar: without a tray icon its window could not be brought back.";
export const TAILNET_DIRECT_VERIFY_HINT = "Verify with Tailscale first.";
export const CONNECTION_PATH_FOOTNOTE =
  "The relay is still used to see which computers are online, to wake them, and to deliver pairing changes — never for the session itself when you choose Never use the relay.";
export const CONNECTION_PATH_CHOICES = [
  { token: "automatic", label: "Automatic", help: "Use this network or Tailscale when they answer, and the Corvane relay when they don't." },
  {
    token: "never_relay",
    label: "Never use the relay",
    help: "Connect only over this network or Tailscale. If neither works, Corvane tells you why instead of using the relay.",
  },
  // Named for what it does: Tailscale is left out, the relay is not.
  {
    token: "no_tailscale",
    label: "This network, then the relay",
    help: "Leave Tailscale out: use this network when it answers, otherwise the Corvane relay.",
  },
];

export function visibleSettingRows(state) {
  const rows = ["relay-url", "autostart", "host-on-launch", "auto-update-idle", "close-to-tray"];
  if (state.settings && state.settings.remote_control_approval_supported === true) {
    rows.push("remember-remote-control-approval", "forget-remote-control-approval");
  }
  if (state.menuBarOnlySupported) rows.push("menu-bar-only");
  if (state.stableDesktopSupported) rows.push("stable-desktop", "desktop-takeover");
  if (state.remoteLoginSupported) rows.push("remote-login");
  if (state.vpnAvailable) rows.push("vpn-admin-access");
  if (serviceOwnsHosting(state)) rows.push("virtual-display");
  rows.push("clipboard-sync", "allow-file-transfer", "add-folder", "allow-controller-delete");
  const tv = state.tailnetVerification;
  if (tv && tv.status !== "unsupported") rows.push("tailnet-verified-pairing", "connection-path");
  rows.push("peer-share-stats", "share-connection-stats", "reset-device-id", "remove-all-paired", "remove-corvane");
  return rows;
}

export function relayUrlValid(value) {
  const v = typeof value === "string" ? value.trim() : "";
  return v === "" || /^wss?:\/\/.+/i.test(v);
}

// The subtitle lines of the folders row: one reading or empty line, or none.
export function addedFolderSubtitle(rows) {
  if (!Array.isArray(rows)) return ADD_FOLDER_READING;
  if (rows.length === 0) return ADD_FOLDER_EMPTY;
  return null;
}

export const allowFileTransferChecked = (value) => value === true;
export const allowControllerDeleteChecked = (value) => value === true;
export function allowControllerDeleteHelp(isWindows) {
  return isWindows ? ALLOW_CONTROLLER_DELETE_HELP.replace("the Trash", "the Recycle Bin") : ALLOW_CONTROLLER_DELETE_HELP;
}

const text = (v) => (typeof v === "string" ? v : "");

export const tailnetVerified = (row) => !!row && row.verified === true;
export const tailnetVerifyOperable = (row) => !!row && row.can_verify === true;
export const tailnetUnverifyOperable = tailnetVerified;

export function tailnetPillText(row) {
  if (!row) return "";
  if (row.can_verify !== true) return TAILNET_PILL_DAEMON_DOWN;
  return [text(row.login_name), text(row.magic_dns_suffix)].filter((s) => s !== "").join(" · ");
}

export function tailnetPillClass(row) {
  if (!row || row.can_verify !== true) return "pill pill-mute";
  if (row.status === "verified") return "pill pill-ok";
  if (row.status === "identity-changed") return "pill pill-ember";
  return "pill pill-mute";
}

export function tailnetVerificationStatusLine(row, noun = "This computer") {
  const login = text(row && row.login_name);
  switch (row && row.status) {
    case "verified":
      return login ? `Verified · ${login}` : "Verified with Tailscale on this computer.";
    case "unverified":
      return login
        ? `${noun} is signed into Tailscale as ${login} — use this identity for pairing?`
        : `${noun} is signed into Tailscale — use this identity for pairing?`;
    case "identity-changed":
      return login
        ? `${noun} is signed in as a different account (${login}) — verify again.`
        : `${noun} is signed in as a different account — verify again.`;
    case "not-detected":
      return "Tailscale not detected on this computer.";
    case "identity-unreadable":
      return "Tailscale is running, but Corvane can't read its identity on this account. Use a code to pair.";
    default:
      return "Tailscale did not answer. Use a code to pair.";
  }
}

export function connectionPathSelected(row) {
  const p = row && row.path_policy;
  return CONNECTION_PATH_CHOICES.some((c) => c.token === p) ? p : null;
}

export function connectionPathChoiceOperable(row, token) {
  if (!row) return false;
  if (token === "no_tailscale") return true;
  return tailnetVerified(row) || connectionPathSelected(row) === token;
}

export function tailnetDirectRefusalMessage(error) {
  return /verify with tailscale first/i.test(String(error)) ? TAILNET_DIRECT_VERIFY_HINT : `Could not change this setting: ${error}`;
}

// Rows behind capabilities this platform's backend answers false for
// (stable desktop, screen takeover, remote login, VPN admin access, virtual
// display): built as they are specified, shown only when the capability is on.
export const STABLE_DESKTOP_LABEL = "Keep desktop layout stable when unattended";
export const STABLE_DESKTOP_HELP =
  "Stops your desktop icons being rearranged when this monitor turns off during a session. Applies only when nobody is at this machine — if someone is signed in and using the screen, nothing changes. While it applies the physical screen goes dark for the length of the session. Requires a virtual display driver; without one, sessions run normally. Takes effect on the next session.";
export const DESKTOP_TAKEOVER_LABEL = "Turn this screen off for this session";
export const DESKTOP_TAKEOVER_BUTTON = "Turn off this screen";
export const DESKTOP_TAKEOVER_HELP =
  "Blanks this machine's own screen straight away, even if someone is using it. The remote viewer keeps seeing everything. The screen comes back when the session ends. One-off for the current session — it is not remembered.";
export const DESKTOP_TAKEOVER_CONFIRM =
  "Turn off this screen for the current session? This machine's display goes dark immediately, even if someone is using it. The remote viewer keeps seeing everything, and the screen comes back when the session ends.";
export const DESKTOP_TAKEOVER_FAILURE = "Could not turn off this screen: ";
export const REMOTE_LOGIN_LABEL = "Allow remote login at the lock / sign-in screen (requires administrator)";
export const REMOTE_LOGIN_HELP =
  "Lets a paired viewer reach this machine's Windows lock screen, sign-in screen, and UAC prompts. Turning this on asks for administrator approval and installs a background system service, which then does the hosting so it can see the secure desktop; the in-app host stops registering so the two never compete. Turning it off removes that service.";
export const REMOTE_LOGIN_SERVICE_NAME = "Corvane Remote Login Host";
export const REMOTE_LOGIN_NOT_RUNNING_SUFFIX = ` The service is installed but is not running — restart this machine, or start "${REMOTE_LOGIN_SERVICE_NAME}" in Services.`;
export const VPN_ADMIN_LABEL = "DRAFT: Allow admin access for VPN (requires administrator)";
export const VPN_ADMIN_FAILED_HELP = "DRAFT: VPN helper failed to start.";
export const VPN_ADMIN_HELP = "DRAFT: Installs the optional signed VPN helper. Turning this off removes it.";
export const VIRTUAL_DISPLAY_LABEL = "Virtual display";
export const VIRTUAL_DISPLAY_HELP =
  "Adds a virtual monitor so this machine can be viewed and controlled with its own screen off or unplugged. Off by default, never turned on at startup, and not remembered after a restart. When off, Corvane still adds one automatically for a session if no display is detected, and removes it when the session ends.";

export function remoteLoginHelp(serviceState) {
  return serviceState === "installed-not-running" ? REMOTE_LOGIN_HELP + REMOTE_LOGIN_NOT_RUNNING_SUFFIX : REMOTE_LOGIN_HELP;
}

export const vpnAdminHelp = (adminState) => (adminState === "installed-not-running" ? VPN_ADMIN_FAILED_HELP : VPN_ADMIN_HELP);

// Why a virtual monitor is plugged in now, as the sentence after the help.
export function virtualDisplayPluggedSentence(vd) {
  if (!vd || vd.plugged !== true) return "";
  switch (vd.reason) {
    case "toggle":
      return " A virtual monitor is plugged in right now because this switch is on; turning it off removes it.";
    case "headless":
      return " A virtual monitor is plugged in right now because no display was detected; it is removed when the session ends.";
    case "viewer-added":
      return " A virtual monitor is plugged in right now because a viewer added one; it is removed when the session ends.";
    default:
      return " A virtual monitor is plugged in right now.";
  }
}

export function virtualDisplayHelp(vd) {
  const detail = vd && typeof vd.detail === "string" && vd.detail !== "" ? ` ${vd.detail}` : "";
  return VIRTUAL_DISPLAY_HELP + virtualDisplayPluggedSentence(vd) + detail;
}

// The Tailscale card's one sub line: the state sentence, then the help.
export function tailnetCardSubLine(row, noun) {
  return `${tailnetVerificationStatusLine(row, noun)} ${TAILNET_VERIFICATION_HELP}`.trim();
}
