// Tarn client shell: the sidebar with its page tree and tags, the drawer on narrow screens, the
// view header, and the document-wide keyboard shortcuts.

import {
  act, brand, btn, fill, h, icon, keepTab, loadOnce, modalOpen, store,
} from '../core/toolkit.js';
import { route, routeKey, setFrame } from '../nav/router.js';
import { signOut } from '../nav/signin.js';
import { switchTheme } from '../state/prefs.js';
import { pageGroups, S } from '../state/state.js';

const NOTE_FOCUS_MS = 500; // wait before focusing the quick-note box after going Home
const TREE_MAX_DEPTH = 30; // the tree stops here, so a broken parent chain cannot hang the page
const ANCESTOR_STEPS = 50; // the ancestor walk gives up after this many steps
const DRAWER_GONE = '(min-width: 861px)'; // where style.css shows the sidebar beside the page

// Elements of the shell, kept while it stands.
export const shell = { root: null, main: null, nav: null, sidebar: null, backdrop: null, menuBtn: null, covered: [],
  settingsItem: null };

// ---- the shell ----

// The search dialog's module: asked for as the shell is built, so that it is there when the
// dialog is first opened.
const findModule = loadOnce(() => import('./find.js'));

// Opens the search dialog.
const openFind = act(async () => (await findModule()).quickFind());

// Opens or closes the sidebar as a drawer on narrow screens.
function setDrawer(open) {
  if (!shell.sidebar) return;
  const was = shell.sidebar.classList.contains('open');
  shell.sidebar.classList.toggle('open', open);
  shell.backdrop.classList.toggle('open', open);
  shell.menuBtn.setAttribute('aria-expanded', open ? 'true' : 'false');
  // The open drawer covers the page: what is under it takes no focus and no clicks.
  for (const el of shell.covered) el.inert = open;
  if (open) {
    // The drawer's own close button comes first, so Enter or Space closes it again at once.
    const first = shell.sidebar.querySelector('a[href], button');
    if (first) first.focus();
  } else if (was) {
    shell.menuBtn.focus();
  }
}

// Tells whether the drawer is open.
function drawerOpen() {
  return !!shell.sidebar && shell.sidebar.classList.contains('open');
}

// Forgets the shell's elements once a screen has replaced the whole page.
function dropShell() {
  shell.root = null;
  shell.nav = null;
  shell.sidebar = null;
}

// Builds the signed-in page: skip link, top bar, backdrop, sidebar and the main area.
export function buildShell() {
  findModule().catch(() => {});
  shell.main = h('main', { id: 'view', tabindex: '-1', class: 'main' });
  shell.nav = h('nav', { class: 'nav', 'aria-label': 'Pages' });
  shell.menuBtn = h('button', {
    type: 'button', class: 'ghost quiet btn-icon', 'aria-label': 'Open menu',
    'aria-controls': 'sidebar', 'aria-expanded': 'false', onclick: () => setDrawer(true),
  }, icon('menu'));
  shell.backdrop = h('div', { class: 'backdrop', onclick: () => setDrawer(false) });
  shell.settingsItem = h('span');
  const me = S.me || {};
  const whoName = me.name || me.email || 'Signed in';
  shell.sidebar = h('aside', { id: 'sidebar', class: 'sidebar', 'aria-label': 'Main' },
    h('div', { class: 'sidebar-head' }, brand(),
      h('button', {
        type: 'button', class: 'ghost quiet btn-icon sidebar-close', 'aria-label': 'Close menu',
        onclick: () => setDrawer(false),
      }, icon('close'))),
    shell.nav,
    h('div', { class: 'grow' }),
    h('div', { class: 'userbox' },
      h('div', { class: 'who', title: me.email || null }, whoName),
      shell.settingsItem,
      h('div', { class: 'userbox-row' },
        btn('Switch theme', 'dark', () => switchTheme(), 'ghost quiet small-btn'),
        btn('Sign out', 'out', act(() => signOut(false)), 'ghost quiet small-btn'))));
  shell.sidebar.addEventListener('keydown', (e) => {
    if (e.key === 'Tab' && !e.altKey && !e.ctrlKey && !e.metaKey && drawerOpen()) keepTab(shell.sidebar, e);
  });
  const topbar = h('header', { class: 'topbar' }, brand(), h('div', { class: 'grow' }),
    h('button', { type: 'button', class: 'ghost quiet btn-icon', 'aria-label': 'Search', onclick: openFind }, icon('search')),
    shell.menuBtn);
  const content = h('div', { class: 'content' }, shell.main);
  shell.covered = [topbar, content];
  shell.root = h('div', { class: 'shell' },
    h('a', {
      class: 'skip', href: '#view',
      onclick: (e) => {
        e.preventDefault();
        shell.main.focus();
      },
    }, 'Skip to content'),
    topbar,
    shell.backdrop,
    shell.sidebar,
    content);
  // A window made wide shows the sidebar beside the page again: the drawer is closed.
  const wide = window.matchMedia(DRAWER_GONE);
  wide.addEventListener('change', () => {
    if (wide.matches && drawerOpen()) setDrawer(false);
  });
  fill(document.getElementById('app'), shell.root);
  setFrame({ main: shell.main, marked: updateNav, gone: dropShell });
  dragPages(shell.nav);
  updateNav();
  if (window.performance && performance.mark) performance.mark('tarn-shell');
}

// Makes a navigation item: a link with an icon, a label and an optional count.
function navItem(label, href, key, iconName, count, current) {
  const on = key !== null && key === current;
  return h('a', {
    class: on ? 'navitem on' : 'navitem', href, 'aria-current': on ? 'page' : null,
    onclick: () => setDrawer(false),
  }, icon(iconName), h('span', { class: 'label' }, label),
  count ? h('span', { class: 'count' }, String(count)) : null);
}

// The stored names of the sets of expanded rows: pages by ID, tags by name.
const OPEN_PAGES = 'open';
const OPEN_TAGS = 'openTags';

// Reads a stored set of expanded tree rows.
function openSet(key = OPEN_PAGES) {
  try {
    const v = JSON.parse(store.get(key) || '[]');
    return new Set(Array.isArray(v) ? v.filter((x) => typeof x === 'string') : []);
  } catch (e) {
    return new Set();
  }
}

// Keeps a page's row expanded in the stored set, without a rebuild.
function keepOpen(id) {
  const set = openSet();
  set.add(id);
  store.set(OPEN_PAGES, JSON.stringify([...set]));
}

// Adds or removes a row from a stored set of expanded tree rows.
function toggleOpen(id, key = OPEN_PAGES) {
  const set = openSet(key);
  if (set.has(id)) set.delete(id);
  else set.add(id);
  store.set(key, JSON.stringify([...set]));
  updateNav();
}

// Makes the button that expands or collapses a tree row named name.
function twist(open, name, onclick) {
  return h('button', {
    type: 'button', class: open ? 'twist open' : 'twist',
    'aria-label': (open ? 'Collapse ' : 'Expand ') + name, 'aria-expanded': open ? 'true' : 'false', onclick,
  }, icon('chev', 16));
}

// Gives the IDs of every ancestor of a page, by following parents for at most 50 steps.
function ancestorsOf(id) {
  const out = new Set();
  let p = S.byId.get(id);
  for (let i = 0; p && p.parent && i < ANCESTOR_STEPS; i++) {
    out.add(p.parent);
    p = S.byId.get(p.parent);
  }
  return out;
}

// Builds the page tree: top-level pages, with the children of open rows below them.
function tree(r) {
  const shown = r.name === 'p' ? r.arg : '';
  const stored = openSet();
  const forced = shown ? ancestorsOf(shown) : new Set();
  const groups = pageGroups();
  const rows = [];
  const walk = (parent, depth) => {
    for (const p of groups.get(parent) || []) {
      const kids = groups.get(p.id);
      const open = stored.has(p.id) || forced.has(p.id);
      const name = p.name || 'Untitled';
      const cur = p.id === shown;
      rows.push(h('div', { class: 'treerow d' + Math.min(depth, 6), 'data-id': p.id },
        kids ? twist(open, name, () => toggleOpen(p.id)) : h('span', { class: 'twist-gap' }),
        h('a', {
          class: cur ? 'navitem tree-link on' : 'navitem tree-link', href: '#/p/' + encodeURIComponent(p.id),
          'aria-current': cur ? 'page' : null, onclick: () => setDrawer(false),
        }, h('span', { class: 'label' }, name)),
        h('button', {
          type: 'button', class: 'sub-add', 'aria-label': 'Add a subpage to ' + name, title: 'Add a subpage',
          onclick: () => {
            setDrawer(false);
            location.hash = '#/new/' + encodeURIComponent(p.id);
          },
        }, icon('add', 16))));
      if (kids && open && depth < TREE_MAX_DEPTH) walk(p.id, depth + 1);
    }
  };
  walk('', 0);
  if (!rows.length) return h('p', { class: 'navhint' }, 'Pages you title show up here. Use + to make one.');
  return h('div', { class: 'tree' },
    // Shown over the Pages heading while a page is dragged: a drop here moves it to the top.
    h('div', { class: 'dropzone', 'aria-hidden': 'true' }, icon('home', 16), 'Move to the top level'),
    rows);
}

// Gives the nearest tag above a nested one that the list holds ("work" for "work/projects"), or
// '' for a tag at the top.
function tagParent(tag, known) {
  for (let i = tag.lastIndexOf('/'); i > 0; i = tag.lastIndexOf('/', i - 1)) {
    if (known.has(tag.slice(0, i))) return tag.slice(0, i);
  }
  return '';
}

// Builds the tags as a tree: "work/projects" under "work", each row counting the pages that
// carry its tag or one under it, as its feed lists them. The rows above the tag on screen are
// open.
function tagTree(cur) {
  const shown = cur.startsWith('tag/') ? cur.slice(4) : '';
  const known = new Map(S.tags.map((t) => [t.tag, t]));
  const groups = new Map();
  for (const t of S.tags) {
    const parent = tagParent(t.tag, known);
    if (!groups.has(parent)) groups.set(parent, []);
    groups.get(parent).push(t);
  }
  const within = (t) => t.within || t.count;
  for (const list of groups.values()) {
    list.sort((a, b) => within(b) - within(a) || (a.tag < b.tag ? -1 : a.tag > b.tag ? 1 : 0));
  }
  const forced = new Set();
  for (let t = shown && tagParent(shown, known); t; t = tagParent(t, known)) forced.add(t);
  const stored = openSet(OPEN_TAGS);
  const rows = [];
  const walk = (parent, depth) => {
    for (const t of groups.get(parent) || []) {
      const kids = groups.has(t.tag);
      const open = stored.has(t.tag) || forced.has(t.tag);
      const on = t.tag === shown;
      rows.push(h('div', { class: 'tagtree-row d' + Math.min(depth, 6) },
        kids ? twist(open, '#' + t.tag, () => toggleOpen(t.tag, OPEN_TAGS)) : h('span', { class: 'twist-gap' }),
        h('a', {
          class: on ? 'navitem tagtree-link on' : 'navitem tagtree-link', href: '#/tag/' + encodeURIComponent(t.tag),
          'aria-current': on ? 'page' : null, title: '#' + t.tag, onclick: () => setDrawer(false),
        }, icon('tag'), h('span', { class: 'label' }, parent ? t.tag.slice(parent.length + 1) : t.tag),
        h('span', { class: 'count' }, String(within(t))))));
      if (kids && open) walk(t.tag, depth + 1);
    }
  };
  walk('', 0);
  return h('div', { class: 'tagtree' }, rows);
}

// Rebuilds the sidebar's navigation from S and the current route.
export function updateNav() {
  if (!shell.nav) return;
  // A rebuild under a drag would take the dragged row away; it waits for the drop.
  if (drag.id) {
    drag.stale = true;
    return;
  }
  const r = route();
  const cur = routeKey(r);
  const pinned = S.pages.filter((p) => p.pinned && !p.daily);
  const hadFocus = shell.nav.contains(document.activeElement) ? focusKey(document.activeElement) : '';
  fill(shell.nav,
    h('button', {
      type: 'button', class: 'navitem find', onclick: () => {
        setDrawer(false);
        openFind();
      },
    }, icon('search'), h('span', { class: 'label' }, 'Search'), h('kbd', null, 'Ctrl K')),
    navItem('Home', '#/', 'home', 'home', 0, cur),
    navItem('Today', '#/today', 'today', 'today', 0, cur),
    navItem('Journal', '#/journal', 'journal', 'journal', S.counts.daily, cur),
    pinned.length ? [h('div', { class: 'navsec' }, 'Pinned'),
      pinned.map((p) => navItem(p.name || 'Untitled', '#/p/' + encodeURIComponent(p.id), 'p/' + p.id, 'pin', 0, cur))] : null,
    h('div', { class: 'navsec navsec-row' }, h('span', null, 'Pages'),
      h('button', {
        type: 'button', class: 'ghost quiet btn-icon tiny', 'aria-label': 'New page', title: 'New page (c)',
        onclick: () => {
          setDrawer(false);
          location.hash = '#/new';
        },
      }, icon('add', 16)),
      h('button', {
        type: 'button', class: 'ghost quiet btn-icon tiny', 'aria-label': 'New page from template',
        title: 'New page from template',
        onclick: act(async () => {
          setDrawer(false);
          await (await import('./templates.js')).newPageFromTemplate();
        }),
      }, icon('notes', 16))),
    tree(r),
    S.tags.length ? [h('div', { class: 'navsec' }, 'Tags'), tagTree(cur)] : null,
    h('div', { class: 'navsec' }, 'Other'),
    navItem('Trash', '#/trash', 'trash', 'trash', S.counts.trash, cur));
  const settings = navItem('Settings', '#/settings', 'settings', 'settings', 0, cur);
  shell.settingsItem.replaceWith(settings);
  shell.settingsItem = settings;
  if (hadFocus) restoreFocus(hadFocus);
}

// ---- dragging pages in the tree ----

// The page being dragged from the tree, and whether the navigation changed meanwhile. The code
// that takes the drop loads with the first drag (move.js); the start and the end are here, so
// that a drag shorter than that load still ends.
const drag = { id: '', stale: false };

// Ends a drag: its marks go, and a rebuild that waited runs.
function endDrag() {
  if (!drag.id) return;
  drag.id = '';
  shell.nav.classList.remove('dragging');
  for (const el of shell.nav.querySelectorAll('.drag-source, .drop-into, .drop-refused')) {
    el.classList.remove('drag-source', 'drop-into', 'drop-refused');
  }
  if (drag.stale) {
    drag.stale = false;
    updateNav();
  }
}

// Lets pages in the tree be dragged onto another page or onto the zone for the top level.
function dragPages(nav) {
  nav.addEventListener('dragstart', (e) => {
    const row = e.target instanceof Element ? e.target.closest('.treerow[data-id]') : null;
    if (!row || !S.byId.has(row.dataset.id)) return;
    drag.id = row.dataset.id;
    e.dataTransfer.effectAllowed = 'move';
    row.classList.add('drag-source');
    import('./move.js').then((m) => m.takeDrops(nav, drag, endDrag, keepOpen)).catch(() => {});
  });
  nav.addEventListener('dragend', endDrag);
}

// Names a navigation element so that focus can find its replacement after a rebuild (a twist
// keeps its name when it turns from "Expand" to "Collapse").
function focusKey(el) {
  const label = (el.getAttribute('aria-label') || el.textContent).replace(/^(Collapse|Expand) /, '');
  return el.className.split(' ')[0] + '|' + (el.getAttribute('href') || '') + '|' + label;
}

// Puts focus back on the rebuilt element that matches a focus key.
function restoreFocus(key) {
  for (const el of shell.nav.querySelectorAll('a, button')) {
    if (focusKey(el) === key) {
      el.focus();
      return;
    }
  }
}

// ---- document-wide events ----

// Tells whether focus is in a place where typing goes into text.
function typingTarget(el) {
  if (!el) return false;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || el.isContentEditable;
}

// Handles the shell's keyboard shortcuts.
export function onShellKey(e) {
  if (!S.ready || e.defaultPrevented) return;
  const ctrl = e.ctrlKey || e.metaKey;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (ctrl && !e.altKey && !e.shiftKey && (key === 'k' || key === 'o')) {
    e.preventDefault();
    if (!modalOpen()) openFind();
    return;
  }
  if (ctrl && !e.altKey && !e.shiftKey && key === 's') {
    // Saves at once instead of the browser's "Save page as".
    e.preventDefault();
    for (const ed of S.editors) ed.saveNow();
    return;
  }
  if (ctrl && !e.altKey && !e.shiftKey && key === 'e' && S.view && S.view.toggleMode) {
    e.preventDefault();
    S.view.toggleMode();
    return;
  }
  if (ctrl && !e.altKey && e.shiftKey && key === 'h' && S.view && S.view.openHistory) {
    e.preventDefault();
    if (!modalOpen()) S.view.openHistory();
    return;
  }
  if (e.key === 'Escape' && !modalOpen() && drawerOpen()) {
    e.preventDefault();
    setDrawer(false);
    return;
  }
  if (ctrl || e.altKey || modalOpen() || typingTarget(document.activeElement)) return;
  if (e.key === '/') {
    e.preventDefault();
    openFind();
  } else if (e.key === 'c') {
    e.preventDefault();
    location.hash = '#/new';
  } else if (e.key === 'n') {
    e.preventDefault();
    focusComposer();
  }
}

// Focuses the quick-note box, going Home first when the view has none.
function focusComposer() {
  if (S.view && S.view.composer && S.view.composer.ta) {
    S.view.composer.ta.focus();
    return;
  }
  location.hash = '#/';
  setTimeout(() => {
    if (S.view && S.view.composer && S.view.composer.ta) S.view.composer.ta.focus();
  }, NOTE_FOCUS_MS);
}
