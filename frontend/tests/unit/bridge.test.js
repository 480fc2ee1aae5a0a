import test from "node:test";
import assert from "node:assert/strict";
import { invoke } from "../../src/bridge.js";

test("invoke finds the bridge at each call and rejects with the backend's sentence", async () => {
  delete globalThis.__CORVANE__;
  await assert.rejects(invoke("get_status"), (e) => typeof e === "string" && e.includes("get_status"));
  const calls = [];
  globalThis.__CORVANE__ = {
    invoke: (cmd, args) => {
      calls.push([cmd, args]);
      if (cmd === "stop_host") return Promise.reject(new Error("The host is not running."));
      if (cmd === "throws") throw new Error("thrown at once");
      if (cmd === "plain") return Promise.reject("plain sentence");
      return Promise.resolve({ ok: cmd });
    },
  };
  try {
    assert.deepEqual(await invoke("get_status"), { ok: "get_status" });
    assert.deepEqual(await invoke("unpair_client", { deviceId: "d" }), { ok: "unpair_client" });
    assert.deepEqual(calls, [["get_status", undefined], ["unpair_client", { deviceId: "d" }]]);
    await assert.rejects(invoke("stop_host"), (e) => e === "The host is not running.");
    await assert.rejects(invoke("throws"), (e) => e === "thrown at once");
    await assert.rejects(invoke("plain"), (e) => e === "plain sentence");
  } finally {
    delete globalThis.__CORVANE__;
  }
});
