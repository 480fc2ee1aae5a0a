export function view(text) {
  return `${text} (ready)`;
}
