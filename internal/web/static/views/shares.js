// Tarn shared links: the "Share…" dialog of a page (make a link for the page alone or with its
// subpages, with an expiry and whether attachments show; Copy; the page's links with Stop
// sharing) and the settings' "Shared links" card, every link of the notebook.

import { api } from '../core/api.js';
import { act, badge, btn, card, confirmDialog, fill, h, icon, modal, toast } from '../core/toolkit.js';

// How long a new link works, in days (0: until it is stopped).
const EXPIRIES = [[1, '1 day'], [7, '7 days'], [30, '30 days'], [0, 'Never']];

// Gives a time as the locale's day and hour, as in "Mar 4, 2026, 9:30 AM".
function timeText(time) {
  return new Date(time).toLocaleString(undefined, {
    month: 'short', day: 'numeric', year: 'numeric', hour: 'numeric', minute: '2-digit',
  });
}

// Makes one row of a list of links: what it shares, its times, and Stop sharing.
function shareRow(s, stop, withTitle) {
  const expired = s.expires && Date.parse(s.expires) <= Date.now();
  const what = s.subpages ? 'This page and its subpages' : 'This page alone';
  return h('li', { class: 'token-row share-row' },
    h('div', { class: 'token-main' },
      h('div', { class: 'token-head' },
        withTitle ? h('strong', { class: 'token-name' }, s.reachable ? s.title || 'Untitled' : 'A page no longer there') : null,
        h('span', null, what),
        s.files ? badge('Attachments') : null,
        expired ? badge('Expired', 'warning') : null),
      h('p', { class: 'sub token-dates' },
        h('span', null, 'Made ' + timeText(s.created)),
        h('span', null, s.last_opened ? 'Last opened ' + timeText(s.last_opened) : 'Never opened'),
        h('span', null, !s.expires ? 'Never expires' : (expired ? 'Expired ' : 'Expires ') + timeText(s.expires)))),
    h('button', {
      type: 'button', class: 'ghost danger small-btn', onclick: act(() => stop(s)),
      'aria-label': 'Stop sharing ' + (s.title || 'this page') + ', made ' + timeText(s.created),
    }, 'Stop sharing'));
}

// A list of links that loads itself: those of one page (page given) or of the whole notebook.
// gone() tells whether its view has ended, so that late replies change nothing.
function shareList(page, gone) {
  const list = h('ul', { class: 'token-list share-list', 'aria-label': page ? 'Links to this page' : 'Shared links' },
    h('li', { class: 'token-none sub' }, 'Loading'));
  const problem = h('div', { class: 'share-list-problem' });
  let seq = 0;

  async function load() {
    const n = ++seq;
    let reply;
    try {
      reply = await api('GET', '/api/shares');
    } catch (e) {
      if (gone() || n !== seq || e.status === 401) return;
      fill(problem, h('p', { class: 'err', role: 'alert' }, 'Could not load the shared links: ' + e.message));
      return;
    }
    if (gone() || n !== seq) return;
    fill(problem, reply.damaged ? h('p', { class: 'notice notice-warning', role: 'status' },
      'The shared links could not be read, so they were stopped on ' + timeText(reply.damaged) + '.') : null);
    const all = Array.isArray(reply.shares) ? reply.shares : [];
    const shares = page ? all.filter((s) => s.page === page) : all;
    fill(list, shares.length ? shares.map((s) => shareRow(s, stop, !page))
      : h('li', { class: 'token-none sub' }, page ? 'This page is not shared.' : 'No shared links.'));
  }

  async function stop(s) {
    const ok = await confirmDialog('Stop sharing?',
      'Whoever has this link will no longer see the page. This cannot be undone.', 'Stop sharing');
    if (!ok) return;
    await api('DELETE', '/api/shares/' + encodeURIComponent(s.id));
    toast('Link stopped');
    await load();
    if (!gone() && (!document.activeElement || document.activeElement === document.body)) {
      const next = list.querySelector('button');
      if (next) next.focus();
    }
  }

  return { el: h('div', null, problem, list), load };
}

// The settings' card of every link of the notebook.
export function sharesCard(gone) {
  const l = shareList(null, gone);
  const el = card('Shared links', [
    h('p', { class: 'dim' }, 'Links that show a page, or a page and its subpages, to anyone who has them, ' +
      'without signing in. They show nothing else of your notebook.'),
    l.el,
  ]);
  return { el, load: l.load };
}

// Opens the "Share…" dialog of a page ({id, title}).
export function openShareDialog(page) {
  let closed = false;
  const choice = (value, label, checked) => h('label', { class: 'radio' },
    h('input', { type: 'radio', name: 'share-what', value, checked }), h('span', null, label));
  const alone = choice('alone', 'This page alone', true);
  const subtree = choice('subpages', 'This page and its subpages', false);
  const expires = h('select', { id: 'share-expires', class: 'field-input' },
    EXPIRIES.map(([v, label]) => h('option', { value: String(v) }, label)));
  expires.value = '7';
  const files = h('input', { id: 'share-files', type: 'checkbox' });
  const made = h('div', { class: 'share-made-slot' });
  const problem = h('p', { class: 'err', role: 'alert' });
  const links = shareList(page.id, () => closed);
  const create = h('button', { type: 'submit', class: 'btn' }, icon('link', 16), h('span', null, 'Create link'));

  function showMade(url) {
    const value = h('input', {
      type: 'text', class: 'field-input token-value share-url', readonly: true, value: url,
      'aria-label': 'The new link', spellcheck: 'false',
    });
    const copy = btn('Copy', 'copy', act(async () => {
      try {
        await navigator.clipboard.writeText(url);
        toast('Link copied');
      } catch (e) {
        value.focus();
        value.select();
        toast('Press Ctrl C to copy the selected link');
      }
    }), 'btn');
    fill(made, h('div', { class: 'notice token-made', role: 'status' },
      h('div', { class: 'notice-body' },
        h('strong', null, 'Your new link'),
        h('span', null, 'Copy it now: it will not be shown again.'),
        h('div', { class: 'token-copy' }, value, copy))));
    value.focus();
    value.select();
  }

  async function submit(e) {
    e.preventDefault();
    fill(problem);
    create.disabled = true;
    try {
      const reply = await api('POST', '/api/shares', {
        page: page.id,
        subpages: subtree.querySelector('input').checked,
        expires_days: Number(expires.value),
        files: files.checked,
      });
      if (closed) return;
      showMade(reply.url);
      await links.load();
    } catch (err) {
      if (!closed) fill(problem, err.message);
    } finally {
      create.disabled = false;
    }
  }

  const form = h('form', { class: 'share-form', onsubmit: submit },
    h('fieldset', { class: 'share-what' }, h('legend', null, 'What the link shows'), alone, subtree),
    h('div', { class: 'field' }, h('label', { for: 'share-expires' }, 'Link works for'), expires),
    h('label', { class: 'check' }, files, h('span', null, 'Show the attachments of the shared pages')),
    problem,
    h('div', { class: 'actions form-actions' }, create));
  const close = modal('Share "' + (page.title || 'Untitled') + '"', h('div', { class: 'share-dialog' },
    form, made, h('h3', { class: 'share-list-h' }, 'Links to this page'), links.el,
    h('div', { class: 'actions form-actions' }, h('button', { type: 'button', class: 'ghost', onclick: () => close() }, 'Close'))),
  { wide: true, onClose: () => { closed = true; } });
  links.load().catch(() => {});
  return close;
}
