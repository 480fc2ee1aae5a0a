// Shows each host's unpairing once, as an in-page alert, and remembers in
// the webview's local storage which notices were shown.
import { uiAlert } from "../bridge.js";
import { getState } from "../state.js";
import { SEEN_STORAGE_KEY, markUnpairNoticesSeen, unpairNoticeText, unseenUnpairNotices } from "../model/unpairNotice.js";

let showing = false;

function readSeen() {
  try {
    const parsed = JSON.parse(globalThis.localStorage.getItem(SEEN_STORAGE_KEY) || "[]");
    return Array.isArray(parsed) ? parsed : [];
  } catch {
    return [];
  }
}

export function renderUnpairNotices() {
  if (showing) return;
  const seen = readSeen();
  const fresh = unseenUnpairNotices(getState().viewerStatus, seen);
  if (fresh.length === 0) return;
  // Marked before it shows: a notice is told once, even if the page goes.
  try {
    globalThis.localStorage.setItem(SEEN_STORAGE_KEY, JSON.stringify(markUnpairNoticesSeen(seen, fresh)));
  } catch {
    console.warn("[unpair] the shown notices could not be written to localStorage");
  }
  showing = true;
  uiAlert(fresh.map(unpairNoticeText).join("\n\n")).finally(() => {
    showing = false;
  });
}
