import test from "node:test";
import assert from "node:assert/strict";
import { nextRailIndex } from "../../src/ui/rail.js";
import { installUiTrace, uiTraceLabel, MAX_PRESSES, MAX_ERRORS } from "../../src/uiTrace.js";

test("nextRailIndex table", () => {
  const rows = [
    [0, 5, "ArrowDown", 1],
    [4, 5, "ArrowDown", 0],
    [0, 5, "ArrowUp", 4],
    [3, 5, "ArrowUp", 2],
    [2, 5, "ArrowLeft", null],
    [2, 5, "Enter", null],
    [-1, 5, "ArrowDown", null],
    [5, 5, "ArrowDown", null],
    [1.5, 5, "ArrowDown", null],
    [0, 0, "ArrowDown", null],
    [null, 5, "ArrowUp", null],
  ];
  for (const [current, count, key, want] of rows) {
    assert.equal(nextRailIndex(current, count, key), want, `${current}/${count} ${key}`);
  }
});

test("uiTraceLabel table", () => {
  const rows = [
    ["+ Pair", "+_Pair"],
    ["  Take \n\t control  ", "Take_control"],
    ["", "unlabelled"],
    ["   ", "unlabelled"],
    [null, "unlabelled"],
    [undefined, "unlabelled"],
    [42, "42"],
    ["a".repeat(40), "a".repeat(32)],
  ];
  for (const [text, want] of rows) assert.equal(uiTraceLabel(text), want, JSON.stringify(text));
});

// Small fake elements: enough of the DOM for the trace.
class FakeEl {
  constructor(tag, { text = "", aria = null, parent = null, id = null, classes = [], top = 0 } = {}) {
    this.tagName = tag.toUpperCase();
    this.textContent = text;
    this.aria = aria;
    this.parentElement = parent;
    this.id = id;
    this.children = [];
    this.classList = { contains: (c) => classes.includes(c) };
    this.top = top;
    if (parent) parent.children.push(this);
  }
  getAttribute(name) {
    return name === "aria-label" ? this.aria : null;
  }
  closest(selector) {
    const tags = selector.split(",").map((s) => s.trim().toUpperCase());
    for (let n = this; n; n = n.parentElement) if (tags.includes(n.tagName)) return n;
    return null;
  }
  contains(other) {
    for (let n = other; n; n = n.parentElement) if (n === this) return true;
    return false;
  }
  getBoundingClientRect() {
    return { x: 1.234, y: this.top, width: 10, height: 20, top: this.top, bottom: this.top + 20 };
  }
}

function fakePage() {
  const listeners = { doc: {}, win: {} };
  const root = new FakeEl("div");
  const list = new FakeEl("div", { parent: root, id: "list" });
  const doc = {
    addEventListener: (type, fn) => (listeners.doc[type] = fn),
    getElementById: (id) => (id === "list" ? list : null),
    querySelector: () => null,
  };
  const win = {
    devicePixelRatio: 1,
    innerWidth: 1180,
    innerHeight: NaN,
    addEventListener: (type, fn) => (listeners.win[type] = fn),
  };
  return { root, list, doc, win, listeners };
}

test("the trace labels presses and errors, and stops at its caps", async () => {
  const sent = [];
  globalThis.__CORVANE__ = {
    invoke: (cmd, args) => {
      sent.push([cmd, args.action]);
      return Promise.reject(new Error("log failed"));
    },
  };
  try {
    const page = fakePage();
    installUiTrace(page.doc, page.win);
    const press = (target) => page.listeners.doc.pointerdown({ target, clientX: 3.14159, clientY: 2 });

    const row = new FakeEl("button", { text: "Alice's laptop", parent: new FakeEl("div", { parent: page.list }) });
    const blank = new FakeEl("button", { text: "   ", parent: page.root });
    const select = new FakeEl("select", { text: "host-a host-b", aria: "Remote display", parent: page.root });
    const actions = new FakeEl("div", { parent: page.root, classes: ["actions-row"] });
    const connect = new FakeEl("button", { text: "Connect", parent: actions, top: 0 });
    new FakeEl("button", { text: "Wake", parent: actions, top: 40 });
    const spanInButton = new FakeEl("span", { text: "x", parent: new FakeEl("button", { aria: "Close", parent: page.root }) });
    const plain = new FakeEl("div", { text: "nothing", parent: page.root });

    for (const target of [row, blank, select, connect, spanInButton, plain]) press(target);
    const labels = sent.map(([, line]) => line.split("|")[0]);
    assert.deepEqual(labels, ["press:device-row", "press:unlabelled", "press:Remote_display", "press:Connect", "press:Close"]);
    assert.ok(sent.every(([cmd]) => cmd === "log_ui_action"));
    assert.ok(!sent.some(([, line]) => line.includes("Alice") || line.includes("host-a")));
    const geometry = JSON.parse(sent[3][1].split("|")[1]);
    assert.deepEqual(Object.keys(geometry), ["p", "dpr", "win", "target", "disconnect", "control", "wrap"]);
    assert.deepEqual(geometry.p, [3.14, 2]);
    assert.deepEqual(geometry.win, [1180, null]);
    assert.equal(geometry.wrap, true);
    assert.equal(JSON.parse(sent[0][1].split("|")[1]).wrap, null);

    // 200 presses a page are traced, the five above among them, and no more.
    sent.length = 0;
    assert.equal(MAX_PRESSES, 200);
    for (let i = 5; i < 203; i += 1) press(connect);
    assert.equal(sent.length, 195);

    sent.length = 0;
    for (let i = 0; i < MAX_ERRORS + 1; i += 1) {
      if (i % 2) page.listeners.win.unhandledrejection({ reason: new Error("lost reply") });
      else page.listeners.win.error({ message: "bad  thing", error: null });
    }
    assert.equal(sent.length, MAX_ERRORS);
    assert.equal(sent[0][1], "js-error:bad_thing");
    assert.equal(sent[1][1], "js-error:lost_reply");
    await new Promise((resolve) => setImmediate(resolve));
  } finally {
    delete globalThis.__CORVANE__;
  }
});
