// The panel of a paired host or controller.
import { invoke, uiAlert, uiConfirm } from "../../bridge.js";
import { setState } from "../../state.js";
import { canOfferWake } from "../../model/devices.js";
import { displayName } from "../../model/identity.js";
import { readinessChecklistView } from "../../model/readinessChecklist.js";
import { serviceOwnsHosting } from "../../model/remoteLogin.js";
import { connectionPhase, sessionControlsModel } from "../../model/sessionControls.js";
import { connect, disconnect, setControl, wake } from "../../actions/session.js";
import { sessionControlsBox } from "../sessionControls.js";
import { checklistBox } from "./thisMachine.js";
import { identityCard } from "./identityCard.js";
import { el, button, setText } from "../dom.js";

export const UNPAIR_UNAVAILABLE_TEXT =
  "The Corvane background service is hosting this machine, so the app cannot send an unpair for one controller. Turning Remote login off keeps these pairings — they move to this app — so after that, use “Remove all paired controllers”. You can also remove this machine on the controller itself.";

export function hostActionState(device, viewerStatus) {
  if (!viewerStatus) return "connect";
  const phase = connectionPhase(viewerStatus);
  const mine = !!device && viewerStatus.host_name === device.device_id;
  if (phase === "streaming") return mine ? "disconnect" : "busy";
  if (phase === "connecting") return mine ? "connecting" : "busy-connecting";
  return "connect";
}

export function unpairControllerCopy(device) {
  const name = displayName(device);
  return `Unpair ${name}?\n\n${name} will lose access to this machine and be told to stop listing it. Pairing again needs a new code.`;
}

// Controllers whose unpair is in flight. The panel is rebuilt while the round
// trip runs (the session ends, a poll brings new facts), so the pressed state
// lives here rather than on the button the rebuild throws away.
const unpairing = new Set();

export function isUnpairing(deviceId) {
  return unpairing.has(deviceId);
}

function controllerActions(device, state) {
  const row = el("div", "actions-row");
  const id = device.device_id;
  const busy = unpairing.has(id);
  const unpair = button(busy ? "Unpairing…" : "Unpair", "btn-danger");
  unpair.disabled = busy;
  row.append(unpair);
  if (serviceOwnsHosting(state)) {
    unpair.disabled = true;
    unpair.title = UNPAIR_UNAVAILABLE_TEXT;
    row.append(el("div", "box-sub", UNPAIR_UNAVAILABLE_TEXT));
    return row;
  }
  unpair.addEventListener("click", async () => {
    if (unpairing.has(id)) return;
    if (!(await uiConfirm(unpairControllerCopy(device)))) return;
    unpairing.add(id);
    unpair.disabled = true;
    setText(unpair, "Unpairing…");
    try {
      await invoke("unpair_client", { deviceId: id });
    } catch (e) {
      await uiAlert(`Could not unpair: ${e}`);
    } finally {
      unpairing.delete(id);
      unpair.disabled = false;
      setText(unpair, "Unpair");
      setState({});
    }
  });
  return row;
}

function hostActions(device, state) {
  const vs = state.viewerStatus;
  const row = el("div", "actions-row host-actions");
  const kind = hostActionState(device, vs);
  if (kind === "disconnect") {
    const viewOnly = Boolean(vs.view_only);
    const control = button(viewOnly ? "Take control" : "Release control", "", () => setControl(viewOnly));
    control.dataset.uiAction = "control";
    const off = button("Disconnect", "btn-primary", () => disconnect("inspector-disconnect"));
    off.dataset.uiAction = "disconnect";
    row.append(control, off);
  } else if (kind === "connecting") {
    const waiting = button("Connecting…", "btn-primary");
    waiting.disabled = true;
    row.append(waiting, button("Cancel", "", () => disconnect("inspector-cancel")));
  } else if (kind === "connect") {
    const go = button("Connect", state.wakeReady === device.device_id ? "btn-primary btn-wake-ready" : "btn-primary", () =>
      connect(device),
    );
    row.append(go, el("span", "grid-gap"));
  } else if (kind === "busy-connecting") {
    row.append(el("div", "box-sub", "Connecting to another host. Wait for that attempt to finish."));
  } else {
    row.append(el("div", "box-sub", "Another session is live. Disconnect it first."));
  }
  const w = state.waking;
  const cycling = !!w && w.deviceId === device.device_id && !w.done;
  if (cycling || canOfferWake(device)) {
    const wakeButton = button(cycling ? "Waking…" : "Wake", "btn-wake", cycling ? null : () => wake(device));
    if (cycling) wakeButton.disabled = true;
    else wakeButton.title = "Wake this host: local broadcast plus a relay-proxied wake request";
    row.append(wakeButton);
  }
  return row;
}

export function actionsRow(device, state) {
  if (device.scope === "controller") return controllerActions(device, state);
  if (device.scope === "host") return hostActions(device, state);
  return null;
}

async function saveNickname(device, text) {
  try {
    const found = await invoke("set_device_nickname", { scope: device.scope, deviceId: device.device_id, nickname: text });
    if (found === false) await uiAlert("That device is no longer paired, so the nickname was not saved.");
  } catch (e) {
    await uiAlert(`Could not save the nickname: ${e}`);
  }
  setState({ nicknameDraft: null });
}

function nicknameBox(device, state) {
  const box = el("div", "box");
  box.append(el("div", "label", "Nickname"));
  const nickname = typeof device.nickname === "string" && device.nickname.trim() !== "" ? device.nickname : null;
  if (state.nicknameDraft !== device.key) {
    const line = el("div", "row-between");
    line.append(nickname ? el("div", null, nickname) : el("div", "box-sub", "No nickname set"));
    line.append(button(nickname ? "Change" : "Add nickname", "", () => setState({ nicknameDraft: device.key })));
    box.append(line);
    return box;
  }
  const edit = el("div", "nickname-edit");
  const input = el("input");
  input.type = "text";
  input.maxLength = 48;
  input.value = nickname || "";
  input.setAttribute("aria-label", `Nickname for ${device.name}`);
  const save = button("Save", "btn-primary", () => saveNickname(device, input.value));
  const cancel = button("Cancel", "", () => setState({ nicknameDraft: null }));
  input.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") {
      ev.preventDefault();
      saveNickname(device, input.value);
    } else if (ev.key === "Escape") {
      ev.preventDefault();
      ev.stopPropagation();
      setState({ nicknameDraft: null });
    }
  });
  edit.append(input, save, cancel);
  box.append(edit, el("div", "box-sub", "Shown in place of the device name. The real name and ID stay visible below."));
  queueMicrotask(() => input.isConnected && input.focus());
  return box;
}

export function renderDevice(target, device, state) {
  const frag = document.createDocumentFragment();
  const head = el("div", "insp-head");
  head.append(el("h2", null, displayName(device)));
  if (device.scope === "controller" && device.live) head.append(el("span", "pill pill-ember", "Controlling this machine"));
  else if (device.scope === "controller" && device.blocked) head.append(el("span", "pill pill-bad", "Blocked"));
  frag.append(head);
  const actions = actionsRow(device, state);
  if (actions) frag.append(actions);
  if (device.scope === "host" && hostActionState(device, state.viewerStatus) === "disconnect") {
    const model = sessionControlsModel(state.viewerStatus);
    if (model) frag.append(sessionControlsBox(model, { withToggle: false }));
  }
  const w = state.waking;
  if (w && w.deviceId === device.device_id && w.statusLine) frag.append(el("div", "box-sub wake-status", w.statusLine));
  const checklist = device.scope === "host" ? readinessChecklistView(device.readiness, { remote: true }) : null;
  if (checklist) frag.append(checklistBox(checklist));
  frag.append(nicknameBox(device, state));
  frag.append(identityCard(device, state.history));
  target.replaceChildren(frag);
}
