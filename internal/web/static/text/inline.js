// Tarn's Markdown inside a line: links to pages, places and files, tags, images, code and the
// marks of emphasis, scanned once from left to right into elements. Text always ends up in text
// nodes, and only http(s) addresses become outside links.

import { fill, h, modal, sizeText } from '../core/toolkit.js';
import { fileAddress, fileInfo } from '../state/files.js';
import { pageByTitle } from '../state/state.js';

export const HEADING = /^(#{1,6})\s([\s\S]+)$/;

// Makes the chip for a tag, linking to its feed.
export function tagChip(tag) {
  return h('a', { class: 'chip', href: '#/tag/' + encodeURIComponent(tag) }, '#', tag);
}

// Gives the anchor of a heading from its text: lower case, letters, digits, "_" and "-" kept,
// spaces made "-", everything else dropped ("Plans & Goals" gives "plans--goals").
export function slug(text) {
  return String(text).trim().toLowerCase().replace(/[^\p{L}\p{N}\p{M}_\- ]/gu, '').replace(/ /g, '-');
}

// Gives the anchor a heading line is counted under, or null for a line that is no heading.
export function headingBase(line) {
  const m = HEADING.exec(line);
  return m ? 'h-' + slug(m[2]) : null;
}

// The route of the page on screen, when it is a page's: "#/p/<id>", without any anchor.
function pageRoute() {
  const m = /^#\/p\/([^/]+)/.exec(typeof location === 'undefined' ? '' : location.hash);
  return m ? '#/p/' + m[1] : null;
}

// Makes a link to an element of the same text (a heading, a footnote): it scrolls there and
// puts the place in the address when the text is a page on screen, without showing it again.
// Elsewhere (a card in a feed) the address stays that of the view.
export function localLink(id, props, ...kids) {
  const route = pageRoute();
  const place = route ? route + '/' + encodeURIComponent(id) : null;
  return h('a', {
    ...props,
    href: place || location.hash || '#/',
    onclick: (e) => {
      // The nearest text holding the place: a card's own, or the whole page when each line is
      // rendered apart (the live view).
      let to = null;
      for (let n = e.currentTarget.parentElement; n && !to; n = n.parentElement) to = n.querySelector('#' + CSS.escape(id));
      e.preventDefault();
      if (!to) return;
      to.scrollIntoView({ block: 'start' });
      if (place && location.hash.startsWith(route)) history.replaceState(history.state, '', place);
    },
  }, ...kids);
}

// Makes a link to the page with the given title, or to the route that creates it. A target
// "Page#Heading" links to that heading of Page, and "#Heading" to one of this text (ctx tells
// which headings it has), unless a page carries the whole target as its title.
function wikiLink(target, label, ctx) {
  const title = String(target).trim();
  let page = pageByTitle(title);
  const hash = title.indexOf('#');
  if (page || hash < 0) return pageLink(page, title, label ? label : title);
  const name = title.slice(0, hash).trim();
  const heading = title.slice(hash + 1).trim();
  const text = label ? label : name ? name + ' › ' + heading : heading;
  const anchor = 'h-' + slug(heading);
  if (!name) {
    if (ctx && ctx.headings.has(anchor)) return localLink(anchor, { class: 'wikilink' }, text);
    return h('span', { class: 'wikilink missing', title: 'No heading called "' + heading + '" here.' }, text);
  }
  page = pageByTitle(name);
  return pageLink(page, name, text, page && heading ? '/' + encodeURIComponent(anchor) : '');
}

// Makes the link to a page found by title (or, with none, to the route that creates it).
function pageLink(page, title, text, anchor) {
  if (page) return h('a', { class: 'wikilink', href: '#/p/' + encodeURIComponent(page.id) + (anchor || '') }, text);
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
// span, bold, italic, strikethrough, highlight, image, footnote mark, page link, labelled link,
// bare address, tag. Each form's extent is fixed by the first delimiter after its start, so
// every check looks up "the next delimiter of this kind" through a Finder. A Finder only moves forward and remembers its last answer, so one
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
const END_TILDE = (x) => x === 126 || x === NL;
const END_EQUALS = (x) => x === 61 || x === NL;
const END_NOTE = (x) => x === 91 || x === 93 || isSpace(x);
const END_PAREN = (x) => x === 41 || isSpace(x);
const END_SPACE = (x) => x === 60 || isSpace(x);

const TAG_RE = /[\p{L}\p{N}_][\p{L}\p{N}_/-]*/uy;
// Whether a text holds a character where an inline form may start (see the starts of scanner).
const FORM_START = /[`*~=!\[#]|https?:\/\//;
// Characters that end a bare address without belonging to it.
const URL_TAIL = new Set([...'.,;:!?)]\'"'].map((c) => c.charCodeAt(0)));

// Gives the length of "http://" or "https://" at i in t, or 0.
function schemeAt(t, i) {
  if (t.startsWith('https://', i)) return 8;
  if (t.startsWith('http://', i)) return 7;
  return 0;
}

// The address of one of the notebook's attachments; its ID is the first group.
export const FILE_URL = /^\/api\/files\/([A-Za-z0-9_-]{1,128})$/;

// Tells whether an image address may be shown: an attachment of this notebook or a data: image
// of a type the page may show. Other sites' images are never fetched, since that would tell them
// who reads the page and when.
function imageSource(url) {
  return FILE_URL.test(url) || /^data:image\/(?:png|jpeg|gif|webp|avif|bmp);/i.test(url);
}

// Opens an image at its full size over the page; Escape or a press beside it closes it.
function openImage(src, alt) {
  let close = null;
  const actions = h('div', { class: 'actions form-actions' },
    !src.startsWith('data:') ? h('a', { class: 'btn-link ghost', href: src, target: '_blank', rel: 'noopener noreferrer' }, 'Open in a new tab') : null,
    h('button', { type: 'button', class: 'ghost', onclick: () => close() }, 'Close'));
  close = modal(alt || 'Image', [h('div', { class: 'md-full' }, h('img', { src, alt: alt || '' })), actions],
    { wide: true, image: true });
}

// Makes an image that fits the column, keeps its proportions and opens at full size when
// pressed. Without alt text the button still has a name.
function image(src, alt) {
  return h('button', {
    type: 'button', class: 'md-img', title: 'Open full size', onclick: () => openImage(src, alt),
  }, h('img', { src, alt, loading: 'lazy' }));
}

// Makes the chip of a link to an attachment: its name (the link's text, else the file's own)
// and its size once the client knows it. It opens in a new tab, where the browser shows or
// downloads it.
function fileChip(url, id, label) {
  const name = h('span', { class: 'file-name' }, label || 'File');
  const size = h('span', { class: 'file-size' });
  const chip = h('a', { class: 'file-chip', href: url, target: '_blank', rel: 'noopener noreferrer' },
    h('span', { class: 'file-glyph', 'aria-hidden': 'true' }), name, size);
  fileInfo(id, (f) => {
    if (!label && f.name) fill(name, f.name);
    if (Number.isFinite(f.size)) fill(size, sizeText(f.size));
  });
  return chip;
}

// The matcher of one call of inline: the text and its Finders, made when first needed.
function scanner(t, ctx) {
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
    return [e + 2, h('strong', null, inline(t.slice(i + 2, e), ctx))];
  };
  const italic = (i) => {
    const before = i > 0 ? c(i - 1) : NaN;
    if (isWord(before) || before === 42) return null;
    const first = c(i + 1);
    if (!(first >= 0) || first === 42 || isSpace(first)) return null;
    const e = find(END_STAR, i + 2);
    if (c(e) !== 42 || isWord(c(e + 1)) || c(e + 1) === 42) return null;
    return [e + 1, h('em', null, inline(t.slice(i + 1, e), ctx))];
  };
  // Strikethrough ~~text~~ and highlight ==text==: the text neither starts nor ends with a space.
  const pair = (code, end, tag) => (i) => {
    if (c(i + 1) !== code) return null;
    const e = find(end, i + 2);
    if (e === i + 2 || c(e) !== code || c(e + 1) !== code || isSpace(c(i + 2)) || isSpace(c(e - 1))) return null;
    return [e + 2, h(tag, null, inline(t.slice(i + 2, e), ctx))];
  };
  const strike = pair(126, END_TILDE, 'del');
  const highlight = pair(61, END_EQUALS, 'mark');
  const img = (i) => {
    if (c(i + 1) !== 91) return null;
    const e = find(END_CLOSE, i + 2);
    if (c(e) !== 93 || c(e + 1) !== 40) return null;
    const u = find(END_PAREN, e + 2);
    if (u === e + 2 || c(u) !== 41) return null;
    const alt = t.slice(i + 2, e);
    const url = t.slice(e + 2, u);
    if (imageSource(url)) return [u + 1, image(fileAddress(url), alt)];
    // Images of other sites stay links; other addresses stay text.
    if (schemeAt(url, 0)) return [u + 1, extLink(url, alt || url)];
    return null;
  };
  // A footnote mark [^label] whose note the text has; the first mark of a note is the one its
  // note links back to.
  const noteRef = (i) => {
    if (c(i + 1) !== 94 || !ctx) return null;
    const e = find(END_NOTE, i + 2);
    if (e === i + 2 || c(e) !== 93) return null;
    const label = t.slice(i + 2, e);
    if (!ctx.notes.has(label)) return null;
    const first = !ctx.notes.get(label);
    if (first) ctx.notes.set(label, ++ctx.count);
    const n = ctx.notes.get(label);
    return [e + 1, h('sup', { class: 'fn-ref' }, localLink('fn-' + label,
      { id: first ? 'fnref-' + label : null, 'aria-label': 'Note ' + n }, String(n)))];
  };
  const wiki = (i) => {
    if (c(i + 1) !== 91) return null;
    const e = find(END_TARGET, i + 2);
    if (e === i + 2) return null;
    if (c(e) === 93 && c(e + 1) === 93) return [e + 2, wikiLink(t.slice(i + 2, e), undefined, ctx)];
    if (c(e) !== 124) return null;
    const l = find(END_LABEL, e + 1);
    if (c(l) !== 93 || c(l + 1) !== 93) return null;
    return [l + 2, wikiLink(t.slice(i + 2, e), t.slice(e + 1, l), ctx)];
  };
  const labelled = (i) => {
    const e = find(END_CLOSE, i + 1);
    if (c(e) !== 93 || c(e + 1) !== 40) return null;
    const s = schemeAt(t, e + 2);
    if (!s) {
      // A link to an attachment of this notebook, which may have no text of its own.
      const u = find(END_PAREN, e + 2);
      const m = c(u) === 41 ? FILE_URL.exec(t.slice(e + 2, u)) : null;
      return m ? [u + 1, fileChip(fileAddress(m[0]), m[1], t.slice(i + 1, e).trim())] : null;
    }
    if (e === i + 1) return null;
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

  // The forms that may start at each character (FORM_START finds any of them).
  const starts = {
    96: [codeSpan], 42: [bold, italic], 126: [strike], 61: [highlight], 33: [img],
    91: [noteRef, wiki, labelled], 104: [bare], 35: [tag],
  };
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

// Turns the text of one line into text pieces and inline elements; ctx (from mdContext) tells
// which headings and footnotes the whole text has.
export function inline(text, ctx) {
  const t = String(text);
  // Most lines of prose hold no form at all, and then need no scanner.
  if (!FORM_START.test(t)) return t ? [t] : [];
  const at = scanner(t, ctx);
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

// Gives a place at or after i where a line may be cut without changing how what comes before
// renders: white space outside every inline form (no form ends or looks one character past
// white space), or the line's end.
export function safeCut(line, i) {
  const at = scanner(line, null);
  for (let k = 0; k < line.length;) {
    const r = at(k);
    if (r) {
      k = r[0];
      continue;
    }
    if (k >= i && isSpace(line.charCodeAt(k))) return k;
    k++;
  }
  return line.length;
}

// Formats lines inline, separated by line breaks.
export function inlineLines(lines, ctx) {
  return lines.map((l, i) => (i ? [h('br'), inline(l, ctx)] : inline(l, ctx)));
}
