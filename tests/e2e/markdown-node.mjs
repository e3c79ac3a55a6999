// Loads the browser client's Markdown renderer into Node, for the property test and the
// benchmark: the client's own modules, imported as they are, over a small stand-in for the
// document whose elements are plain objects, with a page list of one page ("Home") and one
// attachment the client knows.
import { register } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

register('./vendor-hooks.mjs', import.meta.url);

const here = dirname(fileURLToPath(import.meta.url));
const STATIC = join(here, '..', '..', 'internal', 'web', 'static');
export const MARKDOWN_JS = join(STATIC, 'text', 'markdown.js');

class Node {}

// One element as the renderer made it: tag, attributes (listeners kept as functions, under
// their on... names) and children (strings for text).
class El extends Node {
  constructor(tag) {
    super();
    this.tag = tag;
    this.attrs = {};
    this.kids = [];
    this.style = {};
    this.dataset = {};
  }

  appendChild(k) {
    this.kids.push(k instanceof Text ? k.data : k);
    return k;
  }

  replaceChildren(...kids) {
    this.kids = [];
    for (const k of kids) this.appendChild(k);
  }

  addEventListener(type, fn) {
    this.attrs['on' + type] = fn;
  }

  setAttribute(k, v) {
    this.attrs[k] = String(v);
  }

  removeAttribute(k) {
    delete this.attrs[k];
  }

  hasAttribute(k) {
    return k in this.attrs;
  }

  getAttribute(k) {
    return k in this.attrs ? this.attrs[k] : null;
  }

  set className(v) {
    this.attrs.class = String(v);
  }

  set checked(v) {
    if (v) this.attrs.checked = '';
    else delete this.attrs.checked;
  }

  set value(v) {
    this.attrs.value = String(v);
  }

  get textContent() {
    return this.kids.map((k) => (typeof k === 'string' ? k : k.textContent)).join('');
  }
}

class Text extends Node {
  constructor(data) {
    super();
    this.data = data;
  }
}

globalThis.Node = Node;
globalThis.document = {
  createElement: (tag) => new El(tag),
  createElementNS: (ns, tag) => new El(tag),
  createTextNode: (data) => new Text(String(data)),
  head: new El('head'),
};
globalThis.location = { origin: 'http://tarn.test', href: 'http://tarn.test/#/', hash: '#/' };

export const load = (path) => import(pathToFileURL(join(STATIC, path)).href);
const { S } = await load('state/state.js');
const markdown = await load('text/markdown.js');
await markdown.engineReady;

S.byTitle.set('home', { id: 'home-id', title: 'Home' });
// One attachment is known, as the client knows a file from the notebook's list.
S.files.set('known', { id: 'known', name: 'known.pdf', size: 2048 });

// Gives { md, inline, leadOf, mdContext, El }: the renderer's functions, and the class of the
// elements it makes.
export function loadMarkdown() {
  const { md, inline, leadOf, mdContext } = markdown;
  return { md, inline, leadOf, mdContext, El };
}
