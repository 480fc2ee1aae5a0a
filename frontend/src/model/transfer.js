// The transfer window's pure half: its state, the rules that decide what the
// page may do, every sentence it shows, and the fold of one fs_events poll
// into the next state. Nothing here touches the document; apart from the
// job-id counter every function returns new objects and leaves its
// arguments alone. Places are always (root id, rel path), never a path of
// the file system.
import { transportBadge } from "../ui/transportLabels.js";
import { drawnText, hasBidiControls } from "./drawnText.js";

// ------------------------------------------------------------------ constants

export const KIND_FILE = 1;
export const KIND_DIR = 2;
export const KIND_SYMLINK = 3;
export const KIND_OTHER = 4;
export const FLAG_HIDDEN = 0x01;
export const FLAG_READ_ONLY = 0x02;
export const FLAG_UNREADABLE = 0x04;
export const FLAG_SYMLINK_OUTSIDE_ROOT = 0x08;
export const ROOT_KIND_HOME = 1;
export const SORT_KEYS = ["name", "kind", "size", "modified"];
export const MODE_COPY = "copy";
export const MODE_MOVE = "move";
export const DIR_SEND = "send";
export const DIR_RECEIVE = "receive";
export const JOB_FILE = "file";
export const JOB_FOLDER = "folder";
export const CREATE_DIR = 1;
export const CREATE_EMPTY_FILE = 2;
export const SKIP_HIDDEN_INDEX = 5;

export const CAP_WIFI_RELAY_BYTES = 268435456;
export const CAP_CELLULAR_RELAY_BYTES = 33554432;
export const CONFIRM_CELLULAR_BYTES = 8388608;
export const MAX_WALK_LISTINGS = 4096;
export const RECENTS_MAX = 5;
export const RECENTS_RECORD_VERSION = 1;
export const HOME_SHORTCUTS = ["Desktop", "Documents", "Downloads"];
export const NO_VALUE = "\u2014";

export const WALK_LIMIT_MS = 15000;
export const STEP_LIMIT_MS = 90000;
export const DELETE_ANSWER_LIMIT_MS = 15000;
export const EVENT_POLL_MS = 40;

// ------------------------------------------------------------------ sentences

export const REFUSAL_FALLBACK = "That did not work.";
export const TIMEOUT_COPY = "The other machine did not answer.";

export const REFUSAL_COPY = {
  not_found: "That item is no longer there.",
  permission_denied: "The other machine would not allow that.",
  not_a_directory: "That is not a folder.",
  outside_root: "That location is outside the folders Corvane may use.",
  io_error: "The other machine could not read or write that.",
  too_large: "That file is too large to transfer.",
  host_locked: "Nobody is signed in on the host, so its files are unavailable.",
  disabled_by_setting: "This host has Allow file transfer off.",
  view_only: "Turn on control (the game controller in the viewer's title bar) to browse this host's files.",
  view_only_session: "Turn on control (the game controller in the viewer's title bar) to browse this host's files.",
  unsupported: "This host does not offer file transfer.",
  busy: "The other machine is already transferring something.",
};

export const FOLDER_REFUSAL_COPY = {
  no_write_cap: "The other machine is running an older Corvane that copies files but not folders.",
};

export const TRANSFER_FAILURE_COPY = {
  "aborted by the host": "The other machine stopped the transfer before it finished.",
  "declined by the host": "The other machine would not accept that file.",
  "the host rejected the file": "The other machine would not accept that file.",
  "refused by local policy": "This machine is set not to accept files right now.",
  cancelled: "Cancelled before it finished.",
  "timed out": "The transfer stopped making progress and was given up on.",
  "bad chunk": "The file arrived damaged, so none of it was kept.",
  "verification failed": "The file arrived damaged, so none of it was kept.",
  "ack rejected": "The file arrived damaged, so none of it was kept.",
  "the local file could not be read": "This machine could not read that file.",
};

export const COPY = {
  title: "Transfer files",
  localPane: "This machine",
  remotePane: "Host",
  toHost: "Send to host",
  toThisMachine: "Save to this machine",
  cancel: "Cancel",
  up: "Up",
  more: "Show more",
  empty: "This folder is empty.",
  loading: "Loading\u2026",
  location: "Location",
  showHidden: "Show hidden items",
  queueTitle: "Transfers",
  clearFinished: "Clear finished",
  colName: "Name",
  colKind: "Kind",
  colSize: "Size",
  colModified: "Modified",
  kindFolder: "Folder",
  kindFile: "File",
  kindLink: "Link",
  kindOther: "Other",
  pickOne: "Select a file in either pane, then send it to the folder open on the other side.",
  sendHint: "Sends to the folder open on the right.",
  receiveHint: "Saves into the folder open on the left.",
  from: "From",
  to: "To",
  savedTo: "Saved to",
  showInFolder: "Show in folder",
  landedOnHost: "It landed on the other machine, so this one cannot open the folder.",
  chooseFolderFirst: "Choose a folder on each side.",
  nothingTransferable: "Nothing in this selection can be transferred yet.",
  videoNotice: "Video quality is reduced while transferring.",
  capRefusalPrefix: "That file is",
  noRemote: "This host does not offer file transfer.",
  noLocal: "This machine has no folders available to browse.",
  queued: "Waiting",
  running: "Transferring",
  cancelled: "Cancelled",
  recentLabel: "Recent",
};

export const FOLDER_COPY = {
  peerLacksFolders: "The other machine is running an older Corvane that copies files but not folders.",
  folderQueued: "Waiting \u2014 <name>, <n> items, <bytes>.",
  folderRunning: "Copying <name> \u2014 <k> of <n> items.",
  folderDone: "Copied <name> \u2014 <n> items, <bytes>.",
  folderDoneWithSkips: "Copied <name> \u2014 <n> items, <bytes>. <s> skipped.",
  folderSkipReason:
    "Skipped: links, unreadable folders, and names the other computer cannot use. Hidden files are left in place too.",
  folderCancelledPartial: "Cancelled. <k> of <n> items had already arrived and were kept.",
  folderFailedPartial: "Stopped. <k> of <n> items had already arrived and were kept.",
  folderNothingToMove: "Nothing in that folder can be copied.",
  folderLargeConfirm: "<name> has <n> items, <bytes>. This goes one item at a time and will take a while. Start it?",
  folderExistsAsk: "<name> is already there. Add these items to it? Nothing already in it is replaced.",
  folderExistsFileAsk: "There is already a file called <name> there. The folder will be kept alongside it. Continue?",
};

export const MOVE_COPY = {
  modeLabel: "After copying",
  modeCopy: "Keep the originals",
  modeMove: "Put the originals in the Trash",
  modeMoveWin: "Put the originals in the Recycle Bin",
  toHostMove: "Move to host",
  toThisMachineMove: "Move to this machine",
  moveConfirm: "Move <name> \u2014 <n> items, <bytes>? The originals go to the Trash once every item has arrived.",
  moveConfirmWin: "Move <name> \u2014 <n> items, <bytes>? The originals go to the Recycle Bin once every item has arrived.",
  moveDone: "Moved <name> \u2014 <n> items, <bytes>. The originals are in the Trash.",
  moveDoneWin: "Moved <name> \u2014 <n> items, <bytes>. The originals are in the Recycle Bin.",
  moveKeptOriginals:
    "Copied <name> \u2014 <n> items, <bytes>. The originals were kept, because <s> items could not be carried.",
  moveStoppedNothingRemoved: "Stopped. <k> of <n> items had already arrived and were kept. Nothing was removed.",
  moveCheckFailed:
    "Copied <name>, but this machine could not confirm every item at the other end, so the originals were kept.",
  moveDeleteFailed: "Moved <name>, but the originals could not be put in the Trash. They are still where they were.",
  moveDeleteFailedWin:
    "Moved <name>, but the originals could not be put in the Recycle Bin. They are still where they were.",
  moveDoneFoldersLeft:
    "Moved <name> \u2014 <n> items, <bytes>. The files are in the Trash, and the empty folders are still here.",
  moveDoneFoldersLeftWin:
    "Moved <name> \u2014 <n> items, <bytes>. The files are in the Recycle Bin, and the empty folders are still here.",
  moveDoneFoldersLeftRemote:
    "Moved <name> \u2014 <n> items, <bytes>. The other machine removed the files it sent. The folders and empty files are still there.",
  movePeerRefuses: "The other machine allows copying files, but not removing them.",
  moveNotOnThisDevice: "This device can copy files, but not move them.",
};

export const KEPT_BESIDE_COPY = {
  one: "1 item was already there. Nothing was replaced \u2014 the new copy has a number added.",
  many: "<n> items were already there. Nothing was replaced \u2014 the new copies have a number added.",
};

// ------------------------------------------------------------------ entries and panes

const num = (v) => Number(v);
export const isDir = (e) => num(e?.kind) === KIND_DIR;
export const isTransferable = (e) => num(e?.kind) === KIND_FILE;
export const isMovable = (e) => isDir(e) || isTransferable(e);
export const isHidden = (e) => (num(e?.flags) & FLAG_HIDDEN) !== 0;

// A host's names as drawn (bidirectional controls shown as U+FFFD).
export const displayName = drawnText;
export { hasBidiControls };

export function emptyPane() {
  return {
    roots: [],
    rootId: null,
    relPath: "",
    entries: [],
    nextCursor: "",
    truncated: false,
    error: null,
    errorToken: "",
    loading: false,
    // The folder names at the top of the open root, once listed there (null
    // before): the home shortcuts offered are the folders that exist.
    topDirs: null,
    sortKey: "name",
    sortAsc: true,
    showHidden: false,
    selection: { names: [], anchor: null },
    cursor: 0,
    recents: [],
  };
}

export function initialTransferState() {
  return {
    // False until the first answer of fs_events: before it the panes say
    // they are loading, not that nothing is offered.
    availabilityKnown: false,
    remoteAvailable: false,
    localAvailable: false,
    local: emptyPane(),
    remote: emptyPane(),
    focusSide: "local",
    queue: [],
    foldersAvailable: false,
    listings: new Map(),
    mode: MODE_COPY,
    deleteAvailable: false,
    trashAvailable: false,
    deleteAnswers: new Map(),
    notice: "",
    noticeToken: "",
  };
}

function copyPane(p) {
  return { ...p, selection: { names: [...p.selection.names], anchor: p.selection.anchor } };
}

function copyState(s) {
  return {
    ...s,
    local: copyPane(s.local),
    remote: copyPane(s.remote),
    queue: s.queue.map((j) => ({ ...j })),
    listings: new Map(s.listings),
    deleteAnswers: new Map(s.deleteAnswers),
  };
}

// ------------------------------------------------------------------ formatting and caps

export function formatBytes(bytes) {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return "";
  if (bytes < 1024) return `${Math.round(bytes)} B`;
  const units = ["KB", "MB", "GB", "TB"];
  let v = bytes / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i += 1;
  }
  return `${v >= 100 ? Math.round(v) : v.toFixed(1)} ${units[i]}`;
}

export function capBytesFor(transport, cellular = false) {
  const t = String(transport ?? "").trim().toLowerCase();
  if (t !== "relay") return null;
  return cellular ? CAP_CELLULAR_RELAY_BYTES : CAP_WIFI_RELAY_BYTES;
}

export function capRefusal(size, transport, cellular = false) {
  const cap = capBytesFor(transport, cellular);
  if (cap === null || !(num(size) > cap)) return null;
  return `${COPY.capRefusalPrefix} ${formatBytes(num(size))}, and the limit on ${transportBadge(transport)} is ${formatBytes(cap)}.`;
}

export function needsCellularConfirm(size, transport, cellular = false) {
  return cellular === true && capBytesFor(transport, cellular) !== null && num(size) > CONFIRM_CELLULAR_BYTES;
}

export const panelPathBadge = (viewerStatus) => transportBadge(viewerStatus?.transport ?? null);

// ------------------------------------------------------------------ texts

export function fillCopy(template, values = {}) {
  return String(template).replace(/<(\w+)>/g, (whole, key) =>
    Object.prototype.hasOwnProperty.call(values, key) ? String(values[key]) : whole,
  );
}

const known = (token) =>
  typeof token === "string" &&
  (Object.prototype.hasOwnProperty.call(REFUSAL_COPY, token) ||
    Object.prototype.hasOwnProperty.call(FOLDER_REFUSAL_COPY, token));

export function refusalText(token) {
  if (typeof token === "string" && Object.prototype.hasOwnProperty.call(REFUSAL_COPY, token)) return REFUSAL_COPY[token];
  if (typeof token === "string" && Object.prototype.hasOwnProperty.call(FOLDER_REFUSAL_COPY, token)) {
    return FOLDER_REFUSAL_COPY[token];
  }
  return REFUSAL_FALLBACK;
}

export function refusalDetail(token) {
  return { text: refusalText(token), token: known(token) ? token : "" };
}

export function failureDetail(reason) {
  if (typeof reason === "string" && Object.prototype.hasOwnProperty.call(TRANSFER_FAILURE_COPY, reason)) {
    return { text: TRANSFER_FAILURE_COPY[reason], token: "" };
  }
  return refusalDetail(reason);
}

// ------------------------------------------------------------------ paths and places

export const pathSegments = (relPath) => String(relPath ?? "").split("/").filter((s) => s !== "");
export const childPath = (rel, name) => (rel ? `${rel}/${name}` : String(name));
export function parentPath(rel) {
  const segs = pathSegments(rel);
  segs.pop();
  return segs.join("/");
}

export function breadcrumbs(rootDisplay, relPath) {
  const crumbs = [{ label: rootDisplay, relPath: "" }];
  const segs = pathSegments(relPath);
  segs.forEach((seg, i) => crumbs.push({ label: seg, relPath: segs.slice(0, i + 1).join("/") }));
  return crumbs;
}

export const locationLabel = (rootDisplay, relPath) =>
  breadcrumbs(rootDisplay, relPath)
    .map((c) => c.label)
    .filter((l) => typeof l === "string" && l !== "")
    .join(" / ");

export const rootOf = (pane) => pane.roots.find((r) => r.id === pane.rootId) ?? null;
export const rootDisplay = (pane) => rootOf(pane)?.display ?? "";
export const paneLocation = (pane) => (rootOf(pane) ? locationLabel(rootDisplay(pane), pane.relPath) : "");

export function routeFor(state, dir, localDevice, remoteDevice) {
  const local = { device: localDevice, folder: paneLocation(state.local), side: "local" };
  const remote = { device: remoteDevice, folder: paneLocation(state.remote), side: "remote" };
  return dir === DIR_SEND ? { from: local, to: remote } : { from: remote, to: local };
}

export function routeEndLabel(device, folder) {
  const place = folder ? folder : COPY.chooseFolderFirst;
  return device ? `${device} \u00b7 ${place}` : place;
}

export function homeShortcuts(pane) {
  const root = rootOf(pane);
  if (!root) return [];
  if (!(num(root.kind) === ROOT_KIND_HOME || root.id === "home")) return [];
  // Only folders that exist there: none until the root's top is listed.
  const have = Array.isArray(pane.topDirs) ? pane.topDirs : [];
  return HOME_SHORTCUTS.filter((name) => have.includes(name));
}

// The folder names of a listing of a root's top, added to what an earlier
// page of it gave.
export function topDirsOf(entries, earlier = null) {
  const names = (entries ?? []).filter(isDir).map((e) => String(e.name));
  return [...new Set([...(Array.isArray(earlier) ? earlier : []), ...names])];
}

// The remote pane's title: the host as this machine knows it (its nickname,
// else its name, from the paired hosts), never its bare device id.
export function remotePaneTitle(viewerStatus) {
  const id = viewerStatus && typeof viewerStatus.host_name === "string" ? viewerStatus.host_name : "";
  if (id === "") return COPY.remotePane;
  const hosts = Array.isArray(viewerStatus.paired_hosts) ? viewerStatus.paired_hosts : [];
  const host = hosts.find((h) => h && h.device_id === id);
  const text = (v) => (typeof v === "string" ? v.trim() : "");
  const name = host ? text(host.nickname) || text(host.name) : "";
  return name ? `${COPY.remotePane} \u00b7 ${name}` : COPY.remotePane;
}

// The panes to list again after `after` replaced `before`: each job that
// finished since lands in the pane of its destination (and a Move takes
// its sources from the other), which then shows what the copy made.
export function sidesToRelist(before, after) {
  const was = new Map((before?.queue ?? []).map((j) => [j.id, j.status]));
  const sides = new Set();
  for (const j of after?.queue ?? []) {
    if (j.status !== "done" || was.get(j.id) === "done") continue;
    sides.add(j.dir === DIR_SEND ? "remote" : "local");
    if (j.removeSources) sides.add(j.dir === DIR_SEND ? "local" : "remote");
  }
  return [...sides];
}

// ------------------------------------------------------------------ recents

export const stableRootId = (id) => id === "home" || id === "system" || (typeof id === "string" && id.startsWith("added-"));

const recentOf = (e) => ({ rootId: String(e.rootId ?? ""), relPath: String(e.relPath ?? ""), rootDisplay: String(e.rootDisplay ?? "") });

export function addRecent(list, entry) {
  const r = recentOf(entry);
  const rest = (list ?? []).filter((x) => !(x.rootId === r.rootId && x.relPath === r.relPath));
  return [r, ...rest].slice(0, RECENTS_MAX);
}

export function viableRecents(list, liveRoots) {
  const roots = liveRoots ?? [];
  return (list ?? []).filter(
    (r) => stableRootId(r.rootId) || roots.some((root) => root.id === r.rootId && root.display === r.rootDisplay),
  );
}

export const recentsStorageKey = (hostDeviceId) => `corvane.transfer.recents.v1.${hostDeviceId}`;

export const serializeRecents = (list) =>
  JSON.stringify({ v: RECENTS_RECORD_VERSION, list: (list ?? []).map(recentOf) });

export function parseRecents(raw) {
  if (typeof raw !== "string") return [];
  let value;
  try {
    value = JSON.parse(raw);
  } catch {
    return [];
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) return [];
  if (value.v !== RECENTS_RECORD_VERSION || !Array.isArray(value.list)) return [];
  return value.list
    .filter((e) => e !== null && typeof e === "object" && !Array.isArray(e) && e.rootId !== undefined && String(e.rootId) !== "")
    .map(recentOf);
}

export function hostsToForget(prevIds, nextIds) {
  if (!Array.isArray(prevIds)) return [];
  const next = new Set(nextIds ?? []);
  return prevIds.filter((id) => !next.has(id));
}

// ------------------------------------------------------------------ columns, sorting, selection

export function kindLabel(entry) {
  const k = num(entry?.kind);
  if (k === KIND_DIR) return COPY.kindFolder;
  if (k === KIND_SYMLINK) return COPY.kindLink;
  if (k !== KIND_FILE) return COPY.kindOther;
  const name = String(entry?.name ?? "");
  const dot = name.lastIndexOf(".");
  return dot > 0 && dot < name.length - 1 ? name.slice(dot + 1).toUpperCase() : COPY.kindFile;
}

export const sizeCell = (entry) => (isTransferable(entry) ? formatBytes(num(entry.size)) : NO_VALUE);

export function formatModified(mtimeMs) {
  if (typeof mtimeMs !== "number" || !Number.isFinite(mtimeMs) || mtimeMs === 0) return NO_VALUE;
  const d = new Date(mtimeMs);
  const p = (n, w = 2) => String(n).padStart(w, "0");
  return `${p(d.getFullYear(), 4)}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

const collator = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });
const byName = (a, b) => {
  const c = collator.compare(String(a.name ?? ""), String(b.name ?? ""));
  if (c !== 0) return c;
  // A total order: names equal to the collator fall back to their code units.
  return String(a.name) < String(b.name) ? -1 : String(a.name) > String(b.name) ? 1 : 0;
};

export function sortEntries(entries, key, asc) {
  const sign = asc ? 1 : -1;
  const cmpKey = (a, b) => {
    if (key === "size") return num(a.size || 0) - num(b.size || 0);
    if (key === "modified") return num(a.mtime_ms || 0) - num(b.mtime_ms || 0);
    if (key === "kind") {
      const x = kindLabel(a);
      const y = kindLabel(b);
      return x < y ? -1 : x > y ? 1 : 0;
    }
    return byName(a, b);
  };
  return [...entries].sort((a, b) => {
    const da = isDir(a) ? 0 : 1;
    const db = isDir(b) ? 0 : 1;
    if (da !== db) return da - db;
    const c = cmpKey(a, b) * sign;
    if (c !== 0 || key === "name") return c;
    return byName(a, b);
  });
}

export function visibleEntries(pane) {
  const rows = pane.showHidden ? pane.entries : pane.entries.filter((e) => !isHidden(e));
  return sortEntries(rows, pane.sortKey, pane.sortAsc);
}

export function nextSort(pane, key) {
  if (!SORT_KEYS.includes(key)) return { ...pane };
  if (pane.sortKey === key) return { ...pane, sortAsc: !pane.sortAsc };
  return { ...pane, sortKey: key, sortAsc: true };
}

export function applyClick(pane, name, mode) {
  const names = pane.selection.names;
  if (mode === "toggle") {
    const next = names.includes(name) ? names.filter((n) => n !== name) : [...names, name];
    return { names: next, anchor: name };
  }
  if (mode === "range" && pane.selection.anchor !== null) {
    const order = visibleEntries(pane).map((e) => e.name);
    const a = order.indexOf(pane.selection.anchor);
    const b = order.indexOf(name);
    if (a >= 0 && b >= 0) {
      const [lo, hi] = a <= b ? [a, b] : [b, a];
      return { names: order.slice(lo, hi + 1), anchor: pane.selection.anchor };
    }
  }
  return { names: [name], anchor: name };
}

export function selectedEntries(pane) {
  const picked = new Set(pane.selection.names);
  return visibleEntries(pane).filter((e) => picked.has(e.name));
}

export function pruneSelection(pane) {
  const present = new Set(pane.entries.map((e) => e.name));
  const names = pane.selection.names.filter((n) => present.has(n));
  const anchor = pane.selection.anchor !== null && present.has(pane.selection.anchor) ? pane.selection.anchor : null;
  return { ...pane, selection: { names, anchor } };
}

const clampCursor = (pane) => {
  const n = visibleEntries(pane).length;
  if (n === 0) return 0;
  return Math.min(Math.max(0, Math.trunc(num(pane.cursor) || 0)), n - 1);
};

export function moveCursor(pane, delta) {
  const n = visibleEntries(pane).length;
  if (n === 0) return { ...pane, cursor: 0 };
  return { ...pane, cursor: Math.min(Math.max(0, clampCursor(pane) + delta), n - 1) };
}

export function entryAtCursor(pane) {
  const rows = visibleEntries(pane);
  return rows.length === 0 ? null : rows[clampCursor(pane)];
}

export function paneStatus(pane) {
  if (pane.loading) return COPY.loading;
  const drawn = visibleEntries(pane).length;
  let s = `${drawn} ${drawn === 1 ? "item" : "items"}`;
  const hidden = pane.entries.length - drawn;
  if (hidden > 0) s += ` \u00b7 ${hidden} hidden`;
  if (pane.nextCursor) s += " \u00b7 more to load";
  return s;
}

// ------------------------------------------------------------------ the direction gate

const sourcePane = (state, dir) => (dir === DIR_SEND ? state.local : state.remote);
const destPane = (state, dir) => (dir === DIR_SEND ? state.remote : state.local);

export function directionState(state, dir) {
  if (!state.localAvailable) return { enabled: false, reason: COPY.noLocal };
  if (!state.remoteAvailable) return { enabled: false, reason: COPY.noRemote };
  const picked = selectedEntries(sourcePane(state, dir));
  if (picked.length === 0) return { enabled: false, reason: COPY.pickOne };
  if (!picked.some(isMovable)) return { enabled: false, reason: COPY.nothingTransferable };
  if (dir === DIR_SEND && picked.some(isDir) && !state.foldersAvailable) {
    return { enabled: picked.some(isTransferable), reason: FOLDER_COPY.peerLacksFolders };
  }
  if (!rootOf(state.local) || !rootOf(state.remote)) return { enabled: false, reason: COPY.pickOne };
  if (state.mode === MODE_MOVE) {
    const m = moveAvailability(state, dir);
    if (!m.available) return { enabled: false, reason: m.reason };
  }
  return { enabled: true, reason: "" };
}

// ------------------------------------------------------------------ jobs

let jobCounter = 0;
const nextJobId = () => {
  jobCounter += 1;
  return `job-${jobCounter}`;
};

function frozenJob(state, dir, name) {
  const src = sourcePane(state, dir);
  const dst = destPane(state, dir);
  return {
    id: nextJobId(),
    kind: JOB_FILE,
    dir,
    name,
    size: 0,
    sourceRootId: src.rootId,
    sourceRelPath: childPath(src.relPath, name),
    destRootId: dst.rootId,
    destRelPath: dst.relPath,
    destDisplay: rootDisplay(dst),
    removeSources: state.mode === MODE_MOVE,
    verified: false,
    removal: "",
    status: "queued",
    done: 0,
    xferId: null,
    landedName: "",
    message: "",
    token: "",
  };
}

export function buildJobs(state, dir) {
  return selectedEntries(sourcePane(state, dir))
    .filter(isTransferable)
    .map((e) => ({ ...frozenJob(state, dir, e.name), size: num(e.size) || 0 }));
}

// The command of a file job. An empty file is made on the other side
// instead of sent: the transfer engine refuses empty payloads.
export function jobArgs(job) {
  if (job.size === 0) {
    const args = { rootId: job.destRootId, relPath: childPath(job.destRelPath, job.name), kind: CREATE_EMPTY_FILE };
    return { cmd: job.dir === DIR_SEND ? "fs_create" : "fs_local_create", args };
  }
  if (job.dir === DIR_SEND) {
    return {
      cmd: "fs_send",
      args: {
        localRootId: job.sourceRootId,
        localRelPath: job.sourceRelPath,
        remoteRootId: job.destRootId,
        remoteRelPath: job.destRelPath,
      },
    };
  }
  return {
    cmd: "fs_receive",
    args: {
      remoteRootId: job.sourceRootId,
      remoteRelPath: job.sourceRelPath,
      localRootId: job.destRootId,
      localRelPath: job.destRelPath,
    },
  };
}

export const activeJob = (state) => state.queue.find((j) => j.status === "running") ?? null;
export const nextJob = (state) => (activeJob(state) ? null : state.queue.find((j) => j.status === "queued") ?? null);
export const clearFinished = (queue) => queue.filter((j) => j.status === "queued" || j.status === "running");
export const jobDestinationLabel = (job) => (job.destRootId ? locationLabel(job.destDisplay, job.destRelPath) : "");

export function revealAddress(job) {
  if (job.dir !== DIR_RECEIVE || job.status !== "done") return null;
  if (job.kind === JOB_FOLDER) {
    return { rootId: job.destRootId, relPath: childPath(job.destRelPath, job.created?.[0] || job.name) };
  }
  return { rootId: job.destRootId, relPath: childPath(job.destRelPath, job.landedName || job.name) };
}

const savedTo = (job) => {
  const label = jobDestinationLabel(job);
  return label ? ` \u00b7 ${COPY.savedTo} ${label}` : "";
};

export function jobLine(job, windows = false) {
  const move = moveLine(job, windows);
  if (move) return move;
  if (job.kind === JOB_FOLDER) return folderLine(job);
  switch (job.status) {
    case "queued":
      return `${COPY.queued} \u00b7 ${job.dir === DIR_SEND ? COPY.toHost : COPY.toThisMachine}`;
    case "running":
      return `${COPY.running} \u2014 ${formatBytes(job.done)} of ${formatBytes(job.size)}`;
    case "done":
      return `${job.landedName || job.name} \u2014 ${formatBytes(job.size)}${savedTo(job)}`;
    case "failed":
      return job.message || REFUSAL_FALLBACK;
    case "cancelled":
      return COPY.cancelled;
    default:
      return "";
  }
}

export function progressFraction(job) {
  if (job.kind === JOB_FOLDER) {
    const n = folderTotal(job);
    return n === 0 ? null : Math.min(1, Math.max(0, job.committed / n));
  }
  if (!(job.size > 0)) return null;
  return Math.min(1, Math.max(0, job.done / job.size));
}

// ------------------------------------------------------------------ the walk cache

export const walkKey = (rootId, relPath) => `${rootId}\u0000${relPath}`;

let listingSeq = 0;

// Stores one listing page. A page that continues a partial one adds only
// the names not stored yet, so an old partial answer arriving beside a fresh
// one never lists a child twice.
export function storeListing(listings, rootId, relPath, entries, nextCursor) {
  const out = new Map(listings);
  const key = walkKey(rootId, relPath);
  const prev = out.get(key);
  const cursor = typeof nextCursor === "string" ? nextCursor : "";
  let rows = [...(entries ?? [])];
  if (prev && prev.partial) {
    const seen = new Set(prev.entries.map((e) => e.name));
    rows = [...prev.entries, ...rows.filter((e) => !seen.has(e.name) && seen.add(e.name))];
  }
  if (!out.has(key) && out.size >= MAX_WALK_LISTINGS) out.delete(out.keys().next().value);
  listingSeq += 1;
  out.set(key, { entries: rows, partial: cursor !== "", cursor, seq: prev && prev.partial ? prev.seq : listingSeq });
  return out;
}

// Forgets a folder's pages, so that what a walk reads next is an answer
// stored after this call.
export function forgetListing(listings, rootId, relPath) {
  const out = new Map(listings);
  out.delete(walkKey(rootId, relPath));
  return out;
}

// ------------------------------------------------------------------ the fold

function matchOutcome(queue, xferId) {
  const running = queue.filter((j) => j.status === "running");
  return running.find((j) => j.xferId !== null && j.xferId === xferId) ?? running.find((j) => j.xferId === null) ?? null;
}

export function foldFsEvents(prev, poll) {
  const s = copyState(prev);
  if (!poll || typeof poll !== "object") return s;
  s.availabilityKnown = true;
  s.remoteAvailable = poll.remote_available === true;
  s.localAvailable = poll.local_available === true;
  s.foldersAvailable = poll.folders_available === true;
  s.deleteAvailable = poll.delete_available === true;
  s.trashAvailable = poll.trash_available === true;
  if (s.mode === MODE_MOVE && !s.deleteAvailable && !s.trashAvailable) s.mode = MODE_COPY;
  if (!s.remoteAvailable) {
    s.remote = emptyPane();
    s.listings = new Map();
    s.deleteAnswers = new Map();
    s.queue = s.queue.map((j) =>
      j.status === "queued" || j.status === "running" ? { ...j, status: "cancelled", inflight: false } : j,
    );
  }
  for (const ev of Array.isArray(poll.events) ? poll.events : []) applyEvent(s, ev);
  return s;
}

function replaceJob(s, job, changes) {
  s.queue = s.queue.map((j) => (j.id === job.id ? { ...j, ...changes } : j));
}

function applyEvent(s, ev) {
  switch (ev?.kind) {
    case "roots": {
      const roots = Array.isArray(ev.roots) ? ev.roots : [];
      s.remote = { ...s.remote, roots, error: null, errorToken: "", loading: false };
      if (s.remote.rootId === null && roots.length > 0) {
        s.remote = { ...s.remote, rootId: roots[0].id, relPath: "", entries: [], nextCursor: "", topDirs: null };
      }
      break;
    }
    case "listing": {
      const entries = Array.isArray(ev.entries) ? ev.entries : [];
      const cursor = typeof ev.next_cursor === "string" ? ev.next_cursor : "";
      s.listings = storeListing(s.listings, ev.root_id, ev.rel_path, entries, cursor);
      if (ev.root_id === s.remote.rootId && ev.rel_path === "") {
        const more = s.remote.relPath === "" && s.remote.nextCursor !== "" && s.remote.entries.length > 0;
        s.remote = { ...s.remote, topDirs: topDirsOf(entries, more ? s.remote.topDirs : null) };
      }
      if (ev.root_id === s.remote.rootId && ev.rel_path === s.remote.relPath) {
        const append = s.remote.nextCursor !== "" && s.remote.entries.length > 0;
        s.remote = pruneSelection({
          ...s.remote,
          entries: append ? [...s.remote.entries, ...entries] : entries,
          nextCursor: cursor,
          truncated: ev.truncated === true,
          error: null,
          errorToken: "",
          loading: false,
        });
      }
      break;
    }
    case "error": {
      const d = refusalDetail(ev.token);
      s.remote = { ...s.remote, error: d.text, errorToken: d.token, loading: false };
      s.notice = d.text;
      s.noticeToken = d.token;
      break;
    }
    case "timed_out":
      s.remote = { ...s.remote, loading: false };
      s.local = { ...s.local, loading: false };
      s.notice = TIMEOUT_COPY;
      s.noticeToken = "";
      break;
    case "started":
      for (const j of s.queue.filter((x) => x.status === "running" && x.xferId === null)) {
        replaceJob(s, j, j.kind === JOB_FOLDER ? { xferId: ev.xfer_id } : { xferId: ev.xfer_id, size: num(ev.size) || 0, done: 0 });
      }
      s.notice = "";
      s.noticeToken = "";
      break;
    case "progress": {
      const j = s.queue.find((x) => x.status === "running" && x.kind !== JOB_FOLDER && x.xferId !== null && x.xferId === ev.xfer_id);
      if (j) {
        const total = num(ev.total_bytes) || 0;
        replaceJob(s, j, { done: num(ev.done_bytes) || 0, size: total !== 0 ? total : j.size });
      }
      break;
    }
    case "completed": {
      const j = matchOutcome(s.queue, ev.xfer_id);
      if (!j) break;
      if (j.kind === JOB_FOLDER) {
        let name = ev.name;
        let knownName = true;
        if (ev.direction === DIR_SEND || j.dir === DIR_SEND) {
          if (typeof ev.landed_name === "string" && ev.landed_name !== "") {
            name = ev.landed_name;
          } else {
            knownName = false;
          }
        }
        replaceJob(s, j, folderStepDone(j, name, num(ev.bytes) || 0, knownName));
      } else {
        const bytes = num(ev.bytes) || 0;
        replaceJob(s, j, { status: "done", landedName: ev.landed_name || ev.name || j.name, size: bytes, done: bytes });
      }
      break;
    }
    case "failed": {
      const d = failureDetail(ev.reason);
      const j = matchOutcome(s.queue, ev.xfer_id);
      if (j) {
        replaceJob(s, j, {
          status: ev.reason === "cancelled" ? "cancelled" : "failed",
          message: d.text,
          token: d.token,
          inflight: false,
        });
      }
      s.notice = d.text;
      s.noticeToken = d.token;
      break;
    }
    case "created": {
      const j = runningFolder(s);
      if (j && j.inflight) {
        replaceJob(s, j, folderStepDone(j, ev.name, 0, true));
        s.notice = "";
        s.noticeToken = "";
        break;
      }
      // An empty file sent as a create ends with the name the host used.
      const f = s.queue.find((x) => x.status === "running" && x.kind === JOB_FILE && x.size === 0 && x.xferId === null);
      if (f) {
        replaceJob(s, f, { status: "done", landedName: typeof ev.name === "string" && ev.name !== "" ? ev.name : f.name });
        s.notice = "";
        s.noticeToken = "";
      }
      break;
    }
    case "deleted":
      s.deleteAnswers.set(walkKey(ev.root_id, ev.rel_path), {
        removed: ev.removed === true,
        token: typeof ev.token === "string" ? ev.token : String(ev.token ?? ""),
      });
      break;
    default:
      break;
  }
}

// ------------------------------------------------------------------ folder jobs

export function buildFolderJob(state, dir, entry, plan) {
  return {
    ...frozenJob(state, dir, entry.name),
    kind: JOB_FOLDER,
    size: num(plan?.bytes) || 0,
    plan,
    sourceBaseRelPath: sourcePane(state, dir).relPath,
    foldersLeft: false,
    at: 0,
    inflight: false,
    created: [],
    landedUnknown: false,
    committed: 0,
  };
}

const steps = (job) => (Array.isArray(job?.plan?.steps) ? job.plan.steps : []);
export const folderTotal = (job) => steps(job).length;

function chain(plan, i) {
  const list = Array.isArray(plan?.steps) ? plan.steps : [];
  const out = [];
  for (let k = i; k !== null && k !== undefined; k = list[k]?.parent) {
    if (!list[k] || out.includes(k)) return null;
    out.unshift(k);
  }
  return out;
}

export function askedRelPath(plan, i) {
  const c = chain(plan, i);
  return c ? c.map((k) => plan.steps[k].name).join("/") : null;
}

export function resolveRelPath(plan, i, created) {
  const c = chain(plan, i);
  if (!c) return null;
  const parts = [];
  for (const k of c.slice(0, -1)) {
    const got = created?.[k];
    if (typeof got !== "string" || got === "") return null;
    parts.push(got);
  }
  parts.push(plan.steps[i].name);
  return parts.join("/");
}

export function landedRelPath(plan, i, created) {
  const resolved = resolveRelPath(plan, i, created);
  const own = created?.[i];
  if (resolved === null || typeof own !== "string" || own === "") return null;
  return childPath(parentPath(resolved), own);
}

export function stepArgs(job) {
  const step = steps(job)[job.at];
  if (!step) return null;
  const resolved = resolveRelPath(job.plan, job.at, job.created);
  if (resolved === null) return null;
  if (step.action === "make_dir" || step.action === "make_empty_file") {
    const kind = step.action === "make_dir" ? CREATE_DIR : CREATE_EMPTY_FILE;
    const args = { rootId: job.destRootId, relPath: childPath(job.destRelPath, resolved), kind };
    return { cmd: job.dir === DIR_SEND ? "fs_create" : "fs_local_create", args };
  }
  if (step.action !== "move_file") return null;
  let target = job.destRelPath;
  if (step.parent !== null && step.parent !== undefined) {
    const parent = landedRelPath(job.plan, step.parent, job.created);
    if (parent === null) return null;
    target = childPath(job.destRelPath, parent);
  }
  const source = childPath(job.sourceBaseRelPath, askedRelPath(job.plan, job.at));
  if (job.dir === DIR_SEND) {
    return {
      cmd: "fs_send",
      args: { localRootId: job.sourceRootId, localRelPath: source, remoteRootId: job.destRootId, remoteRelPath: target },
    };
  }
  return {
    cmd: "fs_receive",
    args: { remoteRootId: job.sourceRootId, remoteRelPath: source, localRootId: job.destRootId, localRelPath: target },
  };
}

export function folderStepDone(job, name, bytes = 0, landedNameKnown = true) {
  const own = steps(job)[job.at]?.name ?? "";
  const created = [...(job.created ?? [])];
  created[job.at] = typeof name === "string" && name !== "" ? name : own;
  return {
    ...job,
    created,
    at: job.at + 1,
    inflight: false,
    xferId: null,
    committed: job.committed + 1,
    done: job.done + (num(bytes) || 0),
    landedUnknown: job.landedUnknown || !landedNameKnown,
  };
}

export const folderComplete = (job) => job.at >= folderTotal(job);

const folderValues = (job) => ({
  name: job.name,
  k: job.committed,
  n: folderTotal(job),
  s: num(job.plan?.skipped_total) || 0,
  bytes: formatBytes(job.size),
});

export function folderLine(job) {
  const v = folderValues(job);
  switch (job.status) {
    case "queued":
      return fillCopy(FOLDER_COPY.folderQueued, v);
    case "running":
      return fillCopy(FOLDER_COPY.folderRunning, v);
    case "done":
      return fillCopy(v.s > 0 ? FOLDER_COPY.folderDoneWithSkips : FOLDER_COPY.folderDone, { ...v, n: job.committed }) + savedTo(job);
    case "cancelled":
      return fillCopy(FOLDER_COPY.folderCancelledPartial, v);
    case "failed":
      return `${fillCopy(FOLDER_COPY.folderFailedPartial, v)} ${job.message || REFUSAL_FALLBACK}`;
    default:
      return "";
  }
}

export function isKeepBothRename(asked, landed) {
  if (typeof asked !== "string" || typeof landed !== "string" || asked === "" || landed === asked) return false;
  const mark = / \(([2-9]|[1-9][0-9]+)\)/g;
  for (const m of landed.matchAll(mark)) {
    if (landed.slice(0, m.index) + landed.slice(m.index + m[0].length) === asked) return true;
  }
  return false;
}

export function folderKeptBeside(job) {
  if (job.kind !== JOB_FOLDER || job.status !== "done" || job.landedUnknown) return 0;
  return steps(job).filter((st, i) => isKeepBothRename(st.name, job.created?.[i])).length;
}

export function folderKeptBesideNote(job) {
  const n = folderKeptBeside(job);
  if (n === 0) return "";
  return n === 1 ? KEPT_BESIDE_COPY.one : fillCopy(KEPT_BESIDE_COPY.many, { n });
}

export function hiddenSkips(plan) {
  const s = plan?.skipped;
  return Array.isArray(s) && s.length > SKIP_HIDDEN_INDEX ? num(s[SKIP_HIDDEN_INDEX]) || 0 : 0;
}

export function blockingSkips(plan) {
  const s = plan?.skipped;
  const total = num(plan?.skipped_total) || 0;
  if (!Array.isArray(s) || s.length < 6) return total;
  return s.reduce((sum, v, i) => (i === SKIP_HIDDEN_INDEX ? sum : sum + (num(v) || 0)), 0);
}

export function removalEligibility(job) {
  if (!job.removeSources) return { eligible: false, reason: "not_a_move" };
  if (job.status !== "done") return { eligible: false, reason: "incomplete" };
  if (job.kind === JOB_FOLDER) {
    if (blockingSkips(job.plan) > 0) return { eligible: false, reason: "skipped" };
    if (folderTotal(job) === 0 || job.committed !== folderTotal(job)) return { eligible: false, reason: "incomplete" };
  }
  if (!job.verified) return { eligible: false, reason: "unverified" };
  return { eligible: true, reason: "" };
}

export function removalOrder(job) {
  if (job.kind !== JOB_FOLDER) return [{ relPath: job.sourceRelPath, isDir: false, carried: true }];
  const list = steps(job);
  const out = [];
  for (let i = list.length - 1; i >= 0; i -= 1) {
    out.push({
      relPath: childPath(job.sourceBaseRelPath, askedRelPath(job.plan, i)),
      isDir: list[i].action === "make_dir",
      carried: list[i].action === "move_file",
    });
  }
  return out;
}

export const removalTargets = (job) => removalOrder(job).filter((e) => job.dir === DIR_SEND || e.carried);
export const removalLeavesFolders = (job) => job.dir === DIR_RECEIVE && removalOrder(job).some((e) => !e.carried);
export const foldersAreLeft = (job) => removalLeavesFolders(job) || job.foldersLeft === true;

// What the destination must list after the copy, grouped by folder in
// first-seen order; null when some item has no landed address.
export function destinationChecks(job) {
  const groups = [];
  const add = (relPath, check) => {
    let g = groups.find((x) => x.relPath === relPath);
    if (!g) {
      g = { rootId: job.destRootId, relPath, items: [] };
      groups.push(g);
    }
    g.items.push(check);
  };
  if (job.kind !== JOB_FOLDER) {
    add(job.destRelPath, { name: job.landedName || job.name, kind: KIND_FILE, size: job.size });
    return groups;
  }
  const list = steps(job);
  for (let i = 0; i < list.length; i += 1) {
    const landed = landedRelPath(job.plan, i, job.created);
    if (landed === null) return null;
    const folder = childPath(job.destRelPath, parentPath(landed)).replace(/\/$/, "");
    const name = pathSegments(landed).pop();
    const st = list[i];
    if (st.action === "make_dir") add(folder, { name, kind: KIND_DIR, size: null });
    else if (st.action === "make_empty_file") add(folder, { name, kind: KIND_FILE, size: null });
    else add(folder, { name, kind: KIND_FILE, size: num(st.bytes) || 0 });
  }
  return groups;
}

export const destinationReadPlan = (job) => (destinationChecks(job) ?? []).map((g) => ({ rootId: g.rootId, relPath: g.relPath }));

// Whether every check is met by the listings (a Map of walkKey to
// {entries, partial}): a missing or partial page fails.
export function destinationConfirmed(job, listings) {
  const groups = destinationChecks(job);
  if (groups === null) return false;
  return groups.every((g) => {
    const page = listings.get(walkKey(g.rootId, g.relPath));
    if (!page || page.partial) return false;
    return g.items.every((c) => {
      const e = page.entries.find((x) => x.name === c.name);
      return e && num(e.kind) === c.kind && (c.size === null || num(e.size) === c.size);
    });
  });
}

export function moveAvailability(state, dir) {
  if (dir === DIR_SEND) {
    return state.trashAvailable ? { available: true, reason: "" } : { available: false, reason: MOVE_COPY.moveNotOnThisDevice };
  }
  return state.deleteAvailable ? { available: true, reason: "" } : { available: false, reason: MOVE_COPY.movePeerRefuses };
}

export const moveModeOfferable = (state) => state.trashAvailable === true || state.deleteAvailable === true;

export function moveCopyFor(windows) {
  const w = windows === true;
  return {
    ...MOVE_COPY,
    modeMove: w ? MOVE_COPY.modeMoveWin : MOVE_COPY.modeMove,
    moveConfirm: w ? MOVE_COPY.moveConfirmWin : MOVE_COPY.moveConfirm,
    moveDone: w ? MOVE_COPY.moveDoneWin : MOVE_COPY.moveDone,
    moveDeleteFailed: w ? MOVE_COPY.moveDeleteFailedWin : MOVE_COPY.moveDeleteFailed,
    moveDoneFoldersLeft: w ? MOVE_COPY.moveDoneFoldersLeftWin : MOVE_COPY.moveDoneFoldersLeft,
  };
}

export function moveLine(job, windows = false) {
  if (!job.removeSources) return "";
  const c = moveCopyFor(windows);
  const folder = job.kind === JOB_FOLDER;
  const v = {
    name: job.name,
    k: folder ? job.committed : 0,
    n: folder ? folderTotal(job) : 1,
    s: folder ? blockingSkips(job.plan) : 0,
    bytes: formatBytes(job.size),
  };
  if (job.status === "cancelled" || job.status === "failed") return fillCopy(c.moveStoppedNothingRemoved, v);
  if (job.status !== "done" || job.removal === "") return "";
  if (job.removal === "removed") {
    let line;
    if (foldersAreLeft(job)) line = job.dir === DIR_RECEIVE ? c.moveDoneFoldersLeftRemote : c.moveDoneFoldersLeft;
    else line = c.moveDone;
    return fillCopy(line, v) + savedTo(job);
  }
  if (job.removal === "failed") return fillCopy(c.moveDeleteFailed, v);
  // Only a successful re-read sets verified: kept without it is the
  // "unverified" refusal, kept with it one of the others.
  if (job.removal === "kept") return fillCopy(job.verified ? c.moveKeptOriginals : c.moveCheckFailed, v);
  return "";
}

export function cancelFolder(queue, jobId) {
  return queue.map((j) => (j.id === jobId && j.kind === JOB_FOLDER && j.status === "running" ? { ...j, status: "cancelled", inflight: false } : j));
}

export const runningFolder = (state) => state.queue.find((j) => j.kind === JOB_FOLDER && j.status === "running") ?? null;
