import test from "node:test";
import assert from "node:assert/strict";
import * as T from "../../src/model/transfer.js";
import { fakeInvoke } from "./fakes.js";

const file = (name, size = 1, extra = {}) => ({ name, kind: 1, size, mtime_ms: 0, flags: 0, ...extra });
const dir = (name, extra = {}) => ({ name, kind: 2, size: 0, mtime_ms: 0, flags: 0, ...extra });
const names = (rows) => rows.map((e) => e.name);

// A window with both panes open and both sides available.
function ready(extra = {}) {
  const s = T.initialTransferState();
  s.localAvailable = true;
  s.remoteAvailable = true;
  s.foldersAvailable = true;
  s.local = { ...s.local, roots: [{ id: "home", display: "Home", kind: 1, writable: true }], rootId: "home", relPath: "src" };
  s.remote = { ...s.remote, roots: [{ id: "home", display: "Home", kind: 1, writable: true }], rootId: "home", relPath: "" };
  return { ...s, ...extra };
}
const poll = (events, flags = {}) => ({
  remote_available: true,
  local_available: true,
  folders_available: true,
  delete_available: true,
  trash_available: true,
  events,
  ...flags,
});

test("formatBytes and the relay cap", () => {
  const rows = [
    [0, "0 B"], [1023, "1023 B"], [1024, "1.0 KB"], [1536, "1.5 KB"], [1048576, "1.0 MB"],
    [536870912, "512 MB"], [102400, "100 KB"], [1099511627776 * 2048, "2048 TB"], [-1, ""], ["5", ""],
  ];
  for (const [n, want] of rows) assert.equal(T.formatBytes(n), want, String(n));
  assert.equal(T.capRefusal(536870912, "relay"), "That file is 512 MB, and the limit on Relay is 256 MB.");
  assert.equal(T.capRefusal(268435456, " Relay "), null, "exactly the cap passes");
  for (const t of ["lan", "tailscale", null, "carrier-pigeon"]) assert.equal(T.capRefusal(536870912, t), null, String(t));
  assert.equal(T.capBytesFor("relay", true), T.CAP_CELLULAR_RELAY_BYTES);
  assert.equal(T.needsCellularConfirm(9 * 1048576, "relay"), false, "the page never passes cellular");
  assert.equal(T.needsCellularConfirm(9 * 1048576, "relay", true), true);
});

test("sorting, hidden rows, selection and the pane status", () => {
  const entries = [file("file10", 5), dir("b"), file("file2", 5), dir("A"), file("Zed", 9), file(".x", 1, { flags: 1 }), file("a.txt", 5)];
  assert.deepEqual(names(T.sortEntries(entries, "name", true)), ["A", "b", ".x", "a.txt", "file2", "file10", "Zed"]);
  assert.deepEqual(names(T.sortEntries(entries, "name", false)), ["b", "A", "Zed", "file10", "file2", "a.txt", ".x"],
    "folders first in both directions");
  assert.deepEqual(names(T.sortEntries(entries, "size", false)).slice(2), ["Zed", "a.txt", "file2", "file10", ".x"],
    "equal sizes by name, ascending");
  const pane = { ...T.emptyPane(), entries: [file("a"), file("h1", 1, { flags: 1 }), file("b"), file("h2", 1, { flags: 1 }), file("c")] };
  assert.equal(T.paneStatus(pane), "3 items \u00b7 2 hidden");
  assert.equal(T.paneStatus({ ...pane, nextCursor: "p2", entries: [file("a")] }), "1 item \u00b7 more to load");
  assert.equal(T.paneStatus({ ...pane, loading: true }), "Loading\u2026");

  // Ranges follow the visible order, not the listing order.
  const p = { ...T.emptyPane(), entries: [file("c"), file("a"), file("d"), file("b")] };
  assert.deepEqual(T.applyClick(p, "b", "range"), { names: ["b"], anchor: "b" }, "no anchor: one row");
  const anchored = { ...p, selection: T.applyClick(p, "a", "single") };
  assert.deepEqual(T.applyClick(anchored, "c", "range"), { names: ["a", "b", "c"], anchor: "a" });
  const toggled = { ...anchored, selection: T.applyClick(anchored, "d", "toggle") };
  assert.deepEqual(toggled.selection, { names: ["a", "d"], anchor: "d" });
  assert.deepEqual(names(T.selectedEntries(toggled)), ["a", "d"]);
  assert.deepEqual(T.pruneSelection({ ...toggled, entries: [file("a")] }).selection, { names: ["a"], anchor: null });
  assert.equal(T.moveCursor({ ...p, cursor: 2 }, 5).cursor, 3);
  assert.equal(T.entryAtCursor({ ...p, cursor: 9 }).name, "d");
  assert.equal(T.sizeCell(dir("x")), "\u2014");
  assert.equal(T.formatModified(0), "\u2014");
  assert.equal(T.kindLabel(file("report.pdf")), "PDF");
  assert.equal(T.kindLabel(file(".bashrc")), "File");
  assert.equal(T.kindLabel(file("trail.")), "File");
});

test("the eight steps of the direction gate", () => {
  const sel = (s, side, ...rows) => {
    const names_ = rows.map((r) => r.name);
    return { ...s, [side]: { ...s[side], entries: rows, selection: { names: names_, anchor: names_[0] } } };
  };
  const rows = [
    ["no local folders", { ...ready(), localAvailable: false }, "send", false, T.COPY.noLocal],
    ["no remote file service", { ...ready(), remoteAvailable: false }, "send", false, T.COPY.noRemote],
    ["nothing selected", ready(), "send", false, T.COPY.pickOne],
    ["only a link", sel(ready(), "local", { name: "l", kind: 3 }), "send", false, T.COPY.nothingTransferable],
    ["a folder to an old host, with a file", sel({ ...ready(), foldersAvailable: false }, "local", dir("d"), file("f")), "send", true, T.FOLDER_COPY.peerLacksFolders],
    ["a folder to an old host, alone", sel({ ...ready(), foldersAvailable: false }, "local", dir("d")), "send", false, T.FOLDER_COPY.peerLacksFolders],
    ["a pull of a folder needs nothing of the host", sel({ ...ready(), foldersAvailable: false }, "remote", dir("d")), "receive", true, ""],
    ["no root on the other side", sel({ ...ready(), remote: { ...ready().remote, rootId: null } }, "local", file("f")), "send", false, T.COPY.pickOne],
    ["move without the Trash", sel({ ...ready(), mode: "move", trashAvailable: false, deleteAvailable: true }, "local", file("f")), "send", false, T.MOVE_COPY.moveNotOnThisDevice],
    ["pull move without deletion", sel({ ...ready(), mode: "move", trashAvailable: true }, "remote", file("f")), "receive", false, T.MOVE_COPY.movePeerRefuses],
    ["enabled", sel(ready(), "local", file("f")), "send", true, ""],
  ];
  for (const [name, state, d, enabled, reason] of rows) {
    assert.deepEqual(T.directionState(state, d), { enabled, reason }, name);
  }
});

test("the fold of a poll", () => {
  const s0 = ready();
  s0.remote = { ...s0.remote, entries: [file("kept")] };
  const job = (status, extra = {}) => ({ id: `j-${status}-${Math.random()}`, kind: "file", dir: "send", name: "f", size: 10, status, done: 0, xferId: null, ...extra });

  assert.deepEqual(names(T.foldFsEvents(s0, null).remote.entries), ["kept"], "a failed poll changes nothing");
  assert.equal(T.foldFsEvents(s0, undefined).remoteAvailable, true);

  const withJobs = { ...s0, queue: [job("queued"), job("running"), job("done"), job("failed")] };
  const ended = T.foldFsEvents(withJobs, poll([], { remote_available: false }));
  assert.deepEqual(ended.queue.map((j) => j.status), ["cancelled", "cancelled", "done", "failed"]);
  assert.equal(ended.remote.entries.length, 0);
  assert.equal(ended.listings.size, 0);

  const late = T.foldFsEvents(s0, poll([{ kind: "listing", root_id: "home", rel_path: "elsewhere", entries: [file("x")], next_cursor: "" }]));
  assert.deepEqual(names(late.remote.entries), ["kept"], "a late listing is not shown");
  assert.ok(late.listings.has(T.walkKey("home", "elsewhere")), "but it is cached");

  const running = { ...s0, queue: [job("running", { xferId: 7, done: 3 }), job("done", { xferId: 6, done: 10 })] };
  let s = T.foldFsEvents(running, poll([{ kind: "progress", xfer_id: 6, done_bytes: 1, total_bytes: 99 }]));
  assert.deepEqual(s.queue[1], running.queue[1], "progress never revives a finished row");
  s = T.foldFsEvents(running, poll([{ kind: "progress", xfer_id: 7, done_bytes: 5, total_bytes: 0 }]));
  assert.equal(s.queue[0].done, 5);
  assert.equal(s.queue[0].size, 10, "a total of 0 keeps the size");

  s = T.foldFsEvents({ ...s0, queue: [job("running")] }, poll([{ kind: "failed", xfer_id: 0, reason: "refused by local policy" }]));
  assert.equal(s.queue[0].status, "failed", "xfer_id 0 ends the running job without an id");
  assert.equal(s.notice, "This machine is set not to accept files right now.");

  s = T.foldFsEvents({ ...s0, queue: [job("running", { xferId: 4 })] }, poll([{ kind: "failed", xfer_id: 4, reason: "aborted by the host" }]));
  assert.equal(s.queue[0].message, "The other machine stopped the transfer before it finished.");
  assert.equal(s.queue[0].token, "");

  s = T.foldFsEvents(s0, poll([{ kind: "error", token: "mystery_token" }]));
  assert.equal(s.remote.error, "That did not work.");
  assert.equal(s.remote.errorToken, "", "an unknown token is not drawn");
  assert.equal(s.noticeToken, "");
  s = T.foldFsEvents(s0, poll([{ kind: "error", token: "busy" }]));
  assert.deepEqual([s.remote.error, s.remote.errorToken], ["The other machine is already transferring something.", "busy"]);

  s = T.foldFsEvents({ ...s0, mode: "move" }, poll([], { delete_available: false, trash_available: false }));
  assert.equal(s.mode, "copy", "a Move nobody can honour falls back to Copy");

  // A first page replaces, "Show more" appends, vanished names leave the selection.
  let p = T.foldFsEvents({ ...s0, remote: { ...s0.remote, selection: { names: ["kept"], anchor: "kept" } } },
    poll([{ kind: "listing", root_id: "home", rel_path: "", entries: [file("a")], next_cursor: "c2" }]));
  assert.deepEqual(p.remote.selection, { names: [], anchor: null });
  p = T.foldFsEvents(p, poll([{ kind: "listing", root_id: "home", rel_path: "", entries: [file("b")], next_cursor: "" }]));
  assert.deepEqual(names(p.remote.entries), ["a", "b"]);
});

test("the walk cache: eviction and stale partial pages", () => {
  let cache = new Map();
  for (let i = 0; i < 4097; i += 1) cache = T.storeListing(cache, "r", `d${i}`, [], "");
  assert.equal(cache.size, 4096);
  assert.ok(!cache.has(T.walkKey("r", "d0")), "the 4097th folder evicts the first");
  assert.ok(cache.has(T.walkKey("r", "d4096")));
  cache = T.storeListing(cache, "r", "d1", [file("x")], "");
  cache = T.storeListing(cache, "r", "new", [], "");
  assert.ok(!cache.has(T.walkKey("r", "d1")), "a rewrite does not refresh a key's age");

  // An old partial first page, then the fresh first and second pages.
  let c = T.storeListing(new Map(), "r", "Reports", [file("a"), file("b")], "old-cursor");
  c = T.storeListing(c, "r", "Reports", [file("a"), file("b")], "p2");
  c = T.storeListing(c, "r", "Reports", [file("c")], "");
  const page = c.get(T.walkKey("r", "Reports"));
  assert.deepEqual(names(page.entries), ["a", "b", "c"], "each child once");
  assert.equal(page.partial, false);
  assert.equal(T.forgetListing(c, "r", "Reports").size, 0);
});

test("recents", () => {
  let list = [];
  for (const p of ["a", "b", "c", "d", "e"]) list = T.addRecent(list, { rootId: "home", relPath: p, rootDisplay: "Home" });
  list = T.addRecent(list, { rootId: "home", relPath: "c", rootDisplay: "Home" });
  assert.deepEqual(list.map((r) => r.relPath), ["c", "e", "d", "b", "a"], "moved to the front, not doubled");
  list = T.addRecent(list, { rootId: "home", relPath: "f", rootDisplay: "Home" });
  assert.deepEqual(list.map((r) => r.relPath), ["f", "c", "e", "d", "b"], "the sixth drops the oldest");

  const vol = { rootId: "vol0", relPath: "x", rootDisplay: "Work" };
  const home = { rootId: "home", relPath: "y", rootDisplay: "Home" };
  assert.deepEqual(T.viableRecents([vol, home], []), [home], "a home recent before any roots");
  assert.deepEqual(T.viableRecents([vol], [{ id: "vol0", display: "Work" }]), [vol]);
  assert.deepEqual(T.viableRecents([vol], [{ id: "vol0", display: "Other" }]), []);
  assert.equal(T.stableRootId("added-3"), true);

  const raw = T.serializeRecents([home]);
  assert.deepEqual(T.parseRecents(raw), [home]);
  for (const bad of [null, "{", '{"v":2,"list":[]}', "[]", '{"v":1,"list":{}}']) assert.deepEqual(T.parseRecents(bad), [], String(bad));
  assert.deepEqual(T.parseRecents('{"v":1,"list":[{"rootId":""},7,{"rootId":5,"relPath":1}]}'), [{ rootId: "5", relPath: "1", rootDisplay: "" }]);
  assert.equal(T.recentsStorageKey("dev-1"), "corvane.transfer.recents.v1.dev-1");
  assert.deepEqual(T.hostsToForget(null, ["a"]), []);
  assert.deepEqual(T.hostsToForget(["a", "b"], ["b"]), ["a"]);
});

test("keep-both names", () => {
  const rows = [
    ["a.txt", "a (2).txt", true], ["Reports", "Reports (2)", true], ["Reports", "Reports (10)", true],
    ["Reports", "Reports", false], ["Reports", "Reports (1)", false], ["Reports", "Reports (02)", false],
    ["x (2)", "x (2) (3)", true], ["", " (2)", false], ["a", "b (2)", false], [null, "a (2)", false],
  ];
  for (const [asked, landed, want] of rows) assert.equal(T.isKeepBothRename(asked, landed), want, `${asked} -> ${landed}`);
});

// The folder "Reports": notes.txt (11 B), empty.log (0 B), 2026/ with q3.csv (22 B) and Archive/.
const REPORTS_PLAN = {
  steps: [
    { name: "Reports", parent: null, action: "make_dir", bytes: 0 },
    { name: "notes.txt", parent: 0, action: "move_file", bytes: 11 },
    { name: "empty.log", parent: 0, action: "make_empty_file", bytes: 0 },
    { name: "2026", parent: 0, action: "make_dir", bytes: 0 },
    { name: "q3.csv", parent: 3, action: "move_file", bytes: 22 },
    { name: "Archive", parent: 3, action: "make_dir", bytes: 0 },
  ],
  bytes: 33,
  skipped: [0, 0, 0, 0, 0, 0],
  skipped_total: 0,
  existing_top_level: "nothing",
  large: false,
};

function reportsJob(dirName = "send", extra = {}) {
  const s = ready();
  s.local = { ...s.local, entries: [dir("Reports")], selection: { names: ["Reports"], anchor: "Reports" } };
  s.remote = { ...s.remote, relPath: "in" };
  return { ...T.buildFolderJob(s, dirName, dir("Reports"), REPORTS_PLAN), status: "running", ...extra };
}

test("step addressing under the name the host used", () => {
  let job = reportsJob();
  const cmds = [];
  const answers = ["Reports (2)", "", "empty.log", "2026", "", "Archive"];
  for (let i = 0; i < 6; i += 1) {
    const a = T.stepArgs(job);
    cmds.push([a.cmd, a.args.relPath ?? a.args.remoteRelPath, a.args.kind ?? a.args.localRelPath]);
    if (i === 3) assert.equal(T.folderLine(job), "Copying Reports \u2014 3 of 6 items.");
    job = T.folderStepDone(job, answers[i], REPORTS_PLAN.steps[i].bytes);
  }
  assert.deepEqual(cmds, [
    ["fs_create", "in/Reports", 1],
    ["fs_send", "in/Reports (2)", "src/Reports/notes.txt"],
    ["fs_create", "in/Reports (2)/empty.log", 2],
    ["fs_create", "in/Reports (2)/2026", 1],
    ["fs_send", "in/Reports (2)/2026", "src/Reports/2026/q3.csv"],
    ["fs_create", "in/Reports (2)/2026/Archive", 1],
  ]);
  assert.ok(T.folderComplete(job));
  job = { ...job, status: "done" };
  assert.equal(T.folderLine(job), "Copied Reports \u2014 6 items, 33 B. \u00b7 Saved to Home / in");
  assert.equal(T.askedRelPath(REPORTS_PLAN, 4), "Reports/2026/q3.csv");
  assert.equal(T.resolveRelPath(REPORTS_PLAN, 4, []), null, "no returned ancestor, no address");
  assert.equal(T.folderKeptBesideNote(job), "1 item was already there. Nothing was replaced \u2014 the new copy has a number added.");
  assert.equal(T.folderKeptBesideNote({ ...job, landedUnknown: true }), "");

  // A pull runs the creates on this machine.
  const pull = reportsJob("receive");
  assert.equal(T.stepArgs(pull).cmd, "fs_local_create");
  const cancelled = { ...reportsJob(), committed: 2, at: 2, status: "running" };
  const q = T.cancelFolder([cancelled], cancelled.id);
  assert.equal(T.folderLine(q[0]), "Cancelled. 2 of 6 items had already arrived and were kept.");
});

test("removal eligibility and order", () => {
  const done = { ...reportsJob(), status: "done", committed: 6, at: 6, removeSources: true, verified: true };
  const rows = [
    ["not a move", { ...done, removeSources: false }, "not_a_move"],
    ["not done", { ...done, status: "running" }, "incomplete"],
    ["a blocking skip", { ...done, plan: { ...REPORTS_PLAN, skipped: [1, 0, 0, 0, 0, 0], skipped_total: 1 } }, "skipped"],
    ["a short skip array counts every skip", { ...done, plan: { ...REPORTS_PLAN, skipped: [0], skipped_total: 2 } }, "skipped"],
    ["hidden skips do not block", { ...done, plan: { ...REPORTS_PLAN, skipped: [0, 0, 0, 0, 0, 3], skipped_total: 3 } }, ""],
    ["a step short", { ...done, committed: 5 }, "incomplete"],
    ["not re-read", { ...done, verified: false }, "unverified"],
    ["eligible", done, ""],
  ];
  for (const [name, job, reason] of rows) assert.equal(T.removalEligibility(job).reason, reason, name);
  assert.deepEqual(T.removalOrder(done).map((e) => e.relPath), [
    "src/Reports/2026/Archive", "src/Reports/2026/q3.csv", "src/Reports/2026", "src/Reports/empty.log", "src/Reports/notes.txt", "src/Reports",
  ]);
  const pull = { ...done, dir: "receive" };
  assert.deepEqual(T.removalTargets(pull).map((e) => e.relPath), ["src/Reports/2026/q3.csv", "src/Reports/notes.txt"]);
  assert.equal(T.foldersAreLeft(pull), true);
  assert.equal(T.foldersAreLeft(done), false);
});

test("every move line and folder line", () => {
  const base = { ...reportsJob(), committed: 6, at: 6, removeSources: true, created: ["Reports", "notes.txt", "empty.log", "2026", "q3.csv", "Archive"] };
  const rows = [
    ["stopped", { ...base, status: "failed", committed: 2 }, "Stopped. 2 of 6 items had already arrived and were kept. Nothing was removed."],
    ["removed, pull, folders left", { ...base, dir: "receive", status: "done", removal: "removed" },
      "Moved Reports \u2014 6 items, 33 B. The other machine removed the files it sent. The folders and empty files are still there. \u00b7 Saved to Home / in"],
    ["removed, send, folders left", { ...base, status: "done", removal: "removed", foldersLeft: true },
      "Moved Reports \u2014 6 items, 33 B. The files are in the Trash, and the empty folders are still here. \u00b7 Saved to Home / in"],
    ["removed", { ...base, status: "done", removal: "removed" },
      "Moved Reports \u2014 6 items, 33 B. The originals are in the Trash. \u00b7 Saved to Home / in"],
    ["delete failed", { ...base, status: "done", removal: "failed" },
      "Moved Reports, but the originals could not be put in the Trash. They are still where they were."],
    ["check failed", { ...base, status: "done", removal: "kept", verified: false },
      "Copied Reports, but this machine could not confirm every item at the other end, so the originals were kept."],
    ["kept for skips", { ...base, status: "done", removal: "kept", verified: true, plan: { ...REPORTS_PLAN, skipped: [0, 1, 0, 0, 0, 0], skipped_total: 1 } },
      "Copied Reports \u2014 6 items, 33 B. The originals were kept, because 1 items could not be carried."],
    ["phase pending: the copy line", { ...base, status: "done", removal: "" }, "Copied Reports \u2014 6 items, 33 B. \u00b7 Saved to Home / in"],
  ];
  for (const [name, job, want] of rows) assert.equal(T.jobLine(job), want, name);
  assert.equal(T.jobLine({ ...base, status: "done", removal: "removed" }, true),
    "Moved Reports \u2014 6 items, 33 B. The originals are in the Recycle Bin. \u00b7 Saved to Home / in");

  const f = { ...reportsJob(), removeSources: false };
  const folderRows = [
    [{ ...f, status: "queued" }, "Waiting \u2014 Reports, 6 items, 33 B."],
    [{ ...f, status: "running", committed: 3 }, "Copying Reports \u2014 3 of 6 items."],
    [{ ...f, status: "done", committed: 6 }, "Copied Reports \u2014 6 items, 33 B. \u00b7 Saved to Home / in"],
    [{ ...f, status: "done", committed: 5, plan: { ...REPORTS_PLAN, skipped_total: 2 } }, "Copied Reports \u2014 5 items, 33 B. 2 skipped. \u00b7 Saved to Home / in"],
    [{ ...f, status: "failed", committed: 1, message: "" }, "Stopped. 1 of 6 items had already arrived and were kept. That did not work."],
  ];
  for (const [job, want] of folderRows) assert.equal(T.folderLine(job), want);
});

test("file jobs: frozen addressing, empty files made on the other side, lines", () => {
  const s = ready();
  s.local = { ...s.local, entries: [file("a.bin", 5), dir("d"), file("empty", 0)], selection: { names: ["a.bin", "d", "empty"], anchor: "a.bin" } };
  const jobs = T.buildJobs(s, "send");
  assert.deepEqual(jobs.map((j) => j.name), ["a.bin", "empty"]);
  assert.notEqual(jobs[0].id, jobs[1].id);
  assert.deepEqual(T.jobArgs(jobs[0]), { cmd: "fs_send", args: { localRootId: "home", localRelPath: "src/a.bin", remoteRootId: "home", remoteRelPath: "" } });
  assert.deepEqual(T.jobArgs(jobs[1]), { cmd: "fs_create", args: { rootId: "home", relPath: "empty", kind: 2 } });
  const pulled = { ...jobs[1], dir: "receive", destRelPath: "src" };
  assert.deepEqual(T.jobArgs(pulled), { cmd: "fs_local_create", args: { rootId: "home", relPath: "src/empty", kind: 2 } });
  assert.equal(T.jobLine(jobs[0]), "Waiting \u00b7 Send to host");
  assert.equal(T.jobLine({ ...jobs[0], status: "running", done: 1024, size: 2048 }), "Transferring \u2014 1.0 KB of 2.0 KB");
  assert.equal(T.jobLine({ ...jobs[0], status: "done", landedName: "a (2).bin" }), "a (2).bin \u2014 5 B \u00b7 Saved to Home");
  assert.equal(T.revealAddress({ ...jobs[0], status: "done" }), null, "a send landed elsewhere");
  assert.deepEqual(T.revealAddress({ ...pulled, status: "done", landedName: "empty (2)" }), { rootId: "home", relPath: "src/empty (2)" });
  // A sent empty file ends with the host's "created" answer, its name the one the host used.
  const running = { ...ready(), queue: [{ ...jobs[1], status: "running" }, { ...jobs[0] }] };
  const after = T.foldFsEvents(running, poll([{ kind: "created", req_id: 4, name: "empty (2)" }]));
  assert.deepEqual(after.queue.map((j) => [j.status, j.landedName]), [["done", "empty (2)"], ["queued", ""]]);
  assert.equal(T.displayName("abc\u202Egnp.exe"), "abc\uFFFDgnp.exe");
  assert.equal(T.fillCopy("<name> <missing>", { name: "<b>x</b>" }), "<b>x</b> <missing>");
});

test("what a new user meets first: loading, the host's name, shortcuts that exist, panes listed again", () => {
  // Before the first events answer the panes are loading, not unavailable.
  const fresh = T.initialTransferState();
  assert.equal(fresh.availabilityKnown, false);
  assert.equal(T.foldFsEvents(fresh, null).availabilityKnown, false);
  assert.equal(T.foldFsEvents(fresh, { remote_available: false, local_available: false, events: [] }).availabilityKnown, true);

  // The host pane is titled by the host's name, never its device id.
  const id = "5e1e7700-0000-4000-8000-000000000001";
  const hosts = [null, { device_id: id, name: "Workshop", nickname: "  " }];
  assert.equal(T.remotePaneTitle({ host_name: id, paired_hosts: hosts }), "Host \u00b7 Workshop");
  assert.equal(T.remotePaneTitle({ host_name: id, paired_hosts: [{ device_id: id, name: "W", nickname: "Lab" }] }), "Host \u00b7 Lab");
  assert.equal(T.remotePaneTitle({ host_name: id, paired_hosts: [] }), "Host");
  assert.equal(T.remotePaneTitle(null), "Host");

  // Home shortcuts only for folders the root's top holds.
  const dir = (name) => ({ name, kind: 2 });
  const home = { ...T.emptyPane(), roots: [{ id: "home", display: "Home", kind: 1 }], rootId: "home" };
  assert.deepEqual(T.homeShortcuts(home), [], "none before the top is listed");
  const top = T.topDirsOf([dir("Documents"), { name: "Desktop", kind: 1 }, dir("Music")]);
  assert.deepEqual(top, ["Documents", "Music"]);
  assert.deepEqual(T.homeShortcuts({ ...home, topDirs: top }), ["Documents"]);
  assert.deepEqual(T.topDirsOf([dir("Downloads")], top), ["Documents", "Music", "Downloads"]);
  const listed = T.foldFsEvents(
    { ...T.initialTransferState(), remoteAvailable: true, remote: { ...home, relPath: "Music" } },
    { remote_available: true, local_available: true, events: [{ kind: "listing", root_id: "home", rel_path: "", entries: [dir("Desktop")] }] },
  );
  assert.deepEqual(listed.remote.topDirs, ["Desktop"], "a top listing counts while a subfolder is open");

  // A finished copy lists its destination again; a Move its source too.
  const job = (jid, dir, status, removeSources = false) => ({ id: jid, dir, status, removeSources });
  const before = { queue: [job(1, "send", "running"), job(2, "receive", "running"), job(3, "send", "done")] };
  assert.deepEqual(T.sidesToRelist(before, { queue: [job(1, "send", "done"), job(2, "receive", "running"), job(3, "send", "done")] }), ["remote"]);
  assert.deepEqual(T.sidesToRelist(before, { queue: [job(1, "send", "failed"), job(2, "receive", "done", true), job(3, "send", "done")] }), ["local", "remote"]);
  assert.deepEqual(T.sidesToRelist(before, before), []);
});

// A Move's deletion phase as the transfer window runs it: the originals go
// only once the destination, read again, lists every item, only when nothing
// was skipped, and a pull asks the host to remove only the files it sent.
test("a pull's Move: the destination read again, skips, and what the host is asked to delete", async () => {
  const V = await import("../../src/ui/transfer.js");
  const pulled = (plan) => {
    let job = reportsJob("receive", { plan });
    const answers = ["Reports", "", "empty.log", "2026", "", "Archive"];
    for (let i = 0; i < 6; i += 1) job = T.folderStepDone(job, answers[i], REPORTS_PLAN.steps[i].bytes);
    return { ...job, status: "done", removeSources: true, removal: "", verified: false };
  };
  const run = async (job, { listed = true } = {}) => {
    // The destination's folders as this machine lists them: every checked
    // item, or all but the last file when `listed` is false.
    const folders = new Map();
    for (const g of T.destinationChecks(job)) {
      folders.set(g.relPath, g.items.map((c) => ({ name: c.name, kind: c.kind, size: c.size ?? 0 })));
    }
    if (!listed) for (const entries of folders.values()) if (entries.length) entries.pop();
    const deletes = [];
    let answered = 0;
    const invoke = fakeInvoke({
      fs_local_list: ({ relPath }) => folders.get(relPath) ?? [],
      fs_delete: ({ rootId, relPath }) => (deletes.push(relPath), { rootId, relPath }),
      fs_trash_local: "removed",
      fs_events: () => poll(deletes.slice(answered, (answered = deletes.length)).map((p) => ({ kind: "deleted", root_id: job.sourceRootId, rel_path: p, removed: true }))),
    });
    globalThis.__CORVANE__ = { invoke };
    V.setTransferState({ ...ready(), deleteAvailable: true, queue: [job] });
    await V.pumpQueue();
    return { deletes, job: V.transferState().queue[0], invoke };
  };

  let r = await run(pulled(REPORTS_PLAN));
  assert.deepEqual(r.deletes, ["in/Reports/2026/q3.csv", "in/Reports/notes.txt"], "only the files the host sent");
  assert.equal(r.job.removal, "removed");
  assert.ok(r.invoke.count("fs_local_list") > 0, "the destination is read again first");

  r = await run(pulled(REPORTS_PLAN), { listed: false });
  assert.deepEqual(r.deletes, [], "an item the destination does not list keeps every original");
  assert.deepEqual([r.job.removal, r.job.verified], ["kept", false]);

  r = await run(pulled({ ...REPORTS_PLAN, skipped: [1, 0, 0, 0, 0, 0], skipped_total: 1 }));
  assert.deepEqual(r.deletes, [], "a skipped item keeps every original");
  assert.equal(r.job.removal, "kept");
  V.setTransferState(T.initialTransferState());
});
