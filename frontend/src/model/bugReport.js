// The problem report: its fixed texts, categories, the request handed to the
// backend and what each receipt tells the user. Every outcome after the save
// reads as sent or saved; a report is never said to be lost, and one the
// server refused is never said to be on its way.

export const COPY = Object.freeze({
  entry: "Report a problem",
  sheetTitle: "What went wrong?",
  sheetPrompt: "Tell us what you were doing and what you expected.",
  consent:
    "We'll attach the last 15 minutes of Corvane's own diagnostic log and this session's connection stats. Pairing codes, clipboard contents and your file paths are removed before anything is sent. Nothing from your screen is included.",
  disclosureLabel: "What's included",
  success: "Thanks — your report was sent.",
  offline: "Saved. We'll send it next time Corvane connects.",
  saved: "Saved on this computer. We couldn't send it automatically — the file is here for you.",
  refused:
    "The report server refused it: this computer is not authorised to send reports. It is saved on this computer and Corvane will try again at its next start — the file is here for you.",
  machineNames: "Don't include machine names",
});

export const CATEGORIES = Object.freeze([
  Object.freeze({ id: "video_quality", label: "Video quality" }),
  Object.freeze({ id: "audio", label: "Audio" }),
  Object.freeze({ id: "connection", label: "Connection" }),
  Object.freeze({ id: "input_control", label: "Input/control" }),
  Object.freeze({ id: "crash_or_freeze", label: "Crash or freeze" }),
  Object.freeze({ id: "something_else", label: "Something else" }),
]);

export const MAX_TITLE = 120;
export const MAX_BODY = 2000;

const isRecord = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

export function newReportForm() {
  return { title: "", body: "", category: CATEGORIES[0].id, consentLog: true, includeMachineNames: true };
}

export function validCategory(id) {
  return CATEGORIES.some((c) => c.id === id) ? id : "something_else";
}

export function includedItems({ consentLog = true, includeMachineNames = true } = {}) {
  const items = [
    "What you typed above",
    "Corvane's version and this machine's OS and processor type",
    "This device's Corvane id (not your email address)",
    "The connection diagnostics Corvane already shows you",
    "The remote power-on readiness checklist and Corvane's permission checks",
  ];
  if (consentLog !== false) items.push("The last 15 minutes of Corvane's own log, with secrets removed");
  items.push(
    includeMachineNames === false
      ? "No display or machine names (you unticked them)"
      : "Your display and machine names",
  );
  return items;
}

const cut = (v, max) => (typeof v === "string" ? v.slice(0, max) : "");

// The request the backend reads, under exactly these names. There is no crash
// report on this system to attach, so none is ever asked for.
export function buildReportRequest(form, status) {
  const f = isRecord(form) ? form : {};
  const s = isRecord(status) ? status : {};
  const viewer = isRecord(s.viewer) ? s.viewer : {};
  const host = isRecord(s.host) ? s.host : {};
  const sessionId = viewer.session_id ?? null;
  const transport = viewer.transport ?? null;
  const wake = isRecord(host.wake_readiness) ? host.wake_readiness : {};
  return {
    title: cut(f.title, MAX_TITLE),
    body: cut(f.body, MAX_BODY),
    category: validCategory(f.category),
    consent_log: f.consentLog !== false,
    consent_crash: false,
    include_machine_names: f.includeMachineNames !== false,
    diagnostics_text: typeof viewer.diagnostics_text === "string" ? viewer.diagnostics_text : "",
    session: sessionId !== null || transport !== null ? { session_id: sessionId, transport } : null,
    readiness: Array.isArray(wake.checklist) ? wake.checklist : [],
    permissions: isRecord(s.permissions) ? s.permissions : {},
  };
}

export function receiptMessage(receipt) {
  const outcome = isRecord(receipt) ? receipt.outcome : undefined;
  if (outcome === "accepted") return COPY.success;
  if (outcome === "rejected") return COPY.saved;
  // Refused for want of credentials: saved, and not "sent later" as if the
  // server had only been out of reach.
  if (outcome === "unauthorized") return COPY.refused;
  return COPY.offline;
}

export function offersLocalFile(receipt) {
  return (
    isRecord(receipt) &&
    typeof receipt.saved_path === "string" &&
    receipt.saved_path !== "" &&
    receipt.outcome !== "accepted"
  );
}
