// The section rail: click and key handlers and its repaint.
import { getState, setState } from "../state.js";
import { refreshSettings, tickUpdates } from "../poll.js";
import { clearSettingsDraft } from "./settings.js";
import { setText } from "./dom.js";

export const SECTIONS = [
  { id: "devices", title: "Devices" },
  { id: "sessions", title: "Sessions" },
  { id: "history", title: "History" },
  { id: "updates", title: "Updates" },
  { id: "settings", title: "Settings" },
];

export function nextRailIndex(current, count, key) {
  if (!Number.isInteger(current) || !Number.isInteger(count) || current < 0 || current >= count) return null;
  if (key === "ArrowDown") return (current + 1) % count;
  if (key === "ArrowUp") return (current - 1 + count) % count;
  return null;
}

function railButtons() {
  const rail = document.getElementById("rail");
  return rail ? [...rail.querySelectorAll("button[data-section]")] : [];
}

export function initRail() {
  const rail = document.getElementById("rail");
  if (!rail) return;
  rail.addEventListener("click", (ev) => {
    const button = ev.target instanceof Element ? ev.target.closest("button[data-section]") : null;
    if (!button || !rail.contains(button)) return;
    const section = button.dataset.section;
    if (getState().section === "settings" && section !== "settings") clearSettingsDraft();
    setState({ section });
    if (section === "updates") tickUpdates();
    if (section === "settings") refreshSettings();
  });
}

export function initRailKeys() {
  const rail = document.getElementById("rail");
  if (!rail) return;
  rail.addEventListener("keydown", (ev) => {
    const buttons = railButtons();
    const next = nextRailIndex(buttons.indexOf(document.activeElement), buttons.length, ev.key);
    if (next === null) return;
    ev.preventDefault();
    buttons[next].focus();
  });
}

export function renderRail() {
  const section = getState().section;
  for (const button of railButtons()) {
    if (button.dataset.section === section) button.setAttribute("aria-current", "page");
    else button.removeAttribute("aria-current");
  }
  const title = document.getElementById("toolbar-title");
  const entry = SECTIONS.find((s) => s.id === section);
  const text = entry ? entry.title : "";
  if (title && title.textContent !== text) setText(title, text);
}
