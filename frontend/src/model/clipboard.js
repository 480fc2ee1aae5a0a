// Verdicts over commands run side by side for both roles (host and viewer),
// and the line of a clipboard image on its way.

export function clipboardToggleVerdict(results) {
  if (!Array.isArray(results) || results.length === 0) return "rejected";
  const rejected = results.filter((r) => r && r.status === "rejected").length;
  if (rejected === 0) return "applied";
  return rejected === results.length ? "rejected" : "partial";
}

export function firstRejectionReason(results) {
  if (!Array.isArray(results)) return undefined;
  const r = results.find((x) => x && x.status === "rejected");
  return r ? r.reason : undefined;
}

export function sendNowReachedSomeone(results) {
  return Array.isArray(results) && results.some((r) => r && r.status === "fulfilled");
}

export function clipboardImageLine(hostStatus, viewerStatus) {
  const label = (s) => (s && typeof s.clipboard_image === "string" && s.clipboard_image !== "" ? s.clipboard_image : null);
  const host = label(hostStatus);
  const viewer = label(viewerStatus);
  if (host && viewer) return `Hosting: ${host} · Viewing: ${viewer}`;
  return host || viewer || null;
}
