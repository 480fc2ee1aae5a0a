// The Sessions section: the live sessions in both roles and the selected
// one's instruments. The head (name, relay chip on a relayed session, Copy
// diagnostics) is rebuilt on its own signature; the counter and instruments
// repaint every pass.
import { getState, setState } from "../state.js";
import { duration } from "../model/format.js";
import { deriveSessions, selectSession } from "../model/sessions.js";
import { attemptTrail, connectionPath, metricTiles, resetSamples, sampleMetrics, trace } from "./metrics.js";
import { el, setText } from "./dom.js";
import { paneSignature } from "./signature.js";
import { TRANSPORT_RELAY, transportShort } from "./transportLabels.js";

export function relayChip(relayState) {
  const word = typeof relayState === "string" && relayState !== "" ? relayState : "unknown";
  const cls = word === "connected" ? "pill pill-ok" : word === "disconnected" ? "pill pill-bad" : "pill pill-mute";
  return el("span", cls, `Relay · ${word}`);
}

// The relay's state as it concerns this session, or null for a session
// that does not travel through the relay (a LAN or Tailscale session has no
// relay chip: its path is not the relay's). An inbound session's relay is
// this machine's registration; an outbound one streams through its own
// relay connection, so it is connected while the session is live.
export function sessionRelayState(session, hostStatus) {
  if (!session || transportShort(session.transport) !== transportShort(TRANSPORT_RELAY)) return null;
  if (session.direction === "inbound") return hostStatus && typeof hostStatus.relay === "string" ? hostStatus.relay : "";
  return "connected";
}

export function copyDiagnosticsButton(session) {
  const b = el("button", "btn-copy-diag", "Copy diagnostics");
  b.type = "button";
  b.addEventListener("click", async () => {
    try {
      await navigator.clipboard.writeText(getSelectedDiagnostics(session.key));
    } catch (e) {
      console.warn("Copy diagnostics failed", e);
    }
  });
  return b;
}

// The diagnostics of the session at press time, not of the head's build.
function getSelectedDiagnostics(key) {
  const s = getState();
  const session = deriveSessions(s.hostStatus, s.viewerStatus).find((x) => x.key === key);
  return session && session.diagnostics ? session.diagnostics : "";
}

const listPane = paneSignature();
const headPane = paneSignature();

function listColumn(sessions, selected) {
  const out = [el("div", "section-label", sessions.length ? "Live sessions" : "No live sessions")];
  for (const s of sessions) {
    const row = el("button", "device-row");
    row.type = "button";
    row.dataset.sessionKey = s.key;
    if (selected && selected.key === s.key) row.setAttribute("aria-current", "true");
    const names = el("div", "names");
    names.append(
      el("div", "primary", s.name),
      el("div", "secondary", s.direction === "inbound" ? "Controlling this machine" : "You are connected to this host"),
    );
    row.append(names, el("span", s.role === "control" ? "pill pill-ember" : "pill pill-mute", s.role === "control" ? "Control" : "View only"));
    row.addEventListener("click", () => setState({ selectedSessionKey: s.key }));
    out.push(row);
  }
  return out;
}

export function renderSessions() {
  const state = getState();
  if (state.section !== "sessions") {
    listPane.reset();
    headPane.reset();
    return;
  }
  const sessions = deriveSessions(state.hostStatus, state.viewerStatus);
  const outbound = sessions.find((s) => s.direction === "outbound");
  if (outbound) sampleMetrics(outbound.metrics, Date.now());
  if (sessions.length === 0) resetSamples();
  const selected = selectSession(sessions, state.selectedSessionKey);

  const list = document.getElementById("list");
  if (listPane.changed([selected ? selected.key : null, sessions.map((s) => [s.key, s.name, s.direction, s.role])])) {
    list.replaceChildren(...listColumn(sessions, selected));
  }

  const inspector = document.getElementById("inspector");
  if (!selected) {
    headPane.reset();
    inspector.replaceChildren(el("p", "box-sub", "Nothing is connected right now."));
    return;
  }
  const relay = sessionRelayState(selected, state.hostStatus);
  let head = inspector.querySelector(":scope > .insp-head");
  let body = inspector.querySelector(":scope > .session-body");
  if (headPane.changed([selected.key, selected.name, selected.direction, relay]) || !head || !body) {
    head = el("div", "insp-head");
    head.append(el("h2", null, selected.name), el("span", "box-sub session-since"));
    if (relay !== null) head.append(relayChip(relay));
    if (selected.direction === "outbound") head.append(copyDiagnosticsButton(selected));
    body = el("div", "session-body");
    inspector.replaceChildren(head, body);
  }
  const since = head.querySelector(".session-since");
  setText(since, typeof selected.since_unix === "number" ? `Connected ${duration(Math.floor(Date.now() / 1000) - selected.since_unix)}` : "");
  const parts = [];
  const reason = selected.metrics && selected.metrics.reason;
  if (reason) parts.push(el("p", "insp-reason", reason));
  parts.push(connectionPath(selected, "This machine"), metricTiles(selected));
  if (selected.trail.length) parts.push(attemptTrail(selected));
  if (selected.metrics) parts.push(trace());
  body.replaceChildren(...parts);
}
