// Loads the browser client's Markdown renderer into Node, for the property test and the
// benchmark: the file runs in a context of its own, with an element builder that makes plain
// objects instead of document elements and a page list of one page ("Home"). Import and export
// lines are dropped, so the same loader serves the file as a classic script or a module.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const here = dirname(fileURLToPath(import.meta.url));
export const MARKDOWN_JS = join(here, '..', '..', 'internal', 'web', 'static', 'markdown.js');

// One element as the renderer asked for it: tag, attributes (listeners kept as functions) and
// children (strings for text).
class El {
  constructor(tag, attrs) {
    this.tag = tag;
    this.attrs = attrs;
    this.kids = [];
    this.style = {};
    this.dataset = {};
  }

  appendChild(k) {
    this.kids.push(k);
    return k;
  }

  setAttribute(k, v) {
    this.attrs[k] = String(v);
  }

  hasAttribute(k) {
    return k in this.attrs;
  }

  getAttribute(k) {
    return k in this.attrs ? this.attrs[k] : null;
  }

  get textContent() {
    return this.kids.map((k) => (typeof k === 'string' ? k : k.textContent)).join('');
  }
}

function addKids(el, kids) {
  if (kids === null || kids === undefined || kids === false) return;
  if (Array.isArray(kids)) {
    for (const k of kids) addKids(el, k);
    return;
  }
  el.kids.push(kids instanceof El ? kids : String(kids));
}

// The client's element builder, over El: the same rules for which properties are kept.
function h(tag, props, ...kids) {
  const attrs = {};
  for (const [k, v] of Object.entries(props || {})) {
    if (v === null || v === undefined || v === false) continue;
    attrs[k] = typeof v === 'function' ? v : v === true ? '' : String(v);
  }
  const el = new El(tag, attrs);
  addKids(el, kids);
  return el;
}

// Gives { md, inline, El, source } from the renderer's source (the file by default).
export function loadMarkdown(source = readFileSync(MARKDOWN_JS, 'utf8')) {
  const code = source
    .replace(/^\s*import\s[\s\S]*?from\s*['"][^'"]+['"];?[ \t]*$/gm, '')
    .replace(/^\s*import\s*['"][^'"]+['"];?[ \t]*$/gm, '')
    .replace(/^export\s+(default\s+)?/gm, '');
  const pages = new Map([['home', { id: 'home-id', title: 'Home' }]]);
  const context = vm.createContext({
    h,
    fill: (el, ...kids) => { el.kids = []; addKids(el, kids); return el; },
    pageByTitle: (title) => pages.get(String(title).trim().toLowerCase()) || null,
    // One attachment is known, as the client knows a file from the notebook's list.
    fileInfo: (id, then) => { if (id === 'known') then({ id, name: 'known.pdf', size: 2048 }); },
    sizeText: (n) => n + ' bytes',
    location: { origin: 'http://tarn.test', href: 'http://tarn.test/#/', hash: '#/' },
    URL,
    console,
  });
  vm.runInContext(code, context, { filename: MARKDOWN_JS });
  const api = vm.runInContext('({ md, inline, leadOf, mdContext })', context);
  return { ...api, El, source };
}
