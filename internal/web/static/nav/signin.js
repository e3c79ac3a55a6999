// The screens before the shell (sign-in, a start that failed, no server) and signing out.

import { api, setOnSignedOut } from '../core/api.js';
import { brand, btn, confirmDialog, fill, h, icon, store } from '../core/toolkit.js';
import { stopEvents } from '../state/events.js';
import { dropCopy } from '../state/offline.js';
import { personal, S } from '../state/state.js';
import { disposeView, flushAll, mayLeave, unsavedChanges } from './leave.js';
import { dropFrame } from './router.js';

const SIGNIN_MESSAGES = {
  denied: 'This account is not allowed to open this notebook. Ask whoever runs Tarn to add you.',
  failed: 'Signing in did not finish. Please try again.',
  expired: 'That sign-in took too long. Please try again.',
  unavailable: 'Tarn could not reach {provider}. Try again in a moment.',
  signedout: 'You are signed out.',
};

// Reasons that are news rather than trouble: told calmly, not as a warning.
const SIGNIN_CALM = new Set(['signedout']);

// The local-storage name of what the sign-in provider is called, for the next start.
const PROVIDER = 'provider';

// Gives what the sign-in provider is called (the server's oidc.name), as the server last said;
// Authentik until it has.
export function providerName() {
  return store.get(PROVIDER) || 'Authentik';
}

// Keeps what the server says the provider is called; gives whether that changed the name.
export function keepProviderName(name) {
  if (typeof name !== 'string' || !name || name === providerName()) return false;
  store.set(PROVIDER, name);
  return true;
}

// Asks the server what the provider is called, before anyone is signed in; gives whether that
// changed the name. Without an answer the name shown stays.
async function askProviderName() {
  try {
    return keepProviderName((await api('GET', '/auth/provider')).name);
  } catch (e) {
    return false;
  }
}

// Gives the root element, emptied, for a screen that replaces the whole page.
function screen() {
  dropFrame();
  return fill(document.getElementById('app'));
}

// Fills the whole page with one card under the brand mark: the screens before the shell.
function startCard(title, ...children) {
  document.title = title;
  screen().appendChild(h('main', { class: 'center' },
    h('div', { class: 'card login' }, h('div', { class: 'login-brand' }, brand()), ...children)));
}

// Shows the sign-in screen, with the notice for a reason the sign-in endpoints sent back.
export function showLogin(reason) {
  disposeView();
  S.ready = false;
  let href = '/auth/login';
  if (location.hash.length > 2) href += '?next=' + encodeURIComponent(location.hash);
  const provider = providerName();
  const message = Object.prototype.hasOwnProperty.call(SIGNIN_MESSAGES, reason || '')
    ? SIGNIN_MESSAGES[reason].replace('{provider}', provider) : '';
  startCard('Sign in · Tarn',
    h('h1', { class: 'login-h' }, 'Your private notebook'),
    h('p', { class: 'dim center-text' },
      `Pages, notes and a journal that only you can open. Sign in with your ${provider} account to continue.`),
    !message ? null : SIGNIN_CALM.has(reason)
      ? h('div', { class: 'notice', role: 'status' }, icon('check'), h('span', null, message))
      : h('div', { class: 'notice notice-warning', role: 'alert' }, icon('alert'), h('span', null, message)),
    h('a', { class: 'btn-link primary wide', href }, icon('lock', 16), h('span', null, `Continue with ${provider}`)));
  // The screen is shown at once under the name last heard, and again if the server names
  // another provider now.
  const shown = document.getElementById('app').lastChild;
  askProviderName().then((changed) => {
    if (changed && shown.isConnected) showLogin(reason);
  });
}

// Shows the card for a start that failed for another reason than being signed out; Try again
// calls retry.
export function showStartFailure(err, retry) {
  startCard('Tarn',
    h('p', { class: 'center-text', role: 'alert' }, err.message || String(err)),
    btn('Try again', 'restore', () => retry(), 'btn wide'));
}

// Shows the card for a start that found no server (the client itself came from this browser's
// copy); Retry calls retry, and so does the browser coming back online. again: this start was
// a Retry already.
export function showUnreachable(again, retry) {
  const button = btn('Retry', 'restore', () => {
    button.disabled = true;
    retry();
  }, 'btn wide');
  startCard('Cannot reach Tarn',
    h('h1', { class: 'login-h' }, 'Cannot reach Tarn'),
    h('p', { class: 'dim center-text' }, 'The server does not answer. Check your connection, then try again.'),
    again ? h('div', { class: 'notice notice-warning', role: 'status' }, icon('alert'),
      h('span', null, 'Still no answer from the server.')) : null,
    button);
  window.addEventListener('online', () => {
    if (button.isConnected && !button.disabled) button.click();
  }, { once: true });
}

// The signed-out hook: a 401 shows the sign-in screen unless an editor holds unsaved text,
// which then stays on screen while its editor offers to sign in again in another tab.
function signedOut() {
  if (!S.ready || unsavedChanges()) return;
  S.ready = false;
  showLogin('');
}

setOnSignedOut(signedOut);

// The local-storage names of the page texts this browser keeps for the person until the server
// has them.
function pageDrafts() {
  return store.keys(personal('page') + ':');
}

// Forgets what this browser kept for the person signed in: the quick-note draft, the page
// drafts and the expanded tree rows.
function forgetPersonal() {
  store.set(personal('draft'), '');
  for (const k of pageDrafts()) store.set(k, '');
  store.set('open', '');
}

// Signs out (everywhere: every session of this person, on every device), after saving every
// editor and asking when some text could not be saved.
export async function signOut(everywhere) {
  await flushAll();
  if (!(await mayLeave())) return;
  const kept = pageDrafts().length;
  if (kept && !(await confirmDialog('Sign out and remove unsaved changes?',
    (kept === 1 ? 'One page has changes' : kept + ' pages have changes') +
      ' that only this browser holds, since they could not be saved. Signing out removes them.',
    'Sign out', 'Stay'))) return;
  const reply = everywhere === true ? await api('POST', '/api/logout', { everywhere: true })
    : await api('POST', '/api/logout');
  stopEvents();
  await dropCopy().catch(() => {});
  forgetPersonal();
  S.ready = false;
  showLogin('signedout');
  // The provider's own session ends at its end-session address, which sends the person back to
  // the sign-in screen; only a web address is followed.
  const end = providerLogout(reply);
  if (end) location.assign(end);
}

// Gives the provider's end-session address from a sign-out reply, or '' when there is none or
// it is not an http(s) address.
function providerLogout(reply) {
  if (!reply || typeof reply.logout !== 'string' || !reply.logout) return '';
  try {
    const u = new URL(reply.logout, location.href);
    return u.protocol === 'https:' || u.protocol === 'http:' ? u.href : '';
  } catch (e) {
    return '';
  }
}
