// A small page for the views' unit tests: elements with children, ids,
// classes, attributes, text, focus and events, and the simple selectors the
// views use (tag, #id, .class, [attr], [attr="v"], :not(...), descendant
// lists and comma lists). installPage() puts a document on globalThis with
// the main page's sheet and modal markup.

class FakeEvent {
  constructor(type, init = {}) {
    this.type = type;
    Object.assign(this, init);
    this.defaultPrevented = false;
    this.propagationStopped = false;
  }
  preventDefault() {
    this.defaultPrevented = true;
  }
  stopPropagation() {
    this.propagationStopped = true;
  }
}

class Node {
  constructor(doc) {
    this.ownerDocument = doc;
    this.parentNode = null;
    this.childNodes = [];
    this.listeners = [];
  }
  // Connected: reaching the document through the parents.
  get isConnected() {
    for (let n = this; n; n = n.parentNode) if (n === this.ownerDocument) return true;
    return false;
  }
  get children() {
    return this.childNodes.filter((c) => c instanceof Element);
  }
  get firstChild() {
    return this.childNodes[0] || null;
  }
  get lastChild() {
    return this.childNodes[this.childNodes.length - 1] || null;
  }
  get textContent() {
    return this.childNodes.map((c) => c.textContent).join("");
  }
  set textContent(value) {
    this.replaceChildren();
    if (value !== "" && value != null) this.append(String(value));
  }
  adopt(child) {
    const node = typeof child === "string" ? new Text(this.ownerDocument, child) : child;
    if (node instanceof Fragment) return node.childNodes.splice(0).flatMap((c) => this.adopt(c));
    if (node.parentNode) node.remove();
    node.parentNode = this;
    return [node];
  }
  append(...items) {
    for (const item of items) this.childNodes.push(...this.adopt(item));
  }
  appendChild(item) {
    this.append(item);
    return item;
  }
  insertBefore(item, ref) {
    if (ref == null) return this.appendChild(item);
    ref.before(item);
    return item;
  }
  prepend(...items) {
    const nodes = items.flatMap((i) => this.adopt(i));
    this.childNodes.unshift(...nodes);
  }
  replaceChildren(...items) {
    for (const c of this.childNodes) c.parentNode = null;
    this.childNodes = [];
    this.append(...items);
  }
  remove() {
    if (!this.parentNode) return;
    const list = this.parentNode.childNodes;
    list.splice(list.indexOf(this), 1);
    this.parentNode = null;
  }
  insertAt(offset, items) {
    const parent = this.parentNode;
    const nodes = items.flatMap((i) => (i === this ? [] : parent.adopt(i)));
    parent.childNodes.splice(parent.childNodes.indexOf(this) + offset, 0, ...nodes);
  }
  after(...items) {
    if (this.parentNode) this.insertAt(1, items);
  }
  before(...items) {
    if (this.parentNode) this.insertAt(0, items);
  }
  replaceWith(...items) {
    if (!this.parentNode) return;
    this.insertAt(1, items);
    this.remove();
  }
  contains(other) {
    for (let n = other; n; n = n.parentNode) if (n === this) return true;
    return false;
  }
  addEventListener(type, fn, opts) {
    const once = typeof opts === "object" && opts && opts.once;
    const capture = opts === true || (typeof opts === "object" && opts && !!opts.capture);
    this.listeners.push({ type, fn, once, capture });
  }
  removeEventListener(type, fn, opts) {
    const capture = opts === true || (typeof opts === "object" && opts && !!opts.capture);
    const at = this.listeners.findIndex((l) => l.type === type && l.fn === fn && l.capture === capture);
    if (at >= 0) this.listeners.splice(at, 1);
  }
  fire(ev, capture) {
    for (const l of [...this.listeners]) {
      if (l.type !== ev.type || l.capture !== capture) continue;
      if (l.once) this.removeEventListener(l.type, l.fn, l.capture);
      ev.currentTarget = this;
      l.fn.call(this, ev);
    }
  }
  // Capture from the document down, then bubbling up (every event bubbles).
  dispatchEvent(ev) {
    ev.target = ev.target || this;
    const path = [];
    for (let n = this; n; n = n.parentNode) path.unshift(n);
    const doc = this.ownerDocument;
    if (path[0] !== doc) path.unshift(doc);
    for (const n of path) {
      n.fire(ev, true);
      if (ev.propagationStopped) return !ev.defaultPrevented;
    }
    for (const n of path.reverse()) {
      n.fire(ev, false);
      if (ev.propagationStopped) break;
    }
    return !ev.defaultPrevented;
  }
  querySelectorAll(selector) {
    const out = [];
    const walk = (n) => {
      for (const c of n.children) {
        if (matches(c, selector)) out.push(c);
        walk(c);
      }
    };
    walk(this);
    return out;
  }
  querySelector(selector) {
    return this.querySelectorAll(selector)[0] || null;
  }
}

class Text extends Node {
  constructor(doc, text) {
    super(doc);
    this.data = text;
  }
  get textContent() {
    return this.data;
  }
  set textContent(value) {
    this.data = String(value);
  }
}

class Fragment extends Node {}

const PROPERTY_ATTRIBUTES = ["id", "type", "value", "placeholder", "title", "name", "href", "htmlFor"];

class Element extends Node {
  constructor(doc, tag) {
    super(doc);
    this.tagName = tag.toUpperCase();
    this.attributes = new Map();
    this.dataset = {};
    this.style = {};
    this.hidden = false;
    this.disabled = false;
    this.checked = false;
    this.className = "";
    for (const name of PROPERTY_ATTRIBUTES) this[name] = "";
  }
  get classList() {
    const self = this;
    const list = () => self.className.split(/\s+/).filter(Boolean);
    return {
      contains: (c) => list().includes(c),
      add: (...cs) => (self.className = [...new Set([...list(), ...cs])].join(" ")),
      remove: (...cs) => (self.className = list().filter((x) => !cs.includes(x)).join(" ")),
      toggle: (c, on) => {
        const want = on === undefined ? !list().includes(c) : on;
        if (want) self.classList.add(c);
        else self.classList.remove(c);
        return want;
      },
    };
  }
  setAttribute(name, value) {
    if (name === "class") this.className = String(value);
    else if (name === "hidden" || name === "disabled") this[name] = true;
    else if (name.startsWith("data-")) this.dataset[name.slice(5).replace(/-(\w)/g, (_, c) => c.toUpperCase())] = String(value);
    else if (PROPERTY_ATTRIBUTES.includes(name)) this[name] = String(value);
    else this.attributes.set(name, String(value));
  }
  getAttribute(name) {
    if (name === "class") return this.className || null;
    if (name === "hidden" || name === "disabled") return this[name] ? "" : null;
    if (name.startsWith("data-")) {
      const v = this.dataset[name.slice(5).replace(/-(\w)/g, (_, c) => c.toUpperCase())];
      return v === undefined ? null : v;
    }
    if (PROPERTY_ATTRIBUTES.includes(name)) return this[name] === "" ? null : String(this[name]);
    return this.attributes.has(name) ? this.attributes.get(name) : null;
  }
  hasAttribute(name) {
    return this.getAttribute(name) !== null;
  }
  removeAttribute(name) {
    if (name === "hidden" || name === "disabled") this[name] = false;
    else if (name.startsWith("data-")) delete this.dataset[name.slice(5)];
    else if (PROPERTY_ATTRIBUTES.includes(name)) this[name] = "";
    else this.attributes.delete(name);
  }
  closest(selector) {
    for (let n = this; n instanceof Element; n = n.parentNode) if (matches(n, selector)) return n;
    return null;
  }
  matches(selector) {
    return matches(this, selector);
  }
  // Laid out when neither it nor an ancestor is hidden.
  getClientRects() {
    for (let n = this; n instanceof Element; n = n.parentNode) if (n.hidden) return [];
    return this.isConnected ? [{}] : [];
  }
  focus() {
    if (this.isConnected) this.ownerDocument.activeElement = this;
  }
  blur() {
    if (this.ownerDocument.activeElement === this) this.ownerDocument.activeElement = this.ownerDocument.body;
  }
  click() {
    if (this.disabled) return;
    if (this.tagName === "INPUT" && (this.type === "checkbox" || this.type === "radio")) {
      this.checked = this.type === "radio" ? true : !this.checked;
    }
    this.dispatchEvent(new FakeEvent("click"));
    if (this.tagName === "INPUT" && (this.type === "checkbox" || this.type === "radio")) {
      this.dispatchEvent(new FakeEvent("change"));
    }
  }
}

// One compound selector (no combinator) against one element.
function matchesCompound(node, compound) {
  let rest = compound.trim();
  const take = (re) => {
    const m = rest.match(re);
    if (m) rest = rest.slice(m[0].length);
    return m;
  };
  const tag = take(/^[a-zA-Z][\w-]*|^\*/);
  if (tag && tag[0] !== "*" && node.tagName !== tag[0].toUpperCase()) return false;
  while (rest) {
    let m;
    if ((m = take(/^#([\w-]+)/))) {
      if (node.id !== m[1]) return false;
    } else if ((m = take(/^\.([\w-]+)/))) {
      if (!node.classList.contains(m[1])) return false;
    } else if ((m = take(/^\[([\w-]+)(?:=(?:"([^"]*)"|'([^']*)'|([^\]]*)))?\]/))) {
      const v = node.getAttribute(m[1]);
      const want = m[2] ?? m[3] ?? m[4];
      if (v === null || (want !== undefined && v !== want)) return false;
    } else if ((m = take(/^:not\(([^)]*\))?[^)]*\)/))) {
      if (matchesCompound(node, m[0].slice(5, -1))) return false;
    } else {
      throw new Error(`fake page: selector not understood: ${compound}`);
    }
  }
  return true;
}

function matches(node, selector) {
  return selector.split(/,(?![^[(]*[\])])/).some((one) => {
    const parts = one.trim().split(/\s+(?![^[]*\])/);
    if (!matchesCompound(node, parts[parts.length - 1])) return false;
    let n = node.parentNode;
    for (let i = parts.length - 2; i >= 0; i -= 1) {
      while (n instanceof Element && !matchesCompound(n, parts[i])) n = n.parentNode;
      if (!(n instanceof Element)) return false;
      n = n.parentNode;
    }
    return true;
  });
}

class Document extends Node {
  constructor() {
    super(null);
    this.ownerDocument = this;
    this.documentElement = new Element(this, "html");
    this.body = new Element(this, "body");
    this.documentElement.append(this.body);
    this.activeElement = this.body;
    this.childNodes = [this.documentElement];
    this.documentElement.parentNode = this;
  }
  get isConnected() {
    return true;
  }
  createElement(tag) {
    return new Element(this, tag);
  }
  createTextNode(text) {
    return new Text(this, text);
  }
  createDocumentFragment() {
    return new Fragment(this);
  }
  getElementById(id) {
    return this.querySelector(`#${id}`);
  }
}
// A document with the main page's sheet and modal markup, on globalThis.
export function installPage() {
  const doc = new Document();
  const make = (tag, id, cls) => {
    const e = doc.createElement(tag);
    if (id) e.id = id;
    if (cls) e.className = cls;
    return e;
  };
  const sheet = make("div", "sheet-backdrop", "modal-backdrop");
  sheet.hidden = true;
  const card = make("div", null, "sheet-card");
  const actions = make("div", null, "modal-actions");
  const close = make("button", "sheet-close");
  close.textContent = "Close";
  actions.append(close);
  card.append(make("h2", "sheet-title"), make("div", "sheet-body"), actions);
  sheet.append(card);
  const modal = make("div", "ui-modal", "modal-backdrop");
  modal.hidden = true;
  const modalCard = make("div", null, "modal-card");
  const cancel = make("button", "ui-modal-cancel");
  cancel.textContent = "Cancel";
  const ok = make("button", "ui-modal-ok");
  ok.textContent = "OK";
  modalCard.append(make("p", "ui-modal-msg"), cancel, ok);
  modal.append(modalCard);
  const list = make("div", "list");
  const inspector = make("div", "inspector");
  const banners = make("div", "banners");
  doc.body.append(banners, list, inspector, sheet, modal);
  globalThis.document = doc;
  return doc;
}

// The sheet as a user sees it: its kind and title, or null when closed.
export function shownSheet(doc = globalThis.document) {
  const backdrop = doc.getElementById("sheet-backdrop");
  if (backdrop.hidden) return null;
  return { kind: backdrop.dataset.sheet || null, title: doc.getElementById("sheet-title").textContent };
}

// Answers every in-page dialog as it opens (OK unless `answers` says
// otherwise) and records its message.
export function answerDialogs(doc = globalThis.document, answers = []) {
  const messages = [];
  const modal = doc.getElementById("ui-modal");
  const ok = doc.getElementById("ui-modal-ok");
  const focus = ok.focus.bind(ok);
  ok.focus = () => {
    focus();
    messages.push(doc.getElementById("ui-modal-msg").textContent);
    const cancelShown = !doc.getElementById("ui-modal-cancel").hidden;
    const answer = cancelShown && answers.length ? answers.shift() : true;
    queueMicrotask(() => {
      if (!modal.hidden) (answer ? ok : doc.getElementById("ui-modal-cancel")).click();
    });
  };
  return messages;
}

export function key(target, keyName, init = {}) {
  target.dispatchEvent(new FakeEvent("keydown", { key: keyName, ...init }));
}

export function input(target, value) {
  target.value = value;
  target.dispatchEvent(new FakeEvent("input"));
}

export { FakeEvent };
