import test from "node:test";
import assert from "node:assert/strict";
import { historyRow, historyRows, historySummary, rowDetail } from "../../src/model/history.js";
import {
  autoUpdateActivityText,
  updateHeadline,
  isUpdateAvailable,
  noteBlocks,
  sortVersions,
  updateErrorText,
} from "../../src/model/updates.js";

const NOW = 10000;

test("history rows", () => {
  assert.equal(historyRow({ start_unix: 1 }, NOW), null);
  assert.equal(historyRow({ start_unix: 1, end_unix: "later" }, NOW), null);
  assert.equal(historyRow(null, NOW), null);
  const first = historyRow({ client_device_id: "c1", client_name: "   ", start_unix: 100, end_unix: 50 }, NOW);
  assert.deepEqual([first.peer, first.roleLabel, first.outcomeLabel, first.durationText, first.id], ["c1", "Controlled this machine", "Streamed", "0:00", "host:c1:50"]);
  assert.equal(historyRow({ start_unix: 1, end_unix: 2 }, NOW).peer, "Unknown device");
  const metrics = historyRow({ client_name: "A", role: "viewer", transport: "relay", start_unix: 0, end_unix: 65, avg_kbps: 2500, avg_fps: 29.6, max_height_lines: 1080 }, 65);
  assert.deepEqual([metrics.rateText, metrics.fpsText, metrics.rungText, metrics.roleLabel], ["2.5 Mbit/s", "30 fps", "1080p", "You connected"]);
  assert.equal(rowDetail(metrics), "You connected · Relay · 1:05 · Just now");
  assert.equal(historyRow({ start_unix: 0, end_unix: 1, avg_fps: 0 }, NOW).fpsText, "");
  const rows = historyRows(
    [
      { id: "a", start_unix: 0, end_unix: 100 },
      { id: "b", start_unix: 0, end_unix: 300, outcome: "failed", end_reason: "refused" },
      { id: "c", start_unix: 0, end_unix: 200 },
      { id: "d", start_unix: 0 },
    ],
    NOW,
  );
  assert.deepEqual(rows.map((r) => r.id), ["b", "c", "a"]);
  assert.equal(historySummary(rows), "3 connections recorded on this machine, 1 failed.");
  assert.equal(historySummary(rows.slice(1)), "2 connections recorded on this machine.");
  assert.equal(historySummary(rows.slice(2)), "1 connection recorded on this machine.");
  assert.equal(historySummary([]), "No connections recorded yet.");
  assert.deepEqual(historyRows("nope", NOW), []);
});

test("update headline, availability and version order", () => {
  const rows = [
    [null, "Update state unknown"],
    [{ state: "idle", current: "0.0.103" }, "Corvane Desktop 0.0.103"],
    [{ state: "available", current: "0.0.103" }, "Corvane Desktop 0.0.103"],
    [{ state: "available", current: "0.0.103", latest: "0.0.104" }, "Version 0.0.104 is available"],
    [{ state: "ready", current: "1", latest: "2" }, "Version 2 is available"],
    [{ state: "error", current: "1" }, "Could not check for updates"],
    [{ state: "checking", current: "1" }, "Checking for updates…"],
    [{ state: "downloading", current: "1" }, "Downloading…"],
    [{ state: "up-to-date", current: "1" }, "Corvane Desktop 1 is up to date"],
  ];
  for (const [status, headline] of rows) assert.equal(updateHeadline(status), headline);
  assert.equal(isUpdateAvailable({ state: "idle", latest: "2" }), false);
  assert.deepEqual(sortVersions([{ version: "0.0.9" }, { version: "0.0.25" }, { version: "0.1" }]).map((v) => v.version), ["0.1", "0.0.25", "0.0.9"]);
  assert.deepEqual(sortVersions([{ version: "1.2" }, { version: "1.2.0" }]).map((v) => v.version), ["1.2", "1.2.0"]);
  assert.deepEqual(sortVersions(null), []);
});

test("the unattended updater's activity sentence for every state", () => {
  const rows = [
    [{ state: "downloading", version: "0.0.104" }, "Corvane is downloading version 0.0.104. It will install and restart when this machine is idle."],
    [{ state: "downloading" }, "Corvane is downloading an update. It will install and restart when this machine is idle."],
    [{ state: "installing", version: "0.0.104" }, "Corvane is installing version 0.0.104 and will restart."],
    [{ state: "installing", version: "" }, "Corvane is installing an update and will restart."],
    [{ state: "deferred:session", version: "0.0.104" }, "Corvane will install version 0.0.104 when this session ends."],
    [{ state: "deferred:session" }, "Corvane will install an update when this session ends."],
    [{ state: "failed", version: "0.0.104" }, "Corvane could not install version 0.0.104. It will try again later."],
    [{ state: "failed", version: 104 }, "Corvane could not install an update. It will try again later."],
    // The countdown, the availability and a postponement have banners of
    // their own; a word the page does not know is not explained.
    [{ state: "available", version: "0.0.104" }, null],
    [{ state: "countdown", version: "0.0.104" }, null],
    [{ state: "postponed", version: "0.0.104" }, null],
    [{ state: "current" }, null],
    [{ state: "resting" }, null],
    [{ state: "Downloading" }, null],
    [{ version: "0.0.104" }, null],
    [{ state: 1 }, null],
    [null, null],
    [undefined, null],
  ];
  for (const [activity, want] of rows) assert.equal(autoUpdateActivityText(activity), want, JSON.stringify(activity));
});

test("release notes: headings, lists and paragraphs as text, and why a check cannot run", () => {
  const notes = "# Corvane Desktop 0.0.103\n\n## New\n- Updates: check\n  for a new version.\n* Signed <b>packages</b>\n\n1. one\n2) two\nPlain line\nnext line `code`\n\n### Fixed ###\n";
  assert.deepEqual(noteBlocks(notes), [
    { kind: "heading", level: 1, text: "Corvane Desktop 0.0.103" },
    { kind: "heading", level: 2, text: "New" },
    { kind: "list", ordered: false, items: ["Updates: check for a new version.", "Signed <b>packages</b>"] },
    { kind: "list", ordered: true, items: ["one", "two"] },
    { kind: "paragraph", text: "Plain line\nnext line `code`" },
    { kind: "heading", level: 3, text: "Fixed" },
  ]);
  assert.deepEqual(noteBlocks("#hashtag is not a heading\n-not a bullet"), [
    { kind: "paragraph", text: "#hashtag is not a heading\n-not a bullet" },
  ]);
  assert.deepEqual(noteBlocks(""), []);
  assert.deepEqual(noteBlocks(null), []);

  assert.match(updateErrorText({ state: "error", error: "no update signing key is configured" }), /no update signing key/);
  assert.equal(updateErrorText({ state: "error", error: "HTTP 500" }), null);
  assert.equal(updateErrorText({ state: "up-to-date", error: "no update signing key is configured" }), null);
  assert.equal(updateErrorText(null), null);
});
