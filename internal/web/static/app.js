// Tarn client: the state S, the page list, start-up and sign-in, routes, and navigation with
// saving before leaving. Its last statement starts the client.

import {
  act, api, brand, btn, confirmDialog, fill, h, icon, isDay, isoDay, setOnSignedOut, store, toast,
} from './toolkit.js';
import { buildShell, onShellKey, shell, updateNav } from './shell.js';
import { linkPage, pageView } from './page.js';
import { feed, journalPage } from './feeds.js';
import { settingsPage } from './settings.js';
import { loadPrefs, prefs } from './prefs.js';

const REFRESH_WAIT_MS = 2500; // quiet time before a background refresh of the page list

// The client state, one object for the life of the page.
export const S = {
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
  files: new Map(), // what is known of the notebook's attachments, by ID
  uploads: new Set(), // the uploads under way, each with its abort()
  fromTarn: false, // whether the address on screen was reached from within Tarn
};

// ---- look-ups over S ----

// Gives the page with the given title (case and surrounding white space ignored), or null.
export function pageByTitle(title) {
  return S.byTitle.get(String(title).trim().toLowerCase()) || null;
}

// Gives the address of a page: its journal day, or its ID.
export function hrefOf(p) {
  return p.daily ? '#/day/' + p.daily : '#/p/' + encodeURIComponent(p.id);
}

// Gives the pages directly inside the given one, journal pages left out, in list order.
export function childrenOf(id) {
  return S.pages.filter((p) => p.parent === id && !p.daily);
}

// Gives the page tree as the sidebar shows it: a map from a parent's ID ('' for the top level)
// to its children in list order. Journal pages are left out, and a page whose parent is not in
// the list (or is a journal page) stands at the top level.
export function pageGroups() {
  const groups = new Map();
  for (const p of S.pages) {
    if (p.daily) continue;
    const up = S.byId.get(p.parent);
    const parent = up && !up.daily ? p.parent : '';
    if (!groups.has(parent)) groups.set(parent, []);
    groups.get(parent).push(p);
  }
  return groups;
}

// Gives the IDs of a page and of every page below it: the places it cannot move into.
export function subtreeOf(id) {
  const out = new Set([id]);
  for (let grew = true; grew;) {
    grew = false;
    for (const p of S.pages) {
      if (!out.has(p.id) && p.parent && out.has(p.parent)) {
        out.add(p.id);
        grew = true;
      }
    }
  }
  return out;
}

// ---- page list ----

let refreshTimer = 0;

// Loads the sidebar data into S, rebuilds the navigation and tells the view.
export async function refreshPages() {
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
export function refreshSoon() {
  clearTimeout(refreshTimer);
  refreshTimer = setTimeout(() => {
    refreshPages().catch(() => {});
  }, REFRESH_WAIT_MS);
}

// ---- attachments ----

// Callbacks of chips waiting for a file the client does not know yet, by ID; IDs the last list
// did not hold, so that a link to a removed file does not ask again at every drawing.
const fileWaiters = new Map();
const filesMissing = new Set();
let filesLoading = false;

// Gives what is known of an attachment ({id, name, type, size, ...}) to then, at once when the
// client knows it, else once the notebook's list of files has been fetched (never when the
// list does not hold it).
export function fileInfo(id, then) {
  const known = S.files.get(id);
  if (known) {
    then(known);
    return;
  }
  if (!S.ready || filesMissing.has(id)) return;
  const list = fileWaiters.get(id) || [];
  list.push(then);
  fileWaiters.set(id, list);
  if (!filesLoading) loadFiles().catch(() => {});
}

// Fetches the notebook's list of files into S.files and answers the chips waiting for one;
// gives the list.
export async function loadFiles() {
  filesLoading = true;
  let files = [];
  try {
    const r = await api('GET', '/api/files');
    files = Array.isArray(r.files) ? r.files : [];
  } catch (e) {
    // The chips stay without a size rather than asking again at every drawing.
    for (const id of fileWaiters.keys()) filesMissing.add(id);
    fileWaiters.clear();
    throw e;
  } finally {
    filesLoading = false;
  }
  S.files = new Map();
  for (const f of files) knowFile(f);
  const waiting = [...fileWaiters];
  fileWaiters.clear();
  for (const [id, list] of waiting) {
    const f = S.files.get(id);
    if (!f) filesMissing.add(id);
    else for (const then of list) then(f);
  }
  return files;
}

// Adds an attachment to what the client knows (after an upload, or from the list).
export function knowFile(f) {
  if (!f || typeof f.id !== 'string') return;
  S.files.set(f.id, f);
  filesMissing.delete(f.id);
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
  // The text goes into the browser first, in case the page is closed before the server answers.
  for (const ed of S.editors) ed.keepDraft();
  await Promise.all([...S.editors].map((ed) => Promise.resolve().then(() => ed.save()).catch(() => {})));
}

// After flushAll: asks before text that could not be saved is thrown away. True to go on.
// One question at a time: a navigation while it is open waits for the same answer, and only
// the latest navigation acts on it.
let leaveQuestion = null;
async function mayLeave() {
  const unsaved = unsavedChanges();
  if (!unsaved && !S.uploads.size) return true;
  if (!leaveQuestion) {
    leaveQuestion = (unsaved
      ? confirmDialog('Leave without saving?', 'Your latest changes to this page are not saved yet.', 'Leave', 'Stay')
      : confirmDialog('Leave while a file uploads?', 'The file is not in the text yet; leaving stops its upload.',
        'Leave', 'Stay')).finally(() => { leaveQuestion = null; });
  }
  return leaveQuestion;
}

// Ends the current view and its editors.
function disposeView() {
  const v = S.view;
  S.view = null;
  // Files on their way into the view's texts have nowhere to go now.
  for (const u of [...S.uploads]) u.abort();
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
  signedout: 'You are signed out.',
};

// Reasons that are news rather than trouble: told calmly, not as a warning.
const SIGNIN_CALM = new Set(['signedout']);

// Gives the root element, emptied, for a screen that replaces the whole page.
function screen() {
  shell.root = null;
  shell.nav = null;
  shell.sidebar = null;
  return fill(document.getElementById('app'));
}

// Fills the whole page with one card under the brand mark: the screens before the shell.
function startCard(title, ...children) {
  document.title = title;
  screen().appendChild(h('main', { class: 'center' },
    h('div', { class: 'card login' }, h('div', { class: 'login-brand' }, brand()), ...children)));
}

// Shows the sign-in screen, with the notice for a reason the sign-in endpoints sent back.
function showLogin(reason) {
  disposeView();
  S.ready = false;
  let href = '/auth/login';
  if (location.hash.length > 2) href += '?next=' + encodeURIComponent(location.hash);
  const message = Object.prototype.hasOwnProperty.call(SIGNIN_MESSAGES, reason || '')
    ? SIGNIN_MESSAGES[reason] : '';
  startCard('Sign in · Tarn',
    h('h1', { class: 'login-h' }, 'Your private notebook'),
    h('p', { class: 'dim center-text' },
      'Pages, notes and a journal that only you can open. Sign in with your Authentik account to continue.'),
    !message ? null : SIGNIN_CALM.has(reason)
      ? h('div', { class: 'notice', role: 'status' }, icon('check'), h('span', null, message))
      : h('div', { class: 'notice notice-warning', role: 'alert' }, icon('alert'), h('span', null, message)),
    h('a', { class: 'btn-link primary wide', href }, icon('lock', 16), h('span', null, 'Continue with Authentik')));
}

// Shows the card for a start that failed for another reason than being signed out.
function showStartFailure(err) {
  startCard('Tarn',
    h('p', { class: 'center-text', role: 'alert' }, err.message || String(err)),
    btn('Try again', 'restore', () => boot(true), 'btn wide'));
}

// Shows the card for a start that found no server (the client itself came from this browser's
// copy); Retry starts again, and so does the browser coming back online.
function showUnreachable(again) {
  const retry = btn('Retry', 'restore', () => {
    retry.disabled = true;
    boot(true);
  }, 'btn wide');
  startCard('Cannot reach Tarn',
    h('h1', { class: 'login-h' }, 'Cannot reach Tarn'),
    h('p', { class: 'dim center-text' }, 'The server does not answer. Check your connection, then try again.'),
    again ? h('div', { class: 'notice notice-warning', role: 'status' }, icon('alert'),
      h('span', null, 'Still no answer from the server.')) : null,
    retry);
  window.addEventListener('online', () => {
    if (retry.isConnected && !retry.disabled) retry.click();
  }, { once: true });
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
export function personal(name) {
  const me = S.me || {};
  return name + ':' + (me.email || me.name || '');
}

// The local-storage names of the page texts this browser keeps for the person until the server
// has them.
function pageDrafts() {
  return store.keys(personal('page') + ':');
}

// Forgets what this browser kept for the person signed in: the quick-note draft, the page
// drafts and the expanded tree rows.
function forgetPersonal() {
  store.set(personal('draft'), '');
  for (const k of pageDrafts()) store.set(k, '');
  store.set('open', '');
}

// Signs out (everywhere: every session of this person, on every device), after saving every
// editor and asking when some text could not be saved.
export async function signOut(everywhere) {
  await flushAll();
  if (!(await mayLeave())) return;
  const kept = pageDrafts().length;
  if (kept && !(await confirmDialog('Sign out and remove unsaved changes?',
    (kept === 1 ? 'One page has changes' : kept + ' pages have changes') +
      ' that only this browser holds, since they could not be saved. Signing out removes them.',
    'Sign out', 'Stay'))) return;
  const reply = everywhere === true ? await api('POST', '/api/logout', { everywhere: true })
    : await api('POST', '/api/logout');
  forgetPersonal();
  S.ready = false;
  showLogin('signedout');
  // The provider's own session ends at its end-session address, which sends the person back to
  // the sign-in screen; only a web address is followed.
  const end = providerLogout(reply);
  if (end) location.assign(end);
}

// Gives the provider's end-session address from a sign-out reply, or '' when there is none or
// it is not an http(s) address.
function providerLogout(reply) {
  if (!reply || typeof reply.logout !== 'string' || !reply.logout) return '';
  try {
    const u = new URL(reply.logout, location.href);
    return u.protocol === 'https:' || u.protocol === 'http:' ? u.href : '';
  } catch (e) {
    return '';
  }
}

// ---- start ----

// Keeps the client's files in this browser (the service worker), so that the next start needs
// no server to show a screen. When the browser has fetched a new build, which waits until no
// window runs the old one, the notice offers to reload into it now.
function keepClient() {
  if (!('serviceWorker' in navigator)) return;
  const sw = navigator.serviceWorker;
  const earlier = !!sw.controller;
  let asked = false;
  const offer = (fn) => toast('A new version of Tarn is ready.', false, { label: 'Reload', fn });
  sw.addEventListener('controllerchange', () => {
    if (asked) location.reload();
    // Another window took the new build; this one runs the old until it reloads.
    else if (earlier) offer(() => location.reload());
  });
  const waiting = (worker) => {
    if (!worker || !sw.controller) return;
    offer(() => {
      asked = true;
      worker.postMessage('take over');
    });
  };
  // Installing fetches every file of the client: after the page's own loads, not among them.
  // Without a worker (a private window may refuse one) Tarn works as before, from the server.
  window.addEventListener('load', async () => {
    let reg;
    try {
      reg = await sw.register('/sw.js');
    } catch (e) {
      return;
    }
    waiting(reg.waiting);
    reg.addEventListener('updatefound', () => {
      const worker = reg.installing;
      if (!worker) return;
      worker.addEventListener('statechange', () => {
        if (worker.state === 'installed') waiting(worker);
      });
    });
  }, { once: true });
}

// Starts the client: who is signed in, the page list, then the shell and the current route.
// again: this start is a Retry after the server could not be reached.
async function boot(again) {
  if (!again) keepClient();
  const params = new URLSearchParams(location.search);
  const reason = params.get('signin');
  if (params.has('signin')) history.replaceState(history.state, '', location.pathname + location.hash);
  try {
    S.me = await api('GET', '/api/me');
    // A draft kept under no name may be another person's.
    store.set('draft', '');
  } catch (err) {
    if (err.status === 401) showLogin(reason);
    else if (err.offline) showUnreachable(again);
    else showStartFailure(err);
    return;
  }
  // The preferences decide the first view (the start page, the mode a page opens in); this
  // browser's copy stands in when the server cannot say.
  await Promise.all([
    refreshPages().catch(() => {}), // the lists stay empty; the views still work
    loadPrefs().catch(() => {}),
  ]);
  S.ready = true;
  S.fromTarn = cameFromTarn();
  if (atStart() && prefs().start_page === 'today') {
    history.replaceState(history.state, '', '#/day/' + isoDay(new Date()));
  }
  buildShell();
  show();
}

// Tells whether Tarn was opened at its start (its bare address), rather than at a place in it
// or at an entry of this tab it showed before (a reload of Home stays Home).
function atStart() {
  const bare = location.hash === '' || location.hash === '#' || location.hash === '#/';
  return bare && !(history.state && history.state.tarn);
}

// ---- routes ----

// Reads the route from the address fragment: its name and its percent-decoded argument. A
// page's address may name a place in it after the ID ("#/p/<id>/h-plans"), which the Markdown
// renderer scrolls to; the route is the page's.
export function route() {
  const parts = location.hash.slice(2).split('/');
  const name = parts[0] || 'home';
  let arg = name === 'p' ? parts[1] || '' : parts.slice(1).join('/');
  try {
    arg = decodeURIComponent(arg);
  } catch (e) {
    // An argument that does not decode is used as typed.
  }
  return { name, arg };
}

// Gives the navigation key of a route, which marks the matching sidebar item current.
export function routeKey(r) {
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
export function setTitle(title) {
  document.title = title ? title + ' · Tarn' : 'Tarn';
}

// The address of the view on screen while navigations away from it are under way; the
// address goes back to it when the person chooses to stay.
let leavingFrom = null;

// Shows the route of the address: saves the editors, asks before dropping unsaved text,
// then replaces the view. A navigation that finds a newer one started meanwhile gives up.
export async function show() {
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
  if ((S.editors.size || S.uploads.size) && !(await mayLeave())) {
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

// The address of the last navigation that Tarn itself started (a link or a control in its own
// pages), so that a route that makes a page can tell it from an address opened from elsewhere.
let ownTarget = null;

// Notes that Tarn itself is about to go to href.
export function ownNavigation(href) {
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
  if (!unsavedChanges() && !S.uploads.size) return;
  e.preventDefault();
  e.returnValue = '';
});

setOnSignedOut(signedOut);

// ---- restoring ----

// Brings a page back from the trash. A page with its old title made meanwhile keeps that title,
// so the restored one comes back under another; the person is told, with a way to open it.
// Gives whether it said so.
export async function restorePage(p) {
  const back = await api('POST', noteUrl(p.id) + '/restore');
  if (!p.title || !back.title || back.title === p.title) return false;
  toast('Restored as \u201c' + back.title + '\u201d: a page with its old title was made meanwhile', false, {
    label: 'Open', fn: () => { location.hash = hrefOf(back); },
  });
  return true;
}

// ---- API addresses ----

// Percent-encodes a page ID for an API path.
export function noteUrl(id) {
  return '/api/notes/' + encodeURIComponent(id);
}

// Builds a query string from pairs in the given order, every value percent-encoded.
export function query(pairs) {
  return pairs.map(([k, v]) => k + '=' + encodeURIComponent(v)).join('&');
}

boot();
