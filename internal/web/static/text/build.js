// The elements of Tarn's Markdown, one builder per token type of the engine (text/engine.js):
// CommonMark's blocks and inline forms, GFM's tables and strikethrough, footnotes, and Tarn's
// own forms (text/rules.js). Links and pictures pass the allow-lists of text/inline.js: only
// http(s) addresses leave the client, only this notebook's files and data: pictures are shown;
// any other link shows its text.
//
// What a rendering knows is env.tarn: {ctx, onTask, strict}. ctx (from mdContext) is the whole
// text's: its headings, its footnotes (label -> number, 0 until a mark uses it) and the heading
// anchors counted so far, so that a part of a text renders as it does inside the whole.

import { h } from '../core/toolkit.js';
import { fileAddress } from '../state/files.js';
import { codeBlock } from './code.js';
import { markdown, usePlugin } from './engine.js';
import {
  extLink, FILE_URL, fileChip, image, imageSource, localLink, schemeAt, slug, tagChip, wikiLink,
} from './inline.js';
import { tarnRules } from './rules.js';

// Gives the plain text of inline tokens (a picture's description).
function plain(tokens) {
  let s = '';
  for (const t of tokens || []) {
    if (t.type === 'text' || t.type === 'text_special' || t.type === 'code_inline') s += t.content;
    else if (t.type === 'softbreak' || t.type === 'hardbreak') s += '\n';
    else if (t.children) s += plain(t.children);
  }
  return s;
}

// The class of a table cell's alignment ("text-align:right" from the alignment row).
function alignClass(t) {
  const m = /text-align:(left|right|center)/.exec(t.attrGet('style') || '');
  return m ? 'al-' + m[1] : null;
}

// Gives a footnote's number, numbering it now when no mark has.
function noteNumber(ctx, label) {
  let n = ctx.notes.get(label);
  if (!n) ctx.notes.set(label, (n = ++ctx.count));
  return n;
}

const tarn = (env) => env.tarn || { ctx: null, onTask: null, strict: false };

export const tarnBuilders = {
  paragraph_open: (t) => (t.hidden ? null : h('p')),
  blockquote_open: () => h('blockquote'),
  bullet_list_open: () => h('ul'),
  ordered_list_open: (t) => {
    const start = t.attrGet('start');
    return h('ol', { start: start !== null && Number(start) !== 1 ? String(start) : null });
  },
  list_item_open: (t, env, build, tokens, i) => {
    const task = t.meta && t.meta.task;
    if (!task) return h('li');
    const { onTask } = tarn(env);
    const words = tokens[i + 2] && tokens[i + 2].type === 'inline' ? plain(tokens[i + 2].children).trim() : '';
    const body = h('span', { class: task.done ? 'done' : null });
    const box = h('input', {
      type: 'checkbox', checked: task.done, disabled: !onTask, 'aria-label': words || 'Task',
      onchange: onTask ? (e) => onTask(task.line, e.target.checked) : null,
    });
    return [h('li', { class: 'task' }, box, body), body];
  },
  // "#" to "###" are headings of the third to fifth level; "####" to "######" are all of the
  // sixth, told apart by their class. A repeated heading's anchor gets a number of its own.
  heading_open: (t, env, build, tokens, i) => {
    const level = Number(t.tag.slice(1));
    const { ctx } = tarn(env);
    const base = 'h-' + slug(tokens[i + 1].content);
    let id = base;
    if (ctx) {
      const seen = ctx.anchors.get(base) || 0;
      ctx.anchors.set(base, seen + 1);
      if (seen) id = base + '-' + seen;
    }
    return h(level <= 3 ? 'h' + (level + 2) : 'h6', { class: level <= 3 ? 'md-h' : 'md-h md-h' + level, id });
  },
  hr: () => h('hr'),
  fence: (t) => codeBlock(t.content.replace(/\n$/, ''), markdown.utils.unescapeAll(t.info || '').trim().split(/\s+/)[0] || ''),
  code_block: (t) => codeBlock(t.content.replace(/\n$/, ''), ''),
  // A table in a box of its own that scrolls sideways when it is wider than the page.
  table_open: () => {
    const table = h('table');
    return [h('div', { class: 'md-table', tabindex: '0', role: 'region', 'aria-label': 'Table' }, table), table];
  },
  thead_open: () => h('thead'),
  tbody_open: () => h('tbody'),
  tr_open: () => h('tr'),
  th_open: (t) => h('th', { class: alignClass(t), scope: 'col' }),
  td_open: (t) => h('td', { class: alignClass(t) }),

  text: (t) => t.content || null,
  text_special: (t) => t.content,
  softbreak: (t, env) => (tarn(env).strict ? '\n' : h('br')),
  hardbreak: () => h('br'),
  code_inline: (t) => h('code', null, t.content),
  em_open: () => h('em'),
  strong_open: () => h('strong'),
  s_open: () => h('del'),
  mark_open: () => h('mark'),
  link_open: (t, env, build, tokens, i) => {
    const href = t.attrGet('href') || '';
    const title = t.attrGet('title');
    if (schemeAt(href, 0)) {
      // A link without text shows its address.
      const a = extLink(href, tokens[i + 1] && tokens[i + 1].type === 'link_close' ? href : null);
      if (title) a.setAttribute('title', title);
      return a;
    }
    const file = FILE_URL.exec(href);
    if (file) return fileChip(fileAddress(file[0]), file[1], tokens[i + 1] && tokens[i + 1].type !== 'link_close');
    // Any other address is not followed: the link shows its text.
    return h('span', { class: 'md-link-off', title: href || null });
  },
  image: (t) => {
    const src = t.attrGet('src') || '';
    const alt = plain(t.children);
    if (imageSource(src)) return image(fileAddress(src), alt);
    // Pictures of other sites are never fetched (that would tell them who reads the page and
    // when): they stay links; other addresses show their description.
    if (schemeAt(src, 0)) return extLink(src, alt || src);
    return h('span', { class: 'md-img-off', title: src || null }, alt);
  },
  wikilink: (t, env) => wikiLink(t.meta.target, t.meta.label || undefined, tarn(env).ctx),
  tag: (t) => tagChip(t.meta.name),

  // Footnote marks are numbered as they first come across the whole text; the first mark of a
  // note is the one its note links back to.
  footnote_ref: (t, env) => {
    const { ctx } = tarn(env);
    const label = t.meta.label;
    if (!ctx) return h('sup', { class: 'fn-ref' }, String(t.meta.id + 1));
    const first = !ctx.notes.get(label);
    const n = noteNumber(ctx, label);
    return h('sup', { class: 'fn-ref' }, localLink('fn-' + label,
      { id: first ? 'fnref-' + label : null, 'aria-label': 'Note ' + n }, String(n)));
  },
  footnote_block_open: () => {
    const list = h('ol');
    return [h('section', { class: 'footnotes', 'aria-label': 'Notes' }, list), list];
  },
  footnote_open: (t, env) => {
    const { ctx } = tarn(env);
    const label = t.meta.label;
    const marked = !!(ctx && ctx.notes.get(label));
    const n = ctx ? noteNumber(ctx, label) : null;
    const body = h('div', { class: 'fn-body' });
    return [h('li', { id: 'fn-' + label, value: n }, body, marked ? localLink('fnref-' + label,
      { class: 'fn-back', 'aria-label': 'Back to the text of note ' + n }, '↩') : null), body];
  },
};

usePlugin(tarnRules, tarnBuilders);
