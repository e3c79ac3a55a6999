// Tarn feeds: Home, Pinned, a tag and the trash as cards, the quick-note box, and the journal.

import { api, callsInFlight } from '../core/api.js';
import {
  act, badge, btn, card, confirmDialog, dayLabel, emptyState, fill, fmtTime, h, hhmm, icon,
  inSelection, isoDay, pageHeader, skeleton, store, toast,
} from '../core/toolkit.js';
import { refreshPages, restorePage } from '../state/pages.js';
import { hrefOf, noteUrl, personal, query, S } from '../state/state.js';
import { caretBelow, caretXY, clickOnControl, insertInto, tickLine } from '../text/caret.js';
import { takeFiles } from '../text/files.js';
import { leadOf, md, mdContext } from '../text/markdown.js';

// A note card is clamped when its text has more lines or characters than this.
const LONG_LINES = 14;
const LONG_CHARS = 1200;
// Cards asked for per feed request, and journal days asked for in one request.
const FEED_PAGE = 50;
const REMOTE_WAIT_MS = 80; // changes made elsewhere arriving together read the cards once
const JOURNAL_LIMIT = 200;
// Quiet time after typing before a feed filter reloads and before quick find searches.
const FILTER_WAIT = 250;

// Tells whether a text is long enough for its card to be clamped, counting no further than
// the limits.
function isLong(text) {
  let lines = 1;
  for (let i = text.indexOf('\n'); i >= 0 && lines <= LONG_LINES; i = text.indexOf('\n', i + 1)) lines++;
  if (lines > LONG_LINES) return true;
  if (text.length <= LONG_CHARS) return false;
  let chars = 0;
  for (let i = 0; i < text.length; i++) {
    // A character beyond the first plane is two code units; its second is not counted again.
    const u = text.charCodeAt(i);
    if ((u < 0xdc00 || u > 0xdfff) && ++chars > LONG_CHARS) return true;
  }
  return false;
}

// Renders a card's text: of a clamped one only the beginning that its clamp can show, in the
// context of the whole text (its headings and notes).
function cardText(text, clamped, onTask) {
  const lead = clamped ? leadOf(text) : text;
  return lead === text ? md(text, onTask) : md(lead, onTask, false, mdContext(text));
}

// Tells whether a click should open what it landed on: not on a control, not ending a selection.
function plainClick(e) {
  return !clickOnControl(e) && !e.target.closest('label') && !inSelection();
}

// A feed of note cards: Home, Pinned, a tag or the trash.
export function feed(view, tag, title, text, withBox) {
  const inTrash = view === 'trash';
  tag = tag || '';
  let cards = [];
  let total = 0;
  let seq = 0;
  let timer = 0;
  let remoteTimer = 0;
  let gone = false;

  const filter = h('input', {
    type: 'search', class: 'filter', placeholder: 'Filter these notes, or type #tag',
    'aria-label': 'Filter notes',
  });
  const list = h('div', { class: 'notes' }, skeleton());
  const more = h('div', { class: 'more' });
  const box = withBox ? composer(() => { filter.value = ''; return reload(); }) : null;
  const damaged = h('div', { class: 'damaged-slot' });
  const el = h('div', { class: 'feed' },
    pageHeader(title || 'Home', text),
    damaged,
    box ? box.el : null,
    h('div', { class: 'toolbar' }, filter,
      inTrash ? btn('Empty trash', 'trash', act(emptyTrash), 'ghost danger push') : null),
    list,
    more);

  async function load(next) {
    const n = ++seq;
    const r = await api('GET', '/api/notes?' + query([
      ['view', view], ['tag', tag], ['q', filter.value.trim()],
      ['offset', String(next ? cards.length : 0)], ['limit', String(FEED_PAGE)],
    ]));
    if (n !== seq || gone) return;
    cards = next ? cards.concat(r.notes) : r.notes;
    total = r.total;
    draw();
  }
  const loadFirst = act(() => load(false));
  const reload = act(() => Promise.all([load(false), refreshPages()]));

  function emptyFor() {
    if (inTrash) return emptyState('trash', 'The trash is empty', 'Pages you delete wait here until you empty the trash.');
    if (view === 'pinned') return emptyState('pin', 'Nothing pinned', 'Pin a page to keep it here.');
    if (filter.value.trim() || tag) return emptyState('view', 'Nothing matches', 'Try fewer words, or clear the filter.');
    return emptyState('notes', 'Nothing here yet', 'Jot something in the box above, or make a page with New page.');
  }

  function draw() {
    if (!cards.length) {
      fill(list, emptyFor());
    } else if (inTrash) {
      fill(list, h('section', { class: 'day', 'aria-label': 'In the trash' }, cards.map((c) => noteCard(c, ctx))));
    } else {
      const sections = [];
      let day = null;
      let sec = null;
      for (const c of cards) {
        const d = isoDay(new Date(c.created));
        if (d !== day) {
          day = d;
          const label = dayLabel(d);
          sec = h('section', { class: 'day', 'aria-label': label }, h('h2', { class: 'day-h' }, label));
          sections.push(sec);
        }
        sec.append(noteCard(c, ctx));
      }
      fill(list, sections);
    }
    const left = total - cards.length;
    fill(more, left > 0 ? btn('Show more (' + left + ' left)', null, act(() => load(true))) : null);
  }

  const ctx = {
    trash: inTrash,
    opened: new Set(),
    changed(p) {
      const i = cards.findIndex((c) => c.id === p.id);
      if (i >= 0) {
        if (view === 'pinned' && !p.pinned) {
          cards.splice(i, 1);
          total--;
        } else {
          cards[i] = p;
        }
      }
      const keep = focusSpot();
      draw();
      keep();
      refreshPages().catch(() => {});
    },
    async toTrash(p) {
      await api('DELETE', noteUrl(p.id));
      toast('Moved to the trash', false, {
        label: 'Undo',
        fn: act(async () => {
          await restorePage(p);
          await reload();
        }),
      });
      await reload();
    },
    async restore(p) {
      if (!(await restorePage(p))) toast('Restored');
      await reload();
    },
    async purge(p) {
      const ok = await confirmDialog('Delete this for good?',
        '"' + p.name + '" will be deleted and cannot be brought back.', 'Delete');
      if (!ok) return;
      await api('DELETE', noteUrl(p.id) + '?purge=1');
      toast('Deleted');
      await reload();
    },
  };

  // Notes which control of which card has focus, and gives it back once the cards are drawn again.
  function focusSpot() {
    const was = document.activeElement;
    const oldCard = was && list.contains(was) ? was.closest('.note') : null;
    if (!oldCard) return () => {};
    const at = [...oldCard.querySelectorAll('button, input, a')].indexOf(was);
    return () => {
      const fresh = list.querySelector('.note[data-id="' + CSS.escape(oldCard.dataset.id) + '"]');
      const again = fresh && [...fresh.querySelectorAll('button, input, a')][at];
      if (again) again.focus();
    };
  }

  async function emptyTrash() {
    // With a filter the total counts only the matching pages, but the whole trash is emptied.
    const n = filter.value.trim() ? S.counts.trash : total;
    if (!n) {
      toast('The trash is already empty');
      return;
    }
    const ok = await confirmDialog('Empty the trash?',
      n + ' ' + (n === 1 ? 'page' : 'pages') + ' will be deleted for good. This cannot be undone.', 'Empty trash');
    if (!ok) return;
    await api('DELETE', '/api/trash');
    toast('Trash emptied');
    await reload();
  }

  filter.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(loadFirst, FILTER_WAIT);
  });
  filter.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    e.stopPropagation();
    clearTimeout(timer);
    filter.value = '';
    loadFirst();
    filter.blur();
  });

  return {
    el,
    title: title || 'Home',
    search: filter,
    composer: box,
    start() {
      if (box) box.fit();
      // Home tells about page files that could not be opened.
      if (withBox) {
        import('./settings.js').then(({ damagedNotice, usage }) => usage().then((u) => {
          if (!gone) fill(damaged, damagedNotice(u));
        })).catch(() => {});
      }
      return loadFirst();
    },
    // A change elsewhere: the cards shown are read again, as many as are shown now (or one
    // more, when they were all, so that a new page shows too).
    remoteChange() {
      clearTimeout(remoteTimer);
      remoteTimer = setTimeout(async function again() {
        // A change of this tab's own still on its way lands first, as it shows it.
        if (callsInFlight() > 0) {
          remoteTimer = setTimeout(again, REMOTE_WAIT_MS);
          return;
        }
        const n = ++seq;
        const limit = cards.length < total ? cards.length : Math.max(FEED_PAGE, cards.length + 1);
        const r = await api('GET', '/api/notes?' + query([
          ['view', view], ['tag', tag], ['q', filter.value.trim()],
          ['offset', '0'], ['limit', String(limit)],
        ])).catch(() => null);
        if (!r || n !== seq || gone) return;
        cards = r.notes;
        total = r.total;
        const keep = focusSpot();
        draw();
        keep();
      }, REMOTE_WAIT_MS);
    },
    dispose() {
      gone = true;
      clearTimeout(timer);
      clearTimeout(remoteTimer);
    },
  };
}

// One page in a feed, with the feed's card context.
function noteCard(p, ctx) {
  const inTrash = ctx.trash || p.trashed;
  const href = hrefOf(p);
  const heading = p.daily ? dayLabel(p.daily) : p.title;
  const long = isLong(p.body);
  const onTask = inTrash ? null : act(async (index, on) => {
    // One tick at a time: a second one would carry a base that the first has made stale.
    for (const box of card.querySelectorAll('.note-body input')) box.disabled = true;
    try {
      ctx.changed(await api('PUT', noteUrl(p.id), { body: tickLine(p.body, index, on), base: p.updated }));
    } catch (e) {
      // The card keeps the state it had: its box goes back as it was.
      card.replaceWith(noteCard(p, ctx));
      throw e;
    }
  });
  // A card the person opened up stays open when the feed draws it again.
  const opened = !!(ctx.opened && ctx.opened.has(p.id));
  let whole = !long || opened;
  const text = h('div', { class: 'note-body' + (long && !opened ? ' clamp' : '') },
    p.body.trim() ? cardText(p.body, !whole, onTask) : h('p', { class: 'dim' }, 'Empty page'));
  let toggle = null;
  if (long) {
    toggle = h('button', {
      type: 'button', class: 'ghost quiet small-btn', 'aria-expanded': opened ? 'true' : 'false',
      onclick() {
        const open = text.classList.toggle('clamp') === false;
        if (open && !whole) {
          // Opened up, the card shows the whole text for the first time.
          fill(text, md(p.body, onTask));
          whole = true;
        }
        if (ctx.opened) {
          if (open) ctx.opened.add(p.id);
          else ctx.opened.delete(p.id);
        }
        toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
        fill(toggle, open ? 'Show less' : 'Show more');
      },
    }, opened ? 'Show less' : 'Show more');
  }
  const tip = 'Written ' + fmtTime(p.created) + (p.updated !== p.created ? '. Edited ' + fmtTime(p.updated) : '');
  const acts = inTrash
    ? [btn('Restore', 'restore', act(() => ctx.restore(p))),
      btn('Delete for good', 'trash', act(() => ctx.purge(p)), 'ghost danger')]
    : [btn('Open', 'edit', () => { location.hash = href; }),
      btn(p.pinned ? 'Unpin' : 'Pin', 'pin',
        act(async () => ctx.changed(await api('PUT', noteUrl(p.id), { pinned: !p.pinned })))),
      btn('Delete', 'trash', act(() => ctx.toTrash(p)))];
  const card = h('article', {
    class: 'note' + (p.pinned ? ' pinned' : '') + (inTrash ? '' : ' openable'),
    'data-id': p.id,
    onclick: inTrash ? null : (e) => { if (plainClick(e)) location.hash = href; },
  },
  heading ? h('h3', { class: 'note-title' }, inTrash ? heading : h('a', { href }, heading)) : null,
  text,
  toggle,
  h('div', { class: 'note-foot' },
    // Outside the trash the day section above tells the date; the trash has no sections.
    h('time', { datetime: p.created, title: tip },
      inTrash ? dayLabel(isoDay(new Date(p.created))) + ', ' + hhmm(new Date(p.created)) : hhmm(new Date(p.created))),
    p.pinned ? badge('Pinned', 'accent') : null,
    h('span', { class: 'grow' }),
    h('div', { class: 'actions' }, acts)));
  return card;
}

// Tells whether the screen is worked by touch, where no keyboard shortcut is at hand.
function touchScreen() {
  return !!(window.matchMedia && window.matchMedia('(pointer: coarse)').matches);
}

// The quick-note box of the Home feed; after runs once a note was saved.
function composer(after) {
  const ta = h('textarea', {
    class: 'write', rows: '3', 'aria-label': 'New note',
    placeholder: touchScreen() ? 'Jot something down, then tap Save note.' : 'Jot something down. Press Ctrl+Enter to save.',
  });
  ta.value = store.get(personal('draft'));
  const save = btn('Save note', 'check', () => send(), 'btn');
  const el = h('div', { class: 'card composer' },
    ta,
    h('div', { class: 'note-foot' },
      h('span', { class: 'sub' }, 'A quick note. Add #tags to find it later, or open it to give it a title.'),
      h('span', { class: 'grow' }),
      btn('New page', 'add', () => { location.hash = '#/new'; }),
      save));

  function fit() {
    ta.style.height = 'auto';
    ta.style.height = Math.min(Math.max(ta.scrollHeight + 2, 84), window.innerHeight / 2) + 'px';
  }

  async function send() {
    const text = ta.value.trim();
    if (!text) {
      ta.focus();
      return;
    }
    save.disabled = true;
    let sent = false;
    try {
      await api('POST', '/api/notes', { body: text });
      ta.value = '';
      store.set(personal('draft'), '');
      fit();
      sent = true;
    } catch (e) {
      if (e.status !== 401) toast(e.message, true);
    }
    save.disabled = false;
    ta.focus();
    if (sent) await after();
  }

  ta.addEventListener('input', () => {
    store.set(personal('draft'), ta.value);
    fit();
  });
  // A file pasted or dropped into the box goes into the note as a link, where the caret was.
  takeFiles(el, {
    ta,
    caret: (target) => (target === ta ? ta.selectionEnd : ta.value.length),
    insert: (at, text) => insertInto(ta, at, text),
    point: (at) => caretBelow(ta, caretXY(ta, at), el),
    gone: () => !el.isConnected,
  });
  ta.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      send();
    }
  });
  return { el, ta, fit };
}

// The journal: a calendar of the days with pages, and every day with some text, latest first.
export function journalPage() {
  const list = h('div', { class: 'notes' }, skeleton());
  const todayHref = () => '#/day/' + isoDay(new Date());
  const cal = h('div', { class: 'cal-slot' });
  const el = h('div', { class: 'feed' },
    pageHeader('Journal', 'One page for each day. Open a day to write it, or read back over the ones before.',
      { label: 'Write today', icon: 'edit', onclick: () => { location.hash = todayHref(); } }),
    cal,
    list);
  let gone = false;
  let month = null;
  let seq = 0;
  let remoteTimer = 0;

  function showDays(r) {
    const days = r.notes.filter((d) => d.body.trim());
    fill(list, days.length ? days.map(entry)
      : emptyState('journal', 'No journal entries yet', 'Open today and write a few lines. Each day gets its own page.'));
  }

  function entry(d) {
    const href = '#/day/' + d.daily;
    return h('article', {
      class: 'note openable', 'data-id': d.id,
      onclick: (e) => { if (plainClick(e)) location.hash = href; },
    },
    h('h2', { class: 'day-h' }, h('a', { href }, dayLabel(d.daily))),
    h('div', { class: 'note-body clamp' }, cardText(d.body, isLong(d.body))),
    h('div', { class: 'note-foot' }, h('span', { class: 'grow' }),
      h('div', { class: 'actions' }, btn('Open', 'edit', () => { location.hash = href; }))));
  }

  return {
    el,
    title: 'Journal',
    start: act(async () => {
      // The calendar's code is fetched when the journal is first shown.
      const [r, calendar] = await Promise.all([
        api('GET', '/api/notes?' + query([['view', 'daily'], ['limit', String(JOURNAL_LIMIT)]])),
        import('./calendar.js'),
      ]);
      if (gone) return;
      month = calendar.calendar((day) => { location.hash = '#/day/' + day; });
      fill(cal, month.el);
      showDays(r);
    }),
    pagesChanged() {
      if (month) month.redraw();
    },
    // A change elsewhere: the days are read again.
    remoteChange() {
      clearTimeout(remoteTimer);
      remoteTimer = setTimeout(async function again() {
        // A change of this tab's own still on its way lands first, as it shows it.
        if (callsInFlight() > 0) {
          remoteTimer = setTimeout(again, REMOTE_WAIT_MS);
          return;
        }
        const n = ++seq;
        const r = await api('GET', '/api/notes?' + query([['view', 'daily'], ['limit', String(JOURNAL_LIMIT)]]))
          .catch(() => null);
        if (r && n === seq && !gone && month) showDays(r);
      }, REMOTE_WAIT_MS);
    },
    dispose() {
      gone = true;
      clearTimeout(remoteTimer);
    },
  };
}
