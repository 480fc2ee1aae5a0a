// The host service's program-file verdict, shown word for word.

export const SERVICE_ABSENT_STATES = ["not-installed", "unsupported"];

export function serviceBinaryProblem(state) {
  if (!state || SERVICE_ABSENT_STATES.includes(state.remoteLoginServiceState)) return null;
  const report = state.serviceBinaryReport;
  if (!report || report.needs_attention !== true || typeof report.detail !== "string") return null;
  const detail = report.detail.trim();
  return detail === "" ? null : detail;
}
