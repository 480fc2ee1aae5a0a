// The page's one state object. Every write goes through setState, and every
// setState runs one full render pass through the subscribers.

const state = {
  section: "devices",
  selectedKey: "this-machine",
  hostStatus: null,
  viewerStatus: null,
  history: [],
  nicknameDraft: null,
  selectedSessionKey: null,
  pairOffer: null,
  waking: null,
  wakeReady: null,
  presenceRefresh: null,
  tailnetPeers: null,
  viewerHostBusy: null,
  tailnetConnecting: null,
  updateStatus: null,
  whatsNew: null,
  versions: [],
  permissions: null,
  dismissedHostError: null,
  dismissedViewerError: null,
  compact: false,
  settings: null,
  stableDesktopSupported: false,
  autostart: false,
  hostOnLaunch: false,
  stableDesktop: false,
  closeToTray: true,
  autoUpdateWhenIdle: true,
  autoUpdateCountdown: null,
  autoUpdateActivity: null,
  menuBarOnlySupported: false,
  menuBarOnly: false,
  remoteLoginSupported: false,
  remoteLoginEnabled: false,
  remoteLoginServiceState: "unknown",
  serviceBinaryReport: null,
  devToolsOpen: false,
  selfTest: null,
  relayUrlDraft: null,
  selfTestHost: null,
};

const subscribers = new Set();

export function getState() {
  return state;
}

export function setState(patch) {
  Object.assign(state, patch);
  for (const fn of [...subscribers]) fn(state);
}

export function subscribe(fn) {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}
