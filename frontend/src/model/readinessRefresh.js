// When this machine's readiness is collected again: once on the first window
// focus after a fix page opened, and every ten minutes while its panel shows.

export const PERIODIC_MS = 600000;

let fixOpened = false;

export function noteFixOpened() {
  fixOpened = true;
}

export function focusShouldCollect() {
  const owed = fixOpened;
  fixOpened = false;
  return owed;
}

export function readinessPanelVisible(state) {
  return !!state && state.section === "devices" && state.selectedKey === "this-machine" && !state.compact;
}

export function startReadinessRefresh({ collect, getState, on, every }) {
  on(() => {
    if (focusShouldCollect()) collect();
  });
  every(() => {
    if (readinessPanelVisible(getState())) collect();
  }, PERIODIC_MS);
}
