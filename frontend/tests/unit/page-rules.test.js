// Rules of the main page that a one-line change would break without any
// other test noticing, run on the small fake page.
import test from "node:test";
import assert from "node:assert/strict";
import { installPage, answerDialogs } from "./fakeDom.js";
import { fakeInvoke, settle } from "./fakes.js";
import { getState, setState } from "../../src/state.js";
import { renderBanners } from "../../src/ui/banners.js";
import { renderUpdates } from "../../src/ui/updates.js";
import { hostingToggle } from "../../src/ui/hostingSwitch.js";
import { lastPairingCard, LAST_PAIRING_TTL_S } from "../../src/ui/pairing.js";

function page(table = {}) {
  const doc = installPage();
  const invoke = fakeInvoke(table);
  globalThis.__CORVANE__ = { invoke };
  return { doc, invoke, dialogs: answerDialogs(doc) };
}

const buttons = (root) => root.querySelectorAll("button").map((b) => b.textContent);

test("the banner strip draws again when only a banner's words change", () => {
  const { doc } = page();
  setState({ updateStatus: { state: "available", latest: "2.0" } });
  renderBanners();
  const strip = doc.getElementById("banners");
  assert.equal(strip.querySelector("[data-banner=update] span").textContent, "Version 2.0 is available.");
  setState({ updateStatus: { state: "available", latest: "2.1" } });
  renderBanners();
  assert.equal(strip.querySelector("[data-banner=update] span").textContent, "Version 2.1 is available.");
  setState({ updateStatus: null });
});

test("a copy its package manager installed offers no install of any version", () => {
  const { doc } = page();
  const status = { state: "available", current: "1.0", latest: "2.0", notes: "Faster." };
  setState({ section: "updates", versions: [{ version: "2.0" }, { version: "1.5" }], whatsNew: null });
  setState({ updateStatus: { ...status, package_managed: false } });
  renderUpdates();
  const inspector = doc.getElementById("inspector");
  assert.deepEqual(buttons(inspector).filter((t) => t.startsWith("Install")), ["Install and restart", "Install", "Install"]);
  setState({ updateStatus: { ...status, package_managed: true } });
  renderUpdates();
  assert.deepEqual(buttons(inspector).filter((t) => t.startsWith("Install")), []);
  assert.equal(inspector.textContent.includes("1.5"), true, "the versions are still listed");
  setState({ section: "devices", updateStatus: null, versions: [] });
  renderUpdates();
});

test("hosting turned off, then on again", async () => {
  const { invoke } = page({ stop_host: null, start_host_accepting: "starting" });
  const off = hostingToggle({ accepting: true }, getState()).toggle;
  document.body.append(off);
  off.click();
  await settle();
  // The poll's rebuild shows the switch off; pressed again, hosting starts.
  const on = hostingToggle({ accepting: false }, getState()).toggle;
  document.body.append(on);
  assert.equal(on.disabled, false);
  on.click();
  await settle();
  assert.deepEqual(invoke.calls.map((c) => c.cmd), ["stop_host", "start_host_accepting"]);
});

test("the last pairing's card shows for exactly 600 s", () => {
  page();
  assert.equal(LAST_PAIRING_TTL_S, 600);
  const hs = (at) => ({ last_pairing: { sas: "123 456", at_unix: at, client_name: "Phone", client_device_id: "d1" } });
  assert.notEqual(lastPairingCard(hs(1000), 1600), null, "600 s after: still shown");
  assert.equal(lastPairingCard(hs(1000), 1601), null, "601 s after: gone");
  assert.equal(lastPairingCard({ last_pairing: { sas: "", at_unix: 1000 } }, 1000), null);
});
