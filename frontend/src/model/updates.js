// Decisions about updates shared by the Updates pane and the banners.

export function autoUpdateActivityText(activity) {
  if (!activity || typeof activity.state !== "string") return null;
  const v = typeof activity.version === "string" && activity.version !== "" ? `version ${activity.version}` : "an update";
  switch (activity.state) {
    case "downloading":
      return `Corvane is downloading ${v}. It will install and restart when this machine is idle.`;
    case "installing":
      return `Corvane is installing ${v} and will restart.`;
    case "deferred:session":
      return `Corvane will install ${v} when this session ends.`;
    case "failed":
      return `Corvane could not install ${v}. It will try again later.`;
    default:
      return null;
  }
}

export function updateAvailable(updateStatus) {
  return (
    !!updateStatus &&
    (updateStatus.state === "available" || updateStatus.state === "ready") &&
    typeof updateStatus.latest === "string" &&
    updateStatus.latest !== ""
  );
}

export function isUpdateAvailable(status) {
  return !!status && (status.state === "available" || status.state === "ready");
}

export function updateHeadline(status) {
  if (!status) return "Update state unknown";
  if (isUpdateAvailable(status) && status.latest) return `Version ${status.latest} is available`;
  if (status.state === "error") return "Could not check for updates";
  if (status.state === "checking") return "Checking for updates…";
  if (status.state === "downloading") return "Downloading…";
  if (status.state === "up-to-date") return `Corvane Desktop ${status.current} is up to date`;
  return `Corvane Desktop ${status.current}`;
}

function compareVersions(a, b) {
  const pa = String(a).split(".").map((x) => Number(x) || 0);
  const pb = String(b).split(".").map((x) => Number(x) || 0);
  for (let i = 0; i < Math.max(pa.length, pb.length); i += 1) {
    const d = (pb[i] || 0) - (pa[i] || 0);
    if (d !== 0) return d;
  }
  return 0;
}

export function sortVersions(entries) {
  if (!Array.isArray(entries)) return [];
  return [...entries].sort((x, y) => compareVersions(x && x.version, y && y.version));
}

// Release notes are Markdown written by whoever publishes a release: their
// headings ("#" to "######"), bullet lists ("-", "*", "+") and numbered lists
// become text blocks the pane draws as headings, lists and paragraphs, each
// as plain text. Consecutive lines of a paragraph keep their line breaks.
// Anything else, inline markers included, stays the text it is.
export function noteBlocks(text) {
  const blocks = [];
  let para = null;
  let list = null;
  const flush = () => {
    if (para) blocks.push({ kind: "paragraph", text: para.join("\n") });
    if (list) blocks.push(list);
    para = null;
    list = null;
  };
  for (const raw of String(text ?? "").split(/\r?\n/)) {
    const line = raw.trimEnd();
    const heading = /^ {0,3}(#{1,6})[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$/.exec(line);
    const bullet = /^ {0,3}([-*+]|\d{1,9}[.)])[ \t]+(.*)$/.exec(line);
    if (line.trim() === "") {
      flush();
    } else if (heading) {
      flush();
      blocks.push({ kind: "heading", level: heading[1].length, text: heading[2] });
    } else if (bullet) {
      const ordered = /\d/.test(bullet[1]);
      if (para || (list && list.ordered !== ordered)) flush();
      if (!list) list = { kind: "list", ordered, items: [] };
      list.items.push(bullet[2]);
    } else if (list && /^[ \t]+\S/.test(raw)) {
      // An indented line carries on the list item above it.
      list.items[list.items.length - 1] += ` ${line.trim()}`;
    } else {
      if (list) flush();
      if (!para) para = [];
      para.push(line.trim());
    }
  }
  flush();
  return blocks;
}

// Why the last check failed, in words, where the reason is one a person can
// act on; null otherwise (the headline alone says the check failed).
export const NO_SIGNING_KEY_ERROR = "no update signing key is configured";
export function updateErrorText(status) {
  if (!status || status.state !== "error") return null;
  if (status.error === NO_SIGNING_KEY_ERROR) {
    return "This build of Corvane has no update signing key, so it cannot check for updates: without the key it could not tell a genuine update from a forged one. Builds from the Corvane releases carry the key; a build of your own needs its update-public-key setting.";
  }
  return null;
}
