// Tarn client: the state S, start-up and sign-in, the shell (sidebar, tree, drawer), routes,
// navigation with saving before leaving, the document-wide shortcuts, and the views.
'use strict';

const REFRESH_WAIT_MS = 2500; // quiet time before a background refresh of the page list
const NOTE_FOCUS_MS = 500; // wait before focusing the quick-note box after going Home
const TREE_MAX_DEPTH = 30; // the tree stops here, so a broken parent chain cannot hang the page
const ANCESTOR_STEPS = 50; // the ancestor walk gives up after this many steps

// The client state, one object for the life of the page.
const S = {
  ready: false,
  me: null,
  seq: 0,
  view: null,
  pages: [],
  byId: new Map(),
  byTitle: new Map(),
  counts: { all: 0, pinned: 0, daily: 0, trash: 0 },
  tags: [],
  editors: new Set(),
  fromTarn: false, // whether the address on screen was reached from within Tarn
};

// Elements of the shell, kept while it stands.
const shell = { root: null, main: null, nav: null, sidebar: null, backdrop: null, menuBtn: null,
  settingsItem: null };

// ---- look-ups over S ----

// Gives the page with the given title (case and surrounding white space ignored), or null.
function pageByTitle(title) {
  return S.byTitle.get(String(title).trim().toLowerCase()) || null;
}

// Gives the address of a page: its journal day, or its ID.
function hrefOf(p) {
  return p.daily ? '#/day/' + p.daily : '#/p/' + encodeURIComponent(p.id);
}

// Gives the pages directly inside the given one, journal pages left out, in list order.
function childrenOf(id) {
  return S.pages.filter((p) => p.parent === id && !p.daily);
}

// ---- page list ----

let refreshTimer = 0;

// Loads the sidebar data into S, rebuilds the navigation and tells the view.
async function refreshPages() {
  const r = await api('GET', '/api/pages');
  S.pages = Array.isArray(r.pages) ? r.pages : [];
  S.counts = Object.assign({ all: 0, pinned: 0, daily: 0, trash: 0 }, r.counts || {});
  S.tags = Array.isArray(r.tags) ? r.tags : [];
  S.byId = new Map();
  S.byTitle = new Map();
  for (const p of S.pages) {
    S.byId.set(p.id, p);
    const t = (p.title || '').toLowerCase();
    if (t && !S.byTitle.has(t)) S.byTitle.set(t, p);
  }
  updateNav();
  if (S.view && S.view.pagesChanged) S.view.pagesChanged();
}

// Refreshes the page list after 2500 ms of quiet; failures are ignored.
function refreshSoon() {
  clearTimeout(refreshTimer);
  refreshTimer = setTimeout(() => {
    refreshPages().catch(() => {});
  }, REFRESH_WAIT_MS);
}

// ---- saving before leaving ----

// Reads a member that an editor may offer as a value or as a function.
function editorFlag(ed, name) {
  const v = ed[name];
  return typeof v === 'function' ? !!v.call(ed) : !!v;
}

// Tells whether any open editor still holds changes that are not on the server.
function unsavedChanges() {
  for (const ed of S.editors) {
    if (editorFlag(ed, 'dirty') || editorFlag(ed, 'blocked')) return true;
  }
  return false;
}

// Saves every open editor and waits for all of them (failures stay with the editors).
async function flushAll() {
  await Promise.all([...S.editors].map((ed) => Promise.resolve().then(() => ed.save()).catch(() => {})));
}

// After flushAll: asks before text that could not be saved is thrown away. True to go on.
async function mayLeave() {
  if (!unsavedChanges()) return true;
  return confirmDialog('Leave without saving?', 'Your latest changes to this page are not saved yet.',
    'Leave', 'Stay');
}

// Ends the current view and its editors.
function disposeView() {
  const v = S.view;
  S.view = null;
  if (v && v.dispose) {
    try {
      v.dispose();
    } catch (e) {
      // A view that fails to clean up must not block the next one.
    }
  }
  for (const ed of S.editors) {
    if (ed.dispose) ed.dispose();
  }
  S.editors.clear();
}

// ---- sign-in ----

const SIGNIN_MESSAGES = {
  denied: 'This account is not allowed to open this notebook. Ask whoever runs Tarn to add you.',
  failed: 'Signing in did not finish. Please try again.',
  expired: 'That sign-in took too long. Please try again.',
  unavailable: 'Tarn could not reach Authentik. Try again in a moment.',
};

// Gives the root element, emptied, for a screen that replaces the whole page.
function screen() {
  shell.root = null;
  shell.nav = null;
  shell.sidebar = null;
  return fill(document.getElementById('app'));
}

// Shows the sign-in screen, with the notice for a reason the sign-in endpoints sent back.
function showLogin(reason) {
  disposeView();
  S.ready = false;
  document.title = 'Sign in · Tarn';
  let href = '/auth/login';
  if (location.hash.length > 2) href += '?next=' + encodeURIComponent(location.hash);
  const message = Object.prototype.hasOwnProperty.call(SIGNIN_MESSAGES, reason || '')
    ? SIGNIN_MESSAGES[reason] : '';
  const root = screen();
  root.appendChild(h('main', { class: 'center' },
    h('div', { class: 'card login' },
      h('div', { class: 'login-brand' }, brand()),
      h('h1', { class: 'login-h' }, 'Your private notebook'),
      h('p', { class: 'dim center-text' },
        'Pages, notes and a journal that only you can open. Sign in with your Authentik account to continue.'),
      message ? h('div', { class: 'notice notice-warning', role: 'alert' }, icon('alert'), h('span', null, message)) : null,
      h('a', { class: 'btn-link primary wide', href }, icon('lock', 16), h('span', null, 'Continue with Authentik')))));
}

// Shows the card for a start that failed for another reason than being signed out.
function showStartFailure(err) {
  document.title = 'Tarn';
  const root = screen();
  root.appendChild(h('main', { class: 'center' },
    h('div', { class: 'card login' },
      h('div', { class: 'login-brand' }, brand()),
      h('p', { class: 'center-text', role: 'alert' }, err.message || String(err)),
      btn('Try again', 'restore', () => boot(), 'btn wide'))));
}

// The signed-out hook: a 401 shows the sign-in screen unless an editor holds unsaved text,
// which then stays on screen while its editor offers to sign in again in another tab.
function signedOut() {
  if (!S.ready || unsavedChanges()) return;
  S.ready = false;
  showLogin('');
}

// Gives the local-storage name of a value kept for the person signed in, so that the next
// person on the same browser never sees it.
function personal(name) {
  const me = S.me || {};
  return name + ':' + (me.email || me.name || '');
}

// Forgets what this browser kept for the person signed in: the quick-note draft and the
// expanded tree rows.
function forgetPersonal() {
  store.set(personal('draft'), '');
  store.set('open', '');
}

// Signs out (everywhere: every session of this person, on every device), after saving every
// editor and asking when some text could not be saved.
async function signOut(everywhere) {
  await flushAll();
  if (!(await mayLeave())) return;
  if (everywhere === true) await api('POST', '/api/logout', { everywhere: true });
  else await api('POST', '/api/logout');
  forgetPersonal();
  S.ready = false;
  showLogin('');
}

// Reads the notebook's use against its limits; null when the server does not tell.
async function usage() {
  try {
    return await api('GET', '/api/usage');
  } catch (e) {
    if (e.status === 404) return null;
    throw e;
  }
}

// Makes the notice about page files that could not be opened, or null when there are none.
function damagedNotice(u) {
  const n = u && Number(u.damaged);
  if (!(n > 0)) return null;
  const text = n === 1 ? '1 page could not be opened; its file is kept aside'
    : n + ' pages could not be opened; their files are kept aside';
  return h('div', { class: 'notice notice-warning damaged', role: 'status' }, icon('alert'), h('span', null, text));
}

// ---- start ----

// Starts the client: who is signed in, the page list, then the shell and the current route.
async function boot() {
  const params = new URLSearchParams(location.search);
  const reason = params.get('signin');
  if (params.has('signin')) history.replaceState(history.state, '', location.pathname + location.hash);
  try {
    S.me = await api('GET', '/api/me');
    // A draft kept under no name may be another person's.
    store.set('draft', '');
  } catch (err) {
    if (err.status === 401) showLogin(reason);
    else showStartFailure(err);
    return;
  }
  try {
    await refreshPages();
  } catch (e) {
    // The lists stay empty; the views still work.
  }
  S.ready = true;
  S.fromTarn = cameFromTarn();
  buildShell();
  show();
}

// ---- the shell ----

// Opens or closes the sidebar as a drawer on narrow screens.
function setDrawer(open) {
  if (!shell.sidebar) return;
  const was = shell.sidebar.classList.contains('open');
  shell.sidebar.classList.toggle('open', open);
  shell.backdrop.classList.toggle('open', open);
  shell.menuBtn.setAttribute('aria-expanded', open ? 'true' : 'false');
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

// Builds the signed-in page: skip link, top bar, backdrop, sidebar and the main area.
function buildShell() {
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
        btn('Switch theme', 'dark', () => toggleTheme(), 'ghost quiet small-btn'),
        btn('Sign out', 'out', act(() => signOut(false)), 'ghost quiet small-btn'))));
  shell.root = h('div', { class: 'shell' },
    h('a', {
      class: 'skip', href: '#view',
      onclick: (e) => {
        e.preventDefault();
        shell.main.focus();
      },
    }, 'Skip to content'),
    h('header', { class: 'topbar' }, brand(), h('div', { class: 'grow' }),
      h('button', { type: 'button', class: 'ghost quiet btn-icon', 'aria-label': 'Search', onclick: () => quickFind() }, icon('search')),
      shell.menuBtn),
    shell.backdrop,
    shell.sidebar,
    h('div', { class: 'content' }, shell.main));
  fill(document.getElementById('app'), shell.root);
  updateNav();
  if (window.performance && performance.mark) performance.mark('tarn-shell');
}

// Makes a view header: a first-level heading, an optional text and an optional primary button
// ({label, onclick, icon}; the icon add unless given).
function pageHeader(title, text, button) {
  return h('header', { class: 'page-h' },
    h('div', { class: 'page-h-text' }, h('h1', null, title), text ? h('p', { class: 'dim' }, text) : null),
    button ? btn(button.label, button.icon || 'add', button.onclick, 'btn') : null);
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

// Reads the stored set of expanded tree rows.
function openSet() {
  try {
    const v = JSON.parse(store.get('open') || '[]');
    return new Set(Array.isArray(v) ? v.filter((x) => typeof x === 'string') : []);
  } catch (e) {
    return new Set();
  }
}

// Adds or removes a page from the stored set of expanded tree rows.
function toggleOpen(id) {
  const set = openSet();
  if (set.has(id)) set.delete(id);
  else set.add(id);
  store.set('open', JSON.stringify([...set]));
  updateNav();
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
  const groups = new Map();
  for (const p of S.pages) {
    if (p.daily) continue;
    const parent = p.parent && S.byId.has(p.parent) && !S.byId.get(p.parent).daily ? p.parent : '';
    if (!groups.has(parent)) groups.set(parent, []);
    groups.get(parent).push(p);
  }
  const rows = [];
  const walk = (parent, depth) => {
    for (const p of groups.get(parent) || []) {
      const kids = groups.get(p.id);
      const open = stored.has(p.id) || forced.has(p.id);
      const name = p.name || 'Untitled';
      const cur = p.id === shown;
      rows.push(h('div', { class: 'treerow d' + Math.min(depth, 6) },
        kids ? h('button', {
          type: 'button', class: open ? 'twist open' : 'twist',
          'aria-label': (open ? 'Collapse ' : 'Expand ') + name, 'aria-expanded': open ? 'true' : 'false',
          onclick: () => toggleOpen(p.id),
        }, icon('chev', 16)) : h('span', { class: 'twist-gap' }),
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
  return h('div', { class: 'tree' }, rows);
}

// Rebuilds the sidebar's navigation from S and the current route.
function updateNav() {
  if (!shell.nav) return;
  const r = route();
  const cur = routeKey(r);
  const pinned = S.pages.filter((p) => p.pinned && !p.daily);
  const hadFocus = shell.nav.contains(document.activeElement) ? focusKey(document.activeElement) : '';
  fill(shell.nav,
    h('button', {
      type: 'button', class: 'navitem find', onclick: () => {
        setDrawer(false);
        quickFind();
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
      }, icon('add', 16))),
    tree(r),
    S.tags.length ? [h('div', { class: 'navsec' }, 'Tags'),
      S.tags.map((t) => navItem(t.tag, '#/tag/' + encodeURIComponent(t.tag), 'tag/' + t.tag, 'tag', t.count, cur))] : null,
    h('div', { class: 'navsec' }, 'Other'),
    navItem('Trash', '#/trash', 'trash', 'trash', S.counts.trash, cur));
  const settings = navItem('Settings', '#/settings', 'settings', 'settings', 0, cur);
  shell.settingsItem.replaceWith(settings);
  shell.settingsItem = settings;
  if (hadFocus) restoreFocus(hadFocus);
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

// ---- routes ----

// Reads the route from the address fragment: its name and its percent-decoded argument.
function route() {
  const parts = location.hash.slice(2).split('/');
  const name = parts[0] || 'home';
  let arg = parts.slice(1).join('/');
  try {
    arg = decodeURIComponent(arg);
  } catch (e) {
    // An argument that does not decode is used as typed.
  }
  return { name, arg };
}

// Gives the navigation key of a route, which marks the matching sidebar item current.
function routeKey(r) {
  if (r.name === 'tag') return 'tag/' + r.arg;
  if (r.name === 'p') return 'p/' + r.arg;
  if (r.name === 'day') return r.arg === isoDay(new Date()) ? 'today' : 'journal';
  return r.name;
}

const HOME_TEXT = 'Write anything down. Give it a title and a place later, or never.';

// Builds the view for a route.
function viewFor(r) {
  switch (r.name) {
    case 'day':
      if (isDay(r.arg)) return pageView({ date: r.arg });
      return feed('all', '', 'Home', '', true);
    case 'p':
      return pageView({ id: r.arg });
    case 'new':
      return pageView({ parent: r.arg });
    case 'link':
      return linkPage(r.arg);
    case 'journal':
      return journalPage();
    case 'pinned':
      return feed('pinned', '', 'Pinned', 'Notes you pinned to keep close.', false);
    case 'tag':
      return feed('all', r.arg, '#' + r.arg, 'Every page with this tag.', false);
    case 'trash':
      return feed('trash', '', 'Trash', 'Deleted pages wait here until you empty the trash.', false);
    case 'settings':
      return settingsPage();
    default:
      return feed('all', '', 'Home', HOME_TEXT, true);
  }
}

// Sets the document title from a view's title.
function setTitle(title) {
  document.title = title ? title + ' · Tarn' : 'Tarn';
}

// The address of the view on screen while navigations away from it are under way; the
// address goes back to it when the person chooses to stay.
let leavingFrom = null;

// Shows the route of the address: saves the editors, asks before dropping unsaved text,
// then replaces the view. A navigation that finds a newer one started meanwhile gives up.
async function show() {
  const seq = ++S.seq;
  const r = route();
  if (r.name === 'today') {
    location.replace('#/day/' + isoDay(new Date()));
    return;
  }
  const target = location.hash;
  await flushAll();
  if (seq !== S.seq) return;
  if (location.hash !== target) {
    // The view gave itself a new address while saving (a new page got its ID): that is the
    // place to come back to, and the address the person asked for is put back.
    leavingFrom = location.hash;
    history.replaceState(history.state, '', target);
  }
  if (S.editors.size && !(await mayLeave())) {
    if (seq === S.seq) {
      const back = location.hash !== target ? location.hash : leavingFrom || '#/';
      history.replaceState(history.state, '', back);
      leavingFrom = null;
      updateNav();
    }
    return;
  }
  if (seq !== S.seq || !S.ready) return;
  disposeView();
  let view;
  try {
    view = viewFor(r);
  } catch (err) {
    view = { el: h('div', { class: 'card' }, h('p', { role: 'alert' }, err.message || String(err))), title: '' };
  }
  S.view = view;
  leavingFrom = null;
  // Marks this entry as one Tarn has shown, for Back, Forward and reloads.
  if (!(history.state && history.state.tarn)) {
    history.replaceState(Object.assign({}, history.state, { tarn: true }), '');
  }
  fill(shell.main, view.el);
  setTitle(view.title);
  window.scrollTo(0, 0);
  if (view.start) act(() => view.start())();
}

// ---- document-wide events ----

// Tells whether focus is in a place where typing goes into text.
function typingTarget(el) {
  if (!el) return false;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || el.isContentEditable;
}

// Handles the shell's keyboard shortcuts.
function onShellKey(e) {
  if (!S.ready || e.defaultPrevented) return;
  const ctrl = e.ctrlKey || e.metaKey;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (ctrl && !e.altKey && !e.shiftKey && (key === 'k' || key === 'o')) {
    e.preventDefault();
    if (!modalOpen()) quickFind();
    return;
  }
  if (ctrl && !e.altKey && !e.shiftKey && key === 'e' && S.view && S.view.toggleMode) {
    e.preventDefault();
    S.view.toggleMode();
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
    quickFind();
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

// The address of the last navigation that Tarn itself started (a link or a control in its own
// pages), so that a route that makes a page can tell it from an address opened from elsewhere.
let ownTarget = null;

// Notes that Tarn itself is about to go to href.
function ownNavigation(href) {
  try {
    ownTarget = new URL(href, location.href).hash;
  } catch (e) {
    ownTarget = null;
  }
}

// Tells whether the entry being shown came from Tarn itself: a navigation it started, or an
// entry of this tab that it showed before (Back and Forward, a reload).
function cameFromTarn() {
  const own = ownTarget !== null && ownTarget === location.hash;
  ownTarget = null;
  return own || !!(history.state && history.state.tarn);
}

document.addEventListener('click', (e) => {
  const a = e.target instanceof Element ? e.target.closest('a[href^="#"]') : null;
  if (a) ownNavigation(a.getAttribute('href'));
}, true);

window.addEventListener('hashchange', (e) => {
  if (!S.ready) return;
  S.fromTarn = cameFromTarn();
  if (leavingFrom === null) {
    try {
      leavingFrom = new URL(e.oldURL).hash || '#/';
    } catch (err) {
      leavingFrom = '#/';
    }
  }
  updateNav();
  show();
});
document.addEventListener('keydown', onShellKey);
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'hidden') flushAll();
});
window.addEventListener('pagehide', () => {
  flushAll();
});
window.addEventListener('beforeunload', (e) => {
  if (!unsavedChanges()) return;
  e.preventDefault();
  e.returnValue = '';
});

onSignedOut = signedOut;

// ---- views: page view, feeds, journal, quick find, settings ----

// A note card is clamped when its text has more lines or characters than this.
const LONG_LINES = 14;
const LONG_CHARS = 1200;
// Cards asked for per feed request, and journal days asked for in one request.
const FEED_PAGE = 50;
const JOURNAL_LIMIT = 200;
// Quiet time after typing before a feed filter reloads and before quick find searches.
const FILTER_WAIT = 250;
const FIND_WAIT = 120;
// Pages listed at most in the move dialog, and the longest parent chain the crumbs follow.
const MOVE_ROWS = 40;
const CRUMB_STEPS = 30;
// Editor modes a person can store, with their labels and tooltips.
const MODES = [
  ['live', 'Live', 'Rendered, except the line you are on'],
  ['write', 'Edit', 'Plain markdown'],
  ['read', 'View', 'The finished page'],
];

// Percent-encodes a page ID for an API path.
function noteUrl(id) {
  return '/api/notes/' + encodeURIComponent(id);
}

// Builds a query string from pairs in the given order, every value percent-encoded.
function query(pairs) {
  return pairs.map(([k, v]) => k + '=' + encodeURIComponent(v)).join('&');
}

// Tells whether a text is long enough for its card to be clamped.
function isLong(text) {
  return text.split('\n').length > LONG_LINES || Array.from(text).length > LONG_CHARS;
}

// Tells whether a click should open what it landed on: not on a control, not ending a selection.
function plainClick(e) {
  return !clickOnControl(e) && !e.target.closest('label') && !inSelection();
}

// The page view: an existing page (id), a journal day (date) or a new page (parent, may be empty).
function pageView({ id = '', date = '', parent = '' } = {}) {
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
    return h('div', { class: 'actions daynav' },
      btn('Previous day', 'prev', go(addDays(date, -1))),
      date !== today ? btn('Today', 'today', go(today)) : null,
      date < today ? btn('Next day', 'next', go(addDays(date, 1))) : null);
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

  function pick(mode) {
    store.set('mode', mode);
    ed.setMode(mode);
  }

  function drawActions() {
    const n = current();
    // Redrawing replaces the buttons; the one that had keyboard focus hands it to its
    // replacement at the same place (Pin becomes Unpin, a mode button becomes pressed).
    const was = document.activeElement;
    const at = was && actions.contains(was) ? [...actions.querySelectorAll('button')].indexOf(was) : -1;
    const seg = h('div', { class: 'seg', role: 'group', 'aria-label': 'How the page is shown' },
      MODES.map(([mode, label, tip]) => h('button', {
        type: 'button',
        class: 'seg-b' + (ed.mode === mode ? ' on' : ''),
        'aria-pressed': ed.mode === mode ? 'true' : 'false',
        title: tip,
        onclick: () => pick(mode),
      }, label)));
    fill(actions,
      ed.status,
      h('span', { class: 'grow' }),
      seg,
      daily ? btn('Insert time', 'clock', () => ed.stamp()) : null,
      btn(n && n.pinned ? 'Unpin' : 'Pin', 'pin', act(pin)),
      daily ? null : btn('Move', 'move', act(move)),
      daily ? null : btn('Subpage', 'add', act(subpage)),
      btn('Delete', 'trash', act(toTrash), 'ghost danger'));
    // Focus the editor took on purpose (the caret carried into Edit) stays where it went.
    if (at >= 0 && !was.isConnected && (!document.activeElement || document.activeElement === document.body)) {
      const again = actions.querySelectorAll('button')[at];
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
    movePage(n, async () => {
      await refreshPages();
      const p = await api('GET', noteUrl(n.id));
      if (gone) return;
      note = p;
      backlinks = p.backlinks || backlinks;
      drawCrumbs();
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
        await api('POST', noteUrl(n.id) + '/restore');
        await refreshPages();
        location.hash = hrefOf(n);
      }),
    });
    await refreshPages();
    location.hash = n.parent && S.byId.has(n.parent) ? '#/p/' + encodeURIComponent(n.parent) : '#/';
  }

  function build(n) {
    note = n;
    backlinks = (n && n.backlinks) || [];
    retitle();
    ed = pageEditor({
      note: n,
      parent,
      fixedTitle: fixed,
      date,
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

    fill(body,
      ed.notice,
      daily ? h('h1', { class: 'day-title' }, fixed) : h('div', { class: 'title-wrap' }, ed.titleEl, ed.titleErr),
      ed.wrap,
      tagrow,
      aside,
      meta);

    const text = n ? n.body : '';
    let mode = store.get('mode');
    if (!MODES.some(([m]) => m === mode)) mode = 'live';
    if (mode === 'read' && !text.trim()) mode = 'live';
    ed.setMode(mode);
    drawAll();

    // A page with nothing in it is for writing: its title first, or its text when it has a
    // title already (a journal day, or a page just made by following a link to it).
    if (!daily && (!n || (!n.title && !n.body.trim()))) ed.titleEl.focus();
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
          await api('POST', noteUrl(n.id) + '/restore');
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

  v.start = async () => {
    let n;
    try {
      n = daily ? await dayPage(date) : id ? await api('GET', noteUrl(id)) : null;
    } catch (e) {
      if (gone) return;
      if (e.status === 404) {
        fill(body, emptyState('notes', 'This page is not here',
          'It may have been deleted for good, or the link is wrong.',
          btn('Back to Home', 'home', () => { location.hash = '#/'; }, 'btn')));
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
      build(n);
    }
  };
  v.pagesChanged = () => {
    if (!ed) return;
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
// nothing, its first text does. A day's page is stored under the ID daily-<date>; one in the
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
    n = await api('GET', noteUrl('daily-' + date));
  } catch (e) {
    if (e.status === 404) return null;
    throw e;
  }
  return n.trashed ? api('POST', '/api/daily', { date }) : n;
}

// Finds or makes the page with a title, then replaces the address with that page's own.
function linkPage(title) {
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

// Opens the dialog that moves a page under another one (or to the top level), then runs after.
function movePage(note, after) {
  const out = new Set([note.id]);
  for (let grew = true; grew;) {
    grew = false;
    for (const p of S.pages) {
      if (!out.has(p.id) && p.parent && out.has(p.parent)) {
        out.add(p.id);
        grew = true;
      }
    }
  }
  const field = h('input', {
    type: 'search', class: 'finder-input', placeholder: 'Search pages', 'aria-label': 'Search pages',
    autocomplete: 'off',
  });
  const list = h('div', { class: 'finder-list' });
  let close = null;

  const choose = (target) => act(async () => {
    close();
    await api('PUT', noteUrl(note.id), { parent: target ? target.id : '' });
    toast(target ? 'Moved inside ' + target.name : 'Moved to the top level');
    await after();
  });
  const row = (label, ic, now, target) => h('button', { type: 'button', class: 'finder-row', onclick: choose(target) },
    icon(ic, 16), h('span', { class: 'finder-name' }, label), now ? h('span', { class: 'sub' }, 'now') : null);

  function draw() {
    const q = field.value.trim().toLowerCase();
    const rows = [];
    if (!q) rows.push(row('Top level', 'home', !note.parent, null));
    let n = 0;
    for (const p of S.pages) {
      if (n >= MOVE_ROWS) break;
      if (p.daily || out.has(p.id) || (q && !p.name.toLowerCase().includes(q))) continue;
      rows.push(row(p.name, 'notes', p.id === note.parent, p));
      n++;
    }
    fill(list, rows.length ? rows : h('p', { class: 'sub pad' }, 'No page matches.'));
  }

  field.addEventListener('input', draw);
  field.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowDown' || e.key === 'Enter') {
      const first = list.querySelector('.finder-row');
      if (first && e.key === 'ArrowDown') {
        e.preventDefault();
        first.focus();
      } else if (first && e.key === 'Enter' && field.value.trim()) {
        e.preventDefault();
        first.click();
      }
    }
  });
  list.addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    const rows = [...list.querySelectorAll('.finder-row')];
    const i = rows.indexOf(document.activeElement);
    if (i < 0) return;
    e.preventDefault();
    if (e.key === 'ArrowUp' && i === 0) field.focus();
    else rows[Math.min(rows.length - 1, e.key === 'ArrowDown' ? i + 1 : i - 1)].focus();
  });
  draw();
  // The dialog belongs to the page on screen; another address closes it.
  const onHash = () => close();
  close = modal('Move "' + note.name + '"', h('div', { class: 'finder' }, field, list), {
    wide: true,
    onClose: () => window.removeEventListener('hashchange', onHash),
  });
  window.addEventListener('hashchange', onHash);
}

// A feed of note cards: Home, Pinned, a tag or the trash.
function feed(view, tag, title, text, withBox) {
  const inTrash = view === 'trash';
  tag = tag || '';
  let cards = [];
  let total = 0;
  let seq = 0;
  let timer = 0;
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
          await api('POST', noteUrl(p.id) + '/restore');
          await reload();
        }),
      });
      await reload();
    },
    async restore(p) {
      await api('POST', noteUrl(p.id) + '/restore');
      toast('Restored');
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
        usage().then((u) => { if (!gone) fill(damaged, damagedNotice(u)); }, () => {});
      }
      return loadFirst();
    },
    dispose() {
      gone = true;
      clearTimeout(timer);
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
  const text = h('div', { class: 'note-body' + (long && !opened ? ' clamp' : '') },
    p.body.trim() ? md(p.body, onTask) : h('p', { class: 'dim' }, 'Empty page'));
  let toggle = null;
  if (long) {
    toggle = h('button', {
      type: 'button', class: 'ghost quiet small-btn', 'aria-expanded': opened ? 'true' : 'false',
      onclick() {
        const open = text.classList.toggle('clamp') === false;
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

// The quick-note box of the Home feed; after runs once a note was saved.
function composer(after) {
  const ta = h('textarea', {
    class: 'write', rows: '3', 'aria-label': 'New note',
    placeholder: 'Jot something down. Press Ctrl+Enter to save.',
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
  ta.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      send();
    }
  });
  return { el, ta, fit };
}

// The journal: every day with some text, latest first.
function journalPage() {
  const list = h('div', { class: 'notes' }, skeleton());
  const todayHref = () => '#/day/' + isoDay(new Date());
  const el = h('div', { class: 'feed' },
    pageHeader('Journal', 'One page for each day. Open a day to write it, or read back over the ones before.',
      { label: 'Write today', icon: 'edit', onclick: () => { location.hash = todayHref(); } }),
    list);
  let gone = false;

  function entry(d) {
    const href = '#/day/' + d.daily;
    return h('article', {
      class: 'note openable', 'data-id': d.id,
      onclick: (e) => { if (plainClick(e)) location.hash = href; },
    },
    h('h2', { class: 'day-h' }, h('a', { href }, dayLabel(d.daily))),
    h('div', { class: 'note-body clamp' }, md(d.body)),
    h('div', { class: 'note-foot' }, h('span', { class: 'grow' }),
      h('div', { class: 'actions' }, btn('Open', 'edit', () => { location.hash = href; }))));
  }

  return {
    el,
    title: 'Journal',
    start: act(async () => {
      const r = await api('GET', '/api/notes?' + query([['view', 'daily'], ['limit', String(JOURNAL_LIMIT)]]));
      if (gone) return;
      const days = r.notes.filter((d) => d.body.trim());
      fill(list, days.length ? days.map(entry)
        : emptyState('journal', 'No journal entries yet', 'Open today and write a few lines. Each day gets its own page.'));
    }),
    dispose() { gone = true; },
  };
}

// Shortcut key caps and what they do, as the settings list them.
const SHORTCUTS = [
  [['Ctrl K'], 'Search pages, or make a new one'],
  [['c'], 'New page'],
  [['n'], 'Jot a quick note'],
  [['Ctrl E'], 'Switch between editing and View'],
  [['/'], 'In a page: commands. Anywhere else: search'],
  [['[['], 'In a page: link to another page'],
  [['Ctrl B', 'Ctrl I'], 'Bold, italic'],
  [['Tab'], 'In a list: indent'],
];

// Gives a number of bytes in the units people read (1024 to the next), as in "240 KB".
function sizeText(bytes) {
  const units = ['bytes', 'KB', 'MB', 'GB', 'TB'];
  let v = Math.max(0, Number(bytes) || 0);
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  const shown = u === 0 || v >= 10 ? Math.round(v) : Math.round(v * 10) / 10;
  return shown.toLocaleString('en') + ' ' + units[u];
}

// Makes one row of use against a limit: a label, "used of most", and a meter.
function useRow(label, used, most, text) {
  return h('div', { class: 'use-row' },
    h('div', { class: 'use-head' }, h('span', null, label), h('span', { class: 'sub' }, text)),
    h('meter', { class: 'use-meter', min: 0, max: most, value: Math.min(used, most), 'aria-label': label + ': ' + text }));
}

// The settings: who is signed in, how much of the notebook's room is used, the export, the
// shortcuts and where pages are kept.
function settingsPage() {
  const me = S.me || {};
  const use = h('div', { class: 'use' }, h('p', { class: 'sub' }, 'Loading'));
  const damaged = h('div', { class: 'damaged-slot' });
  let gone = false;

  async function askEverywhere() {
    const ok = await confirmDialog('Sign out everywhere?',
      'You will be signed out of Tarn on every device and browser, this one too.', 'Sign out everywhere');
    if (ok) await signOut(true);
  }

  const el = h('div', { class: 'settings' },
    pageHeader('Settings', 'Who you are signed in as, and a copy of everything.'),
    damaged,
    card('Account', [
      h('p', null, 'You are signed in as ', h('strong', null, me.name || ''),
        me.email ? [' (', me.email, ')'] : null, ' through Authentik.'),
      h('p', { class: 'dim' }, 'Tarn has no password of its own. Who can sign in is decided in Authentik, ' +
        'and your pages are visible to you alone.'),
      h('div', { class: 'actions' }, btn('Sign out', 'out', act(() => signOut(false))),
        btn('Sign out everywhere', 'out', act(askEverywhere))),
    ]),
    card('Your notes', [
      use,
      h('p', { class: 'dim' }, 'Download every page as a folder of markdown files. ' +
        'It opens as a vault in Obsidian, with your [[links]] and journal intact.'),
      h('div', { class: 'actions' }, btn('Download all pages', 'download', () => { location.assign('/api/export'); })),
    ]),
    card('Shortcuts', h('dl', { class: 'keys' }, SHORTCUTS.map(([caps, what]) => h('div', { class: 'key-row' },
      h('dt', null, caps.map((c, i) => [i ? ', ' : null, h('kbd', null, c)])),
      h('dd', null, what))))),
    card('Privacy', h('p', { class: 'dim' },
      'Your pages are kept on the machine that runs this Tarn server, in a notebook folder of your own, one file per page. ' +
      'Each file is encrypted with AES-256-GCM under a key made for you alone, ' +
      'from the server\'s secret key and your Authentik account, ' +
      'so the files cannot be read without it. Only the download above is in plain text.')));

  return {
    el,
    title: 'Settings',
    start: act(async () => {
      let u = null;
      try {
        u = await usage();
      } finally {
        if (!gone && !u) use.remove();
      }
      if (gone || !u) return;
      const pages = Number(u.pages) || 0;
      const bytes = Number(u.bytes) || 0;
      fill(use,
        useRow('Pages', pages, Number(u.max_pages) || pages,
          pages.toLocaleString('en') + ' of ' + (Number(u.max_pages) || 0).toLocaleString('en')),
        useRow('Space', bytes, Number(u.max_bytes) || bytes, sizeText(bytes) + ' of ' + sizeText(u.max_bytes)));
      fill(damaged, damagedNotice(u));
    }),
    dispose() { gone = true; },
  };
}

// The quick-find dialog: search pages, open one, or make one by title.
let finderOpen = false;
function quickFind() {
  if (finderOpen) return;
  finderOpen = true;
  const field = h('input', {
    type: 'search', class: 'finder-input', placeholder: 'Search pages, or type a title to make a new one',
    'aria-label': 'Search pages', autocomplete: 'off', role: 'combobox', 'aria-expanded': 'true',
    'aria-controls': 'finder-list', 'aria-autocomplete': 'list',
  });
  const list = h('div', { class: 'finder-list', id: 'finder-list', role: 'listbox', 'aria-label': 'Pages' });
  let rows = [];
  let sel = 0;
  let seq = 0;
  let timer = 0;

  function open(i) {
    const r = rows[i];
    if (!r) return;
    close();
    ownNavigation(r.href);
    location.hash = r.href;
  }

  function select(i) {
    if (!rows.length) return;
    sel = (i + rows.length) % rows.length;
    rows.forEach((r, j) => {
      r.el.classList.toggle('on', j === sel);
      r.el.setAttribute('aria-selected', j === sel ? 'true' : 'false');
    });
    field.setAttribute('aria-activedescendant', rows[sel].el.id);
    rows[sel].el.scrollIntoView({ block: 'nearest' });
  }

  function draw(hits, q) {
    rows = hits.map((hit) => ({
      name: hit.daily ? dayLabel(hit.daily) : hit.name,
      sub: hit.snippet || (hit.daily ? 'Journal' : (hit.parent && S.byId.has(hit.parent) ? S.byId.get(hit.parent).name : '')),
      ic: hit.daily ? 'today' : 'notes',
      href: hrefOf(hit),
    }));
    const lq = q.toLowerCase();
    if (q && !hits.some((hit) => (hit.title || '').toLowerCase() === lq)) {
      rows.push({ name: 'Create "' + q + '"', sub: 'New page', ic: 'add', href: '#/link/' + encodeURIComponent(q) });
    }
    rows.forEach((r, i) => {
      r.el = h('div', {
        class: 'finder-row', role: 'option', id: 'finder-row-' + i, 'aria-selected': 'false',
        onmousedown: (e) => { e.preventDefault(); open(i); },
      }, icon(r.ic, 16), h('span', { class: 'finder-name' }, r.name),
      r.sub ? h('span', { class: 'sub finder-sub' }, r.sub) : null);
    });
    field.removeAttribute('aria-activedescendant');
    fill(list, rows.length ? rows.map((r) => r.el)
      : h('p', { class: 'sub pad' }, 'Nothing yet. Write a page and it will show up here.'));
    select(0);
  }

  const search = act(async () => {
    const n = ++seq;
    const q = field.value.trim();
    const r = await api('GET', '/api/find?' + query([['q', q]]));
    if (n === seq) draw(r.hits, q);
  });

  field.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(search, FIND_WAIT);
  });
  field.addEventListener('keydown', (e) => {
    if (e.isComposing) return;
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      select(sel + (e.key === 'ArrowDown' ? 1 : -1));
    } else if (e.key === 'Enter') {
      e.preventDefault();
      open(sel);
    }
  });
  // The address changing from outside (the browser's Back) leaves the search behind.
  const onHash = () => close();
  const close = modal('Search', h('div', { class: 'finder' }, field, list), {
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

// ---- end of views ----

boot();
