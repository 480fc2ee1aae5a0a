// Live sessions of this machine in both roles, from the two polled statuses.
import { displayName } from "./identity.js";
import { connectionPhase } from "./sessionControls.js";

const isPlain = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const numOr = (v, d) => (typeof v === "number" && Number.isFinite(v) ? v : d);
const numOrNull = (v) => (typeof v === "number" && Number.isFinite(v) ? v : null);

function hostMedia(m) {
  if (!isPlain(m)) return null;
  const abr = isPlain(m.abr)
    ? {
        r_hat_kbps: numOr(m.abr.r_hat_kbps, 0),
        blocked_by: typeof m.abr.blocked_by === "string" && m.abr.blocked_by !== "" ? m.abr.blocked_by : "None",
        actuator_failed: m.abr.actuator_failed === true,
        at_unix: numOr(m.abr.at_unix, 0),
        host_busy: m.abr.host_busy === true,
        host_busy_severity: numOr(m.abr.host_busy_severity, 0),
      }
    : null;
  return {
    target_fps: numOr(m.target_fps, 0),
    target_bitrate_kbps: numOr(m.target_bitrate_kbps, 0),
    max_height_lines: numOr(m.max_height_lines, 0),
    capture_fps: numOrNull(m.capture_fps),
    encode_fps: numOrNull(m.encode_fps),
    codec: typeof m.codec === "string" ? m.codec : null,
    encoder_backend: typeof m.encoder_backend === "string" && m.encoder_backend !== "" ? m.encoder_backend : "Unreported",
    scaler_available: m.scaler_available === true,
    abr,
  };
}

function windowOf(w) {
  if (!isPlain(w)) return null;
  const keys = ["loss_skips", "jitter_ms", "buffer_depth", "max_gap_ms"];
  return keys.every((k) => typeof w[k] === "number" && Number.isFinite(w[k])) ? { ...Object.fromEntries(keys.map((k) => [k, w[k]])) } : null;
}

function trailOf(t) {
  if (!Array.isArray(t)) return [];
  return t
    .filter((e) => isPlain(e) && typeof e.kind === "string" && typeof e.outcome === "string")
    .map((e) => ({
      kind: e.kind,
      url: typeof e.url === "string" && e.url !== "" ? e.url : null,
      outcome: e.outcome,
      detail: typeof e.detail === "string" && e.detail !== "" ? e.detail : null,
    }));
}

export function deriveSessions(hostStatus, viewerStatus) {
  const out = [];
  const s = hostStatus && hostStatus.session;
  if (isPlain(s) && s.state === "streaming") {
    out.push({
      id: `inbound:${s.client_device_id}`,
      key: `inbound:${s.client_device_id}`,
      direction: "inbound",
      device_id: s.client_device_id,
      name: s.client_name,
      transport: s.transport,
      since_unix: s.since_unix,
      role: "control",
      metrics: null,
      media: hostMedia(hostStatus.media),
      trail: [],
    });
  }
  const vs = viewerStatus;
  if (vs && connectionPhase(vs) === "streaming") {
    const hosts = Array.isArray(vs.paired_hosts) ? vs.paired_hosts.filter((h) => h) : [];
    const match = hosts.find((h) => h.device_id === vs.host_name);
    out.push({
      id: "outbound",
      key: "outbound",
      direction: "outbound",
      device_id: match ? match.device_id : null,
      name: match ? displayName(match) : vs.host_name || "Host",
      transport: vs.transport || null,
      since_unix: numOrNull(vs.streaming_since_unix),
      role: vs.view_only === true ? "view" : "control",
      metrics: {
        fps: numOr(vs.recv_fps, 0),
        throughput_kbps: numOr(vs.throughput_kbps, 0),
        rtt_ms: numOrNull(vs.last_e2e_rtt_ms),
        relay_rtt_ms: numOrNull(vs.last_relay_rtt_ms),
        reason: typeof vs.connection_reason === "string" ? vs.connection_reason : "",
        window: windowOf(vs.window),
        keyframe_requests: numOr(vs.keyframe_requests, 0),
      },
      diagnostics: typeof vs.diagnostics_text === "string" ? vs.diagnostics_text : "",
      trail: trailOf(vs.connection_trail),
    });
  }
  let control = false;
  for (const session of out) {
    if (session.role !== "control") continue;
    if (control) session.role = "view";
    control = true;
  }
  return out;
}

export function selectSession(sessions, key) {
  if (!sessions || sessions.length === 0) return null;
  return sessions.find((s) => s.key === key) || sessions[0];
}
