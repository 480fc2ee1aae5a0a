// The element builders and text setters the views share: text goes in as
// textContent, never as markup, and always in its drawn form (drawnText:
// direction controls shown, never applied). Views set text only here.
import { drawnText } from "../model/drawnText.js";

export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text != null) node.textContent = drawnText(text);
  return node;
}

export function button(text, className, onClick) {
  const b = el("button", className, text);
  b.type = "button";
  if (onClick) b.addEventListener("click", onClick);
  return b;
}

// Replaces a node's text.
export function setText(node, text) {
  node.textContent = drawnText(text);
}

// A tooltip.
export function setTitle(node, text) {
  node.title = drawnText(text);
}
