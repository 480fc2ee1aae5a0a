// What the page says about an imported .rdp file, and where a dropped file
// landed.
import { RDP_COPY as C } from "./rdpCopy.js";

// The imported settings and skipped fields, one line each ("" without
// imported options).
export function importNotes(options, display) {
  if (!options) return "";
  const lines = [...(options.warnings ?? [])];
  if (options.gateway_hostname) {
    lines.push(`${C.importGateway}: ${options.gateway_hostname}. ${C.importGatewayUnsupported}`);
  }
  if (options.screen_mode != null) {
    const mode = options.screen_mode === 2 ? C.importFullscreen : C.importWindowed;
    const applied = display && display.screen_mode === options.screen_mode;
    lines.push(`${C.importScreen}: ${mode}.${applied ? "" : ` ${C.importNotApplied}`}`);
  }
  if (options.audio_mode != null) {
    const names = [C.importAudioLocal, C.importAudioRemote, C.importAudioOff];
    const audio = names[options.audio_mode] ?? String(options.audio_mode);
    lines.push(`${C.importAudio}: ${audio}. ${C.importNotApplied}`);
  }
  if (options.redirect_clipboard != null) {
    const on = options.redirect_clipboard ? C.importOn : C.importOff;
    lines.push(`${C.importClipboard}: ${on}. ${C.importNotApplied} ${C.importClipboardGlobal}`);
  }
  return lines.join("\n");
}

// Whether a drop at `position` (device pixels) lies in `rect` (CSS pixels),
// edges included.
export function dropInsideList(position, rect, scale) {
  if (!position || !rect || !(scale > 0)) return false;
  const x = position.x / scale;
  const y = position.y / scale;
  return x >= rect.left && x <= rect.right && y >= rect.top && y <= rect.bottom;
}
