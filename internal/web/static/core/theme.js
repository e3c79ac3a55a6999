// Tarn's theme before the first paint. A classic script in the head, after the style sheet, so
// the browser runs it before it draws anything: the page never flashes light for a person who
// chose dark. It holds the one rule that turns the choice kept in this browser ('light',
// 'dark', or none to follow the system) into the theme shown; scheme.js applies it again as
// the choice or the system's setting changes.
'use strict';

window.tarnTheme = function tarnTheme(choice) {
  const system = window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches;
  const dark = choice === 'dark' || (choice !== 'light' && !!system);
  // The attribute is always there, so the style sheet has one dark block.
  document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
};

(function firstPaint() {
  let choice = null;
  try {
    choice = window.localStorage.getItem('theme');
  } catch (e) {
    // Storage switched off: the system decides until the preferences arrive.
  }
  window.tarnTheme(choice);
})();
