// The power-on readiness checklist: wire checks turned into stages of items
// with compiled-in names, explanations and guides. A check only ever carries
// a token; the tables here decide the words and which guide may open.

export const STAGE_TITLES = {
  1: "Comes back after a power failure",
  2: "Can be powered on remotely from off",
  3: "Reaches a login screen Corvane can use",
  4: "You can sign in",
};
export const OTHER_STAGE_TITLE = "Other checks";
export const KNOWN_STATES = ["ok", "fix", "unknown", "impossible", "info"];
export const KNOWN_FIX_IDS = [
  "win.power_options",
  "win.device_manager",
  "win.bitlocker",
  "corvane.remote_login",
  "tailscale.run_unattended_guide",
];
export const WEB_FIX_IDS = ["tailscale.run_unattended_guide"];
export const ACTION_OPEN = "open";
export const ACTION_COPY = "copy";
export const GLYPH_OPEN = "↗";
export const GLYPH_COPY = "⧉";
export const COPY_TITLE = "Copy the firmware steps — paste them where you can read them offline";
export const COPY_LABEL = "Copy instructions";
export const SESSION_HINT = "Open a session to this machine to fix it.";
export const REFRESH_LABEL = "Re-check now";
export const REFRESH_TITLE = "Read these settings from this machine again";

const FIRMWARE_START =
  "Restart the PC and, while it is starting, press the setup key shown on the very first screen — usually Delete, F2, F10 or Esc.";
const POWER_RESTORE_STEPS = `${FIRMWARE_START} In the setup screens look under the power settings for the option that decides what happens when the power comes back; it is usually named after AC power loss, power-on after power failure, or restore on AC. Set it to power on, or to last state. Save and exit.`;
const WOL_STEPS = `${FIRMWARE_START} In the setup screens look under the power settings for the option that lets the network card switch the PC on, and turn it on. In the same place turn OFF the deep power-saving option (usually named ErP or EuP): it cuts power to the network port while the PC is off, so nothing can reach it. Save and exit.`;
const TAILSCALE_STEPS = [
  "Keep Tailscale connected when nobody is signed in (Windows)",
  "Tailscale for Windows normally disconnects when you sign out. To reach this PC over Tailscale at the sign-in screen, turn on Run unattended on this PC:",
  "1. Right-click the Tailscale icon near the clock.",
  "2. Choose Preferences.",
  "3. Turn on Run unattended.",
  "Windows may ask for an administrator. Without it, Corvane can still reach this PC through the Corvane relay, unless you chose Never use the relay.",
  "Or, in an administrator terminal: tailscale set --unattended",
].join("\n");

const COPY = {
  power_restore_bios: [
    "Power returns after an outage",
    "Corvane cannot read firmware settings. In the BIOS, set “Restore on AC power loss” to Power On (or Last State) so the machine comes back by itself when the power does.",
  ],
  wired_link: [
    "Wired network",
    "Wake-up packets only arrive reliably over Ethernet. On Wi-Fi the adapter is usually off once the machine is, so nothing can reach it.",
  ],
  nic_wake_armed: [
    "Network adapter armed to wake",
    "The adapter has to be allowed to wake the machine. In Device Manager, open the adapter’s Power Management tab and tick “Allow this device to wake the computer”.",
  ],
  nic_pm_blocked: [
    "Adapter power management",
    "When Windows is barred from powering the adapter down, waking from SLEEP fails even though the adapter is armed. In Device Manager, tick “Allow the computer to turn off this device to save power”.",
  ],
  fast_startup: [
    "Fast Startup",
    "With Fast Startup on, “shut down” is really a partial hibernate, and the machine does not reach the off state that a wake-up packet can power on from. Turn it off in Power Options › Choose what the power buttons do.",
  ],
  bios_wol: [
    "Wake-on-LAN in the BIOS",
    "Corvane cannot read firmware settings. In the BIOS, enable Wake on LAN / Power On By PCIe and disable ErP (deep sleep) — ErP cuts power to the network port while the machine is off.",
  ],
  wake_helper: [
    "A helper on the same network",
    "A machine that is off cannot be reached from the internet directly. Another Corvane device on the same network passes the wake-up packet on, so at least one has to be online.",
  ],
  host_service: [
    "Corvane background service",
    "Only the background service can show the Windows sign-in screen. It has to be installed and set to start automatically, or the machine will boot to a screen Corvane cannot see.",
  ],
  bitlocker_preboot: [
    "BitLocker unlock",
    "A BitLocker PIN or password typed before Windows starts stops the boot at a screen no software can reach. TPM-only unlock (or BitLocker off) lets the machine start unattended.",
  ],
  secure_desktop: [
    "Sign-in screen capture",
    "The sign-in screen is a protected desktop. Machines with a single graphics adapter capture it; hybrid/Optimus laptops are not yet proven to.",
  ],
  tailscale_unattended: ["Tailscale stays connected when signed out", ""],
};

// page: the token a row may open; steps: text it may copy; wire: the guide is
// offered only when the host's fix_id names exactly this page.
const GUIDE = {
  power_restore_bios: { page: null, steps: POWER_RESTORE_STEPS },
  bios_wol: { page: null, steps: WOL_STEPS },
  nic_wake_armed: { page: "win.device_manager", steps: "" },
  nic_pm_blocked: { page: "win.device_manager", steps: "" },
  fast_startup: { page: "win.power_options", steps: "" },
  bitlocker_preboot: { page: "win.bitlocker", steps: "" },
  host_service: { page: "corvane.remote_login", steps: "" },
  tailscale_unattended: { page: "tailscale.run_unattended_guide", steps: TAILSCALE_STEPS, wire: true },
};

const PAGE_TITLES = {
  "win.power_options": "Open Power Options",
  "win.device_manager": "Open Device Manager",
  "win.bitlocker": "Open BitLocker settings",
  "corvane.remote_login": "Open Corvane settings",
  "tailscale.run_unattended_guide": "How to turn on Run unattended",
};

export function pageTitle(token) {
  return Object.hasOwn(PAGE_TITLES, token) ? PAGE_TITLES[token] : "Open settings";
}

const openControl = (fixId) => ({ action: ACTION_OPEN, fixId, glyph: GLYPH_OPEN, title: pageTitle(fixId) });

function makeItem(entry, remote) {
  const id = entry.id;
  const state = KNOWN_STATES.includes(entry.state) ? entry.state : "unknown";
  const fixId = typeof entry.fix_id === "string" ? entry.fix_id : "";
  const detail = typeof entry.detail === "string" ? entry.detail : "";
  const copy = Object.hasOwn(COPY, id) ? COPY[id] : null;
  const guide = Object.hasOwn(GUIDE, id) ? GUIDE[id] : null;
  let button = null;
  if (state === "fix") button = remote ? "session" : fixId !== "" ? "fix" : null;
  const withheld = !!(guide && guide.wire && fixId !== guide.page);
  const instructions = guide && !withheld ? guide.steps : "";
  let control = null;
  if (guide && guide.wire) {
    if (!withheld && KNOWN_FIX_IDS.includes(fixId) && (!remote || WEB_FIX_IDS.includes(fixId))) control = openControl(fixId);
  } else if (remote) {
    control = null;
  } else if (button === "fix") {
    control = KNOWN_FIX_IDS.includes(fixId) ? openControl(fixId) : null;
  } else if (!guide) {
    control = null;
  } else if (guide.page && KNOWN_FIX_IDS.includes(guide.page)) {
    control = openControl(guide.page);
  } else if (guide.steps) {
    control = { action: ACTION_COPY, text: guide.steps, glyph: GLYPH_COPY, title: COPY_TITLE };
  }
  return {
    id,
    label: copy ? copy[0] : id,
    explanation: copy ? copy[1] : "",
    state,
    detail,
    fixId,
    button,
    control,
    instructions,
    hint: button === "session" ? SESSION_HINT : null,
    muted: state === "unknown",
  };
}

export function readinessChecklistView(checks, opts = {}) {
  if (!Array.isArray(checks) || checks.length === 0) return null;
  const remote = opts.remote === true;
  const groups = new Map();
  for (const entry of checks) {
    if (!entry || typeof entry !== "object" || Array.isArray(entry)) continue;
    if (typeof entry.id !== "string" || entry.id === "") continue;
    const n = Number(entry.stage);
    const stage = Number.isInteger(n) && n >= 1 && n <= 4 ? n : null;
    if (!groups.has(stage)) groups.set(stage, []);
    groups.get(stage).push(makeItem(entry, remote));
  }
  if (groups.size === 0) return null;
  const stages = [];
  for (const stage of [1, 2, 3, 4, null]) {
    if (!groups.has(stage)) continue;
    stages.push({ stage, title: stage === null ? OTHER_STAGE_TITLE : STAGE_TITLES[stage], items: groups.get(stage) });
  }
  return { stages };
}
