// The transfer window's entry: mounts the page and starts its two polls,
// which run as long as the window exists.
import { mountTransferWindow, pollTransferEvents, pollViewerStatus } from "./ui/transfer.js";

const EVENT_TICK_MS = 500;
const STATUS_TICK_MS = 2000;

function boot() {
  const root = document.getElementById("transfer-root");
  if (!root) return;
  mountTransferWindow(root);
  pollViewerStatus();
  setInterval(() => pollTransferEvents(), EVENT_TICK_MS);
  setInterval(() => pollViewerStatus(), STATUS_TICK_MS);
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", boot, { once: true });
else boot();
