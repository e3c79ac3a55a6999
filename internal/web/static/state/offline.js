// This device's copy of the notebook, for reading it with no connection. When the person turns
// it on, every live page is kept in IndexedDB, each record sealed with AES-GCM under a key this
// browser made and cannot hand out (a non-extractable WebCrypto key, kept beside the records),
// with the record's own name as additional data so that no record can stand in for another.
// The copy is brought up to date whenever the page list is loaded from the server; while the
// server cannot be reached, the API's reads (who is signed in, the page list, a page, the feeds,
// quick find) are answered from it. Sign-out, turning it off, and a start whose session ended
// elsewhere delete the database, key and all.

import { api, setCopyReader } from '../core/api.js';
import { store } from '../core/toolkit.js';
import { onPagesChanged } from './pages.js';
import { personal, S } from './state.js';

const DB_PREFIX = 'tarn-copy:';
const LAST = 'copy-person'; // local storage: whose copy this browser holds, read at an offline start
const WINDOW = 200; // pages asked for at once while bringing the copy up to date
const FIND_HITS = 12;
export const LOCAL = 'local-'; // the start of the ID of a page made on this device, not yet on the server

// Gives whether the person signed in keeps the notebook on this device.
export function copyWanted() {
  return !!S.me && store.get(personal('offline-copy')) === '1';
}

// ---- IndexedDB and sealing ----

function done(req) {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

function openDb(name) {
  const req = indexedDB.open(name, 1);
  req.onupgradeneeded = () => {
    req.result.createObjectStore('key');
    req.result.createObjectStore('items');
  };
  return done(req);
}

function tx(db, name, mode, fn) {
  return new Promise((resolve, reject) => {
    const t = db.transaction(name, mode);
    const out = fn(t.objectStore(name));
    t.oncomplete = () => resolve(out && 'result' in out ? out.result : undefined);
    t.onerror = () => reject(t.error);
    t.onabort = () => reject(t.error);
  });
}

// The open copy: its database and key, for the person whose database name it is.
let copy = null; // { name, db, key }

async function openCopy(name, make) {
  if (copy && copy.name === name) return copy;
  const db = await openDb(name);
  let key = await tx(db, 'key', 'readonly', (s) => s.get('k'));
  if (!key) {
    if (!make) {
      db.close();
      return null;
    }
    key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
    await tx(db, 'key', 'readwrite', (s) => s.put(key, 'k'));
  }
  copy = { name, db, key };
  return copy;
}

const enc = new TextEncoder();

async function seal(c, id, value) {
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const data = await crypto.subtle.encrypt({ name: 'AES-GCM', iv, additionalData: enc.encode(id) }, c.key,
    enc.encode(JSON.stringify(value)));
  return { iv, data };
}

async function unseal(c, id, rec) {
  if (!rec) return null;
  const plain = await crypto.subtle.decrypt({ name: 'AES-GCM', iv: rec.iv, additionalData: enc.encode(id) }, c.key,
    rec.data);
  return JSON.parse(new TextDecoder().decode(plain));
}

async function putSealed(c, entries) {
  const recs = await Promise.all(entries.map(([id, v]) => seal(c, id, v)));
  await tx(c.db, 'items', 'readwrite', (s) => {
    entries.forEach(([id], i) => s.put(recs[i], id));
  });
}

async function getSealed(c, id) {
  return unseal(c, id, await tx(c.db, 'items', 'readonly', (s) => s.get(id)));
}

// ---- keeping the copy up to date ----

let running = null;
let again = false;
// Makes a set of listeners: on(fn) adds one and gives the function that takes it away again;
// tell() calls each, one's trouble keeping none of the others from hearing.
export function news() {
  const fns = new Set();
  return {
    on(fn) {
      fns.add(fn);
      return () => fns.delete(fn);
    },
    tell() {
      for (const fn of [...fns]) {
        try {
          fn();
        } catch (e) {
          setTimeout(() => { throw e; });
        }
      }
    },
  };
}

const copyNews = news();
const tell = copyNews.tell;

// Calls fn after the copy was brought up to date or removed, and when reads start or stop being
// answered from it; gives the function that stops it.
export const onCopy = copyNews.on;

// Brings the copy up to date with the server, when the person keeps one: who is signed in, the
// page list, and every live page whose `updated` changed; pages no longer live are dropped.
// Calls made while one runs are folded into one more run after it.
export function keepCopy() {
  if (!copyWanted()) return Promise.resolve();
  if (running) {
    again = true;
    return running;
  }
  running = (async () => {
    try {
      do {
        again = false;
        await catchUp();
      } while (again);
    } finally {
      running = null;
    }
    tell();
  })();
  return running;
}

async function catchUp() {
  const name = DB_PREFIX + personal('');
  store.set(LAST, name);
  const c = await openCopy(name, true);
  const index = (await getSealed(c, 'index')) || {};
  const live = {};
  const changed = [];
  for (let offset = 0, total = 1; offset < total;) {
    const r = await api('GET', '/api/notes?view=all&offset=' + offset + '&limit=' + WINDOW, null, { network: true });
    const notes = Array.isArray(r.notes) ? r.notes : [];
    total = Number(r.total) || 0;
    if (!notes.length) break;
    offset += notes.length;
    for (const n of notes) {
      live[n.id] = indexEntry(n);
      const was = index[n.id] || {};
      if (was.u !== n.updated || was.p !== live[n.id].p) changed.push(['page:' + n.id, n]);
    }
  }
  const list = await api('GET', '/api/pages', null, { network: true });
  const contact = new Date().toISOString();
  await putSealed(c, changed.concat([['me', S.me], ['index', live], ['contact', contact]]));
  const held = (await getSealed(c, 'list')) || { pages: [] };
  list.pages = list.pages.concat(held.pages.filter((p) => p.id.startsWith(LOCAL)));
  await putSealed(c, [['list', list]]);
  // Pages made on this device wait in the outbox for the server to make them.
  for (const id of Object.keys(index)) if (id.startsWith(LOCAL)) live[id] = index[id];
  const gone = Object.keys(index).filter((id) => !(id in live));
  if (gone.length) await tx(c.db, 'items', 'readwrite', (s) => gone.forEach((id) => s.delete('page:' + id)));
  pagesRead = null;
}

// Gives what the index of the copy holds of a page, so that a feed without words or a tag is
// drawn from the index and the pages of its window alone: its `updated` and `created`, its
// journal day and whether it is pinned.
export function indexEntry(p) {
  return { u: p.updated, c: p.created, d: p.daily || '', p: !!p.pinned };
}

// Turns the copy on or off for the person signed in; off removes it with its key.
export async function setCopyWanted(on) {
  store.set(personal('offline-copy'), on ? '1' : '');
  if (on) await keepCopy();
  else await dropCopy();
}

// Removes this browser's copy and its key.
export async function dropCopy() {
  const name = store.get(LAST);
  store.set(LAST, '');
  if (copy) copy.db.close();
  copy = null;
  pagesRead = null;
  if (name) await done(indexedDB.deleteDatabase(name)).catch(() => {});
  tell();
}

// Gives what the copy holds at a glance: { pages, contact } or null without one.
export async function copyStatus() {
  const name = store.get(LAST);
  if (!name) return null;
  const c = await openCopy(name, false);
  if (!c) return null;
  const index = (await getSealed(c, 'index')) || {};
  return { pages: Object.keys(index).length, contact: await getSealed(c, 'contact') };
}

// ---- reading from the copy ----

let offlineSince = '';

// Gives the time of the last contact with the server when the client reads from the copy, or ''.
export function readingCopy() {
  return offlineSince;
}

let pagesRead = null; // the pages of the copy, read once while offline

async function allPages(c) {
  if (pagesRead) return pagesRead;
  const index = (await getSealed(c, 'index')) || {};
  const pages = await Promise.all(Object.keys(index).map((id) => getSealed(c, 'page:' + id)));
  pagesRead = pages.filter(Boolean);
  return pagesRead;
}

function words(q) {
  return String(q || '').toLowerCase().split(/\s+/).filter(Boolean);
}

function holds(p, ws) {
  const text = ((p.title || '') + '\n' + (p.name || '') + '\n' + (p.body || '')).toLowerCase();
  return ws.every((w) => text.includes(w));
}

export function pageRef(p) {
  const r = { id: p.id, title: p.title || '', name: p.name || p.title || 'Untitled' };
  if (p.parent) r.parent = p.parent;
  if (p.daily) r.daily = p.daily;
  if (p.pinned) r.pinned = true;
  return r;
}

// ---- what the outbox reaches the copy through ----

// Gives the sealed record of the given name in the copy, or null.
export async function keptItem(id) {
  const c = await heldCopy();
  return c ? getSealed(c, id) : null;
}

// Seals and keeps the given [name, value] records in the copy.
export async function keepItems(entries) {
  const c = await heldCopy();
  if (!c) throw new Error('There is no copy on this device.');
  pagesRead = null;
  await putSealed(c, entries);
}

// Removes the given records from the copy.
export async function dropItems(ids) {
  const c = await heldCopy();
  if (!c) return;
  pagesRead = null;
  await tx(c.db, 'items', 'readwrite', (s) => ids.forEach((id) => s.delete(id)));
}

// Gives the names of the copy's records that begin with prefix, in order.
export async function itemNames(prefix) {
  const c = await heldCopy();
  if (!c) return [];
  const keys = await tx(c.db, 'items', 'readonly',
    (s) => s.getAllKeys(IDBKeyRange.bound(prefix, prefix + '\uffff')));
  return keys.map(String);
}

let writer = null; // the outbox: keeps a change made while the server cannot be reached
const reachedListeners = new Set();

// Puts the outbox in place: writer(method, url, body, headers) gives the reply of a change it
// keeps, or undefined.
export function setWriter(fn) {
  writer = fn;
}

// Calls fn when the server answers again after reads came from the copy.
export function onReached(fn) {
  reachedListeners.add(fn);
}

// Opens the copy this browser holds, or gives null.
async function heldCopy() {
  const name = store.get(LAST);
  return name ? openCopy(name, false) : null;
}

// Answers a call of the API from the copy, or gives undefined for what the copy cannot answer.
async function answer(method, url, body, headers) {
  const c = await heldCopy();
  if (!c) return undefined;
  if (method !== 'GET') {
    const made = writer ? await writer(method, url, body, headers) : undefined;
    if (made !== undefined) await nowOffline(c);
    return made;
  }
  const u = new URL(url, location.href);
  const path = u.pathname;
  const q = u.searchParams;
  let out;
  if (path === '/api/me') out = await getSealed(c, 'me');
  else if (path === '/api/pages') out = await getSealed(c, 'list');
  else if (path.startsWith('/api/notes/')) {
    const id = decodeURIComponent(path.slice('/api/notes/'.length));
    const p = await getSealed(c, 'page:' + id);
    if (p) {
      const title = (p.title || '').toLowerCase();
      const backlinks = !title ? [] : (await allPages(c))
        .filter((o) => o.id !== p.id && (o.body || '').toLowerCase().includes('[[' + title))
        .map(pageRef);
      out = Object.assign({}, p, { backlinks });
    }
  } else if (path === '/api/notes') {
    out = q.get('q') || q.get('tag') ? feed(await allPages(c), q) : await indexFeed(c, q);
  }
  else if (path === '/api/find') {
    const ws = words(q.get('q'));
    const hits = (await allPages(c)).filter((p) => ws.length && holds(p, ws));
    out = { hits: hits.slice(0, FIND_HITS).map(pageRef) };
  }
  if (out === undefined || out === null) return undefined;
  await nowOffline(c);
  return out;
}

async function nowOffline(c) {
  const was = offlineSince;
  offlineSince = (await getSealed(c, 'contact')) || offlineSince || 'unknown';
  if (!was) tell();
}

// A feed's window with neither words nor a tag, chosen and ordered from the index, so that only
// the pages it shows are opened.
async function indexFeed(c, q) {
  const index = (await getSealed(c, 'index')) || {};
  const rows = Object.entries(index).map(([id, e]) => Object.assign({ id }, e, { daily: e.d, pinned: e.p, created: e.c }));
  const { notes, total } = feed(rows, q);
  const opened = await Promise.all(notes.map((r) => getSealed(c, 'page:' + r.id)));
  return { notes: opened.filter(Boolean), total };
}

// A feed's window from the copy: the view, tag and words of the query, newest made first
// (journal days latest first); the trash is not kept on the device.
function feed(pages, q) {
  const view = q.get('view');
  const tag = (q.get('tag') || '').toLowerCase();
  const ws = words(q.get('q'));
  let list = pages.filter((p) => {
    if (view === 'trash') return false;
    if (view === 'pinned' && !p.pinned) return false;
    if (view === 'daily' && !p.daily) return false;
    if (tag && !(p.tags || []).some((t) => t.toLowerCase() === tag || t.toLowerCase().startsWith(tag + '/'))) return false;
    return holds(p, ws);
  });
  list = view === 'daily' ? list.sort((a, b) => (b.daily < a.daily ? -1 : 1))
    : list.sort((a, b) => (b.created < a.created ? -1 : b.created > a.created ? 1 : 0));
  const offset = Number(q.get('offset')) || 0;
  const limit = Number(q.get('limit')) || 50;
  return { notes: list.slice(offset, offset + limit), total: list.length };
}

// The server answered: reads go to it again, and the copy catches up with the list's next load.
function reached() {
  if (!offlineSince) return;
  offlineSince = '';
  tell();
  for (const fn of reachedListeners) fn();
}

setCopyReader(answer, reached);

// Each load of the page list from the server brings the copy up to date; a load answered from
// the copy has nothing new to keep.
onPagesChanged(() => {
  if (!offlineSince) keepCopy().catch(() => {});
});
