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

// Signs out, after saving every editor (and asking when some text could not be saved).
async function signOut() {
  await flushAll();
  if (!(await mayLeave())) return;
  await api('POST', '/api/logout');
  S.ready = false;
  showLogin('');
}

// ---- start ----

// Starts the client: who is signed in, the page list, then the shell and the current route.
async function boot() {
  const params = new URLSearchParams(location.search);
  const reason = params.get('signin');
  if (params.has('signin')) history.replaceState(history.state, '', location.pathname + location.hash);
  try {
    S.me = await api('GET', '/api/me');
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
    const first = shell.sidebar.querySelector('.nav a[href], .nav button');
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
        btn('Sign out', 'out', act(signOut), 'ghost quiet small-btn'))));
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

// Names a navigation element so that focus can find its replacement after a rebuild.
function focusKey(el) {
  return (el.getAttribute('href') || '') + '|' + (el.getAttribute('aria-label') || el.textContent);
}

// Puts focus back on the rebuilt element that matches a focus key.
function restoreFocus(key) {
  for (const el of shell.nav.querySelectorAll('a, button')) {
    if (focusKey(el) === key.replace(/^(\|)(Collapse|Expand) /, '$1' + '$2 ')) {
      el.focus();
      return;
    }
  }
  const [href, label] = key.split('|');
  const name = label.replace(/^(Collapse|Expand) /, '');
  for (const el of shell.nav.querySelectorAll('button.twist')) {
    if (!href && el.getAttribute('aria-label').replace(/^(Collapse|Expand) /, '') === name) {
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

// Where the browser was before the current navigation, to go back to when the person stays.
let leavingFrom = '';

// Shows the route of the address: saves the editors, asks before dropping unsaved text,
// then replaces the view. A navigation that finds a newer one started meanwhile gives up.
async function show() {
  const seq = ++S.seq;
  const from = leavingFrom;
  leavingFrom = '';
  const r = route();
  if (r.name === 'today') {
    leavingFrom = from;
    location.replace('#/day/' + isoDay(new Date()));
    return;
  }
  await flushAll();
  if (seq !== S.seq) return;
  if (S.editors.size && !(await mayLeave())) {
    if (seq === S.seq && from) {
      history.replaceState(history.state, '', from);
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

window.addEventListener('hashchange', (e) => {
  if (!S.ready) return;
  if (!leavingFrom) {
    try {
      leavingFrom = new URL(e.oldURL).hash || '#/';
    } catch (err) {
      leavingFrom = '';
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
// Placeholders until the views' own change replaces this region. The shell calls:
// pageView({id}) / pageView({date}) / pageView({parent}), linkPage(title),
// feed(view, tag, title, text, withComposer), journalPage(), settingsPage(), quickFind().
// A view is {el, title, start?, dispose?, pagesChanged?, toggleMode?, composer?, search?}.

// Shows one page with a minimal editor that saves the title and text.
function pageView(opts) {
  const body = h('div', { class: 'page' }, skeleton());
  const view = { el: body, title: opts.date ? dayLabel(opts.date) : opts.id ? '' : 'New page' };
  let gone = false;
  const build = (note) => {
    let cur = note;
    let dirty = false;
    const title = h('input', {
      class: 'title-input', 'aria-label': 'Page title', placeholder: 'Untitled', maxlength: 120,
      value: note ? note.title : '', oninput: () => { dirty = true; },
    });
    const ta = h('textarea', {
      class: 'write big', 'aria-label': 'Page text', value: note ? note.body : '',
      oninput: () => { dirty = true; },
    });
    const ed = {
      dirty: () => dirty,
      async save() {
        if (!dirty) return;
        const sent = { title: title.value, body: ta.value };
        cur = cur ? await api('PUT', '/api/notes/' + encodeURIComponent(cur.id), { ...sent, base: cur.updated })
          : await api('POST', '/api/notes', { ...sent, parent: opts.parent || '' });
        if (title.value === sent.title && ta.value === sent.body) dirty = false;
      },
      dispose() {},
    };
    S.editors.add(ed);
    fill(body, opts.date ? h('h1', { class: 'day-title' }, dayLabel(opts.date)) : h('div', { class: 'title-wrap' }, title),
      h('div', { class: 'editor-wrap' }, ta));
  };
  view.start = async () => {
    if (!opts.id && !opts.date) return build(null);
    const note = opts.id ? await api('GET', '/api/notes/' + encodeURIComponent(opts.id))
      : await api('POST', '/api/daily', { date: opts.date });
    if (gone) return;
    if (opts.id) setTitle(note.name || 'New page');
    build(note);
  };
  view.dispose = () => { gone = true; };
  return view;
}

// Finds or makes the page with a title, then shows it in place of the link route.
function linkPage(title) {
  const view = { el: skeleton(), title };
  view.start = async () => {
    const p = pageByTitle(title);
    if (p) location.replace(hrefOf(p));
    else location.replace('#/');
  };
  return view;
}

// Moves a page inside another (a dialog).
function movePage(note, done) {
  toast('Moving pages comes soon');
  if (done) done();
}

// Lists note cards of one kind.
function feed(kind, tag, title, text, withComposer) {
  const list = h('div', { class: 'notes' }, skeleton());
  const box = withComposer ? composer(() => view.start()) : null;
  const view = { el: h('div', null, pageHeader(title || 'Home', text), box ? box.el : null, list), title: title || 'Home' };
  if (box) view.composer = box;
  let gone = false;
  view.start = async () => {
    const q = new URLSearchParams({ view: kind, tag: tag || '', q: '', offset: '0', limit: '50' });
    const r = await api('GET', '/api/notes?' + q);
    if (gone) return;
    const notes = r.notes || [];
    fill(list, notes.length ? notes.map((n) => noteCard(n, {})) : emptyState('notes', 'Nothing here yet', 'Write something and it shows up here.'));
  };
  view.dispose = () => { gone = true; };
  return view;
}

// Makes one note card.
function noteCard(note) {
  return h('article', { class: 'note' }, note.title ? h('h2', null, h('a', { href: hrefOf(note) }, note.name)) : null,
    h('div', { class: 'note-body' }, md(note.body)));
}

// Makes the quick-note box.
function composer(done) {
  const ta = h('textarea', { class: 'write', rows: 3, 'aria-label': 'New note', placeholder: 'Jot something down. Press Ctrl+Enter to save.' });
  const save = act(async () => {
    const text = ta.value.trim();
    if (!text) return ta.focus();
    await api('POST', '/api/notes', { body: text });
    ta.value = '';
    refreshSoon();
    if (done) done();
  });
  const el = h('div', { class: 'card composer' }, ta, h('div', { class: 'note-foot' }, h('span', { class: 'grow' }), btn('Save note', 'check', save, 'btn')));
  return { el, ta };
}

// Lists the journal days.
function journalPage() {
  return { el: h('div', null, pageHeader('Journal', 'One page for each day.')), title: 'Journal' };
}

// Shows who is signed in.
function settingsPage() {
  return {
    el: h('div', null, pageHeader('Settings', 'Who you are signed in as, and a copy of everything.'),
      card('Account', h('p', null, 'You are signed in as ', h('strong', null, (S.me && S.me.name) || ''), '.'),
        btn('Sign out', 'out', act(signOut)))),
    title: 'Settings',
  };
}

// Opens the search dialog.
function quickFind() {
  if (modalOpen()) return;
  const input = h('input', { class: 'finder-input', type: 'search', 'aria-label': 'Search pages', placeholder: 'Search pages, or type a title to make a new one' });
  modal('Search', h('div', { class: 'finder' }, input, h('div', { class: 'finder-list', role: 'listbox' })), { wide: true, top: true, hideTitle: true });
}

// ---- end of views ----

boot();
