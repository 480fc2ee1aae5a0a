// The jump-host record the page sends, and the trust step that shows the
// jump host's key before any authentication is sent.
import { RDP_COPY } from "./rdpCopy.js";
import { parseAddress } from "./rdpDevice.js";

const SSH_PORT = 22;

// The "jump" argument of rdp_ssh_host_key and the request's reach_via_ssh,
// or {error}. An address without a port takes the SSH port, not the RDP one.
export function sshJump(address, username, kind, path, rememberPassword) {
  const parsed = parseAddress(address);
  const user = String(username ?? "").trim();
  const keyPath = String(path ?? "").trim();
  if (parsed.error || user === "" || (kind === "key_file" && keyPath === "")) {
    return { error: RDP_COPY.sshInvalidSettings };
  }
  const typed = String(address).trim();
  const bare = typed === parsed.host || typed === `[${parsed.host}]`;
  return {
    host: parsed.host,
    port: bare ? SSH_PORT : parsed.port,
    username: user,
    auth: kind === "key_file" ? { kind: "key_file", path: keyPath } : { kind },
    remember_password: kind !== "agent" && !!rememberPassword,
  };
}

// Asks the jump host's key and, unless it is pinned already, the user's
// trust; fills the request's accepted fingerprint and generation. Answers
// false when the user refuses or the sheet was closed.
export async function trustSsh(req, { probe, confirm, cancelled }) {
  if (!req.reach_via_ssh) return true;
  const jump = req.reach_via_ssh;
  const view = await probe(req.profile_id, jump);
  if (cancelled()) return false;
  if (!view.pinned) {
    const question = `${RDP_COPY.sshTrustBody}\n\n${jump.username}@${jump.host}:${jump.port}\n${view.fingerprint}`;
    if (!(await confirm(question))) return false;
  }
  if (cancelled()) return false;
  req.ssh_accept_fingerprint = view.fingerprint;
  req.ssh_setup_generation = view.generation;
  return true;
}
