// Session history records turned into display rows.
import { duration, relativeTime } from "./format.js";
import { transportShort } from "../ui/transportLabels.js";

export const ROLE_HOST = "host";
export const ROLE_VIEWER = "viewer";
export const OUTCOME_FAILED = "failed";

const num = (v) => (typeof v === "number" ? v : typeof v === "string" && v.trim() !== "" ? Number(v) : NaN);

export function historyRow(record, nowUnix) {
  if (!record || typeof record !== "object" || Array.isArray(record)) return null;
  const start = num(record.start_unix);
  const end = num(record.end_unix);
  if (!Number.isFinite(start) || !Number.isFinite(end)) return null;
  const role = record.role === ROLE_VIEWER ? ROLE_VIEWER : ROLE_HOST;
  const name = typeof record.client_name === "string" ? record.client_name.trim() : "";
  const failed = record.outcome === OUTCOME_FAILED;
  const fps = Number(record.avg_fps);
  const kbps = Number(record.avg_kbps);
  const lines = Number(record.max_height_lines);
  return {
    id: typeof record.id === "string" && record.id !== "" ? record.id : `${role}:${record.client_device_id}:${record.end_unix}`,
    peer: name || record.client_device_id || "Unknown device",
    role,
    roleLabel: role === ROLE_VIEWER ? "You connected" : "Controlled this machine",
    transportLabel: transportShort(record.transport),
    failed,
    outcomeLabel: failed ? "Failed" : "Streamed",
    durationText: duration(Math.max(0, end - start)),
    whenText: relativeTime(end, nowUnix),
    endUnix: end,
    endReason: typeof record.end_reason === "string" ? record.end_reason : "",
    fpsText: fps > 0 ? `${Math.round(fps)} fps` : "",
    rateText: kbps > 0 ? `${(kbps / 1000).toFixed(1)} Mbit/s` : "",
    rungText: lines > 0 ? `${lines}p` : "",
  };
}

export function historyRows(history, nowUnix) {
  if (!Array.isArray(history)) return [];
  return history
    .map((r) => historyRow(r, nowUnix))
    .filter((r) => r !== null)
    .map((r, i) => [r, i])
    .sort((a, b) => b[0].endUnix - a[0].endUnix || a[1] - b[1])
    .map(([r]) => r);
}

export function rowDetail(row) {
  return [row.roleLabel, row.transportLabel, row.durationText, row.whenText].filter((s) => s).join(" · ");
}

export function historySummary(rows) {
  if (!rows || rows.length === 0) return "No connections recorded yet.";
  const n = rows.length;
  const failed = rows.filter((r) => r.failed).length;
  const head = `${n} connection${n === 1 ? "" : "s"} recorded on this machine`;
  return failed === 0 ? `${head}.` : `${head}, ${failed} failed.`;
}
