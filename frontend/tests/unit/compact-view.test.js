// The compact view on a small fake page over a scripted invoke: the hosting
// title, one action per paired host, the pairing code or the button that
// asks for one, and when the view draws again.
import test from "node:test";
import assert from "node:assert/strict";
import { installPage, answerDialogs } from "./fakeDom.js";
import { fakeInvoke, settle, FAIL, HOLD } from "./fakes.js";
import { compactDeps, renderCompact } from "../../src/ui/compact.js";
import { pairingDeps } from "../../src/ui/pairing.js";
import { RELAY_UNREACHABLE_TITLE } from "../../src/model/hostReadiness.js";
import { getState, setState } from "../../src/state.js";

const INITIAL = structuredClone(getState());
const now = () => Math.floor(Date.now() / 1000);
const READY = { accepting: true, device_id: "d1", relay: "connected" };

function page(table = {}, patch = {}) {
  const doc = installPage();
  const root = doc.createElement("div");
  root.id = "compact-root";
  doc.body.append(root);
  const dialogs = answerDialogs(doc);
  const invoke = fakeInvoke(table);
  compactDeps.invoke = invoke;
  pairingDeps.invoke = invoke;
  setState({ ...structuredClone(INITIAL), compact: true, ...patch });
  renderCompact();
  const buttons = () => root.querySelectorAll("button");
  const buttonOf = (text) => buttons().find((b) => b.textContent === text);
  return { doc, root, invoke, dialogs, buttons, buttonOf };
}

test("the hosting title follows the host's state", () => {
  const cases = [
    [null, "Checking…"],
    [{ accepting: false }, "Not accepting"],
    [{ accepting: true }, "Starting…"],
    [{ accepting: true, device_id: "d1", relay: "disconnected" }, "Connecting…"],
    [{ accepting: true, device_id: "d1", relay: "disconnected", relay_unreachable: { url: "wss://r", error: "refused" } }, RELAY_UNREACHABLE_TITLE],
    [READY, "Accepting connections"],
  ];
  for (const [hostStatus, title] of cases) {
    const { root } = page({}, { hostStatus });
    assert.equal(root.querySelector(".box-title").textContent, title, JSON.stringify(hostStatus));
  }
});

test("each paired host gets the one action its session allows", () => {
  const hosts = [
    { device_id: "h1", name: "Alpha" },
    { device_id: "h2", name: "Bee" },
  ];
  const rowsOf = (root) =>
    root
      .querySelectorAll(".compact-host-action")
      .map((grid) => grid.querySelectorAll("button").map((b) => [b.textContent, b.disabled, b.title]));
  const cases = [
    ["no session", null, [[["Connect", false, ""]], [["Connect", false, ""]]]],
    ["streaming from Alpha", "streaming", [[["Disconnect", false, ""]], [["Connect", true, "Another session is live. Disconnect it first."]]]],
    [
      "connecting to Alpha",
      "connecting",
      [
        [["Connecting…", true, ""], ["Cancel", false, ""]],
        [["Connect", true, "Connecting to another host. Wait for that attempt to finish."]],
      ],
    ],
  ];
  for (const [name, phase, rows] of cases) {
    const viewerStatus = { paired_hosts: hosts, host_name: phase ? "h1" : null, connection_state: phase };
    const { root } = page({}, { hostStatus: READY, viewerStatus });
    assert.deepEqual(rowsOf(root), rows, name);
  }
  // Controllers are listed; the one streaming now says so.
  const { root } = page({}, {
    hostStatus: {
      ...READY,
      paired_clients: [
        { device_id: "c1", name: "Phone" },
        { device_id: "c2", name: "Tablet" },
      ],
      session: { state: "streaming", client_device_id: "c2" },
    },
  });
  const rows = root.querySelectorAll(".box.row-between").filter((r) => r.querySelector(".switch") === null);
  assert.deepEqual(rows.map((r) => r.textContent), ["Phone", "TabletConnected"]);
});

test("the pairing code, or a button that asks for one and says when it cannot", async () => {
  const code = { ...READY, pairing: { code: "135790", expires_at_unix: now() + 300 } };
  let view = page({}, { hostStatus: code });
  assert.equal(view.root.querySelector(".pair-code").textContent, "135790");
  assert.equal(view.root.querySelector(".compact-pair-left").textContent.endsWith(" left"), true);
  assert.equal(view.doc.getElementById("compact-pair"), null);

  for (const [answer, alerts] of [
    [null, []],
    [FAIL, ["Could not start pairing: request_pairing failed"]],
  ]) {
    view = page({ request_pairing: answer }, { hostStatus: READY });
    view.doc.getElementById("compact-pair").click();
    await settle();
    assert.equal(view.invoke.count("request_pairing"), 1);
    assert.deepEqual(view.dialogs, alerts);
    assert.equal(view.doc.getElementById("compact-pair").disabled, false);
  }
  // While the request runs the button takes no second press.
  view = page({ request_pairing: HOLD }, { hostStatus: READY });
  const pair = view.doc.getElementById("compact-pair");
  pair.click();
  pair.click();
  await settle();
  assert.equal(view.invoke.count("request_pairing"), 1);
  view.invoke.held.shift()(null);
  await settle();
});

test("a held request shows its card and is answered from it", async () => {
  const hostStatus = { ...READY, pending_pairing: { sas: "24 68", client_name: "Phone", client_device_id: "p1", expires_at_unix: now() + 60 } };
  const { root, invoke, buttonOf } = page({ decide_pending_pairing: null }, { hostStatus });
  assert.equal(root.querySelector(".sas").textContent, "24 68");
  buttonOf("It matches — allow").click();
  await settle();
  assert.deepEqual(invoke.calls.at(-1), { cmd: "decide_pending_pairing", args: { approve: true }, at: 0 });
});

test("the view draws again only when what it shows changes", () => {
  const hostStatus = { ...READY, pairing: { code: "135790", expires_at_unix: now() + 300 } };
  const { doc, root } = page({}, { hostStatus });
  const first = root.firstChild;
  // A poll with the same facts (and one the view does not show) keeps it.
  setState({ hostStatus: { ...hostStatus, uptime_s: 99 } });
  renderCompact();
  assert.equal(root.firstChild, first);
  setState({ hostStatus: { ...hostStatus, accepting: false } });
  renderCompact();
  assert.notEqual(root.firstChild, first);
  // Leaving compact mode clears the page's class; coming back draws afresh.
  setState({ compact: false });
  renderCompact();
  assert.equal(doc.body.classList.contains("compact"), false);
  const before = root.firstChild;
  setState({ compact: true });
  renderCompact();
  assert.equal(doc.body.classList.contains("compact"), true);
  assert.notEqual(root.firstChild, before);
});
