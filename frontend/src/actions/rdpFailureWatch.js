// Keeps a failure of a running session visible. Each watch has a number; a
// new watch or stopRdpFailureWatch makes every earlier one stop, so a reply
// that arrives after a newer start is ignored.
import * as rdp from "./rdp.js";

const POLL_MS = 200;
let generation = 0;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function stopRdpFailureWatch() {
  generation += 1;
}

export async function watchRdpFailure(ui, { commands = rdp, delay = () => sleep(POLL_MS) } = {}) {
  generation += 1;
  const mine = generation;
  for (;;) {
    await delay();
    if (mine !== generation) return;
    const state = await commands.rdpSessionState();
    if (mine !== generation) return;
    if (!state) continue;
    if (state.phase === "failed") {
      if (state.failure) ui.failure(state.failure);
      return;
    }
    if (state.phase === "disconnected" || state.phase === "idle") return;
  }
}
