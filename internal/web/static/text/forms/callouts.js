// Callouts: a block quote whose first line is "[!type]", with "-" (shown closed) or "+" (shown
// open) after it to make it fold, and a title after that. The quote's tokens become
// callout_open, callout_title_open … callout_title_close, callout_body_open … callout_body_close,
// callout_close, so whatever the quote holds (lists, code, other callouts) stays as it was.

import { h } from '../../core/toolkit.js';

// The kinds of callouts, each with the words that name it.
const KINDS = {
  note: ['note'],
  abstract: ['abstract', 'summary', 'tldr'],
  info: ['info'],
  todo: ['todo'],
  tip: ['tip', 'hint', 'important'],
  success: ['success', 'check', 'done'],
  question: ['question', 'help', 'faq'],
  warning: ['warning', 'caution', 'attention'],
  failure: ['failure', 'fail', 'missing'],
  danger: ['danger', 'error'],
  bug: ['bug'],
  example: ['example'],
  quote: ['quote', 'cite'],
};
const KIND_OF = new Map(Object.entries(KINDS).flatMap(([kind, words]) => words.map((w) => [w, kind])));

// The first line of a callout: its type, whether and how it folds, and its title.
const HEAD = /^\[!([^\]\s]+)\]([+-]?)(?:[ \t]+([^\n]*))?(?:\n|$)/;

// The icon of each kind, drawn as the toolkit's icons are (24 units, stroked).
const ICONS = {
  note: ['M4 20h4L19 9l-4-4L4 16z', 'M13 7l4 4'],
  abstract: ['M8 4h8v3H8z', 'M7 5.5H5v15h14v-15h-2', 'M8.5 12h7M8.5 16h5'],
  info: ['M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18z', 'M12 11v5.5M12 7.5v.01'],
  todo: ['M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18z', 'M8 12.5l3 3 5-6'],
  tip: ['M12 3c1 3.5 5 5.5 5 10a5 5 0 0 1-10 0c0-2.5 1.5-4 2.5-5 .5 2 1.5 3 2.5 3 0-3-1-5 0-8z'],
  success: ['M5 12.5l4.5 4.5L19 7'],
  question: ['M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18z', 'M9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.7.3-1 .9-1 1.7M12 17v.01'],
  warning: ['M12 4 2.5 20h19z', 'M12 10v4.5M12 17.5v.01'],
  failure: ['M6 6l12 12M18 6 6 18'],
  danger: ['M13 3 5 14h6l-1 7 8-11h-6z'],
  bug: ['M8 9h8v6a4 4 0 0 1-8 0z', 'M9.5 9a2.5 2.5 0 0 1 5 0', 'M4 13h4M16 13h4M5 8l3 2M19 8l-3 2M5 19l3-2M19 19l-3-2'],
  example: ['M9 6h11M9 12h11M9 18h11M4.5 6v.01M4.5 12v.01M4.5 18v.01'],
  quote: ['M6 17c2 0 3-1.5 3-4V8H5v5h4', 'M15 17c2 0 3-1.5 3-4V8h-4v5h4'],
};

// Makes the icon of a kind of callout, hidden from assistive technology.
function kindIcon(kind) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  const attrs = {
    class: 'icon', width: 18, height: 18, viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor',
    'stroke-width': 1.75, 'stroke-linecap': 'round', 'stroke-linejoin': 'round', 'aria-hidden': 'true',
    focusable: 'false',
  };
  for (const [k, v] of Object.entries(attrs)) svg.setAttribute(k, String(v));
  for (const d of ICONS[kind] || ICONS.note) {
    const path = document.createElementNS(ns, 'path');
    path.setAttribute('d', d);
    svg.appendChild(path);
  }
  return h('span', { class: 'callout-icon', 'aria-hidden': 'true' }, svg);
}

// Gives the kind a type names; an unknown type is a note.
export function calloutKind(type) {
  return KIND_OF.get(String(type).toLowerCase()) || 'note';
}

// Gives the index of the token that closes the one opened at tokens[i].
function closing(tokens, i) {
  let depth = 0;
  for (let j = i; j < tokens.length; j++) {
    depth += tokens[j].nesting;
    if (depth === 0) return j;
  }
  return tokens.length - 1;
}

// The markdown-it plugin: a rule run after the blocks are read and before their inline text.
export function callouts(md) {
  md.core.ruler.after('block', 'callouts', (state) => {
    const tokens = state.tokens;
    // From the end, so that the tokens added inside a quote do not move those still to visit.
    for (let i = tokens.length - 1; i >= 0; i--) {
      if (tokens[i].type !== 'blockquote_open') continue;
      const para = tokens[i + 1];
      const text = tokens[i + 2];
      if (!para || para.type !== 'paragraph_open' || !text || text.type !== 'inline') continue;
      const m = HEAD.exec(text.content);
      if (!m) continue;
      const end = closing(tokens, i);
      const type = m[1];
      const meta = { type, kind: calloutKind(type), fold: m[2] || '', title: (m[3] || '').trim() };
      const open = tokens[i];
      open.type = 'callout_open';
      open.tag = 'div';
      open.meta = meta;
      tokens[end].type = 'callout_close';
      tokens[end].tag = 'div';
      const token = (type, nesting) => {
        const t = new state.Token(type, 'div', nesting);
        t.block = true;
        t.level = open.level + 1;
        t.map = open.map ? [open.map[0], open.map[0] + 1] : null;
        t.meta = meta;
        return t;
      };
      const title = token('inline', 0);
      title.content = meta.title || type.charAt(0).toUpperCase() + type.slice(1).toLowerCase();
      title.children = [];
      const head = [token('callout_title_open', 1), title, token('callout_title_close', -1),
        token('callout_body_open', 1)];
      // The rest of the first paragraph, if any, stays its paragraph; else it goes.
      const rest = text.content.slice(m[0].length);
      let drop = 0;
      if (rest.trim()) {
        text.content = rest;
        if (para.map) para.map = [para.map[0] + 1, para.map[1]];
      } else drop = 3;
      tokens.splice(end, 0, token('callout_body_close', -1));
      tokens.splice(i + 1, drop, ...head);
    }
  });
}

// Shows a callout: a box in its kind's colours with an icon and its title; one that folds is
// a details element, its title the summary a press opens or closes.
export const calloutBuilders = {
  callout_open: (t) => {
    const folds = !!t.meta.fold;
    const box = h(folds ? 'details' : 'div', {
      class: 'callout callout-' + t.meta.kind, 'data-callout': t.meta.type.toLowerCase(),
      role: folds ? null : 'note', open: folds ? t.meta.fold === '+' : null,
    });
    return box;
  },
  callout_title_open: (t) => h(t.meta.fold ? 'summary' : 'div', { class: 'callout-title' },
    kindIcon(t.meta.kind)),
  callout_body_open: () => h('div', { class: 'callout-body' }),
};
