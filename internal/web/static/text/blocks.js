// The live view's blocks and the keys of their drawings: a text cut into the blocks the view
// draws one by one, and what a block's drawing depends on, so that an edit draws again only the
// blocks it changed.

import { S } from '../state/state.js';
import { FENCE, headingBase, tableAt, tableEnd } from './markdown.js';

// Gives the index after the last line of a form that shows only whole and starts at lines[i]
// (front matter at the top, a "$$" formula, a "%%" comment over several lines), or -1.
function wholeEnd(lines, i) {
  const t = lines[i].trim();
  let close = null;
  if (i === 0 && /^---[ \t]*$/.test(lines[0])) close = (l) => /^(?:---|\.\.\.)[ \t]*$/.test(l);
  else if (t.startsWith('$$') && !t.slice(2).includes('$$')) close = (l) => l.trimEnd().endsWith('$$');
  else if (t.startsWith('%%') && !t.slice(2).includes('%%')) close = (l) => l.includes('%%');
  if (!close) return -1;
  for (let j = i + 1; j < lines.length; j++) if (close(lines[j])) return j + 1;
  return -1;
}

// Gives the blocks of a text's lines: a fenced code block (to its closing fence, or to the end)
// is one block, and so are a table and the forms that show only whole (front matter, "$$"
// formulas and "%%" comments over several lines), each edited in one box; every other line is
// a block of its own. Each is {start, end, code}, end exclusive.
export function liveBlocks(lines) {
  const out = [];
  for (let i = 0; i < lines.length;) {
    const whole = wholeEnd(lines, i);
    if (whole > 0) {
      out.push({ start: i, end: whole, code: true });
      i = whole;
    } else if (FENCE.test(lines[i])) {
      let j = i + 1;
      while (j < lines.length && !FENCE.test(lines[j])) j++;
      const end = Math.min(j + 1, lines.length);
      out.push({ start: i, end, code: true });
      i = end;
    } else if (tableAt(lines, i)) {
      // A table shows as a table only with its rows together, and is edited in one box like
      // a code block.
      const end = tableEnd(lines, i);
      out.push({ start: i, end, code: true });
      i = end;
    } else {
      out.push({ start: i, end: i + 1, code: false });
      i++;
    }
  }
  return out;
}

// What a block's rendering reads besides its text: the page list and the address (for page
// links and the links inside the text), the headings and footnotes of the whole text, and the
// footnotes numbered and headings counted in the blocks above it.
let titlesOf = null; // the page list the titles key was made from
let titlesKey = '';
const sharedIds = new Map(); // what page links read, as one string -> a number of its own
let sharedCount = 0;

// Gives the shared part of the keys of one drawing: a number that changes whenever the page
// list, the address or the text's headings do.
export function sharedKey(env) {
  if (env.shared !== null) return env.shared;
  if (S.byTitle !== titlesOf) {
    titlesOf = S.byTitle;
    titlesKey = titlesOf ? [...titlesOf].map(([t, p]) => t + '\u0001' + p.id).join('\u0002') : '';
  }
  const hash = typeof location === 'undefined' ? '' : location.hash;
  const route = /^#\/p\/[^/]+/.exec(hash);
  const all = (route ? route[0] : hash) + '\u0003' + titlesKey + '\u0003' + [...env.ctx.headings].join('\u0002');
  if (!sharedIds.has(all)) {
    if (sharedIds.size > 64) sharedIds.clear();
    sharedIds.set(all, String(++sharedCount));
  }
  env.shared = sharedIds.get(all);
  return env.shared;
}

// Gives the key of a block's rendering: blocks with equal keys render alike. env is
// {ctx, shared} of one drawing, ctx as it stands when the block is reached.
export function renderKey(text, env) {
  let k = text;
  if (text.includes('[[') || text.includes('[^')) k += '\u0000' + sharedKey(env);
  if (text.includes('[^')) k += '\u0000' + JSON.stringify([env.ctx.count, ...env.ctx.notes]);
  if (text.includes('[') && env.ctx.refs && env.ctx.refs.size) k += '\u0000' + JSON.stringify([...env.ctx.refs]);
  if (text.includes('#')) {
    for (const line of text.split('\n')) {
      const base = headingBase(line);
      if (base !== null) k += '\u0000' + (env.ctx.anchors.get(base) || 0);
    }
  }
  return k;
}

// Does to the context what a block's rendering did: fx as noted by renderTracked.
export function replay(ctx, fx) {
  for (const [i, k, v] of fx.sets) (i ? ctx.notes : ctx.anchors).set(k, v);
  if (fx.count !== null) ctx.count = fx.count;
}

// The indent of a list item or quote that is not at the line's start.
const INDENTED = /^([ \t]+)(?=[-*+][ \t]|\d{1,9}[.)][ \t]|>)/;

// Gives {level, rest} of a line that is an indented list item or quote: its indent level
// (leading white space, a tab counting two, / 2, at most 3) and the line without the indent;
// null for any other line.
export function indentOf(text) {
  const m = INDENTED.exec(text);
  if (!m) return null;
  let n = 0;
  for (const c of m[1]) n += c === '\t' ? 2 : 1;
  return { level: Math.min(3, Math.floor(n / 2)), rest: text.slice(m[1].length) };
}
