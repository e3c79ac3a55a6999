// Tarn access tokens in the settings: a form that makes one for a script or another program
// (the token is shown once, with Copy), and the list of tokens with their dates and Revoke.

import { api } from '../core/api.js';
import { act, badge, btn, card, confirmDialog, fill, h, icon, toast } from '../core/toolkit.js';

// What a token may do, as offered and as listed.
const SCOPES = [['read', 'Read only'], ['read-write', 'Read and write']];

// How long a new token lasts, in days (0: it never expires).
const EXPIRIES = [[30, '30 days'], [90, '90 days'], [365, 'A year'], [0, 'Never']];

// Gives a date as the locale's short day, as in "Mar 4, 2026".
function dayText(time) {
  return new Date(time).toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' });
}

// Gives a time to the hour, as in "Mar 4, 2026, 9 AM", the most the server keeps of a token's use.
function hourText(time) {
  return new Date(time).toLocaleString(undefined, {
    month: 'short', day: 'numeric', year: 'numeric', hour: 'numeric',
  });
}

// Makes one row of the token list: its name and scope, its dates, and Revoke.
function tokenRow(t, revoke) {
  const scope = SCOPES.find(([s]) => s === t.scope);
  const expired = t.expires && Date.parse(t.expires) <= Date.now();
  const expiry = !t.expires ? 'Never expires'
    : (expired ? 'Expired ' : 'Expires ') + dayText(t.expires);
  return h('li', { class: 'token-row' },
    h('div', { class: 'token-main' },
      h('div', { class: 'token-head' }, h('strong', { class: 'token-name' }, t.name),
        badge(scope ? scope[1] : t.scope, t.scope === 'read' ? null : 'accent'),
        expired ? badge('Expired', 'warning') : null),
      h('p', { class: 'sub token-dates' },
        h('span', null, 'Created ' + dayText(t.created)),
        h('span', null, t.last_used ? 'Last used ' + hourText(t.last_used) : 'Never used'),
        h('span', null, expiry))),
    h('button', {
      type: 'button', class: 'ghost danger small-btn', 'aria-label': 'Revoke ' + t.name,
      onclick: act(() => revoke(t)),
    }, 'Revoke'));
}

// The access tokens: a form that makes one (shown once, with Copy), and the list with Revoke.
// gone() tells whether the view has ended, so that late replies change nothing.
export function tokensCard(gone) {
  const name = h('input', {
    id: 'token-name', type: 'text', class: 'field-input', maxlength: 100, autocomplete: 'off',
    required: true, placeholder: 'For example: backup script',
  });
  const scope = h('select', { id: 'token-scope', class: 'field-input' },
    SCOPES.map(([v, label]) => h('option', { value: v }, label)));
  const expires = h('select', { id: 'token-expires', class: 'field-input' },
    EXPIRIES.map(([v, label]) => h('option', { value: String(v) }, label)));
  expires.value = '90';
  const create = h('button', { type: 'submit', class: 'btn' }, icon('add', 16), h('span', null, 'Create token'));
  const problem = h('p', { class: 'err token-problem', role: 'alert' });
  const made = h('div', { class: 'token-made-slot' });
  const list = h('ul', { class: 'token-list', 'aria-labelledby': 'token-list-h' },
    h('li', { class: 'token-none sub' }, 'Loading'));
  const listProblem = h('div', { class: 'token-list-problem' });
  let seq = 0;

  // Shows the token just made, once, with a Copy button.
  function showMade(t) {
    const value = h('input', {
      type: 'text', class: 'field-input token-value', readonly: true, value: t.token,
      'aria-label': 'The new token ' + t.name, spellcheck: 'false',
    });
    const copy = btn('Copy', 'copy', act(async () => {
      try {
        await navigator.clipboard.writeText(t.token);
        toast('Token copied');
      } catch (e) {
        value.focus();
        value.select();
        toast('Press Ctrl C to copy the selected token');
      }
    }), 'btn');
    fill(made, h('div', { class: 'notice token-made', role: 'status' },
      h('div', { class: 'notice-body' },
        h('strong', null, 'Your new token "' + t.name + '"'),
        h('span', null, 'Copy it now: it will not be shown again.'),
        h('div', { class: 'token-copy' }, value, copy))));
    value.focus();
    value.select();
  }

  async function load() {
    const n = ++seq;
    let reply;
    try {
      reply = await api('GET', '/api/tokens');
    } catch (e) {
      if (gone() || n !== seq || e.status === 401) return;
      fill(listProblem, h('p', { class: 'err', role: 'alert' }, 'Could not load your tokens: ' + e.message));
      return;
    }
    if (gone() || n !== seq) return;
    fill(listProblem, reply.damaged ? h('p', { class: 'notice notice-warning token-damaged', role: 'status' },
      'Your access tokens could not be read, so they were revoked on ' + dayText(reply.damaged) +
      '. Make new ones for your scripts.') : null);
    const tokens = Array.isArray(reply.tokens) ? reply.tokens : [];
    fill(list, tokens.length ? tokens.map((t) => tokenRow(t, revoke))
      : h('li', { class: 'token-none sub' }, 'No tokens yet.'));
  }

  async function revoke(t) {
    const ok = await confirmDialog('Revoke "' + t.name + '"?',
      'Scripts and programs that use this token will no longer reach your notebook. This cannot be undone.',
      'Revoke');
    if (!ok) return;
    await api('DELETE', '/api/tokens/' + encodeURIComponent(t.id));
    toast('Token "' + t.name + '" revoked');
    fill(made);
    // The Revoke pressed goes with its row: the focus moves to the token that took the row's
    // place (the last one when it was last), or to the name once none is left, so that a
    // keyboard is not sent back to the top of the page.
    const at = [...list.querySelectorAll('.token-row')].findIndex((r) => r.contains(document.activeElement));
    await load();
    if (gone() || at < 0 || (document.activeElement && document.activeElement !== document.body)) return;
    const rows = list.querySelectorAll('.token-row button');
    (rows[Math.min(at, rows.length - 1)] || name).focus();
  }

  async function submit(e) {
    e.preventDefault();
    fill(problem);
    const label = name.value.trim();
    if (!label) {
      fill(problem, 'A token needs a name');
      name.focus();
      return;
    }
    create.disabled = true;
    try {
      const t = await api('POST', '/api/tokens',
        { name: label, scope: scope.value, expires_days: Number(expires.value) });
      if (gone()) return;
      name.value = '';
      showMade(t);
      await load();
    } catch (err) {
      if (!gone() && err.status !== 401) fill(problem, err.message);
    } finally {
      create.disabled = false;
    }
  }

  const field = (id, label, input) => h('div', { class: 'field' }, h('label', { for: id }, label), input);
  const el = card('Access tokens',
    h('p', { class: 'dim' }, 'A token lets a script or another program use your notebook without signing in, ' +
      'with "Authorization: Bearer" and the token. Keep it like a password; revoke it when it is no longer needed.'),
    h('form', { class: 'token-form', 'aria-label': 'New access token', onsubmit: submit, novalidate: true },
      field('token-name', 'Name', name), field('token-scope', 'Access', scope),
      field('token-expires', 'Expires after', expires),
      h('div', { class: 'token-submit' }, create)),
    problem,
    made,
    h('h3', { id: 'token-list-h', class: 'token-list-h' }, 'Your tokens'),
    listProblem,
    list);
  return { el, load };
}
