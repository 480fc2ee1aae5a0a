// Follows a started session to its first pixels and answers the server's
// questions (certificate, password) through the page's sheets. A human
// decision does not use up the connection's time, but a question nobody
// answers within QUESTION_TIMEOUT_MS ends the attempt: the server and the
// session window would otherwise wait for it for ever.
import * as rdp from "./rdp.js";
import { RDP_COPY } from "../model/rdpCopy.js";

const CONNECT_TIMEOUT_MS = 120_000;
export const QUESTION_TIMEOUT_MS = 300_000;
const POLL_MS = 200;
const UNANSWERED = Symbol("unanswered");

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const realTimers = { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (id) => clearTimeout(id) };

// The answer of `ask(signal)`, or UNANSWERED after `ms`; the question is
// withdrawn (its signal aborted) once it is no longer wanted.
async function within(ask, ms, timers) {
  const controller = new AbortController();
  let timer;
  const expired = new Promise((resolve) => {
    timer = timers.setTimeout(() => resolve(UNANSWERED), ms);
  });
  try {
    return await Promise.race([ask(controller.signal), expired]);
  } finally {
    timers.clearTimeout(timer);
    controller.abort();
  }
}

// True when the desktop is connected.
export async function driveRdpStart(
  profileId,
  ui,
  { commands = rdp, delay = () => sleep(POLL_MS), now = () => Date.now(), timers = realTimers, questionMs = QUESTION_TIMEOUT_MS } = {},
) {
  const unanswered = async () => {
    await commands.endRdpSession();
    ui.failure(RDP_COPY.importConnectTimeout);
    return false;
  };
  let deadline = now() + CONNECT_TIMEOUT_MS;
  while (now() < deadline) {
    const state = (await commands.rdpSessionState()) || {};
    if (state.phase === "connected") return true;
    if (state.phase === "failed" || state.phase === "disconnected") {
      if (state.failure) ui.failure(state.failure);
      return false;
    }
    if (state.certificate) {
      const accepted = await within((signal) => ui.certificate(profileId, state.certificate, signal), questionMs, timers);
      if (accepted === UNANSWERED) return unanswered();
      const sent = await commands.decideRdpCertificate(accepted);
      if (!sent || !accepted) {
        await commands.endRdpSession();
        return false;
      }
      deadline = now() + CONNECT_TIMEOUT_MS;
    } else if (state.needs_password) {
      let password = await within((signal) => ui.password(signal), questionMs, timers);
      if (password === UNANSWERED) return unanswered();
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
