// The outbox: changes made while the server cannot be reached, with the notebook kept on this
// device. Each change (a save, a new page, a journal day, a move or pin, a page to the trash) is
// applied to the copy at once, so that the notebook on screen shows it, and kept sealed in the
// copy in the order made, with its own request key (Idempotency-Key), so that it survives a
// restart of the browser and is applied once however often it is sent. When the server answers
// again the outbox is sent in order. A save carries the text it started from, so that the
// server merges it with what was saved elsewhere meanwhile; a page whose title was taken
// meanwhile is made under a free one. Nothing is dropped: a change the server refuses stays
// with its reason, which Settings shows.

import { api } from '../core/api.js';
import { toast } from '../core/toolkit.js';
import {
  dropItems, indexEntry, itemNames, keepItems, keptItem, LOCAL, news, onReached, pageRef, setWriter,
} from './offline.js';
import { refreshPages } from './pages.js';

const OUT = 'out:'; // the outbox's records: out:<number, zero-padded so that names sort in order>
const TITLE_TRIES = 20;
const outNews = news();
const tell = outNews.tell;

// Calls fn after the outbox changed; gives the function that stops it.
export const onOutbox = outNews.on;

function newKey() {
  return 'dev-' + crypto.randomUUID();
}

// Gives the changes waiting, in order: [{ name, method, url, body, key, local, reason }].
export async function waiting() {
  const names = await itemNames(OUT);
  const out = [];
  for (const name of names) {
    const e = await keptItem(name);
    if (e) out.push(Object.assign({ name }, e));
  }
  return out;
}

async function enqueue(entry) {
  const names = await itemNames(OUT);
  const last = names.length ? Number(names[names.length - 1].slice(OUT.length)) : 0;
  await keepItems([[OUT + String(last + 1).padStart(12, '0'), entry]]);
  tell();
}

function nameOf(p) {
  if (p.title) return p.title;
  const line = (p.body || '').split('\n').map((l) => l.replace(/^[#>\-*\s]+/, '').trim()).find(Boolean);
  return line ? line.slice(0, 60) : 'Untitled';
}

// Puts a page into the copy as it now stands (or takes it out when gone), with its place in
// the page list and the index of kept pages.
async function keepPage(p, gone) {
  const index = (await keptItem('index')) || {};
  const list = (await keptItem('list')) || { pages: [], counts: {}, tags: [] };
  const others = list.pages.filter((r) => r.id !== p.id);
  if (gone) {
    delete index[p.id];
    list.pages = others;
    await dropItems(['page:' + p.id]);
    await keepItems([['index', index], ['list', list]]);
    return;
  }
  p.name = nameOf(p);
  index[p.id] = indexEntry(p);
  const at = list.pages.findIndex((r) => r.id === p.id);
  list.pages = at < 0 ? others.concat([pageRef(p)]) : list.pages.map((r) => (r.id === p.id ? pageRef(p) : r));
  await keepItems([['page:' + p.id, p], ['index', index], ['list', list]]);
}

const CHANGES = ['title', 'body', 'parent', 'pinned'];

// Keeps a change made while the server cannot be reached, applied to the copy, and gives the
// reply the server would have given; undefined for a change the outbox does not keep.
async function write(method, url, body, headers) {
  const path = new URL(url, location.href).pathname;
  const b = body && typeof body === 'object' ? body : {};
  const key = headers['Idempotency-Key'] || newKey();
  const now = new Date().toISOString();
  if (method === 'PUT' && path.startsWith('/api/notes/')) {
    const id = decodeURIComponent(path.slice('/api/notes/'.length));
    const p = await keptItem('page:' + id);
    if (!p) return undefined;
    const sent = {};
    for (const k of CHANGES) if (k in b) sent[k] = b[k];
    // The text the change started from, for the server's merge of a stale save.
    if ('body' in sent || 'title' in sent) {
      sent.base = p.updated;
      sent.base_title = p.title || '';
      sent.base_body = p.body || '';
    }
    const next = Object.assign({}, p);
    for (const k of CHANGES) if (k in b) next[k] = b[k];
    if (next.parent === '') delete next.parent;
    await folded(id, sent, key);
    await keepPage(next);
    return Object.assign({}, next, { backlinks: [] });
  }
  if (method === 'POST' && path === '/api/notes') {
    const id = LOCAL + crypto.randomUUID();
    const p = { id, created: now, updated: now, title: b.title || '', body: b.body || '', tags: [], pinned: false };
    if (b.parent) p.parent = b.parent;
    await enqueue({ method, url: '/api/notes', body: { title: p.title, body: p.body, parent: b.parent || '' }, key, local: id });
    await keepPage(p);
    return Object.assign({}, p, { name: nameOf(p), backlinks: [] });
  }
  if (method === 'POST' && path === '/api/daily' && b.date) {
    const id = 'daily-' + b.date;
    let p = await keptItem('page:' + id);
    if (!p) {
      p = { id, created: now, updated: now, daily: b.date, title: b.date, body: '', tags: [], pinned: false };
      await enqueue({ method, url: '/api/daily', body: { date: b.date }, key });
      await keepPage(p);
    }
    return Object.assign({}, p, { backlinks: [] });
  }
  if (method === 'DELETE' && path.startsWith('/api/notes/') && !url.includes('purge')) {
    const id = decodeURIComponent(path.slice('/api/notes/'.length));
    const p = await keptItem('page:' + id);
    if (!p) return undefined;
    await enqueue({ method, url, body: null, key });
    await keepPage(p, true);
    return { ok: true };
  }
  return undefined;
}

// Adds a save to the outbox: folded into the one before it when that is a save of the same
// page not yet sent (it keeps its base, so that the server merges from where the page started).
async function folded(id, sent, key) {
  const url = '/api/notes/' + encodeURIComponent(id);
  const names = await itemNames(OUT);
  const lastName = names[names.length - 1];
  const last = lastName ? await keptItem(lastName) : null;
  if (last && last.method === 'PUT' && last.url === url && !last.reason) {
    const body = Object.assign({}, sent, last.body.base ? {
      base: last.body.base, base_title: last.body.base_title, base_body: last.body.base_body,
    } : {});
    for (const k of CHANGES) if (!(k in sent) && k in last.body) body[k] = last.body[k];
    await keepItems([[lastName, Object.assign({}, last, { body, key })]]);
    tell();
    return;
  }
  await enqueue({ method: 'PUT', url, body: sent, key });
}

let sending = null;

// Sends the outbox in order, each change with its own key; gives when done. A change the
// server refuses stays with its reason; the server being away again stops the round.
export function sendOutbox() {
  if (!sending) {
    sending = send().finally(() => {
      sending = null;
      tell();
    });
  }
  return sending;
}

async function send() {
  const made = new Map(); // local page ID -> the server's
  const serverId = (m) => made.get(m) || m;
  const ids = new RegExp(LOCAL + '[0-9a-f-]{36}', 'g');
  let sent = 0;
  for (const e of await waiting()) {
    if (e.reason) continue;
    // A change to a page made on this device goes to the page the server made of it.
    const url = e.url.replace(ids, (m) => encodeURIComponent(serverId(m)));
    const body = e.body && e.body.parent ? Object.assign({}, e.body, { parent: serverId(e.body.parent) }) : e.body;
    try {
      const r = await tries(e, url, body);
      if (e.local) {
        made.set(e.local, r.id);
        await dropItems(['page:' + e.local]);
      }
      await dropItems([e.name]);
      sent++;
    } catch (err) {
      if (err.offline) break;
      const reason = err.status === 409 ? 'This page changed somewhere else' : (err.message || String(err));
      const { name, ...kept } = e;
      await keepItems([[name, Object.assign(kept, { url, body, reason })]]);
    }
  }
  if (sent) await refreshPages().catch(() => {});
}

// Sends one change; a new page whose title was taken meanwhile is made under a free one, as a
// page back from the trash is, and the person is told.
async function tries(e, url, body) {
  const headers = { 'Idempotency-Key': e.key };
  if (!(e.method === 'POST' && e.local && body.title)) return api(e.method, url, body, { network: true, headers });
  return underFreeTitle(body, e.key);
}

// Makes a page under its title, or under "Title 2", "Title 3" ... when that is taken, and tells
// the person which it took.
async function underFreeTitle(body, key) {
  for (let n = 1; ; n++) {
    const title = n === 1 ? body.title : body.title + ' ' + n;
    try {
      const r = await api('POST', '/api/notes', Object.assign({}, body, { title }),
        { network: true, headers: { 'Idempotency-Key': n === 1 ? key : key + '-' + n } });
      if (n > 1) toast('Made as \u201c' + title + '\u201d: a page with its title was made meanwhile');
      return r;
    } catch (err) {
      if (!(err.status === 422 && err.data && err.data.code === 'title_taken') || n >= TITLE_TRIES) throw err;
    }
  }
}

// Keeps a refused save's text as a new page of its own ("Title (this device)") and takes the
// save out of the outbox; gives the new page.
export async function keepAsPage(name) {
  const e = await keptItem(name);
  if (!e || !e.body || !('body' in e.body)) throw new Error('This change holds no text to keep.');
  const title = (e.body.title || e.body.base_title || 'Untitled') + ' (this device)';
  const page = await underFreeTitle({ title, body: e.body.body, parent: e.body.parent || '' }, e.key + '-kept');
  await dropItems([name]);
  tell();
  refreshPages().catch(() => {});
  return page;
}

setWriter(write);
// The outbox goes when the server answers again, or when the browser says it is back online.
const goNow = () => {
  sendOutbox().catch(() => {});
};
onReached(goNow);
if (typeof window !== 'undefined') window.addEventListener('online', goNow);
