// The banner strip: what the operator must see whatever pane is open. No
// banner text carries a ticking number or pairing digits: a changing text
// rebuilds the strip and would take its buttons away under the pointer.
import { invoke } from "../bridge.js";
import { getState, setState } from "../state.js";
import { tickRemoteLoginServiceState, tickServiceBinaryReport, tickUpdates } from "../poll.js";
import { desktopStateBanner, isSecureDesktop, showsSecureAttentionAction } from "../model/desktopState.js";
import { hostBusyNote, viewerHostBusyNote, HOST_BUSY_NOTE, VIEWER_HOST_BUSY_NOTE } from "../model/hostBusy.js";
import { pathRefusalCard } from "../model/pathRefusal.js";
import { remoteLoginHostingProblem, REMOTE_LOGIN_START_LABEL } from "../model/remoteLogin.js";
import { serviceBinaryProblem } from "../model/serviceBinary.js";
import { autoUpdateActivityText, updateAvailable } from "../model/updates.js";
import { connectRelayOnce, openPathGuide, sendSas } from "../actions/session.js";
import { clearSettingsDraft } from "./settings.js";
import { paneSignature } from "./signature.js";
import { setText } from "./dom.js";

export const RUN_UNATTENDED_LINK_LABEL = "How to turn on Run unattended ↗";
export const USE_RELAY_ONCE_LABEL = "Use the relay this time";

// What this machine lacks to host, by the permission record's fields: this
// build describes an X11 desktop, where no settings pane grants anything.
export const PERMISSION_GRANTS = [
  { kind: "screen_recording", cause: "the X display cannot be opened" },
  { kind: "accessibility", cause: "this X server has no XTEST extension, so remote input cannot be injected" },
];
export const PERMISSION_NOTE = "Run Corvane Desktop in an X11 session with XTEST.";

export function errorIdentity(error) {
  return error ? `${error.at_unix}|${error.message}` : null;
}

function leaveSettings() {
  if (getState().section === "settings") clearSettingsDraft();
}

function review() {
  leaveSettings();
  setState({ section: "devices", selectedKey: "this-machine" });
}

function viewUpdates() {
  leaveSettings();
  setState({ section: "updates" });
  tickUpdates();
}

function postpone() {
  setState({ autoUpdateCountdown: null });
  invoke("postpone_auto_update").catch(() => {});
}

async function startService() {
  try {
    const answer = await invoke("start_remote_login_service");
    setState({ remoteLoginServiceState: String(answer) });
  } catch {
    // The banner stays until the service state says the service runs.
  }
  await tickRemoteLoginServiceState();
  await tickServiceBinaryReport();
}

function dismisser(field, command, identity) {
  return async () => {
    setState({ [field]: identity });
    try {
      await invoke(command);
    } catch {
      setState({ [field]: null });
    }
  };
}

function relayOnce() {
  const card = pathRefusalCard(getState().viewerStatus);
  if (card && card.relayOnce) connectRelayOnce(card.hostDeviceId);
}

export function bannerModel(state, nowUnix = Math.floor(Date.now() / 1000)) {
  const out = [];
  const hs = state.hostStatus;
  const vs = state.viewerStatus;

  const pp = hs && hs.pending_pairing;
  if (pp && (pp.sas || pp.shows_sas === false) && !(pp.expires_at_unix != null && nowUnix >= pp.expires_at_unix)) {
    const name = typeof pp.client_name === "string" && pp.client_name !== "" ? pp.client_name : "A device";
    out.push({
      key: "pending-pairing",
      kind: "warn",
      text: `${name} is asking to pair with this machine. The request expires if it isn't answered.`,
      actionLabel: "Review",
      action: review,
    });
  }

  const countdown = state.autoUpdateCountdown;
  const counting = !!countdown && typeof countdown.version === "string" && countdown.version !== "";
  if (counting) {
    out.push({
      key: "auto-update-countdown",
      kind: "warn",
      text: `Corvane is about to install version ${countdown.version} and restart. It will not do this during a session.`,
      actionLabel: "Postpone",
      action: postpone,
    });
  }
  const activity = autoUpdateActivityText(state.autoUpdateActivity);
  if (!counting && activity) out.push({ key: "auto-update-activity", kind: "warn", text: activity });

  const perms = state.permissions;
  const missing = perms ? PERMISSION_GRANTS.filter((g) => perms[g.kind] === "denied") : [];
  if (missing.length) {
    out.push({
      key: "permissions",
      kind: "warn",
      text: `Corvane cannot host this machine: ${missing.map((g) => g.cause).join(" and ")}.`,
      note: PERMISSION_NOTE,
    });
  }

  const serviceProblem = remoteLoginHostingProblem(state);
  if (serviceProblem) {
    out.push({ key: "remote-login-stopped", kind: "warn", text: serviceProblem, actionLabel: REMOTE_LOGIN_START_LABEL, action: startService });
  }
  const binary = serviceBinaryProblem(state);
  if (binary) out.push({ key: "service-binary", kind: "warn", text: binary });

  const hostError = hs && hs.last_error;
  if (hostError && errorIdentity(hostError) !== state.dismissedHostError) {
    out.push({
      key: "host-error",
      kind: "bad",
      text: hostError.message || "Hosting error",
      actionLabel: "Dismiss",
      action: dismisser("dismissedHostError", "dismiss_error", errorIdentity(hostError)),
      identity: errorIdentity(hostError),
    });
  }

  if (isSecureDesktop(vs)) {
    const text = desktopStateBanner(vs);
    if (text) {
      const d = { key: "desktop-state", kind: "info", text };
      if (showsSecureAttentionAction(vs)) Object.assign(d, { actionLabel: "Send Ctrl+Alt+Del", action: () => sendSas() });
      out.push(d);
    }
  }
  if (hostBusyNote(hs)) out.push({ key: "host-busy", kind: "info", text: HOST_BUSY_NOTE });
  if (viewerHostBusyNote(state.viewerHostBusy)) out.push({ key: "viewer-host-busy", kind: "info", text: VIEWER_HOST_BUSY_NOTE });

  const viewerError = vs && vs.last_error;
  if (viewerError && errorIdentity(viewerError) !== state.dismissedViewerError) {
    const card = pathRefusalCard(vs);
    const d = {
      key: card ? `viewer-error-path-${card.reason}` : "viewer-error",
      kind: "bad",
      text: viewerError.message || "Connection error",
      actionLabel: "Dismiss",
      action: dismisser("dismissedViewerError", "dismiss_viewer_error", errorIdentity(viewerError)),
      identity: errorIdentity(viewerError),
    };
    if (card) {
      d.actions = [];
      if (card.guide) d.actions.push({ label: RUN_UNATTENDED_LINK_LABEL, onClick: () => openPathGuide(card.guide) });
      if (card.relayOnce) d.actions.push({ label: USE_RELAY_ONCE_LABEL, onClick: relayOnce });
    }
    out.push(d);
  }

  const us = state.updateStatus;
  if (updateAvailable(us) && !activity) {
    out.push({ key: "update", kind: "info", text: `Version ${us.latest} is available.`, actionLabel: "View", action: viewUpdates });
  }
  return out;
}

const pane = paneSignature();

function bannerButton(label, onClick) {
  const b = document.createElement("button");
  b.type = "button";
  setText(b, label);
  b.addEventListener("click", onClick);
  return b;
}

export function renderBanners() {
  const strip = document.getElementById("banners");
  if (!strip) return;
  const banners = bannerModel(getState());
  // An error's identity is drawn too: its Dismiss must name the error on
  // screen, not an earlier one with the same words.
  const drawn = banners.map((b) => [
    b.key,
    b.kind,
    b.text,
    b.actionLabel || null,
    b.note || null,
    (b.actions || []).map((a) => a.label),
    b.identity || null,
  ]);
  if (!pane.changed(drawn)) return;
  strip.replaceChildren(
    ...banners.map((b) => {
      const node = document.createElement("div");
      node.className = `banner banner-${b.kind}`;
      node.dataset.banner = b.key;
      node.setAttribute("role", b.kind === "bad" ? "alert" : "status");
      const text = document.createElement("span");
      setText(text, b.text);
      node.append(text);
      if (b.note) {
        const note = document.createElement("span");
        note.className = "banner-note";
        setText(note, b.note);
        node.append(note);
      }
      const spacer = document.createElement("span");
      spacer.className = "spacer";
      node.append(spacer);
      if (b.actionLabel) node.append(bannerButton(b.actionLabel, b.action));
      for (const a of b.actions || []) node.append(bannerButton(a.label, a.onClick));
      return node;
    }),
  );
}
