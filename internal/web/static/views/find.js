// Tarn quick find: the search dialog that opens a page or makes one by title.

import { api } from '../core/api.js';
import { act, dayLabel, fill, h, icon, modal, steer } from '../core/toolkit.js';
import { ownNavigation } from '../nav/router.js';
import { hrefOf, query, S } from '../state/state.js';

const FIND_WAIT = 120;
// A word of the search that names a tag: such a search makes no page of its text.
const TAG_WORD = /(^|\s)#[\p{L}\p{N}_]/u;

// Lower-cases one character as the search does: each character to one character, so that a
// place in the lower-cased text is the same place in the text ("İ" gives "i", not "i̇").
function lowerChar(ch) {
  return String.fromCodePoint(ch.toLowerCase().codePointAt(0));
}

// The words a search looks for: lower-cased, split at white space; a #tag is no word.
export function searchWords(q) {
  return Array.from(q.toLowerCase()).map(lowerChar).join('').split(/\s+/u)
    .filter((w) => w && !(w.length > 1 && w[0] === '#'));
}

// Gives a text as pieces with every place that holds one of the words marked: plain strings,
// and mark elements for the matches (overlapping matches make one mark).
export function markWords(text, words) {
  const chars = Array.from(text);
  const low = chars.map(lowerChar);
  const on = new Array(chars.length).fill(false);
  for (const w of words) {
    const wc = Array.from(w);
    if (!wc.length) continue;
    for (let i = 0; i + wc.length <= low.length; i++) {
      let k = 0;
      while (k < wc.length && low[i + k] === wc[k]) k++;
      if (k === wc.length) on.fill(true, i, i + wc.length);
    }
  }
  const out = [];
  for (let i = 0; i < chars.length;) {
    let j = i;
    while (j < chars.length && on[j] === on[i]) j++;
    const piece = chars.slice(i, j).join('');
    out.push(on[i] ? h('mark', null, piece) : piece);
    i = j;
  }
  return out;
}

// Gives a snippet as pieces with the server's marks ([from, to) in UTF-16 units) as mark
// elements, the rest as plain strings.
export function markedPieces(text, marks) {
  const out = [];
  let at = 0;
  for (const [from, to] of marks) {
    if (from < at || to <= from || to > text.length) continue;
    if (from > at) out.push(text.slice(at, from));
    out.push(h('mark', null, text.slice(from, to)));
    at = to;
  }
  if (at < text.length) out.push(text.slice(at));
  return out;
}

// The quick-find dialog: search pages, open one, or make one by title.
let finderOpen = false;
export function quickFind() {
  if (finderOpen) return;
  finderOpen = true;
  const field = h('input', {
    type: 'search', class: 'finder-input', placeholder: 'Search pages, or type a title to make a new one',
    'aria-label': 'Search pages', autocomplete: 'off', role: 'combobox', 'aria-expanded': 'true',
    'aria-controls': 'finder-list', 'aria-autocomplete': 'list',
  });
  const list = h('div', { class: 'finder-list', id: 'finder-list', role: 'listbox', 'aria-label': 'Pages' });
  // Says when the rows are close matches, since nothing matched as written.
  const notice = h('p', { class: 'sub finder-notice', role: 'status', hidden: true });
  let rows = [];
  let seq = 0;
  let timer = 0;

  function open(i) {
    const r = rows[i];
    if (!r) return;
    close();
    ownNavigation(r.href);
    location.hash = r.href;
  }

  const steering = steer(field, open);

  function draw(hits, q, tagged, note) {
    const words = searchWords(q);
    fill(notice, note || '');
    notice.hidden = !note;
    rows = hits.map((hit) => ({
      snippet: !!hit.snippet,
      marks: hit.marks,
      name: hit.daily ? dayLabel(hit.daily) : hit.name,
      sub: hit.snippet || (hit.daily ? 'Journal' : (hit.parent && S.byId.has(hit.parent) ? S.byId.get(hit.parent).name : '')),
      ic: hit.daily ? 'today' : 'notes',
      href: hrefOf(hit),
    }));
    const lq = q.toLowerCase();
    if (q && !tagged && !hits.some((hit) => (hit.title || '').toLowerCase() === lq)) {
      rows.push({ name: 'Create "' + q + '"', sub: 'New page', ic: 'add', href: '#/link/' + encodeURIComponent(q) });
    }
    rows.forEach((r, i) => {
      r.el = h('div', {
        class: 'finder-row', role: 'option', id: 'finder-row-' + i, 'aria-selected': 'false',
        onmousedown: (e) => { e.preventDefault(); open(i); },
      }, icon(r.ic, 16), h('span', { class: 'finder-name' }, r.name),
      r.sub ? h('span', { class: 'sub finder-sub' }, r.snippet ? (r.marks ? markedPieces(r.sub, r.marks) : markWords(r.sub, words)) : r.sub) : null);
    });
    fill(list, rows.length ? rows.map((r) => r.el)
      : h('p', { class: 'sub pad' }, 'Nothing yet. Write a page and it will show up here.'));
    steering.show(rows.map((r) => r.el), 0);
  }

  const search = act(async () => {
    const n = ++seq;
    const q = field.value.trim();
    // The server reads the whole query (words, phrases, -exclusions, #tags, in:, is:, before:,
    // after:) as the feeds' filter does.
    const r = await api('GET', '/api/find?' + query([['q', q]]));
    if (n === seq) draw(r.hits, q, TAG_WORD.test(q), r.notice);
  });

  field.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(search, FIND_WAIT);
  });
  // The address changing from outside (the browser's Back) leaves the search behind.
  const onHash = () => close();
  const close = modal('Search', h('div', { class: 'finder' }, field, notice, list), {
    wide: true, top: true, hideTitle: true,
    onClose() {
      finderOpen = false;
      clearTimeout(timer);
      seq++;
      window.removeEventListener('hashchange', onHash);
    },
  });
  window.addEventListener('hashchange', onHash);
  search();
}
