// Telling the user, once, that a paired host removed this computer's
// pairing: the viewer status lists the hosts that did while the program ran;
// the page keeps which notices it has shown.
import { drawnText } from "./drawnText.js";
import { nameWithShortId } from "./identity.js";

export const SEEN_STORAGE_KEY = "corvane.unpairNoticesSeen";
const MAX_SEEN = 64;

const noticeKey = (n) => `${n.device_id}:${n.at_unix}`;

// The notices of `viewerStatus` not in `seen` (a list of keys), in order.
export function unseenUnpairNotices(viewerStatus, seen) {
  const list = viewerStatus && Array.isArray(viewerStatus.unpaired_notices) ? viewerStatus.unpaired_notices : [];
  const known = new Set(Array.isArray(seen) ? seen : []);
  return list.filter(
    (n) => n && typeof n.device_id === "string" && n.device_id !== "" && !known.has(noticeKey(n)),
  );
}

// `seen` with these notices added, the newest MAX_SEEN kept.
export function markUnpairNoticesSeen(seen, notices) {
  const out = (Array.isArray(seen) ? seen : []).filter((k) => typeof k === "string");
  for (const n of notices) if (!out.includes(noticeKey(n))) out.push(noticeKey(n));
  return out.slice(-MAX_SEEN);
}

export function unpairNoticeText(notice) {
  const name = typeof notice.name === "string" && notice.name !== "" ? drawnText(notice.name) : "A host";
  return `${nameWithShortId(name, notice.device_id)} removed this computer's pairing, so it is no longer in your list. To connect to it again, pair with it again.`;
}
