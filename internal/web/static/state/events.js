// Tarn's live updates: one stream of the notebook's changes per tab (GET /api/events), which
// keeps the page list fresh within moments of a change made elsewhere and hands each change to
// whoever listens (the view on screen). A stream that drops comes back after a wait that grows
// from 1 s to 30 s, following on from the last change it saw; while it is down, the lists
// refresh after this tab's own changes as they always did. The stream carries IDs and times
// only; what changed is read through the API.

import { refreshPages } from './pages.js';

const BACKOFF_FIRST_MS = 1000;
const BACKOFF_LAST_MS = 30000;
const LIST_WAIT_MS = 80;
const EVICTED_WAIT_MS = 5 * 60 * 1000; // a tab that gave its stream to a newer one, unless shown // changes arriving together refresh the page list once

const listeners = [];
let source = null;
let last = ''; // the number of the last change seen, to follow on from
let wait = BACKOFF_FIRST_MS;
let again = 0;
let listTimer = 0;
let up = false;

// Calls fn(change) for every change made in the notebook, here or elsewhere: change is
// { seq, kind, id, updated } as the server sends it, or { kind: 'reload' } when changes were
// missed and everything should be read afresh.
export function onChange(fn) {
  listeners.push(fn);
}

// Whether the stream is open now.
export function live() {
  return up;
}

function tell(change) {
  for (const fn of listeners) {
    try {
      fn(change);
    } catch (e) {
      // One listener's failure must not keep the news from the others.
      setTimeout(() => { throw e; });
    }
  }
}

function listSoon() {
  clearTimeout(listTimer);
  listTimer = setTimeout(() => { refreshPages().catch(() => {}); }, LIST_WAIT_MS);
}

// Opens the stream (once per tab; later calls do nothing while it is open or waiting).
export function startEvents() {
  if (source || again || typeof EventSource === 'undefined') return;
  source = new EventSource('/api/events' + (last ? '?after=' + encodeURIComponent(last) : ''));
  source.addEventListener('open', () => {
    up = true;
    wait = BACKOFF_FIRST_MS;
  });
  source.addEventListener('hello', (e) => {
    last = e.lastEventId || last;
  });
  // The person has more tabs open than the server streams to: this one, the longest open, gave
  // its place to a newer one, and takes one back when it is shown again (or in a while).
  source.addEventListener('evicted', () => {
    up = false;
    source.close();
    source = null;
    wait = BACKOFF_FIRST_MS;
    again = setTimeout(() => {
      again = 0;
      startEvents();
    }, EVICTED_WAIT_MS);
    const back = () => {
      if (document.visibilityState !== 'visible' || source) return;
      document.removeEventListener('visibilitychange', back);
      clearTimeout(again);
      again = 0;
      startEvents();
    };
    document.addEventListener('visibilitychange', back);
  });
  source.addEventListener('reload', (e) => {
    last = e.lastEventId || last;
    listSoon();
    tell({ kind: 'reload' });
  });
  source.addEventListener('message', (e) => {
    last = e.lastEventId || last;
    let change;
    try {
      change = JSON.parse(e.data);
    } catch (err) {
      return;
    }
    listSoon();
    tell(change);
  });
  source.addEventListener('error', () => {
    // The browser's own retry would come back without this tab's wait; this one grows.
    up = false;
    source.close();
    source = null;
    again = setTimeout(() => {
      again = 0;
      startEvents();
    }, wait);
    wait = Math.min(wait * 2, BACKOFF_LAST_MS);
  });
}

// Closes the stream for good (sign-out).
export function stopEvents() {
  clearTimeout(again);
  again = 0;
  if (source) source.close();
  source = null;
  up = false;
}
