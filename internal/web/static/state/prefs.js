// Tarn preferences: the theme, the mode pages open in, the start page, the week's first day,
// whether one line end in a paragraph is a space (strict_line_breaks), the page whose children
// are templates and the template a new journal day starts with.
// The server keeps them for the person (GET and PUT /api/preferences), so they follow them to
// every browser; this browser keeps a copy, read at once at the next start, so that they act
// before the server has answered (the theme even before the first paint, through theme.js).
// This module is the one place the rest of the client asks: prefs(), weekStart(), onPrefs().

import { api } from '../core/api.js';
import { isDark, setTheme } from '../core/scheme.js';
import { store, toast } from '../core/toolkit.js';

// What a person who never chose gets; the server answers the same.
export const PREF_DEFAULTS = Object.freeze({
  theme: 'system',
  new_page_mode: 'live',
  start_page: 'home',
  week_start: 1,
  strict_line_breaks: false,
  templates_page: 'Templates',
  journal_template: '',
});

// The values each preference may take, as the server accepts them.
export const PREF_CHOICES = Object.freeze({
  theme: ['light', 'dark', 'system'],
  new_page_mode: ['live', 'edit', 'view'],
  start_page: ['home', 'today'],
  week_start: [0, 1, 2, 3, 4, 5, 6],
  strict_line_breaks: [false, true],
});

// The preferences that name a page by title, with whether the title may be empty.
const TITLES = Object.freeze({ templates_page: false, journal_template: true });

const COPY = 'prefs'; // this browser's copy, in local storage

// Gives the known preferences of p with valid values, the defaults for the rest.
function clean(p) {
  const out = Object.assign({}, PREF_DEFAULTS);
  if (p && typeof p === 'object') {
    for (const k of Object.keys(PREF_CHOICES)) {
      if (PREF_CHOICES[k].includes(p[k])) out[k] = p[k];
    }
    for (const [k, empty] of Object.entries(TITLES)) {
      if (typeof p[k] === 'string' && !/[\r\n]/.test(p[k]) && (empty || p[k] !== '')) out[k] = p[k];
    }
  }
  return Object.freeze(out);
}

function readCopy() {
  try {
    return clean(JSON.parse(store.get(COPY) || 'null'));
  } catch (e) {
    return clean(null);
  }
}

let current = readCopy();
let unreadable = false; // the server could not read the person's saved preferences
const listeners = new Set();

// Gives the preferences in force (a frozen object with the server's names).
export function prefs() {
  return current;
}

// Gives the first day of the week for the journal calendar: 0 for Sunday to 6 for Saturday,
// as Date.getDay() counts.
export function weekStart() {
  return current.week_start;
}

// Tells whether the server said the person's saved preferences could not be read.
export function prefsUnreadable() {
  return unreadable;
}

// Calls fn(prefs) after every change of the preferences; gives the function that stops it.
export function onPrefs(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

// Puts p in force: kept in this browser, the theme shown, the listeners told.
function take(p) {
  const next = clean(p);
  const changed = Object.keys(PREF_DEFAULTS).some((k) => next[k] !== current[k]);
  current = next;
  store.set(COPY, JSON.stringify(next));
  setTheme(next.theme);
  if (!changed) return;
  for (const fn of [...listeners]) {
    try {
      fn(next);
    } catch (e) {
      // One listener's fault must not keep the others from hearing.
    }
  }
}

// Reads the person's preferences from the server and puts them in force. A browser that chose
// a theme before preferences were kept on the server carries that choice over once.
export async function loadPrefs() {
  const hadCopy = !!store.get(COPY);
  const legacy = store.get('theme');
  const r = await api('GET', '/api/preferences');
  unreadable = !!(r && r.unreadable);
  if (!hadCopy && !unreadable && r && r.theme === 'system' && (legacy === 'light' || legacy === 'dark')) {
    take(Object.assign({}, r, { theme: legacy }));
    await savePrefs({ theme: legacy });
    return;
  }
  take(r);
}

// Changes some preferences: in force here at once, then saved for the person. Gives the
// preferences as the server saved them; a refusal or a failure is thrown, and what was in
// force before is put back.
export async function savePrefs(change) {
  const before = current;
  take(Object.assign({}, current, change));
  try {
    const saved = await api('PUT', '/api/preferences', change);
    unreadable = false;
    take(saved);
    return saved;
  } catch (e) {
    if (e.status !== 401) take(before);
    throw e;
  }
}

// "Switch theme": the other theme than the one showing, as the person's choice.
export async function switchTheme() {
  try {
    await savePrefs({ theme: isDark() ? 'light' : 'dark' });
  } catch (e) {
    toast('Could not save the theme: ' + ((e && e.message) || String(e)), true);
  }
}

// The editor's name of the mode pages open in.
export function pageMode() {
  return { live: 'live', edit: 'write', view: 'read' }[current.new_page_mode] || 'live';
}
