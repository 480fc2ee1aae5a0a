// One wrapper per RDP command, each with its failure rule: reading actions
// never alert, changing actions alert with their prefix and answer false or
// null. Passwords are handed to one invoke and never kept.
import { invoke, uiAlert, uiConfirm, errorText } from "../bridge.js";
import { RDP_COPY } from "../model/rdpCopy.js";
import { connectRequest } from "../model/rdpDevice.js";
import { trustSsh } from "../model/sshTunnel.js";

export async function listRdpProfiles() {
  try {
    const list = await invoke("rdp_list_profiles");
    return Array.isArray(list) ? list : [];
  } catch {
    return [];
  }
}

export async function rdpAvailable() {
  try {
    return (await invoke("rdp_available")) !== false;
  } catch {
    return true;
  }
}

export async function rdpCredentialStoreStatus() {
  try {
    return await invoke("rdp_credential_store_status");
  } catch {
    return { available: false, unavailable_reason: RDP_COPY.credStoreUnavailable };
  }
}

// Checks the form, lets the user trust the jump host, then starts the
// session. The RdpConnectAccepted, or null when refused or cancelled.
export async function startRdpSession(form, cancelled) {
  const req = connectRequest(form);
  if (req.error) {
    form.password = "";
    form.sshPassword = "";
    await uiAlert(req.error);
    return null;
  }
  try {
    const probe = (profileId, jump) => invoke("rdp_ssh_host_key", { profileId, jump });
    if (!(await trustSsh(req, { probe, confirm: uiConfirm, cancelled }))) return null;
    if (cancelled()) return null;
    return await invoke("rdp_start_session", { req });
  } catch (e) {
    await uiAlert(`${RDP_COPY.sheetTitle}: ${errorText(e)}`);
    return null;
  } finally {
    req.password = null;
    req.ssh_password = null;
    form.sshPassword = "";
    if (Object.hasOwn(form, "password")) form.password = "";
  }
}

export async function rdpSessionState() {
  try {
    return await invoke("rdp_session_state");
  } catch {
    return null;
  }
}

// A changing command: true on success, else the alert and false.
async function change(cmd, args, prefix) {
  try {
    await invoke(cmd, args);
    return true;
  } catch (e) {
    await uiAlert(`${prefix}${errorText(e)}`);
    return false;
  }
}

export function decideRdpCertificate(accept) {
  return change("rdp_certificate_decision", { accept }, `${RDP_COPY.certSheetTitle}: `);
}

export function supplyRdpPassword(password) {
  return change("rdp_supply_password", { password }, `${RDP_COPY.fieldPassword}: `);
}

export async function endRdpSession() {
  try {
    await invoke("rdp_end_session");
    return true;
  } catch {
    return false;
  }
}

export function pinRdpCertificate(profileId, fingerprintHex) {
  return change("rdp_pin_certificate", { profileId, fingerprintHex }, "Could not save the fingerprint: ");
}

export async function forgetRdpCertificate(profileId) {
  const question = `${RDP_COPY.certForgetPinConfirmTitle}\n\n${RDP_COPY.certForgetPinConfirmBody}`;
  if (!(await uiConfirm(question))) return false;
  return change("rdp_forget_certificate", { profileId, confirmed: true }, "Could not forget the fingerprint: ");
}

export function forgetRdpPassword(profileId) {
  return change("rdp_forget_password", { profileId }, "Could not forget the password: ");
}

export async function deleteRdpProfile(profileId, profileName) {
  if (!(await uiConfirm(`${RDP_COPY.profileDelete}: ${profileName}?`))) return false;
  return change("rdp_delete_profile", { profileId }, "Could not remove it: ");
}

// The imported profile, or null. A null path lets the backend ask for the
// file.
export async function importRdpFile(path = null) {
  try {
    return await invoke("rdp_import_file", { path });
  } catch (e) {
    await uiAlert(typeof e === "string" ? e : RDP_COPY.importFailed);
    return null;
  }
}
