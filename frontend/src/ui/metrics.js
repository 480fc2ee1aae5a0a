// The Sessions inspector's instruments: tiles, the path, the attempt trail
// and the one-minute throughput trace.
import { throughput } from "../model/format.js";
import { transportHop, transportShort } from "./transportLabels.js";
import { el } from "./dom.js";

const SVG = "http://www.w3.org/2000/svg";
const RING = 60;
let samples = [];
let lastSampleMs = null;

export function sampleMetrics(metrics, nowMs) {
  if (!metrics) return;
  if (lastSampleMs !== null && nowMs - lastSampleMs < 1000) return;
  lastSampleMs = nowMs;
  samples.push(Number(metrics.throughput_kbps) || 0);
  if (samples.length > RING) samples = samples.slice(samples.length - RING);
}

export function resetSamples() {
  samples = [];
  lastSampleMs = null;
}

export function currentSamples() {
  return [...samples];
}

const MEASURING = "measuring…";

export function allocatorText(abr) {
  const verdict = abr.blocked_by === "None" ? "free to move" : `held: ${abr.blocked_by}`;
  return `${verdict} · R̂ ${abr.r_hat_kbps} kb/s${abr.actuator_failed ? " · actuator failed" : ""}`;
}

export function codecText(media) {
  const codec = media.codec === null ? "not negotiated" : media.codec;
  return media.encoder_backend === "Unreported" ? codec : `${codec} · ${media.encoder_backend}`;
}

// The tiles as data: {label, value, unit} or {label, text} or {label, absent}.
export function tileModel(session) {
  const path = { label: "Path", text: transportShort(session.transport) };
  if (session.direction === "outbound") {
    const m = session.metrics;
    const w = m.window;
    return [
      { label: "Frames in", value: String(m.fps), unit: "/s" },
      { label: "Throughput", value: throughput(m.throughput_kbps), unit: "MB/s" },
      m.rtt_ms === null ? { label: "Round trip", absent: MEASURING } : { label: "Round trip", value: String(m.rtt_ms), unit: "ms" },
      path,
      w ? { label: "Loss", value: String(w.loss_skips), unit: "skips" } : { label: "Loss", absent: MEASURING },
      w ? { label: "Jitter", value: w.jitter_ms.toFixed(1), unit: "ms" } : { label: "Jitter", absent: MEASURING },
      w ? { label: "Buffer", value: String(w.buffer_depth), unit: "frames" } : { label: "Buffer", absent: MEASURING },
      { label: "Keyframes", value: String(m.keyframe_requests), unit: "req" },
    ];
  }
  const media = session.media;
  if (!media) {
    return [
      { label: "Frames out", absent: "not reported" },
      { label: "Round trip", absent: "not measured here" },
      path,
      { label: "Encryption", text: "Noise XX" },
    ];
  }
  return [
    media.encode_fps === null ? { label: "Frames out", absent: "not reported" } : { label: "Frames out", value: String(media.encode_fps), unit: "/s" },
    media.capture_fps === null ? { label: "Capture", absent: "not reported" } : { label: "Capture", value: String(media.capture_fps), unit: "/s" },
    { label: "Target", text: `${media.target_fps} fps · ${media.target_bitrate_kbps} kb/s` },
    { label: "Rung", text: media.max_height_lines === 0 ? "native" : `${media.max_height_lines}p` },
    media.abr ? { label: "Allocator", text: allocatorText(media.abr) } : { label: "Allocator", absent: "no decision yet" },
    { label: "Codec", text: codecText(media) },
    { label: "Round trip", absent: "not measured here" },
    path,
  ];
}

export function metricTiles(session) {
  const grid = el("div", "tiles");
  for (const t of tileModel(session)) {
    const tile = el("div", "tile");
    tile.append(el("div", "label", t.label));
    if (t.absent) tile.append(el("div", "value-text tile-absent", t.absent));
    else if (t.text !== undefined) tile.append(el("div", "value-text", t.text));
    else {
      const v = el("div", "value", t.value);
      v.append(el("span", "unit", ` ${t.unit}`));
      tile.append(v);
    }
    grid.append(tile);
  }
  return grid;
}

export function pathLegs(metrics) {
  if (!metrics || metrics.rtt_ms === null) return null;
  const out = { bracket: `round trip ${metrics.rtt_ms} ms — measured across the whole path`, near: null, far: null };
  if (metrics.relay_rtt_ms !== null) {
    out.near = metrics.relay_rtt_ms === 0 ? "to relay <1 ms" : `to relay ${metrics.relay_rtt_ms} ms`;
    out.far = `beyond relay ~${Math.max(0, metrics.rtt_ms - metrics.relay_rtt_ms)} ms (derived)`;
  }
  return out;
}

function node(role, name, metric, unmeasured) {
  const n = el("div", unmeasured ? "node node-unmeasured" : "node");
  n.append(el("div", "node-role", role), el("div", "node-name", name));
  if (metric !== null) n.append(el("div", metric.absent ? "node-metric node-metric-absent" : "node-metric", metric.text));
  return n;
}

function arrow() {
  const a = el("div", "path-arrow", "→");
  a.setAttribute("aria-hidden", "true");
  return a;
}

export function connectionPath(session, selfName) {
  const box = el("div", "path-rig");
  const legs = pathLegs(session.metrics);
  if (legs) {
    const bar = el("div", "span-bar");
    bar.append(el("span", "span-tick"), el("span", "span-label", legs.bracket), el("span", "span-tick span-tick-r"));
    box.append(bar);
    if (legs.near) {
      const split = el("div", "leg-split");
      split.append(el("span", "leg-near", legs.near), el("span", null, legs.far));
      box.append(split);
    }
  }
  const row = el("div", "path-row");
  const pathNode = node("Path", transportHop(session.transport), null, false);
  if (session.direction === "inbound") {
    row.append(
      node(`${session.name} · viewer`, "Receiving", { text: "measured on their device", absent: true }, true),
      arrow(),
      pathNode,
      arrow(),
      node(`${selfName} · host`, "Sending", null, false),
    );
  } else {
    const m = session.metrics;
    row.append(
      node(`${selfName} · viewer`, "Receiving", { text: `${m.fps} fps · ${throughput(m.throughput_kbps)} MB/s` }, false),
      arrow(),
      pathNode,
      arrow(),
      node(`${session.name} · host`, "Sending", { text: "frame rate not reported", absent: true }, true),
    );
  }
  box.append(row);
  return box;
}

export function trailOutcome(entry) {
  if (entry.outcome === "established") return "connected";
  if (entry.outcome === "connecting") return "connecting…";
  return entry.detail || "failed";
}

export function attemptTrail(session) {
  const box = el("div", "trail");
  box.append(el("div", "label", "How it connected"));
  const list = el("ol");
  session.trail.forEach((entry, i) => {
    const item = el("li");
    item.append(
      el("span", "trail-n", String(i + 1)),
      el("span", "trail-what", `${transportShort(entry.kind)}${entry.url ? ` · ${entry.url}` : ""}`),
      el("span", `trail-how trail-${entry.outcome}`, trailOutcome(entry)),
    );
    list.append(item);
  });
  box.append(list);
  return box;
}

export function tracePoints(values) {
  const peak = Math.max(1, ...values);
  return values.map((v, i) => `${i},${(30 - (v / peak) * 28).toFixed(2)}`).join(" ");
}

export function trace() {
  const box = el("div", "trace");
  box.append(el("div", "label", "Throughput · last 60 seconds"));
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("viewBox", "0 0 60 30");
  svg.setAttribute("preserveAspectRatio", "none");
  svg.setAttribute("width", "100%");
  svg.setAttribute("height", "72");
  const peak = Math.max(1, ...samples);
  svg.setAttribute("role", "img");
  svg.setAttribute("aria-label", `Throughput trace, ${samples.length} samples, peak ${throughput(peak)} megabytes per second`);
  const line = document.createElementNS(SVG, "polyline");
  line.setAttribute("points", tracePoints(samples));
  line.setAttribute("fill", "none");
  line.setAttribute("class", "trace-line");
  line.setAttribute("vector-effect", "non-scaling-stroke");
  svg.append(line);
  box.append(svg);
  return box;
}
