// Tarn page views: a page or journal day with its editor, crumbs, actions and related pages;
// the link route that finds or makes a page by title; and the dialog that moves a page.

import { api } from '../core/api.js';
import { MSG_CONFLICT } from '../core/save.js';
import {
  act, addDays, btn, confirmDialog, dayLabel, emptyState, fill, fmtTime, h, icon, isDay, isoDay,
  loadOnce, menuButton, parseDay, skeleton, toast,
} from '../core/toolkit.js';
import { setTitle, show } from '../nav/router.js';
import { refreshPages, refreshSoon, restorePage } from '../state/pages.js';
import { pageMode } from '../state/prefs.js';
import { childrenOf, dayId, hrefOf, noteUrl, pageByTitle, S } from '../state/state.js';
import { md, tagChip } from '../text/markdown.js';

// The page editor's module, with the live view it needs: loaded with the first page opened,
// not before the shell is shown.
const editorModule = loadOnce(async () => {
  const m = await import('./editor/editor.js');
  await m.loadLive();
  return m;
});

// The longest parent chain the crumbs follow.
const CRUMB_STEPS = 30;
// The day step (its label) last taken from the keyboard: the next day's view gives the focus
// back to it, so Enter steps on, instead of losing it or typing into that day.
let keyStep = null;
// Editor modes a person can pick, with their labels and tooltips.
const MODES = [
  ['live', 'Live', 'Rendered, except the line you are on'],
  ['write', 'Edit', 'Plain markdown'],
  ['read', 'View', 'The finished page'],
];

// The page view: an existing page (id), a journal day (date) or a new page (parent, may be empty).
export function pageView({ id = '', date = '', parent = '' } = {}) {
  const daily = date !== '';
  const today = isoDay(new Date());
  const fixed = daily ? parseDay(date).toLocaleDateString(undefined,
    { weekday: 'long', year: 'numeric', month: 'long', day: 'numeric' }) : '';
  let note = null;
  let backlinks = [];
  let ed = null;
  let gone = false;

  const crumbs = h('nav', { class: 'crumbs', 'aria-label': 'Where this page is' });
  const actions = h('div', { class: 'page-actions' });
  const body = h('div', { class: 'page-body' }, skeleton());
  const tagrow = h('div', { class: 'tagrow' });
  const aside = h('aside', { class: 'aside', 'aria-label': 'Related pages' });
  const meta = h('p', { class: 'sub page-meta' });
  const el = h('article', { class: 'page' },
    h('div', { class: 'page-top' }, crumbs, actions),
    daily ? dayNav() : null,
    body);
  const v = { el, title: daily ? dayLabel(date) : id ? '' : 'New page' };

  function dayNav() {
    const go = (d) => () => { location.hash = '#/day/' + d; };
    // With Alt held, the step goes to the nearest day that has a page.
    const step = (dir, label) => act(async (e) => {
      // A click made with the keyboard has no count of presses.
      keyStep = e && e.detail === 0 ? label : null;
      if (!e || !e.altKey) {
        go(addDays(date, dir))();
        return;
      }
      const { nearestWritten } = await import('./calendar.js');
      const to = nearestWritten(date, dir);
      if (to) go(to)();
      else {
        keyStep = null;
        toast(dir < 0 ? 'No earlier day has a page' : 'No later day has a page');
      }
    });
    // A button pressed with Alt and Enter gets no click, so the key is taken here.
    const stepper = (label, ic, dir, tip) => {
      const b = btn(label, ic, step(dir, label));
      b.title = tip;
      b.addEventListener('keydown', (e) => {
        if (!e.altKey || (e.key !== 'Enter' && e.key !== ' ')) return;
        e.preventDefault();
        step(dir, label)(e);
      });
      return b;
    };
    const prev = stepper('Previous day', 'prev', -1, 'Previous day (with Alt: the previous day that has a page)');
    const next = date < today ? stepper('Next day', 'next', 1, 'Next day (with Alt: the next day that has a page)') : null;
    return h('div', { class: 'actions daynav' },
      prev,
      date !== today ? btn('Today', 'today', go(today)) : null,
      next);
  }

  function retitle() {
    if (daily) v.title = dayLabel(date);
    else v.title = (note && note.name) || 'New page';
    setTitle(v.title);
  }

  // The page as the server last returned it, to the editor or to an action.
  function current() {
    return note;
  }

  // The page, or nothing with the hint when it has not been made yet (a new page before its
  // first save has no ID to pin, move or nest under).
  function madeOr(hint) {
    if (!note) toast(hint);
    return note;
  }

  function drawCrumbs() {
    if (daily) {
      fill(crumbs, h('a', { href: '#/journal' }, 'Journal'));
      return;
    }
    const chain = [];
    let pid = note ? note.parent : parent;
    for (let i = 0; pid && i < CRUMB_STEPS; i++) {
      const p = S.byId.get(pid);
      if (!p) break;
      chain.unshift(p);
      pid = p.parent;
    }
    fill(crumbs, chain.map((p, i) => [
      i ? h('span', { class: 'sep', 'aria-hidden': 'true' }, '/') : null,
      h('a', { href: '#/p/' + encodeURIComponent(p.id) }, p.name),
    ]));
  }

  function drawTags() {
    const n = current();
    fill(tagrow, n ? n.tags.map((t) => tagChip(t)) : null);
  }

  function linkList(items) {
    return h('ul', { class: 'linklist' }, items.map(([href, ic, text]) =>
      h('li', null, h('a', { href }, icon(ic, 16), h('span', null, text)))));
  }

  function drawAside() {
    const n = current();
    const kids = n ? childrenOf(n.id) : [];
    fill(aside,
      kids.length ? h('section', { class: 'aside-sec' }, h('h2', null, 'Subpages'),
        linkList(kids.map((k) => ['#/p/' + encodeURIComponent(k.id), 'notes', k.name]))) : null,
      n ? h('section', { class: 'aside-sec' }, h('h2', null, 'Linked from'),
        backlinks.length
          ? linkList(backlinks.map((b) => [hrefOf(b), b.daily ? 'today' : 'link', b.daily ? dayLabel(b.daily) : b.name]))
          : h('p', { class: 'sub' }, n.title
            ? 'No page links here yet. Type [[ in another page and pick this one.'
            : 'Give this page a title so other pages can link to it.')) : null);
  }

  function drawMeta() {
    const n = current();
    fill(meta, n ? 'Edited ' + fmtTime(n.updated) : null);
  }

  // A mode chosen here is for this page; the mode pages open in is a preference in Settings.
  function pick(mode) {
    ed.setMode(mode);
  }

  // What the actions row shows, to rebuild it only when that changes: saves ask for it often,
  // and a rebuild would close an open menu.
  let drawn = '';

  function drawActions() {
    const n = current();
    const key = ed.mode + '|' + !!(n && n.pinned);
    if (key === drawn) return;
    drawn = key;
    // Redrawing replaces the buttons; the one that had keyboard focus hands it to its
    // replacement at the same place (Pin becomes Unpin, a mode button becomes pressed). Focus
    // in the menu counts as on its button.
    const rowButtons = () => [...actions.querySelectorAll('button')].filter((b) => !b.closest('[role="menu"]'));
    let was = document.activeElement;
    if (was && was.closest('[role="menu"]')) was = was.closest('.menu-wrap').querySelector('button');
    const at = was && actions.contains(was) ? rowButtons().indexOf(was) : -1;
    const seg = h('div', { class: 'seg', role: 'group', 'aria-label': 'How the page is shown' },
      MODES.map(([mode, label, tip]) => h('button', {
        type: 'button',
        class: 'seg-b' + (ed.mode === mode ? ' on' : ''),
        'aria-pressed': ed.mode === mode ? 'true' : 'false',
        title: tip,
        onclick: () => pick(mode),
      }, label)));
    // The page's own actions: buttons in a row where there is room, else one "More" menu.
    const tools = [
      daily ? { label: 'Insert time', icon: 'clock', fn: () => ed.stamp() } : null,
      { label: n && n.pinned ? 'Unpin' : 'Pin', icon: 'pin', fn: act(pin) },
      { label: 'History', icon: 'clock', fn: act(showHistory) },
      daily ? null : { label: 'Move', icon: 'move', fn: act(move) },
      // Its icon alone in the row (its name still said and shown on hover), so the row keeps
      // to one line beside the mode buttons in a window of the usual width.
      { label: 'Share…', icon: 'link', fn: act(share), iconOnly: true },
      daily ? null : { label: 'Subpage', icon: 'add', fn: act(subpage) },
      { label: 'Delete', icon: 'trash', fn: act(toTrash), danger: true },
    ].filter(Boolean);
    fill(actions,
      ed.size,
      ed.status,
      h('span', { class: 'grow' }),
      seg,
      tools.map((t) => (t.iconOnly
        ? h('button', { type: 'button', class: 'ghost tool tool-icon', onclick: t.fn, 'aria-label': t.label, title: t.label }, icon(t.icon, 16))
        : btn(t.label, t.icon, t.fn, t.danger ? 'ghost danger tool' : 'ghost tool'))),
      menuButton('More', 'more', tools, 'ghost tools-more'));
    // Focus the editor took on purpose (the caret carried into Edit) stays where it went.
    if (at >= 0 && !was.isConnected && (!document.activeElement || document.activeElement === document.body)) {
      const again = rowButtons()[at];
      if (again) again.focus();
    }
  }

  function drawAll() {
    drawCrumbs();
    drawTags();
    drawAside();
    drawMeta();
    drawActions();
  }

  async function pin() {
    const n = madeOr('Type something first, then you can pin the page');
    if (!n) return;
    const p = await api('PUT', noteUrl(n.id), { pinned: !n.pinned });
    note = p;
    drawActions();
    await refreshPages();
  }

  async function move() {
    const n = madeOr('Type something first, then you can move the page');
    if (!n) return;
    // The dialog's module loads when first asked for, not with the page.
    const { movePage } = await import('./move.js');
    if (!gone) movePage(n);
  }

  async function share() {
    const n = madeOr('Type something first, then you can share the page');
    if (!n) return;
    const { openShareDialog } = await import('./shares.js');
    if (!gone) openShareDialog(n);
  }

  // Opens the page's earlier versions; a restored one comes back into the editor.
  async function showHistory() {
    const n = madeOr('Type something first; earlier versions are kept once the page changes');
    if (!n) return;
    await ed.save();
    // The panel's module loads when first asked for, not with the page.
    const { openHistory } = await import('./history.js');
    if (gone) return;
    openHistory({
      note: () => ed.note,
      async settle() {
        await ed.save();
        if (!ed.dirty()) return true;
        toast('Your latest changes are not saved yet, so no version can be restored now.', true);
        return false;
      },
      restored(p) {
        if (gone) return;
        ed.load(p);
        toast('Restored the version');
      },
      failed(e) {
        toast(e.status === 409 ? MSG_CONFLICT : e.message, true);
      },
    });
  }

  async function subpage() {
    const n = madeOr('Type something first, then you can add a subpage');
    if (!n) return;
    await ed.save();
    location.hash = '#/new/' + encodeURIComponent(n.id);
  }

  async function toTrash() {
    if (!current()) {
      location.hash = '#/';
      return;
    }
    await ed.save();
    const n = current();
    const hadKids = childrenOf(n.id).length > 0;
    await api('DELETE', noteUrl(n.id));
    toast(hadKids ? 'Moved to the trash. Its subpages moved up a level.' : 'Moved to the trash', false, {
      label: 'Undo',
      fn: act(async () => {
        await restorePage(n);
        await refreshPages();
        location.hash = hrefOf(n);
      }),
    });
    await refreshPages();
    location.hash = n.parent && S.byId.has(n.parent) ? '#/p/' + encodeURIComponent(n.parent) : '#/';
  }

  function build(n, { pageEditor }, start) {
    note = n;
    backlinks = (n && n.backlinks) || [];
    retitle();
    ed = pageEditor({
      note: n,
      start,
      parent,
      fixedTitle: fixed,
      date,
      showHistory: act(showHistory),
      onCreated(p) {
        // A save that lands after the view was left must not take over the address.
        if (gone) return;
        note = p;
        // A journal day keeps its own address.
        if (!daily) history.replaceState(history.state, '', '#/p/' + encodeURIComponent(p.id));
        retitle();
        drawCrumbs();
        drawActions();
        refreshPages().catch(() => {});
      },
      onSaved(p, renamed) {
        if (gone) {
          // Nothing of the view is on screen any more; only the sidebar may need the news.
          refreshSoon();
          return;
        }
        note = p;
        if (p.backlinks) backlinks = p.backlinks;
        drawTags();
        drawAside();
        drawMeta();
        drawActions();
        retitle();
        if (renamed) refreshPages().catch(() => {});
        else refreshSoon();
      },
    });
    ed.onMode = () => drawActions();
    v.toggleMode = () => pick(ed.mode === 'read' ? ed.lastEdit : 'read');
    v.openHistory = act(showHistory);

    // A page's title comes before its actions in the tab order; the style sheet still shows the
    // actions above it.
    if (!daily) el.insertBefore(h('div', { class: 'title-wrap' }, ed.titleEl, ed.titleErr), el.firstChild);
    fill(body,
      ed.notice,
      ed.draftNotice,
      daily ? h('h1', { class: 'day-title' }, fixed) : null,
      ed.wrap,
      tagrow,
      aside,
      meta);

    const text = n ? n.body : '';
    let mode = pageMode();
    if (mode === 'read' && !text.trim()) mode = 'live';
    ed.setMode(mode);
    drawAll();

    // A page with nothing in it is for writing: its title first, or its text when it has a
    // title already (a journal day, or a page just made by following a link to it).
    const stepped = daily && keyStep;
    keyStep = null;
    if (stepped) {
      const nav = [...el.querySelectorAll('.daynav button')];
      (nav.find((b) => b.textContent === stepped) || nav[0]).focus();
    } else if (!daily && (!n || (!n.title && !n.body.trim()))) {
      // A page just made from what is being typed is drawn again with it; the person's caret
      // in the text stays where it is.
      if (!ed.wrap.contains(document.activeElement)) ed.titleEl.focus();
    }
    else if (!text.trim() && mode !== 'read') ed.focusBody(true);
  }

  function showTrashed(n) {
    note = n;
    v.title = n.name;
    setTitle(n.name);
    fill(actions);
    fill(body,
      h('div', { class: 'notice notice-warning' },
        icon('trash'),
        h('span', { class: 'grow' }, 'This page is in the trash.'),
        btn('Restore', 'restore', act(async () => {
          await restorePage(n);
          await refreshPages();
          show();
        })),
        btn('Delete for good', 'trash', act(async () => {
          const ok = await confirmDialog('Delete this page for good?',
            '"' + n.name + '" will be deleted and cannot be brought back.', 'Delete page');
          if (!ok) return;
          await api('DELETE', noteUrl(n.id) + '?purge=1');
          await refreshPages();
          location.hash = '#/trash';
        }), 'ghost danger')),
      h('h1', { class: 'day-title' }, n.name),
      md(n.body, null, true));
  }

  // Says that the page is not here: its file is damaged (its History brings a version back as a
  // new page), or it is gone or never was.
  async function showMissing() {
    const u = id ? await api('GET', '/api/usage').catch(() => null) : null;
    const d = u && Array.isArray(u.damaged_pages) ? u.damaged_pages.find((x) => x.id === id) : null;
    if (gone) return;
    if (d) {
      fill(body, emptyState('notes', 'This page could not be opened',
        'Its file is damaged and kept aside. Its earlier versions are kept: open its History to bring one back as a new page.',
        btn('History', 'clock', act(async () => (await import('./history.js')).openDamagedHistory(d)), 'btn')));
      return;
    }
    fill(body, emptyState('notes', 'This page is not here',
      'It may have been deleted for good, or the link is wrong.',
      btn('Back to Home', 'home', () => { location.hash = '#/'; }, 'btn')));
  }

  v.start = async () => {
    let n;
    let editing;
    try {
      // The editor and its live view load with the page.
      [n, editing] = await Promise.all([daily ? dayPage(date) : id ? api('GET', noteUrl(id)) : null, editorModule()]);
    } catch (e) {
      if (gone) return;
      if (e.status === 404) {
        await showMissing();
      } else if (e.status !== 401) {
        toast(e.message, true);
      }
      return;
    }
    if (gone) return;
    if (n && n.trashed) {
      showTrashed(n);
    } else if (n && n.daily && !daily) {
      // A journal page reached by its ID (a [[date]] link) opens as its day, whose title is fixed.
      location.replace('#/day/' + n.daily);
    } else {
      // A day not written yet shows the journal template's text, filled here where the
      // person's clock and time zone are; like any text, it makes the day once it is changed.
      const start = daily && !n ? await (await import('./templates.js')).journalStart(date).catch(() => '') : '';
      if (gone) return;
      build(n, editing, start);
    }
  };
  v.remoteChange = (change) => {
    if (ed && !gone) ed.remote(change);
  };
  v.pagesChanged = () => {
    if (!ed) return;
    // A move (from the dialog, a drop in the sidebar or its undo) changes the page's place only.
    const listed = note && S.byId.get(note.id);
    if (listed && listed.parent !== note.parent) note = Object.assign({}, note, { parent: listed.parent });
    drawCrumbs();
    drawAside();
  };
  v.dispose = () => {
    gone = true;
    if (ed) ed.dispose();
  };
  return v;
}

// Gives the journal page of a day, or null when the day has none yet: visiting a day makes
// nothing, its first text does. A day's page is stored under its day's ID (dayId); one in the
// trash comes back by its date.
async function dayPage(date) {
  // The server judges a date that is no day of the calendar (and refuses it).
  if (isoDay(parseDay(date)) !== date) return api('POST', '/api/daily', { date });
  await refreshPages();
  const live = S.pages.find((p) => p.daily === date);
  if (live) return api('GET', noteUrl(live.id));
  if (!S.counts.trash) return null;
  let n;
  try {
    n = await api('GET', noteUrl(dayId(date)));
  } catch (e) {
    if (e.status === 404) return null;
    throw e;
  }
  return n.trashed ? api('POST', '/api/daily', { date }) : n;
}

// Finds or makes the page with a title, then replaces the address with that page's own.
export function linkPage(title) {
  let gone = false;
  const v = {
    el: h('div', { class: 'page' }, skeleton()),
    title,
    dispose() { gone = true; },
  };
  const go = (href) => { if (!gone) location.replace(href); };
  v.start = act(async () => {
    if (isDay(title)) {
      go('#/day/' + title);
      return;
    }
    let p = pageByTitle(title);
    if (!p) {
      await refreshPages();
      p = pageByTitle(title);
    }
    if (!p && !S.fromTarn) {
      // A link from elsewhere (another site, a message) does not make pages by itself.
      const ok = await confirmDialog('Make a new page?',
        'There is no page called "' + title + '" yet. Make it now?', 'Make page', 'Cancel', false);
      if (gone) return;
      if (!ok) {
        go('#/');
        return;
      }
    }
    if (!p) {
      try {
        const n = await api('POST', '/api/notes', { title });
        await refreshPages();
        go('#/p/' + encodeURIComponent(n.id));
        return;
      } catch (e) {
        if (!e.data || e.data.code !== 'title_taken') throw e;
        await refreshPages();
        p = pageByTitle(title);
      }
    }
    go(p ? hrefOf(p) : '#/');
  });
  return v;
}
