// Tarn's Markdown: text in, elements out. Nothing typed into a page is ever parsed as markup;
// text always ends up in text nodes, and only http(s) addresses become outside links.

import { h } from './toolkit.js';
import { pageByTitle } from './app.js';

const FENCE = /^\s*```/;
const BLANK = /^\s*$/;
const HEADING = /^(#{1,3})\s([\s\S]+)$/;
const RULE = /^\s*(?:-{3,}|\*{3,})\s*$/;
const LIST_ITEM = /^(\s*)([-*+]|\d+[.)])\s+([\s\S]*)$/;
const TASK = /^\[([ xX])\]\s+([\s\S]*)$/;

// Makes the chip for a tag, linking to its feed.
function tagChip(tag) {
  return h('a', { class: 'chip', href: '#/tag/' + encodeURIComponent(tag) }, '#', tag);
}

// Makes a link to the page with the given title, or to the route that creates it.
function wikiLink(target, label) {
  const title = String(target).trim();
  const text = label ? label : title;
  const page = pageByTitle(title);
  if (page) return h('a', { class: 'wikilink', href: '#/p/' + encodeURIComponent(page.id) }, text);
  return h('a', {
    class: 'wikilink missing', href: '#/link/' + encodeURIComponent(title),
    title: 'No page called "' + title + '" yet. Click to create it.',
  }, text);
}

// Makes a link that leaves the client, opened in a new browsing context.
function extLink(url, label) {
  return h('a', { href: url, target: '_blank', rel: 'noopener noreferrer' }, label);
}

// ---- inline forms ----
//
// The inline forms, earliest match first and, at one position, the earlier form first: code
// span, bold, italic, page link, labelled link, bare address, tag. Each form's extent is fixed
// by the first delimiter after its start, so every check looks up "the next delimiter of this
// kind" through a Finder. A Finder only moves forward and remembers its last answer, so one
// line costs time in proportion to its length, whatever it holds (a line of 262,144 "[" is
// one pass, not one pass per bracket).

// Unicode white space as the `\s` of JavaScript's regular expressions.
function isSpace(c) {
  return c === 32 || (c >= 9 && c <= 13) || c === 0xa0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
    c === 0x2028 || c === 0x2029 || c === 0x202f || c === 0x205f || c === 0x3000 || c === 0xfeff;
}

// An ASCII letter, digit or underscore.
function isWord(c) {
  return (c >= 48 && c <= 57) || (c >= 65 && c <= 90) || (c >= 97 && c <= 122) || c === 95;
}

// Finds the next position, at or after a given one, whose code unit passes test; the text's
// length when there is none. Asked with positions that never go back, it walks the text once.
class Finder {
  constructor(text, test) {
    this.text = text;
    this.test = test;
    this.from = 0;
    this.at = -1; // no match in [from, at), and at is one (or the end); -1: not looked yet
  }

  next(i) {
    if (this.at >= 0 && i >= this.from && i <= this.at) return this.at;
    const t = this.text;
    let j = i;
    while (j < t.length && !this.test(t.charCodeAt(j))) j++;
    this.from = i;
    this.at = j;
    return j;
  }
}

// What ends each form's parts: the code of a span, bold and italic text, a page link's target
// and label, a labelled link's label and address, a bare address.
const NL = 10;
const END_TICK = (x) => x === 96 || x === NL;
const END_STAR = (x) => x === 42 || x === NL;
const END_TARGET = (x) => x === 91 || x === 93 || x === 124 || x === NL;
const END_LABEL = (x) => x === 91 || x === 93 || x === NL;
const END_CLOSE = (x) => x === 93 || x === NL;
const END_PAREN = (x) => x === 41 || isSpace(x);
const END_SPACE = (x) => x === 60 || isSpace(x);

const TAG_RE = /[\p{L}\p{N}_][\p{L}\p{N}_/-]*/uy;
// Characters that end a bare address without belonging to it.
const URL_TAIL = new Set([...'.,;:!?)]\'"'].map((c) => c.charCodeAt(0)));

// Gives the length of "http://" or "https://" at i in t, or 0.
function schemeAt(t, i) {
  if (t.startsWith('https://', i)) return 8;
  if (t.startsWith('http://', i)) return 7;
  return 0;
}

// The matcher of one call of inline: the text and its Finders, made when first needed.
function scanner(t) {
  const finders = new Map();
  const find = (test, i) => {
    let f = finders.get(test);
    if (!f) finders.set(test, (f = new Finder(t, test)));
    return f.next(i);
  };
  const c = (i) => t.charCodeAt(i); // NaN past the end, which equals nothing

  // Each form gives null, or its end followed by the elements and texts it makes.
  const codeSpan = (i) => {
    const e = find(END_TICK, i + 1);
    if (e === i + 1 || c(e) !== 96) return null;
    return [e + 1, h('code', null, t.slice(i + 1, e))];
  };
  const bold = (i) => {
    if (c(i + 1) !== 42) return null;
    const e = find(END_STAR, i + 2);
    if (e === i + 2 || c(e) !== 42 || c(e + 1) !== 42) return null;
    return [e + 2, h('strong', null, inline(t.slice(i + 2, e)))];
  };
  const italic = (i) => {
    const before = i > 0 ? c(i - 1) : NaN;
    if (isWord(before) || before === 42) return null;
    const first = c(i + 1);
    if (!(first >= 0) || first === 42 || isSpace(first)) return null;
    const e = find(END_STAR, i + 2);
    if (c(e) !== 42 || isWord(c(e + 1)) || c(e + 1) === 42) return null;
    return [e + 1, h('em', null, inline(t.slice(i + 1, e)))];
  };
  const pageLink = (i) => {
    if (c(i + 1) !== 91) return null;
    const e = find(END_TARGET, i + 2);
    if (e === i + 2) return null;
    if (c(e) === 93 && c(e + 1) === 93) return [e + 2, wikiLink(t.slice(i + 2, e))];
    if (c(e) !== 124) return null;
    const l = find(END_LABEL, e + 1);
    if (c(l) !== 93 || c(l + 1) !== 93) return null;
    return [l + 2, wikiLink(t.slice(i + 2, e), t.slice(e + 1, l))];
  };
  const labelled = (i) => {
    const e = find(END_CLOSE, i + 1);
    if (e === i + 1 || c(e) !== 93 || c(e + 1) !== 40) return null;
    const s = schemeAt(t, e + 2);
    if (!s) return null;
    const u = find(END_PAREN, e + 2 + s);
    if (u === e + 2 + s || c(u) !== 41) return null;
    return [u + 1, extLink(t.slice(e + 2, u), t.slice(i + 1, e))];
  };
  const bare = (i) => {
    const s = schemeAt(t, i);
    if (!s) return null;
    const e = find(END_SPACE, i + s);
    let k = e - 1;
    while (k >= i + s && URL_TAIL.has(c(k))) k--;
    if (k < i + s) return null;
    const url = t.slice(i, k + 1);
    return [k + 1, extLink(url, url)];
  };
  const tag = (i) => {
    if (i > 0 && c(i - 1) !== 40 && !isSpace(c(i - 1))) return null;
    TAG_RE.lastIndex = i + 1;
    const m = TAG_RE.exec(t);
    if (!m) return null;
    const end = i + 1 + m[0].length;
    const name = m[0].replace(/[/-]+$/, '');
    if (!name || /^[0-9]+$/.test(name)) return [end, t.slice(i, end)];
    const chip = tagChip(name.toLowerCase());
    return name.length < m[0].length ? [end, chip, m[0].slice(name.length)] : [end, chip];
  };

  // The forms that may start at each character.
  const starts = { 96: [codeSpan], 42: [bold, italic], 91: [pageLink, labelled], 104: [bare], 35: [tag] };
  return (i) => {
    const forms = starts[c(i)];
    if (forms) {
      for (const form of forms) {
        const r = form(i);
        if (r) return r;
      }
    }
    return null;
  };
}

// Turns the text of one line into text pieces and inline elements.
function inline(text) {
  const t = String(text);
  const at = scanner(t);
  const out = [];
  let last = 0;
  for (let i = 0; i < t.length;) {
    const r = at(i);
    if (!r) {
      i++;
      continue;
    }
    if (i > last) out.push(t.slice(last, i));
    for (let k = 1; k < r.length; k++) out.push(r[k]);
    last = i = r[0];
  }
  if (last < t.length) out.push(t.slice(last));
  return out;
}

// Formats lines inline, separated by line breaks.
function inlineLines(lines) {
  return lines.map((l, i) => (i ? [h('br'), inline(l)] : inline(l)));
}

// Gives the indent level of a list line: leading white space (a tab counts two) / 2, at most 3.
function indentLevel(space) {
  let n = 0;
  for (const c of space) n += c === '\t' ? 2 : 1;
  return Math.min(3, Math.floor(n / 2));
}

// Makes one list item; onTask(lineIndex, checked) is called when its task box changes.
function listItem(m, index, onTask) {
  const level = indentLevel(m[1]);
  const task = TASK.exec(m[3]);
  if (!task) return h('li', { class: 'ind-' + level }, inline(m[3]));
  const done = task[1] !== ' ';
  const box = h('input', {
    type: 'checkbox', checked: done, disabled: !onTask, 'aria-label': task[2].trim() || 'Task',
    onchange: onTask ? (e) => onTask(index, e.target.checked) : null,
  });
  return h('li', { class: 'task ind-' + level }, box,
    h('span', { class: done ? 'done' : null }, inline(task[2])));
}

// Renders a text into a container of class md (md-big for the large variant). Without onTask
// the task boxes are disabled; with it, a change reports the box's line index and state.
function md(text, onTask, big) {
  const lines = String(text || '').split('\n');
  const root = h('div', { class: big ? 'md md-big' : 'md' });
  let para = [];
  const endPara = () => {
    if (para.length) root.appendChild(h('p', null, inlineLines(para)));
    para = [];
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (FENCE.test(line)) {
      endPara();
      const code = [];
      i++;
      while (i < lines.length && !FENCE.test(lines[i])) code.push(lines[i++]);
      root.appendChild(h('pre', null, h('code', null, code.join('\n'))));
      continue;
    }
    if (BLANK.test(line)) {
      endPara();
      continue;
    }
    let m = HEADING.exec(line);
    if (m) {
      endPara();
      root.appendChild(h('h' + (m[1].length + 2), { class: 'md-h' }, inline(m[2])));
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
      root.appendChild(h('blockquote', null, inlineLines(quote)));
      continue;
    }
    m = LIST_ITEM.exec(line);
    if (m) {
      endPara();
      const list = h(/^\d/.test(line.trimStart()) ? 'ol' : 'ul');
      while (i < lines.length && (m = LIST_ITEM.exec(lines[i]))) {
        list.appendChild(listItem(m, i, onTask));
        i++;
      }
      i--;
      root.appendChild(list);
      continue;
    }
    para.push(line);
  }
  endPara();
  return root;
}

export { FENCE, md, tagChip };
