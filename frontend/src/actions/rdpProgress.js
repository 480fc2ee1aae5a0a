// Follows a started session to its first pixels and answers the server's
// questions (certificate, password) through the page's sheets. A human
// decision does not use up the connection's time.
import * as rdp from "./rdp.js";
import { RDP_COPY } from "../model/rdpCopy.js";

const CONNECT_TIMEOUT_MS = 120_000;
const POLL_MS = 200;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// True when the desktop is connected.
export async function driveRdpStart(profileId, ui, { commands = rdp, delay = () => sleep(POLL_MS), now = () => Date.now() } = {}) {
  let deadline = now() + CONNECT_TIMEOUT_MS;
  while (now() < deadline) {
    const state = (await commands.rdpSessionState()) || {};
    if (state.phase === "connected") return true;
    if (state.phase === "failed" || state.phase === "disconnected") {
      if (state.failure) ui.failure(state.failure);
      return false;
    }
    if (state.certificate) {
      const accepted = await ui.certificate(profileId, state.certificate);
      const sent = await commands.decideRdpCertificate(accepted);
      if (!sent || !accepted) {
        await commands.endRdpSession();
        return false;
      }
      deadline = now() + CONNECT_TIMEOUT_MS;
    } else if (state.needs_password) {
      let password = await ui.password();
      const sent = password !== null && (await commands.supplyRdpPassword(password));
      password = null;
      if (!sent) {
        await commands.endRdpSession();
        return false;
      }
      deadline = now() + CONNECT_TIMEOUT_MS;
    }
    await delay();
  }
  await commands.endRdpSession();
  ui.failure(RDP_COPY.importConnectTimeout);
  return false;
}
