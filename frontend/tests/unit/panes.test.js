import test from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { SECTIONS } from "../../src/ui/rail.js";
import { paneSignature } from "../../src/ui/signature.js";

test("a pane draws again only when its inputs change or its target lost the drawing", () => {
  const pane = paneSignature();
  const target = { firstChild: null };
  assert.equal(pane.changed({ a: 1 }, target), true, "the first drawing");
  target.firstChild = {};
  assert.equal(pane.changed({ a: 1 }, target), false, "the same inputs");
  assert.equal(pane.changed(JSON.stringify({ a: 1 }), target), false, "the same inputs as their JSON text");
  assert.equal(pane.changed({ a: 2 }, target), true, "an input changed");
  assert.equal(pane.changed({ a: 2 }, target), false);
  target.firstChild = null;
  assert.equal(pane.changed({ a: 2 }, target), true, "the target was emptied");
  target.firstChild = {};
  assert.equal(pane.changed({ a: 2 }), false, "without a target only the inputs count");
  pane.reset();
  assert.equal(pane.changed({ a: 2 }, target), true, "a reset draws again");
});

test("the page's rail lists the sections in SECTIONS' order, each named by its title", () => {
  const page = readFileSync(new URL("../../index.html", import.meta.url), "utf8");
  const nav = page.match(/<nav id="rail"[^>]*>([\s\S]*?)<\/nav>/);
  assert.ok(nav, "index.html has the rail");
  const buttons = [...nav[1].matchAll(/<button\b([^>]*)>/g)].map((m) => {
    const attr = (name) => (m[1].match(new RegExp(`\\b${name}="([^"]*)"`)) || [])[1];
    return { id: attr("data-section"), label: attr("aria-label"), title: attr("title") };
  });
  assert.deepEqual(
    buttons,
    SECTIONS.map((s) => ({ id: s.id, label: s.title, title: s.title })),
  );
});
