// What this device keeps: Settings' "This device" card, where the person turns the notebook's
// copy in this browser on and off, and the bar that says the notebook on screen is that copy
// while the server cannot be reached.

import { act, card, fill, fmtTime, h, icon, toast } from '../core/toolkit.js';
import {
  copyStatus, copyWanted, keepCopy, onCopy, readingCopy, setCopyWanted,
} from '../state/offline.js';
import { hrefOf } from '../state/state.js';

const OFFLINE_TEXT = 'Offline: changes are kept on this device';

// Gives the last contact's time for a person, or a plain word when it is not known.
function contactText(contact) {
  const t = Date.parse(contact);
  return Number.isFinite(t) ? fmtTime(t) : 'not known';
}

// The outbox's module, loaded after the shell (it is not needed to show the notebook).
const outboxModule = () => import('../state/outbox.js');

// Says what a change in the outbox is, as the person made it.
function changeText(e) {
  const b = e.body || {};
  if (e.method === 'POST' && e.url === '/api/daily') return 'The journal day ' + b.date;
  if (e.method === 'POST') return 'The new page \u201c' + (b.title || 'Untitled') + '\u201d';
  if (e.method === 'DELETE') return 'A page moved to the trash';
  if ('body' in b || 'title' in b) return 'Changes to \u201c' + (b.title || b.base_title || 'Untitled') + '\u201d';
  return 'A page moved or pinned';
}

// The "This device" card; dispose() stops it listening.
export function deviceCard() {
  const box = h('input', { type: 'checkbox', checked: copyWanted() });
  const said = h('p', { class: 'sub', role: 'status' });
  const outbox = h('div', { class: 'outbox' });
  let gone = false;

  async function showStatus() {
    if (gone) return;
    const s = copyWanted() ? await copyStatus().catch(() => null) : null;
    if (gone) return;
    fill(said, s ? (s.pages === 1 ? '1 page' : s.pages.toLocaleString('en') + ' pages') +
      ' kept on this device, brought up to date ' + contactText(s.contact) + '.' : '');
    const { waiting } = await outboxModule();
    const out = s ? await waiting().catch(() => []) : [];
    if (gone) return;
    fill(outbox, out.length ? [
      h('p', null, out.length === 1 ? '1 change waits to be sent.' : out.length + ' changes wait to be sent.'),
      h('ul', { class: 'file-list' }, out.map((e) => h('li', { class: 'file-row' },
        h('span', null, changeText(e)), e.reason ? h('span', { class: 'err' }, e.reason) : null,
        e.reason && e.body && 'body' in e.body ? h('button', {
          type: 'button', class: 'ghost small-btn', onclick: act(() => keepText(e)),
        }, 'Keep as a new page') : null))),
    ] : null);
  }

  // A refused save's text becomes a page of its own, opened at once.
  async function keepText(e) {
    const { keepAsPage } = await outboxModule();
    const page = await keepAsPage(e.name);
    location.hash = hrefOf(page);
  }

  box.addEventListener('change', async () => {
    box.disabled = true;
    try {
      await setCopyWanted(box.checked);
    } catch (e) {
      toast('Could not keep the notebook on this device: ' + ((e && e.message) || String(e)), true);
    } finally {
      box.disabled = false;
      box.checked = copyWanted();
      showStatus();
    }
  });
  const stops = [onCopy(showStatus)];
  outboxModule().then(({ onOutbox }) => {
    if (!gone) stops.push(onOutbox(showStatus));
  }, () => {});
  showStatus();

  const el = card('This device',
    h('label', { class: 'check-line' }, box, h('span', null, 'Keep my notebook on this device for offline use')),
    h('p', { class: 'dim' }, 'The pages are kept in this browser, encrypted with a key this browser keeps, ' +
      'and removed at sign-out.'),
    said,
    outbox);
  return {
    el,
    dispose() {
      gone = true;
      for (const stop of stops) stop();
    },
  };
}

// Puts the offline bar above the view while the notebook on screen is this device's copy, and
// takes it away when the server answers again (the copy then catches up).
export function offlineBar() {
  const bar = h('div', { class: 'notice notice-warning offline-bar', role: 'status' });
  const show = () => {
    const since = readingCopy();
    const main = document.getElementById('view');
    if (!since) {
      if (bar.isConnected) {
        bar.remove();
        keepCopy().catch(() => {});
      }
      return;
    }
    fill(bar, icon('alert'), h('span', null, OFFLINE_TEXT),
      h('span', { class: 'sub' }, ' \u00b7 last contact ' + contactText(since)));
    if (main && !bar.isConnected) main.before(bar);
  };
  onCopy(show);
  show();
}
