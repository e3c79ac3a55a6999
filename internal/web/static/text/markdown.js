// Tarn's Markdown: text in, elements out, block by block (the forms inside a line are
// inline.js's). Nothing typed into a page is ever parsed as markup; text always ends up in text
// nodes, and only http(s) addresses become outside links.

import { fill, h } from '../core/toolkit.js';
import {
  FILE_URL, HEADING, headingBase, inline, inlineLines, localLink, safeCut, slug, tagChip,
} from './inline.js';

const FENCE = /^\s*```/;
const FENCE_LANG = /^\s*```\s*([^\s`]+)/;
const BLANK = /^\s*$/;
const NOTE_DEF = /^\[\^([^\[\]\s]+)\]:\s?([\s\S]*)$/;
const TABLE_ALIGN = /^\s*\|?\s*:?-+:?\s*(?:\|\s*:?-+:?\s*)*\|?\s*$/;
const RULE = /^\s*(?:-{3,}|\*{3,})\s*$/;
const LIST_ITEM = /^(\s*)([-*+]|\d+[.)])\s+([\s\S]*)$/;
const TASK = /^\[([ xX])\]\s+([\s\S]*)$/;


// Gives the indent level of a list line: leading white space (a tab counts two) / 2, at most 3.
function indentLevel(space) {
  let n = 0;
  for (const c of space) n += c === '\t' ? 2 : 1;
  return Math.min(3, Math.floor(n / 2));
}

// Makes one list item; onTask(lineIndex, checked) is called when its task box changes.
function listItem(m, index, onTask, ctx) {
  const level = indentLevel(m[1]);
  const task = TASK.exec(m[3]);
  if (!task) return h('li', { class: 'ind-' + level }, inline(m[3], ctx));
  const done = task[1] !== ' ';
  const box = h('input', {
    type: 'checkbox', checked: done, disabled: !onTask, 'aria-label': task[2].trim() || 'Task',
    onchange: onTask ? (e) => onTask(index, e.target.checked) : null,
  });
  return h('li', { class: 'task ind-' + level }, box,
    h('span', { class: done ? 'done' : null }, inline(task[2], ctx)));
}

// Gives what inline forms need to know of a whole text: the anchors of its headings and the
// labels of its footnotes (each mapped to its number once a mark has used it). The live view,
// which renders one line at a time, passes the context of the whole text to each line; it may
// give the text as its lines.
function mdContext(text) {
  // anchors counts the headings drawn so far under each anchor, so that a repeated heading gets
  // a number of its own even when each line is drawn apart.
  const ctx = { headings: new Set(), notes: new Map(), count: 0, anchors: new Map() };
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

// Makes the table of lines[i..end): cells formatted inline, aligned as the second row says, in
// a box of its own that scrolls sideways when the table is wider than the page.
function table(lines, i, end, ctx) {
  const align = cells(lines[i + 1]).map((a) => {
    const left = a.startsWith(':');
    const right = a.endsWith(':');
    return left && right ? 'al-center' : right ? 'al-right' : left ? 'al-left' : null;
  });
  const row = (line, tag) => {
    const got = cells(line);
    return h('tr', null, align.map((cls, k) => h(tag, { class: cls, scope: tag === 'th' ? 'col' : null },
      inline(got[k] || '', ctx))));
  };
  const body = [];
  for (let j = i + 2; j < end; j++) body.push(row(lines[j], 'td'));
  return h('div', { class: 'md-table', tabindex: '0', role: 'region', 'aria-label': 'Table' },
    h('table', null, h('thead', null, row(lines[i], 'th')), body.length ? h('tbody', null, body) : null));
}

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
function codeBlock(code, lang) {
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

// Renders a text into a container of class md (md-big for the large variant). Without onTask
// the task boxes are disabled; with it, a change reports the box's line index and state. ctx
// (from mdContext) is the context of the whole text when text is only a part of it.
function md(text, onTask, big, ctx) {
  const lines = String(text || '').split('\n');
  const c = ctx || mdContext(text);
  const root = h('div', { class: big ? 'md md-big' : 'md' });
  const anchors = c.anchors;
  const notes = []; // [label, line] of the footnotes, shown at the end
  let para = [];
  const endPara = () => {
    if (para.length) root.appendChild(h('p', null, inlineLines(para, c)));
    para = [];
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (FENCE.test(line)) {
      endPara();
      const lang = FENCE_LANG.exec(line);
      const code = [];
      i++;
      while (i < lines.length && !FENCE.test(lines[i])) code.push(lines[i++]);
      root.appendChild(codeBlock(code.join('\n'), lang ? lang[1] : ''));
      continue;
    }
    if (BLANK.test(line)) {
      endPara();
      continue;
    }
    let m = HEADING.exec(line);
    if (m) {
      endPara();
      // "#" to "###" are headings of the third to fifth level; "####" to "######" are all of
      // the sixth, told apart by their class.
      const level = m[1].length;
      const base = 'h-' + slug(m[2]);
      const seen = anchors.get(base) || 0;
      anchors.set(base, seen + 1);
      root.appendChild(h(level <= 3 ? 'h' + (level + 2) : 'h6', {
        class: level <= 3 ? 'md-h' : 'md-h md-h' + level, id: seen ? base + '-' + seen : base,
      }, inline(m[2], c)));
      continue;
    }
    if (RULE.test(line)) {
      endPara();
      root.appendChild(h('hr'));
      continue;
    }
    if (line[0] === '>') {
      endPara();
      const quote = [];
      while (i < lines.length && lines[i][0] === '>') {
        const rest = lines[i].slice(1);
        quote.push(/^\s/.test(rest) ? rest.slice(1) : rest);
        i++;
      }
      i--;
      root.appendChild(h('blockquote', null, inlineLines(quote, c)));
      continue;
    }
    m = LIST_ITEM.exec(line);
    if (m) {
      endPara();
      const list = h(/^\d/.test(line.trimStart()) ? 'ol' : 'ul');
      while (i < lines.length && (m = LIST_ITEM.exec(lines[i]))) {
        list.appendChild(listItem(m, i, onTask, c));
        i++;
      }
      i--;
      root.appendChild(list);
      continue;
    }
    if (tableAt(lines, i)) {
      endPara();
      const end = tableEnd(lines, i);
      root.appendChild(table(lines, i, end, c));
      i = end - 1;
      continue;
    }
    m = NOTE_DEF.exec(line);
    if (m && !notes.some((x) => x[0] === m[1])) {
      endPara();
      notes.push([m[1], m[2]]);
      continue;
    }
    para.push(line);
  }
  endPara();
  if (notes.length) root.appendChild(footnotes(notes, c));
  scrollToAnchor(root);
  return root;
}

// Makes the footnotes at the end of a text, numbered as their marks first appear; a note no
// mark uses comes after them, so that nothing written is hidden.
function footnotes(notes, ctx) {
  // Rendered first: a mark inside a note may number another note.
  const bodies = notes.map(([, text]) => inline(text, ctx));
  const items = notes.map(([label], k) => {
    let n = ctx.notes.get(label);
    const marked = !!n;
    if (!marked) ctx.notes.set(label, (n = ++ctx.count));
    return [n, h('li', { id: 'fn-' + label, value: n }, bodies[k], marked ? [' ',
      localLink('fnref-' + label, { class: 'fn-back', 'aria-label': 'Back to the text of note ' + n }, '↩')] : null)];
  });
  items.sort((a, b) => a[0] - b[0]);
  return h('section', { class: 'footnotes', 'aria-label': 'Notes' }, h('ol', null, items.map((x) => x[1])));
}

export { FENCE, FILE_URL, headingBase, leadOf, md, mdContext, inline, tableAt, tableEnd, tagChip };
