// The Settings pane.
import { getState, setState } from "../state.js";

// Drops an abandoned relay-URL edit when the operator leaves Settings.
export function clearSettingsDraft() {
  if (getState().relayUrlDraft !== null) setState({ relayUrlDraft: null });
}
