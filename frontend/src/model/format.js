// Number and time formats shared by the panes.

export function duration(seconds) {
  const total = Math.max(0, Math.floor(Number(seconds) || 0));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (n) => String(n).padStart(2, "0");
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

export function countdown(expiresAtUnix, nowUnix) {
  const left = Math.floor(expiresAtUnix - nowUnix);
  return !(left > 0) ? "Expired" : `${duration(left)} left`;
}

export function throughput(kbps) {
  return (Number(kbps) / 8000).toFixed(1);
}

const plural = (n, unit) => `${n} ${unit}${n === 1 ? "" : "s"} ago`;

export function relativeTime(thenUnix, nowUnix) {
  const secs = Math.max(0, Math.floor(nowUnix - thenUnix));
  if (secs < 60) return "Just now";
  if (secs < 3600) return plural(Math.floor(secs / 60), "minute");
  if (secs < 86400) return plural(Math.floor(secs / 3600), "hour");
  return plural(Math.floor(secs / 86400), "day");
}

const MONTHS = [
  "January",
  "February",
  "March",
  "April",
  "May",
  "June",
  "July",
  "August",
  "September",
  "October",
  "November",
  "December",
];

export function absoluteDate(unixSecs) {
  const d = new Date(unixSecs * 1000);
  return `${d.getDate()} ${MONTHS[d.getMonth()]} ${d.getFullYear()}`;
}
