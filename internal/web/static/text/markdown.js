// Tarn's Markdown: text in, elements out. The engine (markdown-it, with Tarn's forms on top:
// text/render.js and the modules it loads) is fetched as soon as this module is, without the
// client's start waiting for it; a text rendered before it is there is filled in once it is.
// Nothing typed into a page is ever parsed as markup; text always ends up in text nodes, and
// only http(s) addresses become outside links. This module also holds what views read of a
// text's lines without rendering it: its context, tables, and the beginning a card shows.

import { h } from '../core/toolkit.js';
import { FILE_URL, HEADING, headingBase, slug, tagChip } from './inline.js';

const FENCE = /^ {0,3}(?:`{3,}|~{3,})/;
const BLANK = /^\s*$/;
// A link reference definition on one line: label, address, title.
const REF_DEF = /^ {0,3}\[([^\]\n]+)\]:[ \t]*(<[^>\n]*>|\S+)(?:[ \t]+(?:"([^"\n]*)"|'([^'\n]*)'))?[ \t]*$/;
const NOTE_DEF = /^\[\^([^\[\]\s]+)\]:\s?([\s\S]*)$/;
const TABLE_ALIGN = /^\s*\|?\s*:?-+:?\s*(?:\|\s*:?-+:?\s*)*\|?\s*$/;


// Gives what inline forms need to know of a whole text: the anchors of its headings and the
// labels of its footnotes (each mapped to its number once a mark has used it). The live view,
// which renders one line at a time, passes the context of the whole text to each line; it may
// give the text as its lines.
function mdContext(text) {
  // anchors counts the headings drawn so far under each anchor, so that a repeated heading gets
  // a number of its own even when each line is drawn apart.
  // refs holds the link reference definitions ("[label]: address"), for a part read alone.
  const ctx = { headings: new Set(), notes: new Map(), count: 0, anchors: new Map(), refs: new Map() };
  const lines = Array.isArray(text) ? text : String(text || '').split('\n');
  for (let i = 0; i < lines.length; i++) {
    if (FENCE.test(lines[i])) {
      i++;
      while (i < lines.length && !FENCE.test(lines[i])) i++;
      continue;
    }
    const base = headingBase(lines[i]);
    if (base) ctx.headings.add(base);
    const note = NOTE_DEF.exec(lines[i]);
    if (note) ctx.notes.set(note[1], 0);
    const ref = note ? null : REF_DEF.exec(lines[i]);
    if (ref && !ctx.refs.has(ref[1])) ctx.refs.set(ref[1], { href: ref[2].replace(/^<(.*)>$/, '$1'), title: ref[3] || ref[4] || '' });
  }
  return ctx;
}

// Splits a table row at the bars that are not escaped; "\|" is a bar inside a cell.
function cells(line) {
  let s = line.trim();
  if (s.startsWith('|')) s = s.slice(1);
  if (s.endsWith('|') && !s.endsWith('\\|')) s = s.slice(0, -1);
  const out = [];
  let cur = '';
  for (let i = 0; i < s.length; i++) {
    if (s[i] === '\\' && s[i + 1] === '|') {
      cur += '|';
      i++;
    } else if (s[i] === '|') {
      out.push(cur.trim());
      cur = '';
    } else cur += s[i];
  }
  out.push(cur.trim());
  return out;
}

// Tells whether lines[i] and the line after it open a table: a row with a bar, then an
// alignment row ("---", ":--", "--:", ":-:") with as many cells.
function tableAt(lines, i) {
  return i + 1 < lines.length && lines[i].includes('|') && TABLE_ALIGN.test(lines[i + 1]) &&
    lines[i + 1].includes('-') && cells(lines[i]).length === cells(lines[i + 1]).length;
}

// Gives the index after the last line of the table that starts at lines[i].
function tableEnd(lines, i) {
  let j = i + 2;
  while (j < lines.length && lines[j].includes('|') && !BLANK.test(lines[j])) j++;
  return j;
}

// Scrolls, once per address, to the heading or note the address names ("#/p/<id>/<anchor>"),
// once a text holding it is rendered. The scroll waits for the next frame, when the text is in
// the page; a view that drew again meanwhile is searched afresh.
let scrolledFor = null;
function scrollToAnchor(root) {
  if (typeof location === 'undefined' || typeof requestAnimationFrame === 'undefined') return;
  const hash = location.hash;
  const m = /^#\/p\/[^/]+\/(.+)$/.exec(hash);
  if (!m || scrolledFor === hash) return;
  let id = m[1];
  try {
    id = decodeURIComponent(id);
  } catch (e) {
    // used as written
  }
  if (!root.querySelector('#' + CSS.escape(id))) return;
  requestAnimationFrame(() => {
    const to = document.getElementById(id);
    if (scrolledFor === hash || location.hash !== hash || !to) return;
    scrolledFor = hash;
    to.scrollIntoView({ block: 'start' });
  });
}

// What a clamped card renders of a long text at most: far more than its clamp shows at any
// width, so that the cut is never in sight.
const LEAD_LINES = 40; // lines that are not blank
const LEAD_CHARS = 4000;

// Gives the beginning of a text that a clamped card renders, rendering as the whole text's
// beginning does: whole lines, up to LEAD_LINES that are not blank or up to LEAD_CHARS
// characters, never ending between a table's head and its alignment row. A line that alone
// passes the characters is cut too, where no inline form spans the cut, unless it is code or a
// table row, which scroll sideways and so stay whole.
function leadOf(text, maxLines = LEAD_LINES, maxChars = LEAD_CHARS) {
  const t = String(text || '');
  let kept = 0;
  let fence = false;
  for (let at = 0; ;) {
    const nl = t.indexOf('\n', at);
    const end = nl < 0 ? t.length : nl;
    const line = t.slice(at, end);
    const fenceLine = FENCE.test(line);
    if (fenceLine) fence = !fence;
    else if (!BLANK.test(line)) kept++;
    if (end > maxChars && !fence && !fenceLine && !line.includes('|')) {
      const cut = at + safeCut(line, Math.max(0, maxChars - at));
      if (cut < end) return t.slice(0, cut);
    }
    if (nl < 0) return t;
    if (kept >= maxLines || end >= maxChars) {
      const next = t.indexOf('\n', nl + 1);
      const after = t.slice(nl + 1, next < 0 ? t.length : next);
      return t.slice(0, tableAt([line, after], 0) ? nl + 1 + after.length : end);
    }
    at = nl + 1;
  }
}


// The engine once it is loaded (text/render.js). It is fetched when the first text is
// rendered, not before: the client's start does not wait for it.
let engine = null;
let failed = false;
let loading = null;
function loadEngine() {
  if (!loading) {
    loading = import('./render.js').then((m) => {
      engine = m;
    }, () => {
      failed = true;
    });
  }
  return loading;
}

// Awaited, loads the engine: `await engineReady` before rendering what must be drawn at once.
export const engineReady = { then: (ok, bad) => loadEngine().then(ok, bad) };

// Whether a single line end is a space (the person's strict_line_breaks), not a line break.
let strict = false;
export function setStrictLineBreaks(on) {
  strict = !!on;
}

// Tells whether a rendering made now is drawn at once: the engine is loaded, or could not be
// fetched (then the text shows as written).
export function rendersAtOnce() {
  return !!engine || failed;
}

// Gives a place at or after i where a line may be cut without changing how what comes before
// renders (see render.js); before the engine is there, the first white space from i.
function safeCut(line, i) {
  if (engine) return engine.safeCut(line, i);
  const m = /\s/.exec(line.slice(i));
  return m ? i + m.index : line.length;
}

// Renders a text into a container of class md (md-big for the large variant). Without onTask
// the task boxes are disabled; with it, a change reports the box's line index (of text's lines)
// and state. ctx (from mdContext) is the context of the whole text when text is only a part of
// it; more adds to what the rendering knows (live: the text is shown to be written, in Live
// mode). A single line end is a line break unless the person chose strict line breaks.
function md(text, onTask, big, ctx, more) {
  const root = h('div', { class: big ? 'md md-big' : 'md' });
  const c = ctx || mdContext(text);
  const draw = () => {
    if (!engine) {
      // The engine could not be fetched: the text is shown as it is written.
      root.appendChild(h('p', { class: 'md-plain' }, String(text || '')));
      return;
    }
    engine.renderInto(root, String(text || ''), { ...more, ctx: c, part: !!ctx, onTask: onTask || null, strict });
    // Written text that shows as nothing (a link definition read alone) shows as written where
    // the text is being written, so that it can be seen and pressed.
    if (more && more.live && !root.firstChild && String(text || '').trim()) {
      root.appendChild(h('p', { class: 'md-source' }, String(text)));
    }
    scrollToAnchor(root);
  };
  if (engine || failed) draw();
  else loadEngine().then(draw);
  return root;
}

export { FENCE, FILE_URL, headingBase, leadOf, md, mdContext, slug, tableAt, tableEnd, tagChip };
