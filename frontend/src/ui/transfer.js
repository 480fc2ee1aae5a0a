// The transfer window's view: the page's store and its two polls, the two
// panes, the middle column and the queue, the keys and clicks, each host's
// recent destinations in local storage, the queue pump, and the folder and
// Move runs. The rules, texts and the fold are the model's
// (src/model/transfer.js); every text is set as plain text.
import { errorText, invoke, uiConfirm } from "../bridge.js";
import {
  fsBuildPlan,
  fsCancel,
  fsCreate,
  fsDelete,
  fsEvents,
  fsList,
  fsLocalCreate,
  fsLocalList,
  fsLocalRoots,
  fsReceive,
  fsRevealLocal,
  fsRoots,
  fsSend,
  fsTrashLocal,
} from "../actions/session.js";
import { el, button, setTitle } from "./dom.js";
import {
  COPY,
  DELETE_ANSWER_LIMIT_MS,
  DIR_RECEIVE,
  DIR_SEND,
  EVENT_POLL_MS,
  FLAG_UNREADABLE,
  FOLDER_COPY,
  JOB_FOLDER,
  MODE_COPY,
  MODE_MOVE,
  REFUSAL_FALLBACK,
  STEP_LIMIT_MS,
  TIMEOUT_COPY,
  WALK_LIMIT_MS,
  activeJob,
  addRecent,
  applyClick,
  breadcrumbs,
  buildFolderJob,
  buildJobs,
  cancelFolder,
  capRefusal,
  childPath,
  clearFinished,
  destinationChecks,
  destinationConfirmed,
  directionState,
  displayName,
  emptyPane,
  entryAtCursor,
  fillCopy,
  folderComplete,
  folderKeptBesideNote,
  folderStepDone,
  foldFsEvents,
  forgetListing,
  formatBytes,
  formatModified,
  homeShortcuts,
  hostsToForget,
  initialTransferState,
  isDir,
  jobArgs,
  jobDestinationLabel,
  jobLine,
  kindLabel,
  locationLabel,
  moveAvailability,
  moveCopyFor,
  remotePaneTitle,
  sidesToRelist,
  topDirsOf,
  moveCursor,
  moveModeOfferable,
  needsCellularConfirm,
  nextJob,
  nextSort,
  NO_VALUE,
  paneLocation,
  paneStatus,
  panelPathBadge,
  parentPath,
  parseRecents,
  progressFraction,
  pruneSelection,
  recentsStorageKey,
  refusalDetail,
  removalEligibility,
  removalOrder,
  revealAddress,
  rootDisplay,
  rootOf,
  routeEndLabel,
  routeFor,
  runningFolder,
  selectedEntries,
  serializeRecents,
  sizeCell,
  stepArgs,
  viableRecents,
  visibleEntries,
  walkKey,
} from "../model/transfer.js";
import { paneSignature } from "./signature.js";

export { emptyPane, initialTransferState, NO_VALUE };

// ------------------------------------------------------------------ module state

let state = initialTransferState();
let viewerStatus = null;
let root = null;
let remoteRootsAsked = false;
let remoteListedKey = null;
let recentsHostId = null;
let knownActiveHostIds = null;
const windowPane = paneSignature();
let planning = false;
let removing = false;
let stepWatchdog = null;

const platformText = () => String(globalThis.navigator?.platform || globalThis.navigator?.userAgent || "");
// The Trash or Recycle Bin wording.
const isWindows = () => /win/i.test(platformText());
// The up-level key wants Alt where the desktop keeps Super for itself.
const upWithAlt = () => isWindows() || /linux/i.test(platformText());

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export const transferState = () => state;

export function setTransferState(next) {
  const before = state;
  state = next;
  render();
  // A finished copy changed the folder it landed in: list it again.
  for (const side of sidesToRelist(before, next)) relist(side);
}

function relist(side) {
  const p = state[side];
  if (p.rootId === null) return;
  if (side === "local") {
    if (state.localAvailable) void loadLocalList(p.rootId, p.relPath);
  } else if (state.remoteAvailable) {
    void requestRemoteList(p.rootId, p.relPath, "");
  }
}

const update = (changes) => setTransferState({ ...state, ...changes });
const updatePane = (side, changes) => update({ [side]: { ...state[side], ...changes } });
const setNotice = (text, token = "") => update({ notice: text, noticeToken: token });
const refusal = (e) => refusalDetail(errorText(e));
const findJob = (id) => state.queue.find((j) => j.id === id) ?? null;
const replaceJob = (id, changes) => update({ queue: state.queue.map((j) => (j.id === id ? { ...j, ...changes } : j)) });
const failJob = (id, text, token) =>
  update({
    queue: state.queue.map((j) => (j.id === id ? { ...j, status: "failed", message: text, token, inflight: false } : j)),
    notice: text,
    noticeToken: token,
  });
const sourceSide = (dir) => (dir === DIR_SEND ? "local" : "remote");
const destSide = (dir) => (dir === DIR_SEND ? "remote" : "local");
const remoteTitle = () => remotePaneTitle(viewerStatus);

// ------------------------------------------------------------------ mount and polls

export function mountTransferWindow(element) {
  root = element;
  render();
  loadLocalRoots();
  requestRemoteRoots();
}

export async function pollTransferEvents() {
  let poll = null;
  try {
    poll = await fsEvents();
  } catch {
    poll = null;
  }
  const next = foldFsEvents(state, poll);
  if (state.remoteAvailable && !next.remoteAvailable) remoteRootsAsked = false;
  setTransferState(next);
  await recoverBrowse(false);
  listRemoteIfNeeded();
  await pumpQueue();
}

export async function pollViewerStatus() {
  let status;
  try {
    status = await invoke("get_viewer_status");
  } catch {
    return;
  }
  if (!status || typeof status !== "object") return;
  viewerStatus = status;
  syncRecents();
  render();
  await recoverBrowse(true);
}

const BROWSE_REFUSALS = ["unsupported", "view_only", "view_only_session"];

async function recoverBrowse(statusPoll) {
  if (!state.remoteAvailable) return;
  if (state.remote.roots.length === 0 && !remoteRootsAsked) {
    if (BROWSE_REFUSALS.includes(state.noticeToken)) update({ notice: "", noticeToken: "" });
    await requestRemoteRoots();
    return;
  }
  if (!statusPoll) return;
  const paneBlocked = BROWSE_REFUSALS.includes(state.remote.errorToken);
  const noticeBlocked = BROWSE_REFUSALS.includes(state.noticeToken);
  if (!(paneBlocked || noticeBlocked) || viewerStatus?.view_only !== false) return;
  const next = { ...state };
  if (noticeBlocked) Object.assign(next, { notice: "", noticeToken: "" });
  if (paneBlocked) next.remote = { ...state.remote, error: null, errorToken: "" };
  setTransferState(next);
  if (state.remote.roots.length === 0) await requestRemoteRoots();
  else remoteListedKey = null;
}

function listRemoteIfNeeded() {
  if (!state.remoteAvailable) {
    remoteListedKey = null;
    return;
  }
  const pane = state.remote;
  if (pane.rootId === null) return;
  if (JSON.stringify([pane.rootId, pane.relPath]) !== remoteListedKey) requestRemoteList(pane.rootId, pane.relPath, "");
}

// ------------------------------------------------------------------ loading

async function loadLocalRoots() {
  try {
    const roots = await fsLocalRoots();
    const list = Array.isArray(roots) ? roots : [];
    const rootId = state.local.rootId ?? list[0]?.id ?? null;
    updatePane("local", { roots: list, rootId, error: null, errorToken: "" });
    if (rootId !== null) await loadLocalList(rootId, state.local.relPath);
  } catch (e) {
    const d = refusal(e);
    updatePane("local", { error: d.text, errorToken: d.token });
  }
}

async function loadLocalList(rootId, relPath) {
  const pane = state.local;
  const moved = pane.rootId !== rootId || pane.relPath !== relPath;
  updatePane("local", {
    rootId,
    relPath,
    loading: true,
    ...(moved ? { entries: [], selection: { names: [], anchor: null }, cursor: 0 } : {}),
    ...(pane.rootId !== rootId ? { topDirs: null } : {}),
  });
  const here = () => state.local.rootId === rootId && state.local.relPath === relPath;
  try {
    const entries = await fsLocalList(rootId, relPath);
    if (!here()) return;
    const list = Array.isArray(entries) ? entries : [];
    const local = { ...state.local, entries: list, error: null, errorToken: "", loading: false };
    if (relPath === "") local.topDirs = topDirsOf(list);
    update({ local: pruneSelection(local) });
  } catch (e) {
    if (!here()) return;
    const d = refusal(e);
    updatePane("local", { entries: [], error: d.text, errorToken: d.token, loading: false });
  }
}

async function requestRemoteRoots() {
  remoteRootsAsked = true;
  try {
    await fsRoots();
  } catch (e) {
    remoteRootsAsked = false;
    const d = refusal(e);
    setNotice(d.text, d.token);
  }
}

async function requestRemoteList(rootId, relPath, page) {
  remoteListedKey = JSON.stringify([rootId, relPath]);
  updatePane("remote", {
    rootId,
    relPath,
    loading: true,
    nextCursor: page,
    ...(page === "" ? { entries: [], selection: { names: [], anchor: null }, cursor: 0 } : {}),
    ...(state.remote.rootId !== rootId ? { topDirs: null } : {}),
  });
  try {
    await fsList(rootId, relPath, page);
  } catch (e) {
    const d = refusal(e);
    update({ remote: { ...state.remote, loading: false }, notice: d.text, noticeToken: d.token });
  }
}

function navigate(side, rootId, relPath, page = "") {
  if (side === "local") return loadLocalList(rootId, relPath);
  return requestRemoteList(rootId, relPath, page);
}

// ------------------------------------------------------------------ recents

function readRecents(hostId) {
  try {
    return parseRecents(globalThis.localStorage.getItem(recentsStorageKey(hostId)));
  } catch {
    console.warn("[transfer] recents could not be read from localStorage");
    return [];
  }
}

function writeRecents(hostId, list) {
  let text;
  try {
    text = serializeRecents(list);
  } catch {
    console.warn("[transfer] recents could not be serialised");
    return;
  }
  try {
    globalThis.localStorage.setItem(recentsStorageKey(hostId), text);
  } catch {
    console.warn("[transfer] recents could not be written to localStorage");
  }
}

function clearRecents(hostId) {
  try {
    globalThis.localStorage.removeItem(recentsStorageKey(hostId));
  } catch {
    console.warn("[transfer] recents could not be cleared from localStorage");
  }
}

function syncRecents() {
  const rows = Array.isArray(viewerStatus?.paired_hosts) ? viewerStatus.paired_hosts : [];
  const activeIds = rows.filter((r) => r && r.device_id).map((r) => r.device_id);
  const forgotten = hostsToForget(knownActiveHostIds, activeIds);
  for (const id of forgotten) clearRecents(id);
  knownActiveHostIds = activeIds;
  const hostId = viewerStatus?.host_name || null;
  if (hostId !== recentsHostId) {
    recentsHostId = hostId;
    state = { ...state, remote: { ...state.remote, recents: hostId ? readRecents(hostId) : [] } };
  } else if (hostId && forgotten.includes(hostId)) {
    state = { ...state, remote: { ...state.remote, recents: [] } };
  }
}

function recordRecent() {
  const hostId = viewerStatus?.host_name;
  const pane = state.remote;
  if (!hostId || !rootOf(pane)) return;
  const list = addRecent(pane.recents, { rootId: pane.rootId, relPath: pane.relPath, rootDisplay: rootDisplay(pane) });
  updatePane("remote", { recents: list });
  writeRecents(hostId, list);
}

// ------------------------------------------------------------------ the direction press

export async function pressDirection(dir) {
  try {
    await runPress(dir);
  } catch (e) {
    console.error("transfer: direction press failed", e);
    planning = false;
    setNotice(REFUSAL_FALLBACK);
  }
}

async function runPress(dir) {
  const gate = directionState(state, dir);
  if (!gate.enabled) {
    setNotice(gate.reason);
    return;
  }
  for (const folder of selectedEntries(state[sourceSide(dir)]).filter(isDir)) await pressFolder(dir, folder);
  const jobs = buildJobs(state, dir);
  if (jobs.length === 0) {
    await pumpQueue();
    return;
  }
  const transport = viewerStatus?.transport ?? null;
  let capped = "";
  const kept = jobs.filter((j) => {
    const refused = capRefusal(j.size, transport);
    if (refused) capped = refused;
    return !refused;
  });
  if (kept.length === 0) {
    setNotice(capped || COPY.nothingTransferable);
    return;
  }
  if (kept.some((j) => needsCellularConfirm(j.size, transport))) {
    const total = kept.reduce((sum, j) => sum + j.size, 0);
    const label = dir === DIR_SEND ? COPY.toHost : COPY.toThisMachine;
    if (!(await uiConfirm(`${label} \u2014 ${kept.length} ${kept.length === 1 ? "file" : "files"}, ${formatBytes(total)}?`))) return;
  }
  update({ queue: [...state.queue, ...kept], notice: capped, noticeToken: "" });
  if (dir === DIR_SEND) recordRecent();
  await pumpQueue();
}

// ------------------------------------------------------------------ folders: walk, plan, questions

async function pressFolder(dir, entry) {
  setNotice(COPY.loading);
  planning = true;
  let plan;
  try {
    const tree = await walkFolder(dir, entry);
    const there = state[destSide(dir)].entries.find((e) => e.name === entry.name);
    const existing = !there ? "nothing" : isDir(there) ? "folder" : "file";
    plan = await fsBuildPlan(tree, dir === DIR_SEND ? "send" : "pull", existing);
  } catch (e) {
    planning = false;
    const d = refusal(e);
    setNotice(d.text, d.token);
    return;
  }
  planning = false;
  setNotice("");
  const steps = Array.isArray(plan?.steps) ? plan.steps : [];
  if (steps.length === 0) {
    setNotice(FOLDER_COPY.folderNothingToMove);
    return;
  }
  const v = { name: entry.name, n: steps.length, bytes: formatBytes(Number(plan.bytes) || 0) };
  const questions = [];
  if (plan.existing_top_level === "folder") questions.push(fillCopy(FOLDER_COPY.folderExistsAsk, v));
  if (plan.existing_top_level === "file") questions.push(fillCopy(FOLDER_COPY.folderExistsFileAsk, v));
  if (plan.large === true) questions.push(fillCopy(FOLDER_COPY.folderLargeConfirm, v));
  if (needsCellularConfirm(Number(plan.bytes) || 0, viewerStatus?.transport ?? null)) {
    const label = dir === DIR_SEND ? COPY.toHost : COPY.toThisMachine;
    questions.push(`${label} \u2014 ${v.name}, ${v.n} items, ${v.bytes}?`);
  }
  if (state.mode === MODE_MOVE) questions.push(fillCopy(moveCopyFor(isWindows()).moveConfirm, v));
  for (const q of questions) if (!(await uiConfirm(q))) return;
  update({ queue: [...state.queue, buildFolderJob(state, dir, entry, plan)] });
  await pumpQueue();
}

// The folder as a tree, walked with an explicit stack; a folder that
// cannot be listed is marked unreadable and the walk goes on.
async function walkFolder(dir, entry) {
  const pane = state[sourceSide(dir)];
  const rootId = pane.rootId;
  const top = { name: entry.name, kind: entry.kind, size: 0, flags: Number(entry.flags) || 0, children: [] };
  const stack = [[top, childPath(pane.relPath, entry.name)]];
  while (stack.length > 0) {
    const [node, rel] = stack.pop();
    const entries = dir === DIR_SEND ? await localListing(rootId, rel) : await remoteWalkListing(rootId, rel);
    if (entries === null) {
      node.flags |= FLAG_UNREADABLE;
      continue;
    }
    for (const e of entries) {
      const child = { name: e.name, kind: e.kind, size: Number(e.size) || 0, flags: Number(e.flags) || 0, children: [] };
      node.children.push(child);
      if (isDir(e)) stack.push([child, childPath(rel, e.name)]);
    }
  }
  return top;
}

async function localListing(rootId, relPath) {
  try {
    const entries = await fsLocalList(rootId, relPath);
    return Array.isArray(entries) ? entries : null;
  } catch {
    return null;
  }
}

// One host folder, all its pages, within the walk limit. Its key is
// forgotten first, so only pages stored after this request count.
async function remoteWalkListing(rootId, relPath) {
  const deadline = Date.now() + WALK_LIMIT_MS;
  state = { ...state, listings: forgetListing(state.listings, rootId, relPath) };
  let page = "";
  try {
    await fsList(rootId, relPath, page);
  } catch {
    return null;
  }
  for (;;) {
    await sleep(EVENT_POLL_MS);
    await pollTransferEvents();
    if (Date.now() > deadline) return null;
    const got = state.listings.get(walkKey(rootId, relPath));
    if (!got) continue;
    if (!got.partial) return got.entries;
    if (got.cursor !== page) {
      page = got.cursor;
      try {
        await fsList(rootId, relPath, page);
      } catch {
        return null;
      }
    }
  }
}

// ------------------------------------------------------------------ the pump

export async function pumpQueue() {
  if (planning || removing) return;
  const awaiting = state.queue.find((j) => j.removeSources && j.status === "done" && j.removal === "");
  if (awaiting) {
    await runRemoval(awaiting.id);
    await pumpQueue();
    return;
  }
  const folder = runningFolder(state);
  if (folder) {
    await advanceFolder(folder.id);
    return;
  }
  const job = nextJob(state);
  if (!job) return;
  replaceJob(job.id, { status: "running" });
  if (job.kind === JOB_FOLDER) {
    await advanceFolder(job.id);
    return;
  }
  const { cmd, args } = jobArgs(job);
  try {
    const answer = await invoke(cmd, args);
    // A local create answers at once with the name it used.
    if (cmd === "fs_local_create" && findJob(job.id)?.status === "running") {
      replaceJob(job.id, { status: "done", landedName: typeof answer === "string" && answer ? answer : job.name });
      await pumpQueue();
    }
  } catch (e) {
    const d = refusal(e);
    failJob(job.id, d.text, d.token);
  }
}

const STEP_COMMANDS = {
  fs_create: (a) => fsCreate(a.rootId, a.relPath, a.kind),
  fs_local_create: (a) => fsLocalCreate(a.rootId, a.relPath, a.kind),
  fs_send: (a) => fsSend(a.localRootId, a.localRelPath, a.remoteRootId, a.remoteRelPath),
  fs_receive: (a) => fsReceive(a.remoteRootId, a.remoteRelPath, a.localRootId, a.localRelPath),
};

async function advanceFolder(jobId) {
  const job = findJob(jobId);
  if (!job || job.status !== "running" || job.inflight) return;
  if (folderComplete(job)) {
    replaceJob(jobId, { status: "done" });
    await pumpQueue();
    return;
  }
  const step = stepArgs(job);
  if (!step) {
    failJob(jobId, REFUSAL_FALLBACK, "");
    return;
  }
  const at = job.at;
  replaceJob(jobId, { inflight: true, xferId: null });
  try {
    const answer = await STEP_COMMANDS[step.cmd](step.args);
    if (step.cmd === "fs_local_create") {
      const live = findJob(jobId);
      if (live && live.status === "running" && live.at === at && live.inflight) {
        replaceJob(jobId, folderStepDone(live, typeof answer === "string" ? answer : "", 0, true));
        await pumpQueue();
      }
      return;
    }
    armStepWatchdog(jobId, at);
  } catch (e) {
    const d = refusal(e);
    failJob(jobId, d.text, d.token);
  }
}

function armStepWatchdog(jobId, at) {
  if (stepWatchdog !== null) clearTimeout(stepWatchdog);
  stepWatchdog = setTimeout(() => {
    stepWatchdog = null;
    const job = findJob(jobId);
    if (job && job.status === "running" && job.at === at && job.inflight) failJob(jobId, TIMEOUT_COPY, "");
  }, STEP_LIMIT_MS);
}

// ------------------------------------------------------------------ Move: re-read and removal

async function runRemoval(jobId) {
  removing = true;
  try {
    let job = findJob(jobId);
    const groups = destinationChecks(job);
    const pages = new Map();
    let read = groups !== null;
    for (const g of groups ?? []) {
      const entries = job.dir === DIR_SEND ? await remoteWalkListing(g.rootId, g.relPath) : await localListing(g.rootId, g.relPath);
      if (entries === null) {
        read = false;
        break;
      }
      pages.set(walkKey(g.rootId, g.relPath), { entries, partial: false });
    }
    if (!read || !destinationConfirmed(findJob(jobId), pages)) {
      replaceJob(jobId, { verified: false, removal: "kept" });
      return;
    }
    replaceJob(jobId, { verified: true });
    job = findJob(jobId);
    if (!removalEligibility(job).eligible) {
      replaceJob(jobId, { removal: "kept" });
      return;
    }
    let foldersLeft = false;
    for (const entry of removalOrder(job)) {
      if (job.dir === DIR_RECEIVE && !entry.carried) continue;
      const outcome =
        job.dir === DIR_SEND ? await trashLocal(job.sourceRootId, entry.relPath) : await deleteRemote(job.sourceRootId, entry.relPath);
      if (outcome === "removed") continue;
      if (entry.isDir && outcome === "not_empty") {
        foldersLeft = true;
        continue;
      }
      update({
        queue: state.queue.map((j) => (j.id === jobId ? { ...j, removal: "failed", foldersLeft } : j)),
        notice: fillCopy(moveCopyFor(isWindows()).moveDeleteFailed, { name: job.name }),
        noticeToken: "",
      });
      return;
    }
    replaceJob(jobId, { removal: "removed", foldersLeft });
  } finally {
    removing = false;
  }
}

async function trashLocal(rootId, relPath) {
  try {
    const outcome = await fsTrashLocal(rootId, relPath);
    return typeof outcome === "string" ? outcome : "failed";
  } catch {
    return "failed";
  }
}

// Asks the host to remove what it served and waits for its answer; an
// answer stored before the request does not count.
async function deleteRemote(rootId, relPath) {
  const key = walkKey(rootId, relPath);
  const answers = new Map(state.deleteAnswers);
  answers.delete(key);
  state = { ...state, deleteAnswers: answers };
  try {
    await fsDelete(rootId, relPath);
  } catch {
    return "failed";
  }
  const deadline = Date.now() + DELETE_ANSWER_LIMIT_MS;
  while (Date.now() <= deadline) {
    await sleep(EVENT_POLL_MS);
    await pollTransferEvents();
    const got = state.deleteAnswers.get(key);
    if (got) return got.removed ? "removed" : got.token || "failed";
  }
  return "failed";
}

// ------------------------------------------------------------------ cancel and reveal

async function cancelRunning() {
  const folder = runningFolder(state);
  if (folder) update({ queue: cancelFolder(state.queue, folder.id) });
  try {
    await fsCancel();
  } catch (e) {
    const d = refusal(e);
    setNotice(d.text, d.token);
  }
}

async function reveal(job) {
  const at = revealAddress(job);
  if (!at) return;
  try {
    await fsRevealLocal(at.rootId, at.relPath);
  } catch (e) {
    const d = refusal(e);
    setNotice(d.text, d.token);
  }
}

// ------------------------------------------------------------------ keys and clicks

function goUp(side) {
  const pane = state[side];
  if (pane.rootId === null || pane.relPath === "") return;
  navigate(side, pane.rootId, parentPath(pane.relPath));
}

function open(side, entry) {
  if (!entry || !isDir(entry)) return;
  const pane = state[side];
  navigate(side, pane.rootId, childPath(pane.relPath, entry.name));
}

function onRowsKey(side, ev) {
  const up = ev.key === "ArrowUp";
  const levelKey = upWithAlt() ? ev.altKey && !ev.metaKey : ev.metaKey && !ev.altKey;
  if (up && levelKey && !ev.ctrlKey && !ev.shiftKey) {
    ev.preventDefault();
    goUp(side);
    return;
  }
  if (ev.key === "Backspace") {
    ev.preventDefault();
    goUp(side);
    return;
  }
  if ((up || ev.key === "ArrowDown") && !ev.altKey && !ev.metaKey && !ev.ctrlKey) {
    ev.preventDefault();
    const moved = moveCursor(state[side], up ? -1 : 1);
    const row = entryAtCursor(moved);
    let selection = moved.selection;
    if (row) selection = ev.shiftKey && moved.selection.anchor !== null ? applyClick(moved, row.name, "range") : { names: [row.name], anchor: row.name };
    update({ [side]: { ...moved, selection }, focusSide: side });
    focusRows(side);
    return;
  }
  if (ev.key === "Enter") {
    ev.preventDefault();
    open(side, entryAtCursor(state[side]));
  }
}

function focusRows(side) {
  root?.querySelector(`#xfer-rows-${side}`)?.focus({ preventScroll: true });
}

function onRowClick(side, entry, index, ev) {
  const mode = ev.shiftKey ? "range" : ev.metaKey || ev.ctrlKey ? "toggle" : "single";
  const pane = state[side];
  update({
    [side]: { ...pane, selection: applyClick(pane, entry.name, mode), cursor: index },
    focusSide: side,
    notice: "",
    noticeToken: "",
  });
  focusRows(side);
}

// ------------------------------------------------------------------ render

const planTexts = new WeakMap();

function signature() {
  const replacer = (key, value) => {
    if (key === "listings" || key === "deleteAnswers") return undefined;
    if (key === "plan" && value && typeof value === "object") {
      if (!planTexts.has(value)) planTexts.set(value, JSON.stringify(value));
      return planTexts.get(value);
    }
    return value;
  };
  return JSON.stringify([state, viewerStatus?.transport ?? null, viewerStatus?.host_name ?? null], replacer);
}

function render() {
  if (!root) return;
  if (!windowPane.changed(signature())) return;
  const scroll = {};
  for (const list of root.querySelectorAll(".xfer-rows")) scroll[list.dataset.side] = list.scrollTop;
  const active = document.activeElement;
  const focusedId = active && root.contains(active) ? active.id : "";
  root.replaceChildren(header(), body(), queue(), notice());
  for (const list of root.querySelectorAll(".xfer-rows")) list.scrollTop = scroll[list.dataset.side] ?? 0;
  if (focusedId) document.getElementById(focusedId)?.focus({ preventScroll: true });
}

const chip = (text) => el("code", "xfer-token", text);

// A name from either machine, drawn isolated from the text around it, with
// any direction control shown as U+FFFD.
function nameNode(name, className) {
  const n = el("bdi", className, displayName(name));
  n.dir = "auto";
  return n;
}

function header() {
  const h = el("header", "xfer-header");
  h.append(el("h1", "xfer-title", COPY.title));
  if (viewerStatus && viewerStatus.transport) h.append(el("span", "xfer-badge", panelPathBadge(viewerStatus)));
  return h;
}

function body() {
  const b = el("div", "xfer-body");
  b.append(pane("local"), middle(), pane("remote"));
  return b;
}

// A folder or file picture shipped with the page (the fonts on a plain
// desktop may have no emoji to draw).
function entryIcon(entry) {
  const icon = el("img", "xfer-icon");
  icon.src = isDir(entry) ? "icons/folder.svg" : "icons/file.svg";
  icon.alt = "";
  icon.setAttribute("aria-hidden", "true");
  return icon;
}

function pane(side) {
  const p = state[side];
  const box = el("section", "xfer-pane");
  box.dataset.side = side;
  const title = el("h2", "xfer-pane-title");
  title.append(side === "remote" ? nameNode(remoteTitle()) : COPY.localPane);
  box.append(title);
  const available = side === "local" ? state.localAvailable : state.remoteAvailable;
  if (!state.availabilityKnown) {
    box.append(el("p", "xfer-unavailable xfer-loading", COPY.loading));
    return box;
  }
  if (!available) {
    box.append(el("p", "xfer-unavailable", side === "local" ? COPY.noLocal : COPY.noRemote));
    return box;
  }
  if (side === "remote") {
    const recents = viableRecents(p.recents, p.roots);
    if (recents.length > 0) {
      const bar = el("div", "xfer-recents");
      bar.append(el("span", "label", COPY.recentLabel));
      for (const r of recents) {
        const c = button("", "xfer-chip", () => navigate("remote", r.rootId, r.relPath));
        c.append(nameNode(r.rootDisplay ? locationLabel(r.rootDisplay, r.relPath) : r.rootDisplay));
        bar.append(c);
      }
      box.append(bar);
    }
  }
  box.append(rootBar(side, p), crumbs(side, p));
  const path = el("div", "xfer-path");
  path.id = `xfer-path-${side}`;
  path.append(nameNode(paneLocation(p)));
  setTitle(path, paneLocation(p));
  box.append(path, columns(side, p), rows(side, p), footer(side, p));
  if (p.error) {
    const err = el("p", "xfer-pane-error", p.error);
    if (p.errorToken) err.append(" ", chip(p.errorToken));
    box.append(err);
  }
  return box;
}

function rootBar(side, p) {
  const bar = el("div", "xfer-rootbar");
  const select = el("select", "xfer-root");
  select.id = `xfer-root-${side}`;
  const label = el("label", "label", COPY.location);
  label.htmlFor = select.id;
  if (p.roots.length === 0) {
    const o = el("option", null, p.error || COPY.loading);
    o.disabled = true;
    o.selected = true;
    select.append(o);
  }
  for (const r of p.roots) {
    const o = el("option", null, displayName(r.display));
    o.value = r.id;
    o.selected = r.id === p.rootId;
    select.append(o);
  }
  select.addEventListener("change", () => navigate(side, select.value, ""));
  bar.append(label, select);
  for (const name of homeShortcuts(p)) bar.append(button(name, "xfer-chip", () => navigate(side, p.rootId, name)));
  return bar;
}

function crumbs(side, p) {
  const nav = el("nav", "xfer-crumbs");
  const up = button(`\u2191 ${COPY.up}`, "xfer-up", () => goUp(side));
  up.disabled = p.relPath === "";
  nav.append(up);
  const list = breadcrumbs(rootDisplay(p), p.relPath);
  list.forEach((c, i) => {
    const b = button("", "xfer-crumb", () => navigate(side, p.rootId, c.relPath));
    b.append(nameNode(c.label));
    if (i === list.length - 1) {
      b.disabled = true;
      b.setAttribute("aria-current", "location");
    }
    nav.append(b);
  });
  return nav;
}

const COLUMNS = [
  ["name", COPY.colName],
  ["kind", COPY.colKind],
  ["size", COPY.colSize],
  ["modified", COPY.colModified],
];

function columns(side, p) {
  const head = el("div", "xfer-cols");
  for (const [key, label] of COLUMNS) {
    const text = p.sortKey === key ? `${label} ${p.sortAsc ? "\u25b2" : "\u25bc"}` : label;
    head.append(button(text, `xfer-col xfer-col-${key}`, () => updatePane(side, nextSort(state[side], key))));
  }
  return head;
}

function rows(side, p) {
  const list = el("div", "xfer-rows");
  list.id = `xfer-rows-${side}`;
  list.dataset.side = side;
  list.tabIndex = 0;
  list.setAttribute("role", "listbox");
  list.setAttribute("aria-multiselectable", "true");
  list.addEventListener("keydown", (ev) => onRowsKey(side, ev));
  list.addEventListener("focus", () => {
    if (state.focusSide !== side) update({ focusSide: side });
  });
  const visible = visibleEntries(p);
  if (visible.length === 0) {
    list.append(el("div", "xfer-rows-empty", p.loading ? COPY.loading : COPY.empty));
    return list;
  }
  const picked = new Set(p.selection.names);
  const cursor = Math.min(Math.max(0, Number(p.cursor) || 0), visible.length - 1);
  visible.forEach((entry, i) => {
    const row = el("div", "xfer-row");
    const selected = picked.has(entry.name);
    row.setAttribute("role", "option");
    row.setAttribute("aria-selected", selected ? "true" : "false");
    row.dataset.kind = isDir(entry) ? "dir" : "file";
    row.dataset.name = entry.name;
    if (selected) row.classList.add("is-selected");
    if (i === cursor) row.classList.add("is-cursor");
    row.append(
      entryIcon(entry),
      nameNode(entry.name, "xfer-name"),
      el("span", "xfer-kind", kindLabel(entry)),
      el("span", "xfer-size", sizeCell(entry)),
      el("span", "xfer-mtime", formatModified(entry.mtime_ms)),
    );
    row.addEventListener("click", (ev) => onRowClick(side, entry, i, ev));
    row.addEventListener("dblclick", () => open(side, entry));
    list.append(row);
  });
  return list;
}

function footer(side, p) {
  const f = el("div", "xfer-footer");
  const status = el("span", "xfer-status", paneStatus(p));
  status.id = `xfer-status-${side}`;
  const label = el("label", "xfer-hidden-toggle");
  const box = el("input");
  box.type = "checkbox";
  box.checked = p.showHidden;
  box.addEventListener("change", () => updatePane(side, { showHidden: box.checked, cursor: 0 }));
  label.append(box, ` ${COPY.showHidden}`);
  f.append(status, label);
  if (side === "remote" && p.nextCursor) {
    const more = button(COPY.more, "xfer-more", () => requestRemoteList(p.rootId, p.relPath, p.nextCursor));
    more.id = "transfer-more";
    f.append(more);
  }
  return f;
}

function middle() {
  const m = el("div", "xfer-middle");
  const words = moveCopyFor(isWindows());
  if (moveModeOfferable(state)) {
    const mode = el("div", "xfer-mode");
    mode.append(el("span", "label", words.modeLabel));
    for (const [value, text, id] of [
      [MODE_COPY, words.modeCopy, "transfer-mode-copy"],
      [MODE_MOVE, words.modeMove, "transfer-mode-move"],
    ]) {
      const b = button(text, "xfer-mode-option", () => update({ mode: value, notice: "", noticeToken: "" }));
      b.id = id;
      b.value = value;
      const on = state.mode === value;
      if (on) b.dataset.selected = "true";
      b.setAttribute("aria-pressed", on ? "true" : "false");
      mode.append(b);
    }
    m.append(mode);
  }
  const blocks = [
    [DIR_SEND, "\u2192", COPY.toHost, words.toHostMove, "transfer-to-host", COPY.sendHint],
    [DIR_RECEIVE, "\u2190", COPY.toThisMachine, words.toThisMachineMove, "transfer-to-local", COPY.receiveHint],
  ];
  for (const [dir, arrow, label, moveLabel, id, hint] of blocks) {
    const gate = directionState(state, dir);
    const block = el("div", "xfer-direction");
    const moving = state.mode === MODE_MOVE && moveAvailability(state, dir).available;
    const b = button(`${arrow} ${moving ? moveLabel : label}`, "xfer-go", () => pressDirection(dir));
    b.id = id;
    b.disabled = !gate.enabled;
    b.title = gate.enabled ? hint : gate.reason;
    block.append(b);
    const route = routeFor(state, dir, COPY.localPane, remoteTitle());
    for (const [end, word] of [
      [route.from, COPY.from],
      [route.to, COPY.to],
    ]) {
      const line = el("div", "xfer-route");
      line.dataset.side = end.side;
      if (!end.folder) line.dataset.unset = "true";
      const text = displayName(routeEndLabel(end.device, end.folder));
      const value = el("span", "xfer-route-value", `\u200e${text}`);
      setTitle(value, text);
      line.append(el("span", "xfer-route-label", word), value);
      block.append(line);
    }
    m.append(block);
  }
  return m;
}

function queue() {
  const q = el("section", "xfer-queue");
  q.id = "transfer-queue";
  const head = el("div", "xfer-queue-head");
  head.append(el("h2", null, COPY.queueTitle));
  const running = activeJob(state);
  if (running) {
    const c = button(COPY.cancel, "xfer-cancel", () => cancelRunning());
    c.id = "transfer-cancel";
    head.append(c);
  }
  if (state.queue.some((j) => j.status !== "queued" && j.status !== "running")) {
    head.append(button(COPY.clearFinished, "xfer-clear", () => update({ queue: clearFinished(state.queue) })));
  }
  q.append(head);
  if (state.queue.length === 0) {
    q.append(el("p", "xfer-queue-empty", COPY.pickOne));
    return q;
  }
  const windows = isWindows();
  for (const job of state.queue) {
    const row = el("div", "xfer-job");
    row.dataset.status = job.status;
    if (job.kind === JOB_FOLDER) row.dataset.kind = "folder";
    row.append(el("span", "xfer-job-dir", job.dir === DIR_SEND ? "\u2192" : "\u2190"), nameNode(job.name, "xfer-job-name"));
    row.append(el("span", "xfer-job-line", displayName(jobLine(job, windows))));
    const notes = el("span", "xfer-job-notes");
    if (job.kind === JOB_FOLDER && job.status === "done") {
      if ((Number(job.plan?.skipped_total) || 0) > 0) notes.append(el("span", "xfer-note", FOLDER_COPY.folderSkipReason));
      const beside = folderKeptBesideNote(job);
      if (beside) notes.append(el("span", "xfer-note", beside));
    }
    if (job.token) notes.append(chip(job.token));
    if (job.status === "done") {
      if (revealAddress(job)) {
        const r = button(COPY.showInFolder, "xfer-reveal", () => reveal(job));
        setTitle(r, `${COPY.savedTo} ${jobDestinationLabel(job)}`);
        notes.append(r);
      } else if (job.dir === DIR_SEND) {
        notes.append(el("span", "xfer-note", COPY.landedOnHost));
      }
    }
    row.append(notes);
    const meter = el("span", "xfer-job-meter");
    if (job.status === "running") {
      const bar = el("progress", "xfer-progress");
      bar.max = 1;
      const f = progressFraction(job);
      if (f !== null) bar.value = f;
      meter.append(bar);
    }
    row.append(meter);
    q.append(row);
  }
  if (running) q.append(el("p", "xfer-video-note", COPY.videoNotice));
  return q;
}

function notice() {
  const n = el("div", "xfer-notice");
  n.id = "transfer-notice";
  if (!state.notice) {
    n.hidden = true;
    return n;
  }
  n.append(el("span", null, state.notice));
  if (state.noticeToken) n.append(" ", chip(state.noticeToken));
  return n;
}
