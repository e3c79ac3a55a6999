// Tarn's page list: the sidebar's data loaded into S, refreshed on demand or after a quiet
// time, with the parts of the client that show it told when it changes; and bringing a page
// back from the trash.

import { api } from '../core/api.js';
import { toast } from '../core/toolkit.js';
import { hrefOf, noteUrl, S } from './state.js';

const REFRESH_WAIT_MS = 2500; // quiet time before a background refresh of the page list

let refreshTimer = 0;
const listeners = [];

// Calls fn after every load of the page list, in the order the listeners were added.
export function onPagesChanged(fn) {
  listeners.push(fn);
}

// Loads the sidebar data into S and tells the listeners.
export async function refreshPages() {
  const r = await api('GET', '/api/pages');
  S.pages = Array.isArray(r.pages) ? r.pages : [];
  S.counts = Object.assign({ all: 0, pinned: 0, daily: 0, trash: 0 }, r.counts || {});
  S.tags = Array.isArray(r.tags) ? r.tags : [];
  S.byId = new Map();
  for (const p of S.pages) S.byId.set(p.id, p);
  S.byTitle = titleMap(S.pages);
  for (const fn of listeners) fn();
}

// Gives the pages by lower-cased title and alias: a title names its page; an alias names the
// page whose properties give it, unless it is a page's title or two pages share it.
export function titleMap(pages) {
  const byTitle = new Map();
  for (const p of pages) {
    const t = (p.title || '').toLowerCase();
    if (t && !byTitle.has(t)) byTitle.set(t, p);
  }
  const aliases = new Map();
  for (const p of pages) {
    for (const a of p.aliases || []) {
      const k = String(a).trim().toLowerCase();
      if (k && !byTitle.has(k)) aliases.set(k, aliases.has(k) && aliases.get(k) !== p ? null : p);
    }
  }
  for (const [k, p] of aliases) if (p) byTitle.set(k, p);
  return byTitle;
}

// Refreshes the page list after 2500 ms of quiet; failures are ignored.
export function refreshSoon() {
  clearTimeout(refreshTimer);
  refreshTimer = setTimeout(() => {
    refreshPages().catch(() => {});
  }, REFRESH_WAIT_MS);
}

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
