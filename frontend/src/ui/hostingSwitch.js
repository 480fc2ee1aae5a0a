// The hosting on/off switch with an honest statement of reachability.
import { invoke, uiAlert } from "../bridge.js";
import { hostReadiness, RELAY_UNREACHABLE_TITLE, relayUnreachableLine } from "../model/hostReadiness.js";
import { serviceOwnsHosting } from "../model/remoteLogin.js";
import { setText } from "./dom.js";

export const HOSTING_SWITCH_UNAVAILABLE_TEXT =
  "The Corvane background service is hosting this machine, so this switch is showing the service’s state, not controlling it. To take hosting back into the app, turn Remote login off in Settings — that removes the background service and needs an administrator prompt. You can turn hosting off here once the app is hosting again.";

export function hostingSwitchTexts(self) {
  switch (hostReadiness(self)) {
    case "unknown":
      return { title: "Checking…", line: "" };
    case "paused":
      return { title: "Not accepting connections", line: "This machine is not reachable. Turn this on to allow connections." };
    case "starting":
      return { title: "Starting…", line: "Hosting is on, but the host runtime has not started yet." };
    case "connecting":
      if (self.relay_unreachable) {
        return { title: RELAY_UNREACHABLE_TITLE, line: relayUnreachableLine(self.relay_unreachable) };
      }
      return {
        title: "Connecting…",
        line:
          self.relay === "disconnected"
            ? "Hosting is on, but this machine is not registered with the relay — devices outside this network cannot reach it yet."
            : "Hosting is on. Registering with the relay so devices outside this network can reach this machine…",
      };
    default:
      return { title: "Accepting connections", line: "Other devices can pair with and connect to this machine." };
  }
}

// A press in flight keeps every hosting switch disabled, also one built by a
// rebuild while the command runs, so a second press cannot send a second
// start or stop.
let pressInFlight = false;

function setAllEnabled(enabled) {
  for (const node of document.querySelectorAll(".switch[data-hosting-switch]")) node.disabled = !enabled;
}

// The toggle itself, shared by the full panel and the compact view. On a
// service-hosted machine it is inert and says why.
export function hostingToggle(self, state) {
  const accepting = Boolean(self && self.accepting);
  const toggle = document.createElement("button");
  toggle.type = "button";
  toggle.className = "switch";
  toggle.setAttribute("role", "switch");
  toggle.setAttribute("aria-checked", accepting ? "true" : "false");
  toggle.setAttribute("aria-label", "Accept connections");
  if (serviceOwnsHosting(state)) {
    toggle.disabled = true;
    toggle.title = HOSTING_SWITCH_UNAVAILABLE_TEXT;
    return { toggle, unavailable: true };
  }
  toggle.dataset.hostingSwitch = "1";
  toggle.disabled = pressInFlight;
  toggle.addEventListener("click", async () => {
    if (pressInFlight) return;
    pressInFlight = true;
    setAllEnabled(false);
    try {
      await invoke(accepting ? "stop_host" : "start_host_accepting");
    } catch (e) {
      await uiAlert(`Could not change hosting state: ${e}`);
    } finally {
      pressInFlight = false;
      setAllEnabled(true);
    }
  });
  return { toggle, unavailable: false };
}

// A box of a title, an optional line and the toggle.
export function switchBox(title, line, self, state) {
  const box = document.createElement("div");
  box.className = "box row-between";
  const column = document.createElement("div");
  const titleNode = document.createElement("div");
  titleNode.className = "box-title";
  setText(titleNode, title);
  column.append(titleNode);
  if (line !== null) {
    const lineNode = document.createElement("div");
    lineNode.className = "box-sub";
    setText(lineNode, line);
    column.append(lineNode);
  }
  const { toggle, unavailable } = hostingToggle(self, state);
  if (unavailable) {
    const why = document.createElement("div");
    why.className = "box-sub";
    setText(why, HOSTING_SWITCH_UNAVAILABLE_TEXT);
    column.append(why);
  }
  box.append(column, toggle);
  return box;
}

export function hostingSwitchBox(self, state) {
  const texts = hostingSwitchTexts(self);
  return switchBox(texts.title, texts.line, self, state);
}
