// The theme on show: the choice kept in this browser turned into the document's theme by the
// rule of theme.js (which ran before the first paint), applied again as the choice or the
// system's setting changes, and the browser's own bars painted to match.

import { store } from './toolkit.js';

export const darkQuery = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;

// Sets the theme on the document from the choice kept in this browser, by theme.js's rule.
export function applyStoredTheme() {
  window.tarnTheme(store.get('theme'));
}

// Tells whether the dark theme is showing.
export function isDark() {
  return document.documentElement.getAttribute('data-theme') === 'dark';
}

// Shows the theme chosen: 'light', 'dark' or 'system' (follow the system's setting), and keeps
// the choice in this browser for theme.js at the next start.
export function setTheme(choice) {
  store.set('theme', choice === 'light' || choice === 'dark' ? choice : '');
  applyStoredTheme();
}

applyStoredTheme();
// Following the system, the theme changes with it.
if (darkQuery) darkQuery.addEventListener('change', applyStoredTheme);

// The browser's own bars (the theme-color tags, one per system theme) take the surface colour of
// the theme on show, which a person's choice may set against the system's.
function paintBars() {
  const colour = getComputedStyle(document.documentElement).getPropertyValue('--surface').trim();
  if (!colour) return;
  for (const m of document.querySelectorAll('meta[name="theme-color"]')) m.content = colour;
}
new MutationObserver(paintBars).observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
paintBars();

