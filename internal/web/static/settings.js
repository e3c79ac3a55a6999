// Tarn settings: the account, access tokens for scripts, the notebook's use against its limits,
// the export, the shortcuts and where pages are kept; and the notice about page files that could
// not be opened.

import { act, api, badge, btn, card, confirmDialog, fill, h, icon, toast } from './toolkit.js';
import { S, signOut } from './app.js';
import { pageHeader } from './shell.js';

// Reads the notebook's use against its limits; null when the server does not tell.
export async function usage() {
  try {
    return await api('GET', '/api/usage');
  } catch (e) {
    if (e.status === 404) return null;
    throw e;
  }
}

// Makes the notice about page files that could not be opened, or null when there are none.
export function damagedNotice(u) {
  const n = u && Number(u.damaged);
  if (!(n > 0)) return null;
  const text = n === 1 ? '1 page could not be opened; its file is kept aside'
    : n + ' pages could not be opened; their files are kept aside';
  return h('div', { class: 'notice notice-warning damaged', role: 'status' }, icon('alert'), h('span', null, text));
}

// Shortcut key caps and what they do, as the settings list them.
const SHORTCUTS = [
  [['Ctrl K'], 'Search pages, or make a new one'],
  [['c'], 'New page'],
  [['n'], 'Jot a quick note'],
  [['Ctrl E'], 'Switch between editing and View'],
  [['Ctrl S'], 'In a page: save now'],
  [['Ctrl Shift H'], 'In a page: its earlier versions'],
  [['/'], 'In a page: commands. Anywhere else: search'],
  [['[['], 'In a page: link to another page'],
  [['Ctrl B', 'Ctrl I'], 'Bold, italic'],
  [['Tab'], 'In a list: indent'],
];

// Gives a number of bytes in the units people read (1024 to the next), as in "240 KB".
function sizeText(bytes) {
  const units = ['bytes', 'KB', 'MB', 'GB', 'TB'];
  let v = Math.max(0, Number(bytes) || 0);
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  const shown = u === 0 || v >= 10 ? Math.round(v) : Math.round(v * 10) / 10;
  return shown.toLocaleString('en') + ' ' + units[u];
}

// Makes one row of use against a limit: a label, "used of most", and a meter.
function useRow(label, used, most, text) {
  return h('div', { class: 'use-row' },
    h('div', { class: 'use-head' }, h('span', null, label), h('span', { class: 'sub' }, text)),
    h('meter', { class: 'use-meter', min: 0, max: most, value: Math.min(used, most), 'aria-label': label + ': ' + text }));
}

// ---- access tokens ----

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
function tokensCard(gone) {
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
    fill(listProblem);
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
    await load();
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

// The settings: who is signed in, how much of the notebook's room is used, the export, the
// shortcuts and where pages are kept.
export function settingsPage() {
  const me = S.me || {};
  const use = h('div', { class: 'use' }, h('p', { class: 'sub' }, 'Loading'));
  const damaged = h('div', { class: 'damaged-slot' });
  let gone = false;
  const tokens = tokensCard(() => gone);

  async function askEverywhere() {
    const ok = await confirmDialog('Sign out everywhere?',
      'You will be signed out of Tarn on every device and browser, this one too.', 'Sign out everywhere');
    if (ok) await signOut(true);
  }

  const el = h('div', { class: 'settings' },
    pageHeader('Settings', 'Who you are signed in as, and a copy of everything.'),
    damaged,
    card('Account', [
      h('p', null, 'You are signed in as ', h('strong', null, me.name || ''),
        me.email ? [' (', me.email, ')'] : null, ' through Authentik.'),
      h('p', { class: 'dim' }, 'Tarn has no password of its own. Who can sign in is decided in Authentik, ' +
        'and your pages are visible to you alone.'),
      h('div', { class: 'actions' }, btn('Sign out', 'out', act(() => signOut(false))),
        btn('Sign out everywhere', 'out', act(askEverywhere))),
    ]),
    tokens.el,
    card('Your notes', [
      use,
      h('p', { class: 'dim' }, 'Download every page as a folder of markdown files. ' +
        'It opens as a vault in Obsidian, with your [[links]] and journal intact.'),
      h('div', { class: 'actions' }, btn('Download all pages', 'download', () => { location.assign('/api/export'); })),
    ]),
    card('Shortcuts', h('dl', { class: 'keys' }, SHORTCUTS.map(([caps, what]) => h('div', { class: 'key-row' },
      h('dt', null, caps.map((c, i) => [i ? ', ' : null, h('kbd', null, c)])),
      h('dd', null, what))))),
    card('Privacy', h('p', { class: 'dim' },
      'Your pages are kept on the machine that runs this Tarn server, in a notebook folder of your own, one file per page. ' +
      'Each file is encrypted with AES-256-GCM under a key made for you alone, ' +
      'from the server\'s secret key and your Authentik account, ' +
      'so the files cannot be read without it. Only the download above is in plain text.')));

  return {
    el,
    title: 'Settings',
    start: act(async () => {
      tokens.load();
      let u = null;
      try {
        u = await usage();
      } finally {
        if (!gone && !u) use.remove();
      }
      if (gone || !u) return;
      const pages = Number(u.pages) || 0;
      const bytes = Number(u.bytes) || 0;
      fill(use,
        useRow('Pages', pages, Number(u.max_pages) || pages,
          pages.toLocaleString('en') + ' of ' + (Number(u.max_pages) || 0).toLocaleString('en')),
        useRow('Space', bytes, Number(u.max_bytes) || bytes, sizeText(bytes) + ' of ' + sizeText(u.max_bytes)));
      fill(damaged, damagedNotice(u));
    }),
    dispose() { gone = true; },
  };
}
