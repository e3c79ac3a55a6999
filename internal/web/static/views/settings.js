// Tarn settings: the account, the preferences, access tokens for scripts (tokens.js, loaded
// when the settings open), the notebook's use against its limits, the export, the import
// (imports.js, loaded the same way), the shortcuts and where pages are kept; and the notice about
// page files that could not be opened.

import { api } from '../core/api.js';
import {
  act, btn, card, confirmDialog, fill, h, icon, pageHeader, sizeText, toast,
} from '../core/toolkit.js';
import { providerName, signOut } from '../nav/signin.js';
import { loadFiles } from '../state/files.js';
import { onPrefs, PREF_CHOICES, prefs, prefsUnreadable, savePrefs } from '../state/prefs.js';
import { S } from '../state/state.js';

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

// Makes the list of the pages whose file is set aside as damaged but whose earlier versions are
// kept, each with its History, where a version comes back as a new page; null when there are none.
function damagedPages(u) {
  const list = u && Array.isArray(u.damaged_pages) ? u.damaged_pages : [];
  if (!list.length) return null;
  const history = (d) => act(async () => {
    const { openDamagedHistory } = await import('./history.js');
    openDamagedHistory(d);
  });
  return h('div', { class: 'damaged-pages' },
    h('p', { class: 'dim' }, 'Earlier versions of pages that could not be opened are kept. ' +
      'Open a page\u2019s history to bring a version back as a new page.'),
    h('ul', { class: 'file-list' }, list.map((d) => h('li', { class: 'file-row' },
      h('span', null, d.title || 'Untitled'),
      h('button', {
        type: 'button', class: 'ghost small-btn', onclick: history(d),
        'aria-label': 'History of ' + (d.title || 'Untitled'),
      }, 'History')))));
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

// The preferences as Settings offers them: each one's label and its choices' labels, in the
// order of the server's values.
const PREF_LABELS = [
  ['theme', 'Theme', ['Light', 'Dark', 'Follow the system']],
  ['new_page_mode', 'Pages open in', ['Live', 'Edit', 'View']],
  ['start_page', 'Start page', ['Home', 'Today']],
  ['strict_line_breaks', 'One line end in a paragraph', ['Breaks the line', 'Is a space']],
];
const WEEKDAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];

// The Preferences card: each choice is saved for the person as soon as it is made.
function preferencesCard() {
  const said = h('p', { class: 'sub pref-said', role: 'status' });
  const warn = prefsUnreadable() ? h('div', { class: 'notice notice-warning', role: 'status' }, icon('alert'),
    h('span', null, 'Your saved preferences could not be read, so the defaults are shown. ' +
      'Choosing again saves them anew.')) : null;
  const inputs = [];
  let seq = 0;

  async function choose(change) {
    const mine = ++seq;
    fill(said, 'Saving');
    try {
      await savePrefs(change);
      if (warn) warn.remove();
      if (mine === seq) fill(said, 'Saved');
    } catch (e) {
      if (mine === seq) fill(said);
      toast('Could not save your preferences: ' + ((e && e.message) || String(e)), true);
    }
  }

  // Shows the preferences in force on the controls.
  function draw(p) {
    for (const [key, el] of inputs) {
      if (el.tagName === 'SELECT' || el.type === 'text') el.value = String(p[key]);
      else el.checked = el.value === String(p[key]);
    }
  }

  const rows = PREF_LABELS.map(([key, label, names]) => h('fieldset', { class: 'pref-row' },
    h('legend', null, label),
    h('div', { class: 'seg pref-seg' }, PREF_CHOICES[key].map((value, i) => {
      const input = h('input', {
        type: 'radio', name: 'pref-' + key, value: String(value), class: 'sr-only',
        onchange: () => choose({ [key]: value }),
      });
      inputs.push([key, input]);
      return h('label', { class: 'seg-b pref-choice' }, input, h('span', null, names[i]));
    }))));
  const week = h('select', {
    id: 'pref-week', class: 'field-input pref-select',
    onchange: () => choose({ week_start: Number(week.value) }),
  }, WEEKDAYS.map((name, i) => h('option', { value: String(i) }, name)));
  inputs.push(['week_start', week]);
  // The page titles are saved when the field is left or Enter is pressed, not at each key.
  const titled = (key, label, hint) => {
    const input = h('input', {
      type: 'text', id: 'pref-' + key, class: 'field-input pref-text', placeholder: hint,
      onchange: () => choose({ [key]: input.value.trim() }),
    });
    inputs.push([key, input]);
    return h('div', { class: 'pref-row' }, h('label', { for: input.id }, label), input);
  };
  const titles = [
    titled('templates_page', 'Templates page', 'Templates'),
    titled('journal_template', 'Journal template', 'None'),
  ];
  draw(prefs());
  const stop = onPrefs(draw);

  const el = card('Preferences',
    warn,
    h('p', { class: 'dim' }, 'They follow you to every browser you sign in with.'),
    h('div', { class: 'pref-list' }, rows,
      h('div', { class: 'pref-row' }, h('label', { for: 'pref-week' }, 'Weeks start on'), week), titles),
    said);
  return { el, dispose: stop };
}

// Makes one row of use against a limit: a label, "used of most", and a meter.
function useRow(label, used, most, text) {
  return h('div', { class: 'use-row' },
    h('div', { class: 'use-head' }, h('span', null, label), h('span', { class: 'sub' }, text)),
    h('meter', { class: 'use-meter', min: 0, max: most, value: Math.min(used, most), 'aria-label': label + ': ' + text }));
}

// Makes one row of the storage a kind of thing takes, without a limit: a label and the amount.
function amountRow(label, text) {
  return h('div', { class: 'use-row' }, h('div', { class: 'use-head' }, h('span', null, label), h('span', { class: 'sub' }, text)));
}

// The settings: who is signed in, how much of the notebook's room is used, the export, the
// shortcuts and where pages are kept.
export function settingsPage() {
  const me = S.me || {};
  const provider = providerName();
  const use = h('div', { class: 'use' }, h('p', { class: 'sub' }, 'Loading'));
  const files = h('div', { class: 'files-slot' }, h('p', { class: 'sub' }, 'Loading'));
  const damaged = h('div', { class: 'damaged-slot' });
  const preferences = preferencesCard();
  // What this device keeps, from its own module.
  const deviceSlot = h('div');
  let device = null;
  const loadDevice = act(async () => {
    const { deviceCard } = await import('./device.js');
    if (gone) return;
    device = deviceCard();
    deviceSlot.replaceWith(device.el);
  });
  let gone = false;
  // Stands in for the tokens card until its module has loaded.
  const tokensSlot = card('Access tokens', h('p', { class: 'sub' }, 'Loading'));
  // Stands in for the import card until its module has loaded.
  const importSlot = card('Import', h('p', { class: 'sub' }, 'Loading'));
  const loadImport = act(async () => {
    const { importCard } = await import('./imports.js');
    if (gone) return;
    importSlot.replaceWith(importCard(() => gone).el);
  });
  // Stands in for the shared links' card until its module has loaded.
  const sharesSlot = card('Shared links', h('p', { class: 'sub' }, 'Loading'));
  const loadShares = act(async () => {
    const { sharesCard } = await import('./shares.js');
    if (gone) return;
    const shares = sharesCard(() => gone);
    sharesSlot.replaceWith(shares.el);
    await shares.load();
  });
  const loadTokens = act(async () => {
    const { tokensCard } = await import('./tokens.js');
    if (gone) return;
    const tokens = tokensCard(() => gone);
    tokensSlot.replaceWith(tokens.el);
    await tokens.load();
  });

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
        me.email ? [' (', me.email, ')'] : null, ` through ${provider}.`),
      h('p', { class: 'dim' }, `Tarn has no password of its own. Who can sign in is decided in ${provider}, ` +
        'and your pages are visible to you alone.'),
      h('div', { class: 'actions' }, btn('Sign out', 'out', act(() => signOut(false))),
        btn('Sign out everywhere', 'out', act(askEverywhere))),
    ]),
    preferences.el,
    deviceSlot,
    tokensSlot,
    sharesSlot,
    card('Your notes', [
      use,
      h('p', { class: 'dim' }, 'Download every page as a folder of markdown files. ' +
        'It opens as a vault in Obsidian, with your [[links]] and journal intact.'),
      h('div', { class: 'actions' }, btn('Download all pages', 'download', () => { location.assign('/api/export'); })),
    ]),
    importSlot,
    card('Files', [
      h('p', { class: 'dim' }, 'Pictures and files you put into pages, encrypted like the pages themselves.'),
      files,
    ]),
    card('Shortcuts', h('dl', { class: 'keys' }, SHORTCUTS.map(([caps, what]) => h('div', { class: 'key-row' },
      h('dt', null, caps.map((c, i) => [i ? ', ' : null, h('kbd', null, c)])),
      h('dd', null, what))))),
    card('Privacy', h('p', { class: 'dim' },
      'Your pages are kept on the machine that runs this Tarn server, in a notebook folder of your own, one file per page. ' +
      'Each file is encrypted with AES-256-GCM under a key made for you alone, ' +
      `from the server's secret key and your ${provider} account, ` +
      'so the files cannot be read without it. Only the download above is in plain text.')));

  // The list's module is the uploads' one, loaded when first needed. A file moved or deleted
  // there changes the list and the storage both; the focus that was in the list stays in it.
  function showFiles(moved) {
    return Promise.all([loadFiles(), import('./uploads.js')]).then(([list, { fileList, keepFocus }]) => {
      if (gone) return;
      const had = files.contains(document.activeElement) || document.activeElement === document.body;
      fill(files, fileList(list, (id) => Promise.all([showFiles(id), showUse()])));
      if (moved !== undefined && had) keepFocus(files, moved);
    }, (e) => {
      if (!gone) fill(files, h('p', { class: 'sub', role: 'alert' }, e.message));
    });
  }

  // The storage against the limits; the bytes are what the limit counts, pages' text, kept
  // versions and files with their trash, told apart below them.
  async function showUse() {
    let u = null;
    try {
      u = await usage();
    } finally {
      if (!gone && !u) use.remove();
    }
    if (gone || !u) return;
    const pages = Number(u.pages) || 0;
    const bytes = Number(u.bytes) || 0;
    const parts = Number.isFinite(u.page_bytes) ? [['pages', u.page_bytes], ['versions', u.version_bytes],
      ['files', u.file_bytes], ['trash', u.trash_bytes]] : [];
    fill(use,
      useRow('Pages', pages, Number(u.max_pages) || pages,
        pages.toLocaleString('en') + ' of ' + (Number(u.max_pages) || 0).toLocaleString('en')),
      useRow('Space', bytes, Number(u.max_bytes) || bytes, sizeText(bytes) + ' of ' + sizeText(u.max_bytes)),
      parts.length ? amountRow('Space used by', parts.map(([what, n]) => what + ' ' + sizeText(n)).join(' \u00b7 ')) : null,
      Number.isFinite(u.file_bytes) ? amountRow('Files', (Number(u.files) || 0).toLocaleString('en') +
        (Number(u.files) === 1 ? ' file, ' : ' files, ') + sizeText(u.file_bytes)) : null);
    fill(damaged, damagedNotice(u), damagedPages(u));
  }

  return {
    el,
    title: 'Settings',
    start: act(async () => {
      loadTokens();
      loadDevice();
      loadShares();
      loadImport();
      showFiles();
      await showUse();
    }),
    dispose() {
      gone = true;
      preferences.dispose();
      if (device) device.dispose();
    },
  };
}
