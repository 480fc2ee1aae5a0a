import test from "node:test";
import assert from "node:assert/strict";
import { getState, setState, subscribe } from "../../src/state.js";

test("state: shallow merge, subscribers in order, one entry per function, unsubscribe, a throw reaches the caller", () => {
  const seen = [];
  const first = (s) => seen.push(["first", s.selectedKey]);
  const second = () => seen.push(["second"]);
  const offFirst = subscribe(first);
  subscribe(first);
  const offSecond = subscribe(second);

  setState({ hostStatus: { device_id: "a", session: { state: "idle" } } });
  setState({ hostStatus: { device_id: "b" }, selectedKey: "host:x" });
  assert.deepEqual(getState().hostStatus, { device_id: "b" });
  assert.equal(getState().section, "devices");
  assert.equal(getState(), getState());
  assert.deepEqual(seen, [["first", "this-machine"], ["second"], ["first", "host:x"], ["second"]]);

  offFirst();
  seen.length = 0;
  setState({ section: "history" });
  assert.deepEqual(seen, [["second"]]);

  const boom = () => {
    throw new Error("pane failed");
  };
  const offBoom = subscribe(boom);
  const after = () => seen.push(["after"]);
  const offAfter = subscribe(after);
  seen.length = 0;
  assert.throws(() => setState({ section: "devices" }), /pane failed/);
  assert.equal(getState().section, "devices");
  assert.deepEqual(seen, [["second"]]);
  offBoom();
  offAfter();
  offSecond();
});
