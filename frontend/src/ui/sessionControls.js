// The control strip of a live session.
import { DISPLAY_LABEL, FULLSCREEN_TITLE } from "../model/sessionControls.js";
import {
  addVirtualDisplay,
  openTransferWindow,
  removeVirtualDisplay,
  selectDisplay,
  setControl,
  toggleFullscreen,
} from "../actions/session.js";
import { el, button } from "./dom.js";

export function sessionControlsBox(model, { withToggle = false } = {}) {
  const box = el("div", "box session-controls");
  const stateLine = el("div", "session-control-state");
  stateLine.append(
    el("span", model.viewOnly ? "pill pill-mute" : "pill pill-ember", model.stateLabel),
    el("span", "box-sub", model.stateText),
  );
  box.append(stateLine);
  const row = el("div", "actions-row");
  if (withToggle) {
    const toggle = button(model.toggleLabel, "session-control-toggle", () => setControl(model.viewOnly));
    toggle.dataset.uiAction = "control";
    toggle.title = model.toggleTitle;
    row.append(toggle);
  }
  const full = button(model.fullscreenLabel, "session-control-fullscreen", () => toggleFullscreen());
  full.title = FULLSCREEN_TITLE;
  row.append(full);
  if (model.displays.length) {
    const label = el("label", "session-control-display box-sub", `${DISPLAY_LABEL} `);
    const select = el("select");
    select.setAttribute("aria-label", DISPLAY_LABEL);
    const chosen = model.displays.some((d) => d.selected) ? model.displays.find((d) => d.selected).index : model.displays[0].index;
    for (const d of model.displays) {
      const option = el("option", null, d.name !== "" ? d.name : `${DISPLAY_LABEL} ${d.index + 1}`);
      option.value = String(d.index);
      option.selected = d.index === chosen;
      select.append(option);
    }
    select.addEventListener("change", () => selectDisplay(Number(select.value)));
    label.append(select);
    row.append(label);
  }
  if (model.transferAvailable) row.append(button("Transfer files", "session-control-transfer", () => openTransferWindow()));
  if (model.addVirtualDisplay) row.append(button("Add virtual display", "", () => addVirtualDisplay()));
  if (model.removableSlots.length) {
    const last = model.removableSlots[model.removableSlots.length - 1];
    row.append(button("Remove virtual display", "", () => removeVirtualDisplay(last)));
  }
  box.append(row);
  if (model.clipboardUnavailableReason) box.append(el("div", "row-note", model.clipboardUnavailableReason));
  return box;
}
