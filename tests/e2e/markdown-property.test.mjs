// Property test of the browser client's Markdown renderer, run in Node: random and hostile
// texts must render to elements and attributes of the renderer's allow-list only, links that
// leave the client must be http(s) and open apart, and the work must grow in proportion to
// the text, not faster.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { loadMarkdown } from './markdown-node.mjs';

const { md, El } = loadMarkdown();

// Every element the renderer may make, with the attributes each may carry (listeners apart).
const ALLOWED = {
  div: ['class', 'tabindex', 'role', 'aria-label'], p: [], br: [], hr: [], blockquote: [], pre: ['class'],
  h3: ['class', 'id'], h4: ['class', 'id'], h5: ['class', 'id'], h6: ['class', 'id'],
  ul: [], ol: ['start'], li: ['class', 'id', 'value'], input: ['type', 'checked', 'disabled', 'aria-label'],
  span: ['class', 'title', 'aria-hidden'], strong: [], em: [], del: [], mark: [], code: ['class'],
  a: ['class', 'href', 'title', 'target', 'rel', 'id', 'aria-label'], sup: ['class', 'id'],
  table: [], thead: [], tbody: [], tr: [], th: ['class', 'scope'], td: ['class'],
  section: ['class', 'aria-label'], img: ['src', 'alt', 'loading', 'class'],
  button: ['type', 'class', 'aria-label', 'title'],
};

// Gives the first rule an element tree breaks, or null.
function check(el, path = '') {
  const where = path + '/' + el.tag;
  const allowed = ALLOWED[el.tag];
  if (!allowed) return `${where}: element not allowed`;
  for (const [k, v] of Object.entries(el.attrs)) {
    if (typeof v === 'function') {
      if (!/^on[a-z]+$/.test(k)) return `${where}: listener ${k}`;
      continue;
    }
    if (!allowed.includes(k)) return `${where}: attribute ${k}=${v}`;
  }
  if (el.tag === 'a') {
    const href = el.attrs.href;
    if (href !== undefined && !href.startsWith('#/')) {
      if (!/^(https?:\/\/|\/api\/files\/[A-Za-z0-9_-]+$)/.test(href)) return `${where}: href ${href}`;
      if (el.attrs.target !== '_blank' || el.attrs.rel !== 'noopener noreferrer') return `${where}: outside link ${href} opens in place`;
    }
  }
  if (el.tag === 'img' && !/^(\/api\/files\/[A-Za-z0-9_-]+$|data:image\/)/.test(el.attrs.src || '')) return `${where}: image ${el.attrs.src}`;
  for (const k of el.kids) {
    if (k instanceof El) {
      const bad = check(k, where);
      if (bad) return bad;
    } else if (typeof k !== 'string') return `${where}: child ${typeof k}`;
  }
  return null;
}

// A small deterministic random source, so that a failure can be run again.
function random(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let r = Math.imul(s ^ (s >>> 15), 1 | s);
    r = (r + Math.imul(r ^ (r >>> 7), 61 | r)) ^ r;
    return ((r ^ (r >>> 14)) >>> 0) / 4294967296;
  };
}

// The pieces texts are made of: every marker the renderer knows, markup, odd addresses and
// odd characters.
const PIECES = [
  'a', 'b', ' ', ' ', '\n', '\n\n', '\t', '*', '**', '_', '`', '```', '```js\n', '~~', '==', '$', '$$',
  '[', ']', '[[', ']]', '|', '\\|', '(', ')', '#', '# ', '#### ', '> ', '- ', '1. ', '- [ ] ', '---',
  '[^1]', '[^1]: ', '![', '](', 'https://', 'http://x.example/', 'javascript:', 'data:image/png;base64,AA',
  'data:text/html,', '/api/files/x', '/api/files/known', '/api/files/../notes', '/api/files/x?y', '//evil.example/', '<script>', '<img src=x onerror=alert(1)>', '"', "'",
  '|---|', '| :-: |', '[[Home#', '[[#', '#H', 'é', '😀', '\u00a0', '\u202e', '\u0000', 'x]: ',
];

function randomText(next, pieces) {
  let s = '';
  for (let i = 0, n = 1 + Math.floor(next() * 40); i < n; i++) s += PIECES[Math.floor(next() * PIECES.length)];
  return s;
}

test('random and hostile texts give only allowed elements, attributes and links', () => {
  const next = random(20261220);
  for (let round = 0; round < 20000; round++) {
    const text = randomText(next);
    const bad = check(md(text));
    assert.equal(bad, null, `text ${JSON.stringify(text)}`);
  }
});

// Gives the least time, in milliseconds, of a few runs of rendering text `times` times.
function leastTime(text, times) {
  let best = Infinity;
  for (let run = 0; run < 3; run++) {
    const start = process.hrtime.bigint();
    for (let i = 0; i < times; i++) md(text);
    best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e6);
  }
  return best;
}

// Texts of about n characters that make some form look for its end over and over: one piece
// repeated, or a table whose alignment row, header or cells go on and on.
const PIECES_REPEATED = [
  '[', '[a', '[a](https://x', '[[a|', '[[a', '(*a', '**a', '`a', 'http://.', ' #a', '~~a', '==a',
  '[^a', '![a](/x', '![a](https://x', '$a', '$$a', '| a ', '[[Home#a', '[[#a', '\\|', '> a\n', '- a\n',
  '| a | b |\n', '```\n', '[^a]: b\n', '# a\n', '# a!\n', ' ',
];
const GROWING = [
  ...PIECES_REPEATED.map((piece) => [JSON.stringify(piece) + ' repeated', (n) => piece.repeat(Math.ceil(n / piece.length))]),
  ['an alignment row that fails at its end', (n) => 'a|b\n' + '|-'.repeat(n / 2) + 'x'],
  ['an alignment row of spaced dashes', (n) => 'a|b\n|' + '- '.repeat(n / 2) + '|'],
  ['a header of many cells', (n) => '|a'.repeat(n / 2) + '\n' + '|-'.repeat(n / 2)],
  ['a header of escaped bars', (n) => '\\|'.repeat(n / 2) + '\n-|-'],
  ['a heading of punctuation', (n) => '# ' + 'a!'.repeat(n / 2)],
];

test('the work grows in proportion to the text', () => {
  // The same number of characters, once as 64 short texts and once as one text 64 times as
  // long: in proportion to the length, both cost about the same; a cost that grows with the
  // square of the length makes the long text 64 times dearer. The bound sits between the two,
  // far from both, and each time is the least of several runs, so that a busy machine does not
  // decide: the two are measured by turns, so that both see the same machine, and the rounds
  // go on while the least times say nothing yet (a cost of the square stays above the bound in
  // every round).
  const small = 1 << 10;
  const times = 64;
  for (const [name, text] of GROWING) {
    leastTime(text(small), times); // warms up the compiled code
    let a = Infinity;
    let b = Infinity;
    for (let round = 0; round < 12 && !(b / Math.max(a, 0.05) < 8); round++) {
      a = Math.min(a, leastTime(text(small), times));
      b = Math.min(b, leastTime(text(small * times), 1));
    }
    assert.ok(b / Math.max(a, 0.05) < 8,
      `${name}: ${a.toFixed(2)} ms for ${times} texts of ${small} characters, ${b.toFixed(2)} ms for one of ${small * times}`);
  }
});
