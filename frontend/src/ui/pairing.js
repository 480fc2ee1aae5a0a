// The pairing sheet.
import { openSheet } from "./sheet.js";

export function openPairingSheet() {
  openSheet("Pair a device", () => document.createDocumentFragment(), null, "pairing");
}

export function renderPairingSheet() {}
