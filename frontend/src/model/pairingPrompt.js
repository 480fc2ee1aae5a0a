// The approval card's sentence and the noun this machine is called by. The
// peer's names in it are in their drawn form.
import { drawnText } from "./drawnText.js";
import { nameWithShortId } from "./identity.js";

const EXPECTING = "Approve only if you are expecting this device right now.";

const textOf = (v) => (typeof v === "string" && v !== "" ? drawnText(v) : null);

function tailnetClause(t) {
  const node = textOf(t && t.node_name);
  const login = textOf(t && t.login_name);
  const who = login ? ` (${login})` : "";
  let account = null;
  if (t && t.foreign_account === true) account = `a different Tailscale account${who}`;
  else if (t && t.foreign_account === false) account = `the same Tailscale account as this machine${who}`;
  if (node && account) return ` Tailscale says it is ${node}, signed in to ${account}.`;
  if (node) return ` Tailscale says it is ${node}.`;
  if (account) return ` Tailscale says it is signed in to ${account}.`;
  return "";
}

export function pendingPairingPrompt(pp) {
  const asking = nameWithShortId(textOf(pp && pp.client_name) || "A device", pp && pp.client_device_id);
  const compares = !(pp && pp.shows_sas === false);
  let text;
  if (compares) {
    text = `${asking} is asking to pair with this machine. Approve it only if it is showing these same digits:`;
  } else if (pp.origin === "qr") {
    text = `${asking} is asking to pair with this machine. It scanned this machine's QR code, so there are no digits to compare. ${EXPECTING}`;
  } else if (pp.origin === "tailnet") {
    text = `${asking} is asking to pair with this machine over Tailscale.${tailnetClause(pp.tailnet)} ${EXPECTING}`;
  } else {
    text = `${asking} is asking to pair with this machine. There are no digits to compare. ${EXPECTING}`;
  }
  return { text, draft: false };
}

const NOUNS = ["This Mac", "This PC", "This computer"];

export function thisMachineNoun(userAgent) {
  const ua = typeof userAgent === "string" ? userAgent : "";
  if (/linux|x11|cros/i.test(ua)) return "This computer";
  if (/windows/i.test(ua)) return "This PC";
  if (/macintosh|mac os x/i.test(ua)) return "This Mac";
  return "This computer";
}

export function thisMachineNounIsDraft(noun) {
  return !NOUNS.includes(noun);
}

// The code field's text after an edit: at most 6 characters of code. Blanks
// around the code don't count, so a pasted " 123456 " is kept whole (the
// field's own length limit would have cut it to " 12345"); a longer code is
// cut to its first 6 characters.
export const PAIRING_CODE_LENGTH = 6;

export function limitPairingCode(text) {
  const s = typeof text === "string" ? text : "";
  const code = s.trim();
  return code.length > PAIRING_CODE_LENGTH ? code.slice(0, PAIRING_CODE_LENGTH) : s;
}
