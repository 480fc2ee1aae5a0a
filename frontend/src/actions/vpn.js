// A VPN connection brought up before an RDP connection, and its stop.
import { invoke } from "../bridge.js";

const VPN_TIMEOUT_MS = 90_000;
const POLL_MS = 100;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function beginVpn(profileId, target, credentials, isCancelled, staticOtp, { now = () => Date.now(), delay = () => sleep(POLL_MS) } = {}) {
  await invoke("vpn_begin", { profileId, target, staticOtp });
  const deadline = now() + VPN_TIMEOUT_MS;
  while (now() < deadline) {
    if (isCancelled()) throw new Error("DRAFT: VPN connection cancelled.");
    const reply = await invoke("vpn_poll");
    const state = reply && reply.state;
    if (state === "connected") return;
    if (state === "password" || state === "private_key" || state === "otp") {
      const values = credentials(reply);
      try {
        await invoke("vpn_credentials", values);
      } finally {
        values.username = "";
        values.password = "";
        values.otp = null;
      }
    } else if (state !== "starting") {
      throw new Error("DRAFT: VPN connection failed.");
    }
    await delay();
  }
  throw new Error("DRAFT: VPN connection timed out.");
}

export function stopVpn() {
  return invoke("vpn_disconnect");
}
