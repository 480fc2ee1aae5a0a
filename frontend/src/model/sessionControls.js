// The in-app control strip of a live session, where the viewer window carries
// no controls of its own.

export const VIEW_ONLY_LABEL = "View only";
export const CONTROLLING_LABEL = "Controlling";
export const DISPLAY_LABEL = "Display";
export const FULLSCREEN_TITLE = "Toggle the viewer window between fullscreen and windowed (Ctrl+Alt+F)";

export function connectionPhase(viewerStatus) {
  const cs = viewerStatus ? viewerStatus.connection_state : null;
  if (cs && typeof cs === "object") return cs.state;
  return typeof cs === "string" ? cs : null;
}

export function sessionControlsModel(viewerStatus) {
  if (!viewerStatus || connectionPhase(viewerStatus) !== "streaming" || viewerStatus.in_app_controls !== true) return null;
  const viewOnly = Boolean(viewerStatus.view_only);
  const names = Array.isArray(viewerStatus.displays) ? viewerStatus.displays.filter((n) => typeof n === "string") : [];
  const selected = Number.isInteger(viewerStatus.display_selected) ? viewerStatus.display_selected : 0;
  const fullscreen = Boolean(viewerStatus.fullscreen);
  const slots = viewerStatus.viewer_added_slots;
  return {
    viewOnly,
    stateLabel: viewOnly ? VIEW_ONLY_LABEL : CONTROLLING_LABEL,
    stateText: viewOnly
      ? "Your mouse and keyboard are not sent to the host. Take control to use it."
      : "Your mouse and keyboard are being sent to the host.",
    toggleLabel: viewOnly ? "Take control" : "Release control",
    toggleTitle: viewOnly
      ? "Send your mouse and keyboard to the host (Ctrl+Alt+C)"
      : "Stop sending input to the host (Ctrl+Alt+C)",
    displays: names.length > 1 ? names.map((name, index) => ({ index, name, selected: index === selected })) : [],
    fullscreen,
    fullscreenLabel: fullscreen ? "Exit fullscreen" : "Fullscreen",
    addVirtualDisplay: Boolean(viewerStatus.add_virtual_display),
    removableSlots:
      !viewOnly && viewerStatus.remove_virtual_display === true && Array.isArray(slots)
        ? slots.filter((s) => Number.isInteger(s) && s >= 0)
        : [],
    transferAvailable: Boolean(viewerStatus.transfer_available),
    clipboardUnavailableReason:
      typeof viewerStatus.clipboard_unavailable_reason === "string" ? viewerStatus.clipboard_unavailable_reason : null,
  };
}
