// Code blocks: the language as a small label, a Copy button and the code, coloured by the
// highlighter (fetched the first time a block in a language is shown) when it knows the
// language.

import { fill, h } from '../core/toolkit.js';

// Code longer than this is shown without colours: highlighting costs more than it gives there.
const HIGHLIGHT_MAX = 50000;
// The highlighter, fetched once the first text with a fenced language is shown.
const HIGHLIGHTER = '/vendor/highlight.min.js';
let highlighterState = 'none'; // 'none', 'loading', 'ready' or 'failed'
const waitingCode = new Set();

// Gives the highlighter's elements for code in a language it knows, or null.
function highlighted(code, lang) {
  const hl = typeof hljs === 'undefined' ? null : hljs;
  if (!hl || code.length > HIGHLIGHT_MAX || !hl.getLanguage(lang)) return null;
  let tree;
  try {
    tree = hl.highlight(code, { language: lang, ignoreIllegals: true })._emitter.root;
  } catch (e) {
    return null;
  }
  // Its tree holds text and scopes such as "keyword" or "title.function"; each scope becomes a
  // span whose class names the scope's first part.
  const build = (node) => {
    if (typeof node === 'string') return node;
    const kids = (node.children || []).map(build);
    const scope = /^[a-z][a-z_-]*/.exec(node.scope || '');
    return scope ? h('span', { class: 'hl-' + scope[0] }, kids) : kids;
  };
  return build(tree);
}

// Colours a code element once the highlighter is there, fetching it the first time.
function colour(el, code, lang) {
  if (highlighterState === 'ready') {
    const kids = highlighted(code, lang);
    if (kids) fill(el, kids);
    return;
  }
  if (highlighterState === 'failed' || typeof document === 'undefined') return;
  waitingCode.add([el, code, lang]);
  if (highlighterState === 'loading') return;
  highlighterState = 'loading';
  const script = h('script', { src: HIGHLIGHTER });
  script.onload = () => {
    highlighterState = 'ready';
    for (const [e, c, l] of waitingCode) if (e.isConnected) colour(e, c, l);
    waitingCode.clear();
  };
  script.onerror = () => {
    highlighterState = 'failed';
    waitingCode.clear();
  };
  document.head.appendChild(script);
}

// How long the Copy button says "Copied".
const COPIED_MS = 1500;

// Makes a code block: its language as a small label, a Copy button and the code, coloured when
// the language is one the highlighter knows.
export function codeBlock(code, lang) {
  const el = h('code', { class: lang ? 'language-' + lang : null }, code);
  const copy = h('button', {
    type: 'button', class: 'md-copy', 'aria-label': lang ? 'Copy the ' + lang + ' code' : 'Copy the code',
    onclick: async (e) => {
      const b = e.currentTarget;
      try {
        await navigator.clipboard.writeText(code);
        b.textContent = 'Copied';
      } catch (err) {
        b.textContent = 'Copy failed';
      }
      setTimeout(() => { b.textContent = 'Copy'; }, COPIED_MS);
    },
  }, 'Copy');
  if (lang) colour(el, code, lang.toLowerCase());
  return h('div', { class: 'md-code' },
    h('div', { class: 'md-code-bar' }, lang ? h('span', { class: 'md-lang' }, lang) : null, copy),
    h('pre', null, el));
}
