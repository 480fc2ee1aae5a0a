// The one rule for drawn text, and the setters that apply it.
import test from "node:test";
import assert from "node:assert/strict";

import { drawnText, hasBidiControls } from "../../src/model/drawnText.js";

test("direction controls are drawn as U+FFFD, everything else as it came", () => {
  for (const control of ["\u202A", "\u202B", "\u202C", "\u202D", "\u202E", "\u2066", "\u2067", "\u2068", "\u2069"]) {
    assert.equal(drawnText(`a${control}b`), "a\uFFFDb");
    assert.ok(hasBidiControls(`x${control}`));
  }
  assert.equal(drawnText("report\u202Egnp.exe"), "report\uFFFDgnp.exe");
  assert.equal(drawnText("<b>bold</b> & \u200Eltr"), "<b>bold</b> & \u200Eltr");
  assert.equal(drawnText(null), "");
  assert.equal(drawnText(42), "42");
  assert.ok(!hasBidiControls("plain"));
});

test("the views' builders and setters draw by the rule", async () => {
  const made = [];
  globalThis.document = {
    createElement: (tag) => {
      const node = { tag, textContent: "", title: "", className: "", addEventListener() {} };
      made.push(node);
      return node;
    },
  };
  try {
    const { el, button, setText, setTitle } = await import("../../src/ui/dom.js");
    const row = el("div", "name", "alice\u202Etxt.exe");
    assert.equal(row.textContent, "alice\uFFFDtxt.exe");
    assert.equal(button("\u2067Open", "b").textContent, "\uFFFDOpen");
    setText(row, "<i>host</i>\u202B");
    assert.equal(row.textContent, "<i>host</i>\uFFFD");
    setTitle(row, "full\u2066name");
    assert.equal(row.title, "full\uFFFDname");
    assert.equal(made.length, 2);
  } finally {
    delete globalThis.document;
  }
});
