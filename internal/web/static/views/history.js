// Tarn page history: a word-level diff of two texts, its view with a few lines of context, and
// the panel that lists a page's earlier versions, shows one against the current text and
// restores it.

import { api } from '../core/api.js';
import {
  act, btn, confirmDialog, dayLabel, emptyState, fill, fmtTime, h, hhmm, isoDay, modal, skeleton, toast,
} from '../core/toolkit.js';
import { hrefOf, noteUrl } from '../state/state.js';

// Unchanged lines shown on each side of a change; longer unchanged stretches fold away.
export const CONTEXT_LINES = 2;
// The most edits the diff looks for before it gives the rest as one removal and one addition:
// its work grows with the square of this, and a text rewritten this much reads as new anyway.
const MAX_EDITS = 1000;

// Splits a text into words and the runs of white space between them, so that joining the
// pieces gives the text back.
export function tokens(text) {
  return String(text || '').match(/\s+|[^\s]+/g) || [];
}

// Gives the changes that turn text a into text b, word by word, as a list of parts
// { op: 'same' | 'del' | 'add', text }: 'del' is only in a, 'add' only in b. Neighbouring parts
// of one kind are merged, and a removal comes before the addition that replaces it.
export function diffWords(a, b) {
  const x = tokens(a);
  const y = tokens(b);
  let start = 0;
  while (start < x.length && start < y.length && x[start] === y[start]) start++;
  let endX = x.length;
  let endY = y.length;
  while (endX > start && endY > start && x[endX - 1] === y[endY - 1]) {
    endX--;
    endY--;
  }
  const ops = [];
  for (let i = 0; i < start; i++) ops.push(['same', x[i]]);
  myers(x.slice(start, endX), y.slice(start, endY), ops);
  for (let i = endX; i < x.length; i++) ops.push(['same', x[i]]);
  return merge(ops);
}

// Myers' greedy diff of two token lists: finds the shortest edit script by following the
// furthest reaching path on each diagonal, then walks the saved frontiers back to spell it.
// Appends [op, token] pairs to out.
function myers(x, y, out) {
  const n = x.length;
  const m = y.length;
  if (!n || !m) {
    for (const t of x) out.push(['del', t]);
    for (const t of y) out.push(['add', t]);
    return;
  }
  const max = Math.min(n + m, MAX_EDITS);
  const off = max + 1;
  let v = new Int32Array(2 * max + 3);
  const trace = [];
  let found = -1;
  for (let d = 0; d <= max && found < 0; d++) {
    trace.push(v.slice());
    for (let k = -d; k <= d; k += 2) {
      let i;
      if (k === -d || (k !== d && v[off + k - 1] < v[off + k + 1])) i = v[off + k + 1];
      else i = v[off + k - 1] + 1;
      let j = i - k;
      while (i < n && j < m && x[i] === y[j]) {
        i++;
        j++;
      }
      v[off + k] = i;
      if (i >= n && j >= m) {
        found = d;
        break;
      }
    }
  }
  if (found < 0) {
    // Too many changes to be worth spelling out: the whole middle was replaced.
    for (const t of x) out.push(['del', t]);
    for (const t of y) out.push(['add', t]);
    return;
  }
  // Walk back from the end; trace[d] holds the frontier before step d ran.
  const back = [];
  let i = n;
  let j = m;
  for (let d = found; d > 0; d--) {
    v = trace[d];
    const k = i - j;
    const down = k === -d || (k !== d && v[off + k - 1] < v[off + k + 1]);
    const pk = down ? k + 1 : k - 1;
    const pi = v[off + pk];
    const pj = pi - pk;
    while (i > pi + (down ? 0 : 1) && j > pj + (down ? 1 : 0)) {
      back.push(['same', x[--i]]);
      j--;
    }
    if (down) back.push(['add', y[--j]]);
    else back.push(['del', x[--i]]);
  }
  while (i > 0 && j > 0) {
    back.push(['same', x[--i]]);
    j--;
  }
  for (let q = back.length - 1; q >= 0; q--) out.push(back[q]);
}

// Joins neighbouring pairs of one kind into parts, putting each run of removals before the
// additions beside it (a replacement reads "old new").
function merge(ops) {
  const parts = [];
  let del = '';
  let add = '';
  const flush = () => {
    if (del) parts.push({ op: 'del', text: del });
    if (add) parts.push({ op: 'add', text: add });
    del = '';
    add = '';
  };
  for (const [op, t] of ops) {
    if (op === 'del') del += t;
    else if (op === 'add') add += t;
    else {
      flush();
      const last = parts[parts.length - 1];
      if (last && last.op === 'same') last.text += t;
      else parts.push({ op: 'same', text: t });
    }
  }
  flush();
  return parts;
}

// Folds long unchanged stretches of a diff: keeps n lines of context after and before each
// change and puts { op: 'skip', lines } in place of the rest. A diff with no change gives [].
export function withContext(parts, n = CONTEXT_LINES) {
  if (!parts.some((p) => p.op !== 'same')) return [];
  const out = [];
  parts.forEach((p, at) => {
    if (p.op !== 'same') {
      out.push(p);
      return;
    }
    const lines = p.text.split('\n');
    const head = at > 0 ? n + 1 : 0; // the rest of the changed line, then n lines
    const tail = at < parts.length - 1 ? n + 1 : 0; // n lines, then the start of the changed one
    const skipped = lines.length - head - tail;
    if (skipped <= 0) {
      out.push(p);
      return;
    }
    if (head) out.push({ op: 'same', text: lines.slice(0, head).join('\n') + '\n' });
    out.push({ op: 'skip', lines: skipped });
    if (tail) out.push({ op: 'same', text: lines.slice(lines.length - tail).join('\n') });
  });
  return out.filter((p) => p.op === 'skip' || p.text);
}

// Makes the view of the changes from text a to text b, with a legend naming each side.
// labels: { del, add }, what struck-through and underlined text stand for.
export function diffView(a, b, labels) {
  const parts = withContext(diffWords(a, b));
  if (!parts.length) return h('p', { class: 'sub diff-none' }, 'The texts are the same.');
  return h('div', { class: 'diff-wrap' },
    h('p', { class: 'diff-legend sub' },
      h('del', { class: 'diff-del' }, 'Struck through'), ': ' + labels.del + '. ',
      h('ins', { class: 'diff-add' }, 'Underlined'), ': ' + labels.add + '.'),
    h('div', { class: 'diff', role: 'group', 'aria-label': 'Changes' }, parts.map((p) => {
      if (p.op === 'skip') {
        return h('span', { class: 'diff-skip' },
          p.lines === 1 ? '1 unchanged line' : p.lines + ' unchanged lines');
      }
      if (p.op === 'del') return h('del', { class: 'diff-del' }, p.text);
      if (p.op === 'add') return h('ins', { class: 'diff-add' }, p.text);
      return h('span', { class: 'diff-same' }, p.text);
    })));
}

const versionUrl = (id, time) => noteUrl(id) + '/history/' + encodeURIComponent(time);

// Gives "1 line" or "n lines".
const linesText = (n) => (n === 1 ? '1 line' : n + ' lines');

// Opens the history of a page. opts: note() (the page as the editor holds it now, after any
// unsaved text was saved), settle() (saves what is unsaved; resolves to false when it could not),
// restored(note) (takes the restored page into the editor), failed(err) (shows a refused restore),
// and optionally restoreText(time) (what the question before a restore says).
export function openHistory(opts) {
  const first = opts.note();
  const list = h('div', { class: 'history-list' }, skeleton());
  const detail = h('div', { class: 'history-detail', hidden: true });
  const box = h('div', { class: 'history' }, list, detail);
  let versions = [];
  let chosen = null; // the row whose version is shown
  let seq = 0; // the latest request; older replies are dropped
  let closed = false;

  const close = modal('History of "' + (first.name || first.title || 'Untitled') + '"', box, {
    wide: true,
    onClose: () => {
      closed = true;
      window.removeEventListener('hashchange', onHash);
    },
  });
  // The panel belongs to the page on screen; another address closes it.
  const onHash = () => close();
  window.addEventListener('hashchange', onHash);

  function row(ver) {
    if (ver.unreadable) {
      return h('li', null, h('div', { class: 'history-row unreadable' },
        h('span', { class: 'history-time' }, hhmm(ver.time)),
        h('span', { class: 'grow' }, 'This version could not be read')));
    }
    const change = [];
    if (ver.added) change.push(h('span', { class: 'history-added' }, '+' + ver.added));
    if (ver.removed) change.push(h('span', { class: 'history-removed' }, '\u2212' + ver.removed));
    const said = [linesText(ver.added) + ' added', linesText(ver.removed) + ' removed'].join(', ');
    const b = h('button', {
      type: 'button', class: 'history-row',
      'aria-label': hhmm(ver.time) + ', ' + (ver.title || 'Untitled') + ', ' + ver.chars + ' characters, ' + said,
      onclick: () => choose(ver, b),
    },
    h('span', { class: 'history-time' }, hhmm(ver.time)),
    h('span', { class: 'history-title grow' }, ver.title || 'Untitled'),
    h('span', { class: 'history-size sub' }, ver.chars.toLocaleString() + ' characters'),
    h('span', { class: 'history-change' }, change));
    return h('li', null, b);
  }

  function drawList() {
    if (!versions.length) {
      fill(list, emptyState('clock', 'No earlier versions yet',
        'When this page changes, the text it had before is kept here.'));
      return;
    }
    const days = [];
    for (const ver of versions) {
      const day = isoDay(ver.time);
      if (!days.length || days[days.length - 1].day !== day) days.push({ day, items: [] });
      days[days.length - 1].items.push(ver);
    }
    fill(list, days.map((d) => h('section', { class: 'history-day' },
      h('h3', null, dayLabel(d.day)),
      h('ul', { class: 'history-rows' }, d.items.map(row)))));
  }

  function back() {
    detail.hidden = true;
    fill(detail);
    list.hidden = false;
    if (chosen && chosen.isConnected) chosen.focus();
  }

  async function choose(ver, rowEl) {
    chosen = rowEl;
    const mine = ++seq;
    const v = await api('GET', versionUrl(first.id, ver.time));
    if (closed || mine !== seq) return;
    const now = opts.note();
    const heading = h('h3', { tabindex: '-1', class: 'history-heading' }, fmtTime(ver.time));
    const titleChange = (v.title || '') !== (now.title || '')
      ? h('p', { class: 'history-retitle' }, 'Title then: ', h('strong', null, v.title || 'Untitled'),
        '. Now: ', h('strong', null, now.title || 'Untitled'), '.')
      : null;
    fill(detail,
      h('div', { class: 'history-bar' },
        btn('All versions', 'prev', back, 'ghost small-btn'),
        h('span', { class: 'grow' }),
        btn('Restore this version', 'restore', act(() => restore(ver)), 'btn small-btn')),
      heading,
      titleChange,
      diffView(now.body || '', v.body || '', { del: 'only in the current text', add: 'only in this version' }));
    list.hidden = true;
    detail.hidden = false;
    heading.focus();
  }

  async function restore(ver) {
    const ok = await confirmDialog('Restore this version?', opts.restoreText ? opts.restoreText(ver.time)
      : 'The page gets the text it had on ' + fmtTime(ver.time) + '. The current text is kept in the history.',
    'Restore', 'Cancel', false);
    if (!ok || closed) return;
    if (!(await opts.settle())) return;
    const base = opts.note().updated;
    let n;
    try {
      n = await api('POST', versionUrl(first.id, ver.time) + '/restore', { base });
    } catch (e) {
      if (e.status === 401) return;
      close();
      opts.failed(e);
      return;
    }
    close();
    opts.restored(n);
  }

  act(async () => {
    const r = await api('GET', noteUrl(first.id) + '/history');
    if (closed) return;
    versions = Array.isArray(r.versions) ? r.versions : [];
    drawList();
    const firstRow = list.querySelector('button.history-row');
    if (firstRow) firstRow.focus();
  })();
  return close;
}

// Opens the history of a page whose file is damaged (d: {id, title}, as the usage lists it),
// where a version comes back as a new page, which is then shown.
export function openDamagedHistory(d) {
  openHistory({
    // The page's own text is unknown: each version is shown against nothing, and restoring it
    // makes a new page, so the base is no page's time.
    note: () => ({ id: d.id, title: d.title, body: '', updated: '1970-01-01T00:00:00Z' }),
    settle: async () => true,
    restored: (n) => {
      toast('Restored as a new page');
      location.hash = hrefOf(n);
    },
    failed: (e) => toast(e.message, true),
    restoreText: (time) => 'A new page gets the text this page had on ' + fmtTime(time) + '.',
  });
}
