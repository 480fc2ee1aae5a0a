// The one rule for text a page draws: a peer's or a file's text (a device's
// name, a host's file names, an imported connection's user and host) may
// carry bidirectional embeddings, overrides and isolates that would reorder
// what is drawn around them ("…\u202Egnp.exe" shown as "…exe.png"). Drawn,
// each of them shows as U+FFFD; commands keep the text as it came. Every
// text the views set goes through it (ui/dom.js).
const BIDI_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;

export const drawnText = (text) => String(text ?? "").replace(BIDI_CONTROLS, "\uFFFD");
export const hasBidiControls = (text) => /[\u202A-\u202E\u2066-\u2069]/.test(String(text ?? ""));
