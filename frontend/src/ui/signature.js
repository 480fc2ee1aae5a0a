// The panes' rebuild rule: a pane keeps the signature of exactly the inputs
// it drew and draws again only when they change, or when its target lost
// what it drew; so a control is never replaced between a press and its
// release.
export function paneSignature() {
  let last = null;
  return {
    // True when `inputs` (a value, or its JSON text) differ from the last
    // drawing's, or `target` is given and holds nothing; the new signature is
    // kept then, and the caller draws.
    changed(inputs, target) {
      const next = typeof inputs === "string" ? inputs : JSON.stringify(inputs);
      if (next === last && (target == null || target.firstChild)) return false;
      last = next;
      return true;
    },
    // Forgets the last drawing: the next call draws.
    reset() {
      last = null;
    },
  };
}
