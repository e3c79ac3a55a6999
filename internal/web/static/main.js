// Tarn client's entry: it fills the router's table with the views, hands the page list's news
// to the sidebar and the view on screen, and starts: who is signed in, the page list and the
// preferences, then the shell and the current route.

import { api } from './core/api.js';
import { isDay, isoDay, store, toast } from './core/toolkit.js';
import { cameFromTarn, setRoutes, show } from './nav/router.js';
import { keepProviderName, showLogin, showStartFailure, showUnreachable } from './nav/signin.js';
import { onChange, startEvents } from './state/events.js';
import { onPagesChanged, refreshPages } from './state/pages.js';
import { loadPrefs, onPrefs, prefs } from './state/prefs.js';
import { S } from './state/state.js';
import { setStrictLineBreaks } from './text/markdown.js';
import { feed, journalPage } from './views/feeds.js';
import { linkPage, pageView } from './views/page.js';
import { dropCopy } from './state/offline.js';
import { offlineBar } from './views/device.js';
import { settingsPage } from './views/settings.js';
import { buildShell, onShellKey, updateNav } from './views/shell.js';

const HOME_TEXT = 'Write anything down. Give it a title and a place later, or never.';

const home = () => feed('all', '', 'Home', HOME_TEXT, true);

setRoutes({
  day: (arg) => (isDay(arg) ? pageView({ date: arg }) : feed('all', '', 'Home', '', true)),
  p: (arg) => pageView({ id: arg }),
  new: (arg) => pageView({ parent: arg }),
  link: (arg) => linkPage(arg),
  journal: () => journalPage(),
  pinned: () => feed('pinned', '', 'Pinned', 'Notes you pinned to keep close.', false),
  tag: (arg) => feed('all', arg, '#' + arg, 'Every page with this tag.', false),
  trash: () => feed('trash', '', 'Trash', 'Deleted pages wait here until you empty the trash.', false),
  settings: () => settingsPage(),
}, home);

onPagesChanged(updateNav);
onPagesChanged(() => {
  if (S.view && S.view.pagesChanged) S.view.pagesChanged();
});
onChange((change) => {
  if (S.view && S.view.remoteChange) S.view.remoteChange(change);
});
document.addEventListener('keydown', onShellKey);

// Keeps the client's files in this browser (the service worker), so that the next start needs
// no server to show a screen. When the browser has fetched a new build, which waits until no
// window runs the old one, the notice offers to reload into it now.
function keepClient() {
  if (!('serviceWorker' in navigator)) return;
  const sw = navigator.serviceWorker;
  const earlier = !!sw.controller;
  let asked = false;
  const offer = (fn) => toast('A new version of Tarn is ready.', false, { label: 'Reload', fn });
  sw.addEventListener('controllerchange', () => {
    if (asked) location.reload();
    // Another window took the new build; this one runs the old until it reloads.
    else if (earlier) offer(() => location.reload());
  });
  const waiting = (worker) => {
    if (!worker || !sw.controller) return;
    offer(() => {
      asked = true;
      worker.postMessage('take over');
    });
  };
  // Installing fetches every file of the client: after the page's own loads, not among them.
  // Without a worker (a private window may refuse one) Tarn works as before, from the server.
  window.addEventListener('load', async () => {
    let reg;
    try {
      reg = await sw.register('/sw.js');
    } catch (e) {
      return;
    }
    waiting(reg.waiting);
    reg.addEventListener('updatefound', () => {
      const worker = reg.installing;
      if (!worker) return;
      worker.addEventListener('statechange', () => {
        if (worker.state === 'installed') waiting(worker);
      });
    });
  }, { once: true });
}

// Tells whether Tarn was opened at its start (its bare address), rather than at a place in it
// or at an entry of this tab it showed before (a reload of Home stays Home).
function atStart() {
  const bare = location.hash === '' || location.hash === '#' || location.hash === '#/';
  return bare && !(history.state && history.state.tarn);
}

// Starts the client: who is signed in, the page list, then the shell and the current route.
// again: this start is a Retry after the server could not be reached.
async function boot(again) {
  if (!again) keepClient();
  const retry = () => boot(true);
  const params = new URLSearchParams(location.search);
  const reason = params.get('signin');
  if (params.has('signin')) history.replaceState(history.state, '', location.pathname + location.hash);
  try {
    S.me = await api('GET', '/api/me');
    keepProviderName(S.me.provider);
    // A draft kept under no name may be another person's.
    store.set('draft', '');
  } catch (err) {
    // A session that ended elsewhere takes this device's copy of the notebook with it.
    if (err.status === 401) dropCopy().finally(() => showLogin(reason));
    else if (err.offline) showUnreachable(again, retry);
    else showStartFailure(err, retry);
    return;
  }
  // The preferences decide the first view (the start page, the mode a page opens in); this
  // browser's copy stands in when the server cannot say.
  await Promise.all([
    refreshPages().catch(() => {}), // the lists stay empty; the views still work
    loadPrefs().catch(() => {}),
  ]);
  // Texts rendered from now on read a single line end as the person chose.
  setStrictLineBreaks(prefs().strict_line_breaks);
  onPrefs((p) => setStrictLineBreaks(p.strict_line_breaks));
  S.ready = true;
  S.fromTarn = cameFromTarn();
  if (atStart() && prefs().start_page === 'today') {
    history.replaceState(history.state, '', '#/day/' + isoDay(new Date()));
  }
  buildShell();
  offlineBar();
  show();
  // The outbox keeps changes made while the server cannot be reached, and sends those kept at
  // an earlier start; it loads after the shell, as nothing is changed before it is there.
  import('./state/outbox.js').then(({ sendOutbox }) => sendOutbox()).catch(() => {});
  startEvents();
}

boot();
