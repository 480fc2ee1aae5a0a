// The "Report a problem" box, its sheet, and the drain of the viewer window's
// one-shot request to open it.
import { invoke, errorText, uiAlert } from "../bridge.js";
import { getState } from "../state.js";
import { openSheet, closeSheet, openSheetKind } from "./sheet.js";
import {
  COPY,
  CATEGORIES,
  MAX_TITLE,
  MAX_BODY,
  newReportForm,
  includedItems,
  buildReportRequest,
  receiptMessage,
  offersLocalFile,
} from "../model/bugReport.js";
import { el } from "./dom.js";

export function reportProblemBox(state) {
  const box = el("div", "box");
  box.append(el("div", "label", COPY.entry), el("div", "box-sub", COPY.sheetPrompt));
  const b = el("button", null, COPY.entry);
  b.type = "button";
  b.id = "btn-report-problem";
  b.addEventListener("click", () => openBugReportSheet(state));
  box.append(b);
  return box;
}

async function showReceipt(receipt) {
  const message = receiptMessage(receipt);
  if (!offersLocalFile(receipt)) {
    await uiAlert(message);
    return;
  }
  await uiAlert(`${message}\n\n${receipt.saved_path}`);
  try {
    await invoke("reveal_bug_report", { path: receipt.saved_path });
  } catch {
    // The path was shown; a file manager that does not open changes nothing.
  }
}

function tick(id, text, onChange) {
  const label = el("label", "report-tick");
  const box = el("input");
  box.type = "checkbox";
  box.id = id;
  box.addEventListener("change", () => onChange(box.checked));
  label.append(box, el("span", null, text));
  return label;
}

function buildSheet(state, form, sheet) {
  const root = el("div", "report-sheet");
  root.append(el("p", null, COPY.sheetPrompt));

  const title = el("input");
  title.type = "text";
  title.id = "report-title";
  title.maxLength = MAX_TITLE;
  title.setAttribute("aria-label", "Title");
  title.placeholder = "A short title";
  title.addEventListener("input", () => {
    form.title = title.value;
  });

  const body = el("textarea");
  body.id = "report-body";
  body.rows = 6;
  body.maxLength = MAX_BODY;
  body.setAttribute("aria-label", "What happened");
  body.placeholder = "What happened";
  body.addEventListener("input", () => {
    form.body = body.value;
  });

  const category = el("select");
  category.id = "report-category";
  category.setAttribute("aria-label", "Category");
  for (const c of CATEGORIES) {
    const option = el("option", null, c.label);
    option.value = c.id;
    category.append(option);
  }
  category.value = form.category;
  category.addEventListener("change", () => {
    form.category = category.value;
  });

  const list = el("ul");
  const fill = () => list.replaceChildren(...includedItems(form).map((t) => el("li", null, t)));
  fill();
  const details = el("details");
  details.append(el("summary", null, COPY.disclosureLabel), list);

  const names = tick("report-no-machine-names", COPY.machineNames, (checked) => {
    form.includeMachineNames = !checked;
    fill();
  });

  const send = el("button", "btn-primary", "Send");
  send.type = "button";
  send.id = "report-send";
  send.addEventListener("click", async () => {
    send.disabled = true;
    try {
      const s = state || getState();
      const status = s.hostStatus
        ? { viewer: s.viewerStatus, host: s.hostStatus, permissions: s.permissions }
        : undefined;
      let receipt;
      try {
        receipt = await invoke("submit_bug_report", { req: buildReportRequest(form, status) });
      } catch (e) {
        await uiAlert(errorText(e));
        return;
      }
      // Only this report's sheet closes, should the user have moved on.
      closeSheet(sheet.id);
      await showReceipt(receipt);
    } finally {
      send.disabled = false;
    }
  });

  root.append(title, body, category, el("div", "box-sub", COPY.consent), details, names, send);
  return root;
}

export function openBugReportSheet(state) {
  if (openSheetKind() !== null) return;
  // The form lives with the sheet: closing it by any means discards it.
  const form = newReportForm();
  const sheet = { id: null };
  sheet.id = openSheet(COPY.sheetTitle, () => buildSheet(state, form, sheet), null, "bug-report");
}

// Called after each status tick: the viewer window's report button leaves a
// one-shot flag in the backend. A failure is asked again on the next tick.
export async function pollBugReportRequest(state) {
  let wanted;
  try {
    wanted = await invoke("take_bug_report_request");
  } catch {
    return;
  }
  if (wanted === true) openBugReportSheet(state);
}
