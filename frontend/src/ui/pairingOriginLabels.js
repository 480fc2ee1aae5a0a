// How a pairing was made, in words. Nothing here invents an origin.

export const ORIGIN_QR = "qr";
export const ORIGIN_CODE = "code";
export const ORIGIN_TAILNET = "tailnet";
export const ORIGIN_UNKNOWN = "unknown";

const LABELS = { [ORIGIN_QR]: "QR", [ORIGIN_CODE]: "Code", [ORIGIN_TAILNET]: "Tailnet" };

export function pairingOriginLabel(origin) {
  if (typeof origin !== "string") return "";
  const key = origin.trim().toLowerCase();
  return Object.hasOwn(LABELS, key) ? LABELS[key] : "";
}

export function hasPairingOrigin(origin) {
  return pairingOriginLabel(origin) !== "";
}
