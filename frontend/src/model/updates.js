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
