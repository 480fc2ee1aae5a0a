// The two remote-control-approval rows of Settings, built with the pane's own
// row builders. The pane shows them only when the settings record says the
// desktop portal's approval can be remembered.
import { invoke, uiAlert } from "../bridge.js";

async function rereadSettings(setState) {
  const settings = await invoke("get_settings");
  setState({ settings });
}

export function portalApprovalRow(id, state, setState, toggleRow, actionRow) {
  const settings = state.settings;
  if (id === "remember-remote-control-approval") {
    return toggleRow(
      "Remember remote-control approval on this computer",
      "Off by default. When on, the desktop portal may restore approval for later paired viewers without asking again.",
      !!settings && settings.remember_remote_control_approval === true,
      async (on, box) => {
        try {
          await invoke("set_remember_remote_control_approval", { enabled: on });
          await rereadSettings(setState);
        } catch (e) {
          box.checked = !on;
          await uiAlert(`Could not change remote-control approval: ${e}`);
        }
      },
      settings !== null && settings !== undefined,
    );
  }
  return actionRow(
    "Forget remote-control approval",
    "Deletes Corvane's saved approval and turns remembering off. An active connection stays active; later connections request fresh approval.",
    "Forget approval",
    false,
    async () => {
      try {
        await invoke("forget_remote_control_approval");
        await rereadSettings(setState);
      } catch (e) {
        await uiAlert(`Could not forget remote-control approval: ${e}`);
      }
    },
  );
}
