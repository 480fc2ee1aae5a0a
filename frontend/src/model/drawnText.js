// Bidirectional controls in a peer's text (a host's file names, a device's
// name) would reorder what is drawn around them: the drawn form shows each as
// U+FFFD, while commands keep the text as it came.
const BIDI_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;

export const drawnText = (text) => String(text ?? "").replace(BIDI_CONTROLS, "\uFFFD");
export const hasBidiControls = (text) => /[\u202A-\u202E\u2066-\u2069]/.test(String(text ?? ""));
