// The History section: recorded connections, newest first.
import { invoke, uiConfirm } from "../bridge.js";
import { getState, setState } from "../state.js";
import { historyRows, historySummary, rowDetail } from "../model/history.js";
import { el } from "./dom.js";
import { paneSignature } from "./signature.js";

export const CLEAR_CONFIRM_TEXT =
  "Clear connection history? This removes every recorded connection from this machine. Pairings are not affected.";

export function buildHistoryList(rows) {
  const out = [el("div", "section-label", rows.length ? "Recent connections" : "No recorded connections")];
  for (const row of rows) {
    const node = el("div", "device-row static");
    node.dataset.historyId = row.id;
    if (row.failed) node.dataset.failed = "true";
    const names = el("div", "names");
    names.append(el("div", "primary", row.peer), el("div", "secondary", rowDetail(row)));
    const metrics = [row.fpsText, row.rateText, row.rungText].filter((s) => s).join(" · ");
    const third = row.failed && row.endReason ? row.endReason : metrics;
    if (third) names.append(el("div", "secondary", third));
    node.append(names, el("span", row.failed ? "pill pill-bad" : "pill pill-mute", row.outcomeLabel));
    out.push(node);
  }
  return out;
}

export function buildHistoryInspector(rows) {
  const head = el("div", "insp-head");
  head.append(el("h2", null, "History"));
  const clear = el("button", "", "Clear history");
  clear.type = "button";
  clear.disabled = rows.length === 0;
  clear.addEventListener("click", async () => {
    if (!(await uiConfirm(CLEAR_CONFIRM_TEXT))) return;
    try {
      await invoke("clear_session_history");
      setState({ history: [] });
    } catch (e) {
      console.error("clear_session_history failed", e);
    }
  });
  return [
    head,
    el("div", "box-title", historySummary(rows)),
    el(
      "p",
      "box-sub",
      "Connections this machine hosted or made, including ones that never connected. Kept on this machine only; the newest 500 are retained.",
    ),
    clear,
  ];
}

const pane = paneSignature();

export function renderHistory() {
  const state = getState();
  if (state.section !== "history") {
    pane.reset();
    return;
  }
  const rows = historyRows(state.history, Math.floor(Date.now() / 1000));
  if (!pane.changed(rows.map((r) => [r.id, r.failed]))) return;
  document.getElementById("list").replaceChildren(...buildHistoryList(rows));
  document.getElementById("inspector").replaceChildren(...buildHistoryInspector(rows));
}
