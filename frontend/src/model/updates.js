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
