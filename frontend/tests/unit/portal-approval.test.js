import test from "node:test";
import assert from "node:assert/strict";
import { portalApprovalRow } from "../../src/ui/portalApproval.js";
import { visibleSettingRows } from "../../src/model/settings.js";
import { FAIL, fakeInvoke, settle } from "./fakes.js";

// The pane's row builders, recording what they were asked to build.
const toggleRow = (label, help, checked, onChange, loaded) => ({ kind: "toggle", label, help, checked, onChange, loaded });
const actionRow = (label, help, buttonText, danger, onClick) => ({ kind: "action", label, buttonText, danger, onClick });

test("the remote-control-approval rows", async () => {
  const supported = { remote_control_approval_supported: true, remember_remote_control_approval: false };
  assert.equal(visibleSettingRows({ settings: { remote_control_approval_supported: false } }).includes("forget-remote-control-approval"), false);
  assert.deepEqual(
    visibleSettingRows({ settings: supported }).filter((id) => id.includes("approval")),
    ["remember-remote-control-approval", "forget-remote-control-approval"],
  );

  const loading = portalApprovalRow("remember-remote-control-approval", { settings: null }, () => {}, toggleRow, actionRow);
  assert.deepEqual([loading.kind, loading.checked, loading.loaded], ["toggle", false, false]);
  const forget = portalApprovalRow("forget-remote-control-approval", { settings: supported }, () => {}, toggleRow, actionRow);
  assert.deepEqual([forget.kind, forget.buttonText, forget.danger], ["action", "Forget approval", false]);

  const cases = [
    // [answers, what the settings become, the check box after the change]
    [{ set_remember_remote_control_approval: null, get_settings: { ...supported, remember_remote_control_approval: true } }, true, true],
    [{ set_remember_remote_control_approval: FAIL, get_settings: supported }, undefined, false],
    [{ set_remember_remote_control_approval: null, get_settings: FAIL }, undefined, false],
  ];
  for (const [answers, remembered, checkedAfter] of cases) {
    const invoke = fakeInvoke(answers);
    globalThis.__CORVANE__ = { invoke };
    const writes = [];
    const row = portalApprovalRow("remember-remote-control-approval", { settings: supported }, (p) => writes.push(p), toggleRow, actionRow);
    assert.equal(row.loaded, true);
    const box = { checked: true };
    await row.onChange(true, box);
    await settle();
    assert.deepEqual(invoke.calls[0], { cmd: "set_remember_remote_control_approval", args: { enabled: true }, at: 0 });
    assert.equal(writes.length === 1 ? writes[0].settings.remember_remote_control_approval : undefined, remembered);
    assert.equal(box.checked, checkedAfter);
  }

  const invoke = fakeInvoke({ forget_remote_control_approval: null, get_settings: supported });
  globalThis.__CORVANE__ = { invoke };
  const writes = [];
  const row = portalApprovalRow("forget-remote-control-approval", { settings: supported }, (p) => writes.push(p), toggleRow, actionRow);
  await row.onClick();
  assert.deepEqual(invoke.calls.map((c) => c.cmd), ["forget_remote_control_approval", "get_settings"]);
  assert.deepEqual(writes, [{ settings: supported }]);
  delete globalThis.__CORVANE__;
});
