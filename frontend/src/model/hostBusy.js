// The two notes of a machine too busy to stream smoothly.

export const HOST_BUSY_NOTE = "This computer is busy with other apps, so a connected viewer's video may stutter.";
export const VIEWER_HOST_BUSY_NOTE = "The computer you're viewing is busy with other apps, so video may stutter.";

export function hostBusyNote(hostStatus) {
  const streaming = !!hostStatus && !!hostStatus.session && hostStatus.session.state === "streaming";
  const abr = hostStatus && hostStatus.media && hostStatus.media.abr;
  return streaming && abr && abr.host_busy === true ? HOST_BUSY_NOTE : null;
}

export function viewerHostBusyNote(viewerHostBusy) {
  return viewerHostBusy && viewerHostBusy.active === true ? VIEWER_HOST_BUSY_NOTE : null;
}
