// Tarn's service worker: it keeps the client's own files so that an installed Tarn starts at
// once, and shows its own screen when the server cannot be reached. The server puts two
// constants before this text: BUILD, the hash of the client's files, and FILES, their
// addresses. Only those files are ever kept: page text, API replies and the sign-in routes
// always go to the network and are never stored, so nothing personal is ever in the cache.
/* global BUILD, FILES */

const CACHE = 'tarn-' + BUILD;
const KEPT = new Set(FILES);

// A new build fetches its files afresh (revalidated, never a stale copy from the browser's
// own cache), then waits while a window still runs the old one, so that the modules such a
// window loads later come from its own build. The next start with no Tarn window open runs the
// new build, and so does a window whose person chose Reload on its notice.
self.addEventListener('install', (event) => {
  event.waitUntil((async () => {
    const cache = await caches.open(CACHE);
    await cache.addAll(FILES.map((f) => new Request(f, { cache: 'no-cache' })));
  })());
});

self.addEventListener('message', (event) => {
  if (event.data === 'take over') self.skipWaiting();
});

// Drops the files of every other build, then serves the pages already open.
self.addEventListener('activate', (event) => {
  event.waitUntil((async () => {
    for (const name of await caches.keys()) {
      if (name.startsWith('tarn-') && name !== CACHE) await caches.delete(name);
    }
    await self.clients.claim();
  })());
});

self.addEventListener('fetch', (event) => {
  const req = event.request;
  if (req.method !== 'GET') return;
  const url = new URL(req.url);
  if (url.origin !== self.location.origin) return;
  // The client lives at / with its routes in the fragment; the query is only the sign-in
  // routes' notice, which the client reads from the address. Any other navigation (the sign-in
  // routes, the API, the health check) is the network's.
  if (req.mode === 'navigate') {
    if (url.pathname === '/') event.respondWith(kept('/', req));
    return;
  }
  if (KEPT.has(url.pathname) && url.pathname !== '/') event.respondWith(kept(url.pathname, req));
});

// Answers from this build's files, or from the network for one that is missing.
async function kept(path, req) {
  const cache = await caches.open(CACHE);
  const hit = await cache.match(path);
  return hit || fetch(req);
}
