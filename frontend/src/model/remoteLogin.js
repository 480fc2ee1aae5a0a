// The host service state: whether a background service, where remote login at
// the sign-in screen is supported, hosts this machine instead of the app.

export const REMOTE_LOGIN_START_LABEL = "Start the service";
export const REMOTE_LOGIN_NOT_RUNNING_TEXT =
  "Remote login is on but the Corvane background service is not running — this machine is not hosting.";
export const REMOTE_LOGIN_UNCLEAR_TEXT = "Corvane could not check its background service, so this machine may not be hosting.";

export function serviceOwnsHosting(state) {
  return (
    !!state &&
    state.remoteLoginSupported === true &&
    (state.remoteLoginServiceState === "running" || state.remoteLoginServiceState === "unknown")
  );
}

export function updateInstallInFlight(state) {
  return !!state && !!state.updateStatus && state.updateStatus.state === "downloading";
}

export function remoteLoginHostingProblem(state) {
  if (!state || state.remoteLoginSupported !== true) return null;
  if (updateInstallInFlight(state)) return null;
  if (state.remoteLoginEnabled === true && state.remoteLoginServiceState === "installed-not-running") {
    return REMOTE_LOGIN_NOT_RUNNING_TEXT;
  }
  if (state.remoteLoginServiceState === "unknown") return REMOTE_LOGIN_UNCLEAR_TEXT;
  return null;
}

export function remoteLoginNotHosting(state) {
  return remoteLoginHostingProblem(state) === REMOTE_LOGIN_NOT_RUNNING_TEXT;
}
