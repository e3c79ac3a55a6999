// The visitor's entry of a shared link (/s/<link>): a read-only view of the shared page, or of
// the page and the pages under it with a tree of that part alone, made by the same renderer as
// the notebook's own. It knows nothing of the notebook beyond what the link's replies hold: the
// page list it gives the renderer is the shared part's, so links to pages inside it open here and
// links to any other page are plain text; no tag, search or sidebar of the notebook is shown.

import { fill, h } from './core/toolkit.js';
import { serveFilesFrom } from './state/files.js';
import { readPagesFrom, S } from './state/state.js';
import { engineReady, md } from './text/markdown.js';
import { forVisitor } from './text/shared.js';

// What every dead end says, as the server's own page does.
const GONE = 'This link does not work any more';
const NOT_SHARED = 'This page is not shared';

const base = location.pathname.replace(/\/+$/, '');
const app = document.getElementById('app');
// A phone shows the tree folded above the page, so the page comes first on its screen.
const PHONE = '(max-width: 640px)';

const tree = h('nav', { class: 'shared-tree', 'aria-label': 'Shared pages' });
const main = h('main', { class: 'shared-main', tabindex: '-1' });
let shared = null; // the reply of <link>/pages
let seq = 0;

// Fetches one of the link's own addresses: its JSON, or null for a 404 (the link or the page
// is not there any more).
async function get(path) {
  const r = await fetch(base + path, { credentials: 'omit', cache: 'no-store' });
  if (r.status === 404) return null;
  if (!r.ok) throw new Error(r.status === 429 ? 'Too many requests; wait a moment and reload.' : 'The page could not be loaded.');
  return r.json();
}

// Says what stands in the way, in the page's place.
function notice(title, text) {
  fill(main, h('div', { class: 'page shared-page' }, h('h1', { class: 'day-title' }, title),
    text ? h('p', { class: 'dim' }, text) : null));
  document.title = title;
}

// Makes the renderer see the shared part as the whole notebook, and the attachments it may show.
function know(reply) {
  shared = reply;
  S.pages = reply.pages.map((p) => ({ id: p.id, title: p.title, name: p.title || 'Untitled', parent: p.parent || '' }));
  S.byId = new Map(S.pages.map((p) => [p.id, p]));
  S.byTitle = new Map();
  for (const p of S.pages) if (p.title) S.byTitle.set(p.title.trim().toLowerCase(), p);
  S.files = new Map((reply.attachments || []).map((f) => [f.id, f]));
  drawTree();
}

// The tree of the shared part, when it is more than one page.
function drawTree() {
  if (S.pages.length < 2) {
    fill(tree);
    tree.hidden = true;
    return;
  }
  tree.hidden = false;
  const kids = new Map();
  for (const p of S.pages) {
    if (!kids.has(p.parent)) kids.set(p.parent, []);
    kids.get(p.parent).push(p);
  }
  const branch = (p) => h('li', null,
    h('a', { class: 'tree-link', href: '#/p/' + encodeURIComponent(p.id), 'data-id': p.id }, p.name),
    kids.has(p.id) ? h('ul', null, kids.get(p.id).map(branch)) : null);
  const folded = !!(window.matchMedia && window.matchMedia(PHONE).matches);
  fill(tree, h('details', { class: 'shared-tree-fold', open: !folded },
    h('summary', null, 'Pages of this share'),
    h('ul', { class: 'shared-tree-list' }, branch(S.pages[0]))));
}

// Marks the page on screen in the tree.
function markTree(id) {
  for (const a of tree.querySelectorAll('a[data-id]')) {
    if (a.dataset.id === id) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
}

// Shows the shared page with the given ID (the shared page itself for none).
async function show(id) {
  const n = ++seq;
  const want = id || shared.page;
  if (!S.byId.has(want)) {
    notice(NOT_SHARED, 'It is not part of what this link shows.');
    markTree('');
    return;
  }
  let page;
  try {
    page = await get('/pages/' + encodeURIComponent(want));
  } catch (e) {
    if (n === seq) notice('Could not load the page', e.message);
    return;
  }
  if (n !== seq) return;
  if (!page) {
    // The page left the share (moved, trashed) or the link stopped: which one, the list says.
    const again = await get('/pages').catch(() => null);
    if (n !== seq) return;
    if (!again) return notice(GONE);
    know(again);
    return notice(NOT_SHARED, 'It is not part of what this link shows any more.');
  }
  // What a visitor may not follow is made plain in the rendered page, so it is rendered at once.
  await engineReady;
  if (n !== seq) return;
  const title = page.title || 'Untitled';
  fill(main, h('article', { class: 'page shared-page' },
    h('h1', { class: 'day-title' }, title),
    forVisitor(md(page.body, null, true), shared.files)));
  document.title = title;
  markTree(want);
  main.focus({ preventScroll: true });
}

// The page the address names: "#/p/<id>", or the shared page.
function route() {
  const m = /^#\/p\/([^/]+)/.exec(location.hash);
  return m ? decodeURIComponent(m[1]) : '';
}

async function start() {
  fill(app, h('div', { class: 'shared-layout' }, tree, main));
  // Attachments and embedded pages come through the link, never the notebook's own addresses.
  serveFilesFrom(base + '/files/');
  readPagesFrom(base + '/pages/');
  let reply;
  try {
    reply = await get('/pages');
  } catch (e) {
    return notice('Could not load the page', e.message);
  }
  if (!reply) return notice(GONE);
  know(reply);
  window.addEventListener('hashchange', () => show(route()));
  await show(route());
}

start();
